/*
 * Exercises CPatchEngine's message cache, status line, archive progress notifier and delete list,
 * watching the output through a recording progress sink. The GetMsg tests check one rule: the
 * first text that enters the cache for an id is returned by reference for the rest of the engine's
 * life. That text can come from PreloadMsg or from a catalog lookup. A missing text comes back as
 * kNoMessage and is not cached. The SetStatus tests check that text reaches the sink only while a
 * sink is attached, cut to at most 1023 bytes on a UTF-8 character boundary. The notifier tests
 * check that only a change of whole percent reaches the window.
 */
#include "patch/patch_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaril::patch {
namespace {

// Records what reaches the progress window, in order: "text ..." for
// SetText and "pos ..." for SetPos.
class RecordingSink : public platform::ProgressSink {
 public:
  // Each SetText goes into both lists: events_ keeps its order against SetPos calls, and texts_
  // lets tests compare status lines on their own.
  void SetText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    events_.push_back("text " + text);
    texts_.push_back(text);
  }
  void SetPos(float percent) override {
    char buf[32];
    // %g prints 42.75 as "42.75" and 42.0 as "42", which is why the expected events read "pos 42"
    // and not "pos 42.000000".
    std::snprintf(buf, sizeof(buf), "pos %g", percent);
    std::lock_guard lock(mutex_);
    events_.emplace_back(buf);
  }
  // Returns a copy taken under the lock, so a test can read while engine threads are still
  // writing.
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  // Mutable so that the const accessors Events and Texts can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> texts_;
};

using Strings = std::vector<std::string>;

// --- Message cache ---------------------------------------------------------

TEST(GetMsg, LoadsTheEngineLanguageOnceAndKeepsTheSameText) {
  CPatchEngine english(UiLanguage::kEnglishUS);
  const std::string& first = english.GetMsg(21);
  EXPECT_EQ(first, "Patch process completed.");
  EXPECT_EQ(&english.GetMsg(21), &first) << "the cached text is handed out again";
  // Looks up every catalog id so that many insertions happen before the address is checked again.
  for (int id = kFirstMessageId; id <= kLastMessageId; ++id) english.GetMsg(id);
  EXPECT_EQ(&english.GetMsg(21), &first) << "later insertions leave earlier texts in place";

  CPatchEngine korean(UiLanguage::kKorean);
  EXPECT_EQ(korean.Language(), UiLanguage::kKorean);
  EXPECT_EQ(korean.GetMsg(14), "취소");
  // The other ids are checked against ResourceString for the same language, the catalog text the
  // engine hands out when nothing was preloaded.
  EXPECT_EQ(korean.GetMsg(23), ResourceString(UiLanguage::kKorean, 23));
}

TEST(GetMsg, ScriptTextsPreloadedAtStartWinForTheWholeRun) {
  // What the window's string table loading does: ids 6 to 33, before any
  // lookup.
  CPatchEngine engine(UiLanguage::kEnglishUS);
  // Each id gets a distinct text, "script N", so a test can tell a preloaded text from the
  // catalog's.
  for (int id = 6; id <= 33; ++id) engine.PreloadMsg(id, "script " + std::to_string(id));
  EXPECT_EQ(engine.GetMsg(17), "script 17");
  // A second preload for an id that is already cached is ignored.
  engine.PreloadMsg(17, "a second script text");
  EXPECT_EQ(engine.GetMsg(17), "script 17") << "the first text stays";
  // 34 and 35 are never preloaded, so the catalog's own texts show.
  EXPECT_EQ(engine.GetMsg(34),
            "Over 20% of free space found in data file. Do you want to repack resouce files..?");
  EXPECT_EQ(engine.GetMsg(35), ResourceString(UiLanguage::kEnglishUS, 35));
}

TEST(GetMsg, PreloadingIsAnInsertOnlyWhereNothingIsCached) {
  CPatchEngine engine(UiLanguage::kEnglishUS);
  engine.PreloadMsg(34, "script 34");
  EXPECT_EQ(engine.GetMsg(34), "script 34") << "the engine itself does not refuse id 34";

  // This lookup caches the catalog text for id 10, so the later preload finds the id already
  // taken.
  EXPECT_EQ(engine.GetMsg(10), "Repacking resource files....");
  engine.PreloadMsg(10, "too late");
  EXPECT_EQ(engine.GetMsg(10), "Repacking resource files....") << "a looked-up text is never replaced";
}

