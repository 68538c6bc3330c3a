/*
 * Tests the message catalog in two parts: choosing a UiLanguage from a locale name or from the
 * LC_ALL, LC_MESSAGES and LANG variables, and the per-language text tables read through
 * ResourceString by id. The table tests require every id from kFirstMessageId to kLastMessageId to
 * have a non-empty text, apart from the id 11 gaps that LacksText11 names. Each translation must
 * keep the English printf conversions, be well-formed UTF-8 and fit in 255 bytes. The Directives
 * and ValidUtf8 helpers do the format and encoding checks, and a test of their own pins them to
 * known inputs. LocaleEnvironment saves the three variables before each test and puts them back
 * afterwards, so its cases can set and unset them freely.
 */
#include "patch/message_catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessaril::patch {
namespace {

// The table loops walk only this list, so a language left out of it is never checked for
// completeness, conversions or length.
constexpr UiLanguage kAllLanguages[] = {
    UiLanguage::kKorean,
    UiLanguage::kEnglishUS,
    UiLanguage::kEnglishPH,
    UiLanguage::kJapanese,
    UiLanguage::kChineseTraditional,
    UiLanguage::kChineseSimplified,
    UiLanguage::kPortugueseBR,
    UiLanguage::kRussian,
    UiLanguage::kThai,
    UiLanguage::kIndonesian,
};

// These are the only languages expected to give nullptr for id 11; the completeness test requires
// that nullptr and the conversion test skips it.
bool LacksText11(UiLanguage language) {
  return language == UiLanguage::kJapanese || language == UiLanguage::kChineseTraditional ||
         language == UiLanguage::kChineseSimplified;
}

// The printf directives of a text in order: "%s" for a conversion, "%" for
// a literal percent sign such as the one in "20% of"; "%%" counts as text.
std::vector<std::string> Directives(const std::string& text) {
  // Trace for "100%% sure %d": at the first '%' the next char is also '%', so i steps past the
  // pair and nothing is added; at the later '%' next is 'd', so the result is {"%d"}.
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    // A '%' at the very end sees '\0', which is no letter, and counts as a literal "%". Only the
    // single character after the sign is looked at: "%5d" gives "%" and "%ld" gives "%l".
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
    out.push_back(letter ? std::string{'%', next} : std::string("%"));
  }
  return out;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4). A
    // stray continuation byte or a 0xF8 and higher lead gives 0 and fails, and so does a sequence
    // running past the end, as "\xE3\x81" in the self-test.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Starts the code point from the payload bits of the lead byte; each continuation byte then
    // adds six more bits.
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // kMin is indexed by length and holds the smallest code point that needs that many bytes.
    // "\xC0\xAF" decodes to 0x2F, which is below kMin[2] = 0x80, so the overlong form is rejected.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The cases expect the language code to match case-insensitively ("ZH_tw") and with '-' as a
// separator, with the codeset and @modifier ignored. "kok_IN" and "jav_ID" must not match "ko" or
// "ja" by prefix. A Hant script picks traditional even with a CN region, while Hans with an HK
// region picks simplified. Bare "zh" is simplified. Anything unknown, including "C", "POSIX" and
// the empty string, gives English US.
TEST(LanguageOfLocale, MapsLocaleNamesToTables) {
  struct Case {
    const char* locale;
    UiLanguage language;
  };
  const Case cases[] = {
      {"ko_KR.UTF-8", UiLanguage::kKorean},
      {"ko", UiLanguage::kKorean},
      {"ko_KR.EUC-KR", UiLanguage::kKorean},
      {"en_US.UTF-8", UiLanguage::kEnglishUS},
      {"en_GB", UiLanguage::kEnglishUS},
      {"en", UiLanguage::kEnglishUS},
      {"en_PH", UiLanguage::kEnglishPH},
      {"en_PH.UTF-8", UiLanguage::kEnglishPH},
      {"en_PH@euro", UiLanguage::kEnglishPH},
      {"en-PH", UiLanguage::kEnglishPH},
      {"ja_JP.eucJP", UiLanguage::kJapanese},
      {"zh_TW.UTF-8", UiLanguage::kChineseTraditional},
      {"zh_HK", UiLanguage::kChineseTraditional},
      {"zh_MO.Big5", UiLanguage::kChineseTraditional},
      {"zh_Hant", UiLanguage::kChineseTraditional},
      {"zh-Hant-CN", UiLanguage::kChineseTraditional},
      {"zh_Hans_HK", UiLanguage::kChineseSimplified},
      {"zh_CN.GB18030", UiLanguage::kChineseSimplified},
      {"zh_SG", UiLanguage::kChineseSimplified},
      {"zh", UiLanguage::kChineseSimplified},
      {"pt_BR.UTF-8", UiLanguage::kPortugueseBR},
      {"pt_PT@euro", UiLanguage::kPortugueseBR},
      {"pt", UiLanguage::kPortugueseBR},
      {"ru_RU.KOI8-R", UiLanguage::kRussian},
      {"ru_UA", UiLanguage::kRussian},
      {"th_TH.TIS-620", UiLanguage::kThai},
      {"id_ID.UTF-8", UiLanguage::kIndonesian},
      {"in_ID", UiLanguage::kIndonesian},
      {"C", UiLanguage::kEnglishUS},
      {"C.UTF-8", UiLanguage::kEnglishUS},
      {"POSIX", UiLanguage::kEnglishUS},
      {"", UiLanguage::kEnglishUS},
      {"de_DE.UTF-8", UiLanguage::kEnglishUS},
      {"kok_IN", UiLanguage::kEnglishUS},  // a longer code that starts like "ko"
      {"jav_ID", UiLanguage::kEnglishUS},
      {"th", UiLanguage::kThai},
      {"ZH_tw", UiLanguage::kChineseTraditional},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LanguageOfLocale(c.locale), c.language) << "locale \"" << c.locale << "\"";
  }
}

