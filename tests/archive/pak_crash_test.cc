// Crash safety of the in-place merge and of repacking.
//
// Whatever happens during a merge (a failed write or sync, a power loss that
// keeps any subset of the unsynced writes, the process killed at any
// moment), the main archive must afterwards open with either its complete
// old table or its complete new one, every entry reading back its content.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "archive/pak_update.h"
#include "support/mem_file_system.h"
#include "support/pak_test_util.h"
#include "support/test_util.h"

namespace tessaril::archive {
namespace {

using testing::BuildPak;
using testing::Bytes;
using testing::Contents;
using testing::LoadPak;
using testing::RandomBytes;

constexpr const char* kMain = "main.dpk";

Contents OldContents() {
  Contents c;
  for (int i = 0; i < 12; ++i)
    c["data\\f" + std::to_string(i) + ".txt"] = RandomBytes(200 + 300 * i, i, i % 2);
  return c;
}

// Two patches: replacements, additions, and a delete list.
std::vector<Contents> Patches() {
  Contents p1, p2;
  for (int i = 0; i < 12; i += 2)
    p1["data\\f" + std::to_string(i) + ".txt"] = RandomBytes(150 + 20 * i, 100 + i);
  for (int i = 0; i < 6; ++i)
    p2["data\\new" + std::to_string(i) + ".bin"] = RandomBytes(1000 * (i + 1), 200 + i);
  p2["data\\f0.txt"] = Bytes("newest f0");
  return {p1, p2};
}

const std::vector<std::string> kDoomed = {"data\\f3.txt", "data\\f5.txt"};

Contents NewContents() {
  Contents c = OldContents();
  for (const auto& p : Patches()) {
    for (const auto& [name, content] : p) c[name] = content;
  }
  for (const auto& n : kDoomed) c.erase(n);
  return c;
}

// Runs the merge on `fs`; returns whether UpdatePakData succeeded.
bool RunMerge(platform::FileSystem& fs) {
  CDataPakUpdate up(fs);
  for (const auto& p : Patches()) up.AddSource(LoadPak(BuildPak(p)));
  if (!up.Open(kMain)) return false;
  return up.UpdatePakData(nullptr, kDoomed);
}

enum class Outcome { kOld, kNew, kBroken };

Outcome Inspect(platform::FileSystem& fs, std::string* detail) {
  Contents now;
  if (!testing::ReadAllFrom(fs, kMain, &now)) {
    *detail = "does not open";
    return Outcome::kBroken;
  }
  if (now == OldContents()) return Outcome::kOld;
  if (now == NewContents()) return Outcome::kNew;
  *detail = "opens with " + std::to_string(now.size()) + " entries that match neither table";
  return Outcome::kBroken;
}

// A freshly written main archive in memory, durable. The legacy form gets
// its header rewritten into the current form by the merge.
void PrepareMain(testing::MemFileSystem& mem, bool legacy = false) {
  tools::PakWriterOptions o;
  if (legacy) {
    o.layout = 1;
    o.legacy_header = true;
  }
  mem.SetContent(kMain, BuildPak(OldContents(), o));
}

TEST(MergeCrash, FailingAnyWriteOrSyncLeavesOldOrNew) {
  for (bool legacy : {false, true}) {
    for (bool sticky : {false, true}) {
      for (bool on_sync : {false, true}) {
        bool fired = true;
        for (uint64_t n = 1; fired; ++n) {
          SCOPED_TRACE(std::string(on_sync ? "sync " : "write ") + std::to_string(n) +
                       (sticky ? " sticky" : ""));
          testing::MemFileSystem mem;
          PrepareMain(mem, legacy);
          testing::FaultInjectingFileSystem faulty(mem);
          if (on_sync) {
            faulty.FailNthSync(n, sticky);
          } else {
            faulty.FailNthWrite(n, sticky);
          }
          const bool ok = RunMerge(faulty);
          fired = faulty.Fired();
          EXPECT_EQ(ok, !fired) << "a failed write or sync must fail the merge";
          std::string detail;
          const Outcome outcome = Inspect(mem, &detail);
          EXPECT_NE(outcome, Outcome::kBroken) << detail;
          if (ok) {
            EXPECT_EQ(outcome, Outcome::kNew);
          }
          // Then a power loss on top of the failure.
          for (uint32_t seed = 0; seed < 4; ++seed) {
            testing::MemFileSystem copy;
            PrepareMain(copy, legacy);
            testing::FaultInjectingFileSystem again(copy);
            if (on_sync) {
              again.FailNthSync(n, sticky);
            } else {
              again.FailNthWrite(n, sticky);
            }
            RunMerge(again);
            copy.PowerLoss(seed, 0.5);
            EXPECT_NE(Inspect(copy, &detail), Outcome::kBroken)
                << "after power loss, seed " << seed << ": " << detail;
          }
        }
      }
    }
  }
}

TEST(MergeCrash, PowerLossAtAnyPointLeavesOldOrNew) {
  // A crash right before write n (or sync n) stops everything; the unsynced
  // writes before it survive in any combination.
  int olds = 0, news = 0;
  for (bool on_sync : {false, true}) {
    bool fired = true;
    for (uint64_t n = 1; fired; ++n) {
      for (uint32_t seed = 0; seed < 8; ++seed) {
        for (double keep : {0.0, 0.3, 0.9, 1.0}) {
          testing::MemFileSystem mem;
          PrepareMain(mem);
          testing::FaultInjectingFileSystem faulty(mem);
          if (on_sync) {
            faulty.FailNthSync(n, true);
          } else {
            faulty.FailNthWrite(n, true);
          }
          RunMerge(faulty);
          fired = faulty.Fired();
          mem.PowerLoss(seed, keep);
          std::string detail;
          Outcome o = Inspect(mem, &detail);
          ASSERT_NE(o, Outcome::kBroken) << (on_sync ? "sync " : "write ") << n << " seed " << seed
                                         << " keep " << keep << ": " << detail;
          (o == Outcome::kOld ? olds : news)++;
        }
      }
    }
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0) << "a merge that completed must survive a power loss";
}

TEST(MergeCrash, CompletedMergeSurvivesPowerLoss) {
  testing::MemFileSystem mem;
  PrepareMain(mem);
  ASSERT_TRUE(RunMerge(mem));
  mem.PowerLoss(1, 0.0);
  std::string detail;
  EXPECT_EQ(Inspect(mem, &detail), Outcome::kNew) << detail;
}

TEST(RepackCrash, InterruptedRepackNeverLooksComplete) {
  // The copy either opens with every entry or does not open at all.
  for (bool on_sync : {false, true}) {
    bool fired = true;
    for (uint64_t n = 1; fired; ++n) {
      for (uint32_t seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE((on_sync ? "sync " : "write ") + std::to_string(n) + " seed " + std::to_string(seed));
        testing::MemFileSystem mem;
        PrepareMain(mem);
        testing::FaultInjectingFileSystem faulty(mem);
        CDataPakUpdate up(faulty);
        ASSERT_TRUE(up.Open(kMain));
        if (on_sync) {
          faulty.FailNthSync(n, true);
        } else {
          faulty.FailNthWrite(n, true);
        }
        const bool ok = up.Repack("tmpdata.dpk");
        fired = faulty.Fired();
        EXPECT_EQ(ok, !fired);
        up.Close();
        mem.PowerLoss(seed, 0.5);
        Contents copy;
        const bool opens = testing::ReadAllFrom(mem, "tmpdata.dpk", &copy);
        if (ok) {
          EXPECT_TRUE(opens) << "a finished repack is durable";
        }
        if (opens) {
          EXPECT_EQ(copy, OldContents());
        }
      }
    }
  }
}

// The merge runs in a child process on the real file system and is killed
// at many moments; the archive must stay whole.
TEST(MergeCrash, KilledProcessLeavesOldOrNew) {
  testing::TempDir dir;
  // Larger than the in-memory cases, so kills land all over the merge.
  Contents old_contents, patch;
  for (int i = 0; i < 400; ++i) old_contents["d\\" + std::to_string(i) + ".bin"] = RandomBytes(2000, i);
  for (int i = 0; i < 400; i += 2) patch["d\\" + std::to_string(i) + ".bin"] = RandomBytes(1500, 1000 + i);
  for (int i = 400; i < 800; ++i) patch["d\\" + std::to_string(i) + ".bin"] = RandomBytes(1200, 1000 + i);
  Contents new_contents = old_contents;
  for (const auto& [n, c] : patch) new_contents[n] = c;
  new_contents.erase("d\\1.bin");
  const auto old_image = BuildPak(old_contents);
  const auto patch_image = BuildPak(patch);
  const std::string main = dir / "main.dpk";

  std::mt19937 rng(42);
  int olds = 0, news = 0;
  for (int round = 0; round < 40; ++round) {
    testing::WriteFile(main, old_image);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      struct Ticker : CNotifier {
        int fd;
        void OnProgress(uint64_t, uint64_t) override { (void)!write(fd, "x", 1); }
      } ticker;
      ticker.fd = progress[1];
      CDataPakUpdate up;
      up.AddSource(LoadPak(patch_image));
      bool ok = up.Open(main) && up.UpdatePakData(&ticker, {"d\\1.bin"});
      (void)!write(progress[1], "D", 1);
      _exit(ok ? 0 : 1);
    }
    close(progress[1]);
    // Wait for a chosen number of progress ticks (up to past the end, when
    // the table and header are being written), then a short random delay.
    const int ticks = static_cast<int>(rng() % 700);
    char c;
    for (int t = 0; t < ticks && read(progress[0], &c, 1) == 1 && c != 'D'; ++t) {
    }
    usleep(rng() % 3000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(progress[0]);

    Contents now;
    ASSERT_TRUE(testing::ReadAllFrom(platform::DefaultFileSystem(), main, &now)) << "round " << round;
    if (now == old_contents) {
      ++olds;
    } else {
      ASSERT_EQ(now, new_contents) << "round " << round;
      ++news;
    }
  }
  std::printf("killed merges: %d left the old table, %d the new one\n", olds, news);
}

}  // namespace
}  // namespace tessaril::archive