TEST(GetMsg, MissingTextIsNoMsgAndNotCached) {
  CPatchEngine japanese(UiLanguage::kJapanese);
  // The Japanese catalog has no text for id 11. Asking twice shows that a miss stays a miss and
  // does not become a cached entry.
  EXPECT_EQ(japanese.GetMsg(11), kNoMessage);
  EXPECT_EQ(japanese.GetMsg(11), kNoMessage);
  // The preload succeeds because the two misses cached nothing.
  japanese.PreloadMsg(11, "サーバー点検中です。");
  EXPECT_EQ(japanese.GetMsg(11), "サーバー点検中です。") << "\"No MSG\" must not have been cached";
  EXPECT_EQ(japanese.GetMsg(17), ResourceString(UiLanguage::kJapanese, 17));

  for (UiLanguage language : {UiLanguage::kChineseTraditional, UiLanguage::kChineseSimplified}) {
    EXPECT_EQ(CPatchEngine(language).GetMsg(11), kNoMessage);
  }
  CPatchEngine english(UiLanguage::kEnglishUS);
  // Negative ids, zero, ids just outside the catalog range and ids far beyond it all give
  // kNoMessage.
  for (int id : {-1, 0, 5, 36, 1000}) EXPECT_EQ(english.GetMsg(id), kNoMessage) << "id " << id;
}

TEST(GetMsg, ConcurrentLookupsAndPreloadsAgreeOnOneTextPerId) {
  // Japanese, so that id 11 takes the uncached "No MSG" path under load. One
  // thread preloads the even ids while the others look everything up: each
  // id must end with one text, the same object for every caller from its
  // first lookup on.
  CPatchEngine engine(UiLanguage::kJapanese);
  constexpr int kReaders = 6;
  constexpr int kRounds = 300;
  // One id below the catalog range and one above it, so readers also hit ids that never have text.
  constexpr int kLow = kFirstMessageId - 1, kHigh = kLastMessageId + 1;
  constexpr int kSpan = kHigh - kLow + 1;
  struct Seen {
    const std::string* object = nullptr;
    std::string text;
    int changes = 0;  // a later lookup that saw another object or text
  };
  // One map per reader, so the readers record what they saw without sharing any state; only the
  // engine is shared.
  std::vector<std::map<int, Seen>> seen(kReaders);
  // Counts the preloader plus every reader, so all the threads leave together and the preloads
  // race the first lookups.
  std::latch start(kReaders + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // Only even ids are preloaded; odd ids can only ever show catalog text.
    for (int id = kFirstMessageId; id <= kLastMessageId; id += 2) {
      engine.PreloadMsg(id, "script " + std::to_string(id));
    }
  });
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kSpan; ++k) {
          // Each reader walks the ids from its own starting point and
          // direction so they meet on both the same and different ids.
          int id = kLow + (t % 2 == 0 ? (k + t * 5) % kSpan : (kSpan - 1 - (k + t * 3) % kSpan));
          const std::string& text = engine.GetMsg(id);
          Seen& s = seen[t][id];
          if (s.object == nullptr) {
            s.object = &text;
            s.text = text;
          } else if (s.object != &text || s.text != text) {
            ++s.changes;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int id = kLow; id <= kHigh; ++id) {
    SCOPED_TRACE(::testing::Message() << "id " << id);
    const char* resource = ResourceString(UiLanguage::kJapanese, id);
    for (int t = 0; t < kReaders; ++t) {
      const Seen& s = seen[t].at(id);
      // Within a reader each id kept one object from its first lookup on; the next check shows all
      // readers got that same object, even for ids answered with kNoMessage.
      EXPECT_EQ(s.changes, 0);
      EXPECT_EQ(s.object, seen[0].at(id).object) << "reader " << t;
      if (resource == nullptr) {
        EXPECT_EQ(s.text, kNoMessage);
      } else if (id % 2 == 0) {
        // An even id may hold either text, depending on whether the preload or a first lookup
        // reached the cache first.
        EXPECT_TRUE(s.text == resource || s.text == "script " + std::to_string(id)) << s.text;
      } else {
        EXPECT_EQ(s.text, resource);
      }
    }
    // Whatever won the race is what the cache holds now.
    if (resource != nullptr) {
      EXPECT_EQ(&engine.GetMsg(id), seen[0].at(id).object);
    }
  }
}

// --- Status line and percentage -------------------------------------------