// Sets LC_ALL, LC_MESSAGES and LANG for one test and restores them after.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // Index i in kNames, saved_ and Put refers to the same variable: 0 is LC_ALL, 1 is LC_MESSAGES
  // and 2 is LANG.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      // std::optional keeps unset apart from set-to-empty, so TearDown gives back an empty value
      // rather than unsetting it.
      saved_[i] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    // A variable unset before the test is unset again, because Put turns nullptr into unsetenv.
    for (int i = 0; i < 3; ++i) Put(i, saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void Put(int i, const char* value) {
    if (value != nullptr) {
      ::setenv(kNames[i], value, 1);
    } else {
      ::unsetenv(kNames[i]);
    }
  }

 private:
  std::optional<std::string> saved_[3];
};

// Per the cases, an empty variable is passed over like an unset one. The first non-empty one
// decides even when it names no table, in which case the result is English US and later variables
// are not consulted.
TEST_F(LocaleEnvironment, FirstSetAndNonEmptyVariableDecides) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    UiLanguage language;
  };
  const Case cases[] = {
      {"ko_KR.UTF-8", "ja_JP", "ru_RU", UiLanguage::kKorean},
      {nullptr, "ja_JP", "ru_RU", UiLanguage::kJapanese},
      {"", "ja_JP", "ru_RU", UiLanguage::kJapanese},
      {nullptr, nullptr, "ru_RU", UiLanguage::kRussian},
      {"", "", "th_TH", UiLanguage::kThai},
      {nullptr, nullptr, nullptr, UiLanguage::kEnglishUS},
      {"", "", "", UiLanguage::kEnglishUS},
      // A set variable decides even when it names no table.
      {"C", "ko_KR", "ko_KR", UiLanguage::kEnglishUS},
      {nullptr, "de_DE", "pt_BR", UiLanguage::kEnglishUS},
  };
  for (const Case& c : cases) {
    // Every case writes all three variables, with nullptr unsetting, so no value carries over from
    // the previous case.
    Put(0, c.lc_all);
    Put(1, c.lc_messages);
    Put(2, c.lang);
    EXPECT_EQ(CurrentUiLanguage(), c.language)
        << "LC_ALL=" << (c.lc_all ? c.lc_all : "(unset)")
        << " LC_MESSAGES=" << (c.lc_messages ? c.lc_messages : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

TEST(MessageCatalog, EveryTableHasEveryTextButJapaneseAndChineseLackEleven) {
  for (UiLanguage language : kAllLanguages) {
    for (int id = kFirstMessageId; id <= kLastMessageId; ++id) {
      const char* text = ResourceString(language, id);
      SCOPED_TRACE(::testing::Message() << "language " << static_cast<int>(language) << " id " << id);
      // Only id 11 of the LacksText11 languages may be missing; any other nullptr fails.
      if (id == 11 && LacksText11(language)) {
        EXPECT_EQ(text, nullptr);
        continue;
      }
      // ASSERT stops the test here, because text[0] on the next line would read through a null
      // pointer.
      ASSERT_NE(text, nullptr);
      EXPECT_NE(text[0], '\0');
    }
  }
}

TEST(MessageCatalog, NoTextOutsideTheRange) {
  for (UiLanguage language : kAllLanguages) {
    // Ids on both sides of the expected range and far outside it must give nullptr in every
    // language, never a neighbouring text.
    for (int id : {-1, 0, 1, 5, 36, 37, 1000}) {
      EXPECT_EQ(ResourceString(language, id), nullptr) << "id " << id;
    }
  }
}

// Callers use the texts as printf formats with the English arguments, so a
// translation must keep the conversions; every text must also be UTF-8 and
// fit the 255 bytes the engine keeps.
TEST(MessageCatalog, TranslationsKeepConversionsAndFit) {
  for (int id = kFirstMessageId; id <= kLastMessageId; ++id) {
    // English is taken as the reference once per id and also compared with itself, which checks
    // both English tables against the same list.
    std::vector<std::string> english = Directives(ResourceString(UiLanguage::kEnglishUS, id));
    for (UiLanguage language : kAllLanguages) {
      const char* text = ResourceString(language, id);
      // The id 11 gaps are skipped here; their absence is covered by the completeness test.
      if (text == nullptr) continue;
      SCOPED_TRACE(::testing::Message()
                   << "language " << static_cast<int>(language) << " id " << id << ": " << text);
      EXPECT_EQ(Directives(text), english);
      EXPECT_TRUE(ValidUtf8(text));
      // The limit is counted in bytes, not characters, so scripts with multi-byte characters reach
      // it sooner.
      EXPECT_LE(std::string(text).size(), 255u);
    }
  }
}

TEST(MessageCatalog, ConversionCheckSeesWhatItMustSee) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Directives("Getting %s file."), V{"%s"});
  EXPECT_EQ(Directives("Over 20% of free space"), V{"%"});
  EXPECT_EQ(Directives("100%% sure %d"), V{"%d"});
  // Shows that a translation adding a second conversion is caught, since the directive lists
  // differ.
  EXPECT_NE(Directives("%s 파일 %s"), Directives("%s 파일"));
  EXPECT_FALSE(ValidUtf8("\xE3\x81"));
  // This is an overlong two-byte form of '/', which the kMin check must reject.
  EXPECT_FALSE(ValidUtf8("\xC0\xAF"));
  EXPECT_TRUE(ValidUtf8("확인"));
}