TEST(SetStatus, FormatsAndShowsOnTheWindowOnlyWhenThereIsOne) {
  CPatchEngine engine(UiLanguage::kEnglishUS);
  // No sink is attached yet, so this text and percentage are formatted but shown nowhere, as the
  // final event list confirms.
  engine.SetStatus("dropped %d", 1);
  engine.SetPercent(10);

  RecordingSink sink;
  engine.SetProgressSink(&sink);
  // The message text is itself the format, so its %s takes the file name.
  engine.SetStatus(engine.GetMsg(23).c_str(), "0042.pak");
  engine.SetStatus("%s", engine.GetMsg(10).c_str());
  engine.SetPercent(42.75f);
  engine.SetStatus("%d%% processing...", 7);

  // Detaching the sink stops all output; nothing from the last two calls appears in the events.
  engine.SetProgressSink(nullptr);
  engine.SetStatus("dropped %d", 2);
  engine.SetPercent(99);

  EXPECT_EQ(sink.Events(), (Strings{"text Getting 0042.pak file.", "text Repacking resource files....",
                                    "pos 42.75", "text 7% processing..."}));
}

TEST(SetStatus, CutsTo1023BytesWithoutSplittingACharacter) {
  // `before` bytes of 'a', then `piece` repeated, then padding that pushes
  // the text past the buffer when needed.
  struct Case {
    const char* what;
    size_t before;
    std::string piece;
    size_t repeat;
    size_t total_min;  // pad with 'z' up to this length
    size_t expected;   // bytes shown
  };
  const std::string e = "é", han = "한", smile = "😀";
  // Worked case "three-byte char, one byte over": 1021 'a' bytes plus the 3 bytes of "한" make
  // 1024. Cutting at 1023 would split the character, so the text ends at byte 1021. The "\x80"
  // case is not valid UTF-8 and is cut at 1023 bytes as plain bytes.
  const Case cases[] = {
      {"short text untouched", 10, han, 3, 0, 19},
      {"exactly 1023 bytes untouched", 1020, han, 1, 0, 1023},
      {"plain ASCII cut at 1023", 2000, "", 0, 0, 1023},
      {"1024 bytes, ASCII cut", 1024, "", 0, 0, 1023},
      {"two-byte char ends at the limit", 1021, e, 1, 2000, 1023},
      {"two-byte char straddles the limit", 1022, e, 1, 2000, 1022},
      {"three-byte char ends at the limit", 1020, han, 1, 2000, 1023},
      {"three-byte char, one byte over", 1021, han, 1, 2000, 1021},
      {"three-byte char, two bytes over", 1022, han, 1, 1024, 1022},
      {"four-byte char ends at the limit", 1019, smile, 1, 2000, 1023},
      {"four-byte char, one byte over", 1020, smile, 1, 2000, 1020},
      {"four-byte char, two bytes over", 1021, smile, 1, 2000, 1021},
      {"four-byte char, three bytes over", 1022, smile, 1, 2000, 1022},
      {"Korean throughout, fits in whole", 0, han, 500, 0, 1023},
      {"two-byte text throughout", 0, e, 600, 0, 1022},
      {"four-byte text throughout", 0, smile, 300, 0, 1020},
      {"not UTF-8 at all: plain byte cut", 0, "\x80", 1500, 0, 1023},
  };
  for (const Case& c : cases) {
    std::string input(c.before, 'a');
    for (size_t i = 0; i < c.repeat; ++i) input += c.piece;
    // Padding puts the text past the buffer, so any cut happens inside or just after the piece
    // under test.
    if (input.size() < c.total_min) input.append(c.total_min - input.size(), 'z');
    CPatchEngine engine(UiLanguage::kEnglishUS);
    RecordingSink sink;
    engine.SetProgressSink(&sink);
    engine.SetStatus("%s", input.c_str());
    Strings texts = sink.Texts();
    ASSERT_EQ(texts.size(), 1u) << c.what;
    EXPECT_EQ(texts[0].size(), c.expected) << c.what;
    EXPECT_EQ(texts[0], input.substr(0, texts[0].size())) << c.what << ": a prefix of the formatted text";
  }
}

TEST(SetStatus, CutAppliesToTheFormattedTextNotTheFormat) {
  CPatchEngine engine(UiLanguage::kEnglishUS);
  RecordingSink sink;
  engine.SetProgressSink(&sink);
  std::string name(1019, 'n');
  engine.SetStatus("%s %s", name.c_str(), "파일");  // 1019 + 1 + 6 bytes
  Strings texts = sink.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // 1019 + 1 + 3 = 1023 bytes keep the first Korean character; the second one would end at byte
  // 1026, so it is dropped whole.
  EXPECT_EQ(texts[0], name + " 파");
}

// --- Archive progress -----------------------------------------------------

TEST(CPatchNotifier, ShowsEachNewPercentageOnce) {
  struct Call {
    uint64_t done, total;
  };
  const Call calls[] = {
      {0, 100},                                // 0%, as at construction: nothing
      {5, 0},                                  // no total: nothing
      {1, 200},                                // rounds down to 0%: nothing
      {42, 100},                               // 42%
      {420, 1000},                             // 42% again: nothing
      {85, 200},                               // 42.5% is 42%: nothing
      {43, 100},                               // 43%
      {100, 100},                              // 100%
      {100, 100},                              // nothing
      {0, 100},                                // a new operation starting over: 0% differs from 100%
      {uint64_t{1} << 40, uint64_t{1} << 41},  // large counters: 50%
  };
  CPatchEngine engine(UiLanguage::kEnglishUS);
  RecordingSink sink;
  engine.SetProgressSink(&sink);
  // The notifier starts at 0%, which is why the first {0, 100} call shows nothing.
  CPatchNotifier notifier(engine);
  for (const Call& c : calls) notifier.OnProgress(c.done, c.total);
  // Each new whole percent gives a position and then a status line built from the integer percent.
  EXPECT_EQ(sink.Events(), (Strings{"pos 42", "text 42% processing...", "pos 43", "text 43% processing...",
                                    "pos 100", "text 100% processing...", "pos 0", "text 0% processing...",
                                    "pos 50", "text 50% processing..."}));
}

TEST(CPatchNotifier, FineGrainedProgressChangesTheStatusOncePerPercent) {
  CPatchEngine engine(UiLanguage::kEnglishUS);
  RecordingSink sink;
  engine.SetProgressSink(&sink);
  CPatchNotifier notifier(engine);
  constexpr uint64_t kTotal = 12345;
  // 12346 calls, one per unit of progress; only the 100 crossings into a new whole percent produce
  // a status line.
  for (uint64_t done = 0; done <= kTotal; ++done) notifier.OnProgress(done, kTotal);
  Strings texts = sink.Texts();
  ASSERT_EQ(texts.size(), 100u);  // 1% to 100%; 0% is where it started
  for (int p = 1; p <= 100; ++p) EXPECT_EQ(texts[p - 1], std::to_string(p) + "% processing...");
}

// --- Delete list and the process engine -----------------------------------

TEST(DeleteList, KeepsOrderAndTakesConcurrentAdditions) {
  CPatchEngine engine(UiLanguage::kEnglishUS);
  engine.AddDeleteFile("data/old.tga");
  engine.AddDeleteFile("data/stale.lua");
  EXPECT_EQ(engine.DeleteList(), (Strings{"data/old.tga", "data/stale.lua"}));
  engine.ClearDeleteList();
  EXPECT_TRUE(engine.DeleteList().empty());

  constexpr int kThreads = 4, kEach = 500;
  // Holds the writers back until all four are ready, so their additions overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        engine.AddDeleteFile(std::to_string(t) + "/" + std::to_string(i));
        if (i % 50 == 0) engine.DeleteList();  // readers meet writers
      }
    });
  }
  for (std::thread& th : threads) th.join();
  Strings list = engine.DeleteList();
  // No addition is lost under contention: 4 threads × 500 names = 2000.
  ASSERT_EQ(list.size(), size_t{kThreads * kEach});
  // Each thread's names arrive in the order it added them.
  std::vector<int> next(kThreads, 0);
  for (const std::string& name : list) {
    // The first character is the thread number; this parse works because there are fewer than ten
    // threads.
    int t = name[0] - '0';
    EXPECT_EQ(name, std::to_string(t) + "/" + std::to_string(next[t]++));
  }
}

TEST(TheEngine, IsOneObjectForTheProcess) {
  CPatchEngine& engine = TheEngine();
  EXPECT_EQ(&TheEngine(), &engine);
  // The shared engine is expected to be neither completed nor running at this point.
  EXPECT_FALSE(engine.completed.load());
  EXPECT_FALSE(engine.running.load());
}

}  // namespace
}  // namespace tessaril::patch