TEST(MessageCatalog, EnglishTextsWordForWordInBothTables) {
  struct Case {
    int id;
    const char* text;
  };
  const Case cases[] = {
      {6, "O K"},
      {8, "Can't find Data.dpk file. Please reinstall TS Client."},
      {10, "Repacking resource files...."},
      {11, "Checking server now."},
      {15, "Attempt to connect patch server. Please wait."},
      {18, "Error"},
      {23, "Getting %s file."},
      {27, "Unpacking bundled file %s."},
      {33, "Make sure you have more than 800MB of free spaces."},
      {34, "Over 20% of free space found in data file. Do you want to repack resouce files..?"},
      {35,
       "WARNING: You are about to download a large patch file . \n"
       "We recommend you visit our website for instructions on a faster way to install."},
  };
  // Both English tables must hold these texts byte for byte, with their spelling and spacing
  // exactly as written.
  for (UiLanguage language : {UiLanguage::kEnglishUS, UiLanguage::kEnglishPH}) {
    for (const Case& c : cases) {
      const char* text = ResourceString(language, c.id);
      ASSERT_NE(text, nullptr) << "id " << c.id;
      EXPECT_EQ(std::string(text), c.text) << "id " << c.id;
    }
  }
  for (int id = kFirstMessageId; id <= kLastMessageId; ++id) {
    // EXPECT_STREQ compares contents, and two nullptr values count as equal, so the PH table must
    // match US for every id, gaps included.
    EXPECT_STREQ(ResourceString(UiLanguage::kEnglishPH, id), ResourceString(UiLanguage::kEnglishUS, id));
  }
}

TEST(MessageCatalog, TranslationsAreTheirOwn) {
  // A table copied from English by mistake would pass every other check.
  for (UiLanguage language : kAllLanguages) {
    if (language == UiLanguage::kEnglishUS || language == UiLanguage::kEnglishPH) continue;
    // Each non-English table must differ from English at these four ids.
    for (int id : {17, 21, 28, 35}) {
      EXPECT_STRNE(ResourceString(language, id), ResourceString(UiLanguage::kEnglishUS, id))
          << "language " << static_cast<int>(language) << " id " << id;
    }
  }
  // Pinning one known text in two tables also catches tables swapped between languages, which the
  // inequality check above would let pass.
  EXPECT_STREQ(ResourceString(UiLanguage::kKorean, 11), "현재 서버 점검 중입니다.");
  EXPECT_STREQ(ResourceString(UiLanguage::kRussian, 23), "Получение файла %s.");
}

}  // namespace
}  // namespace tessaril::patch
