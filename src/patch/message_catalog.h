// The launcher's message texts, numbers 6 to 35, in ten languages.
//
// They stand for the string resources of the Windows program: one table per
// user-interface language, English for any language without a table. The
// language comes from the locale environment (LC_ALL, then LC_MESSAGES,
// then LANG: the first one set decides). Texts are UTF-8.
#pragma once

#include <string_view>

namespace tessaril::patch {

enum class UiLanguage {
  kKorean,
  kEnglishUS,
  kEnglishPH,
  kJapanese,
  kChineseTraditional,
  kChineseSimplified,
  kPortugueseBR,
  kRussian,
  kThai,
  kIndonesian,
};

inline constexpr int kFirstMessageId = 6;
inline constexpr int kLastMessageId = 35;

// The language of a locale name such as "ko_KR.UTF-8", "pt_BR", "zh_TW",
// "en_PH@euro" or "C"; English (United States) when no table matches.
UiLanguage LanguageOfLocale(std::string_view locale);

// The language of this process's environment.
UiLanguage CurrentUiLanguage();

// The text of `id` in `language`, or null when that table has none.
const char* ResourceString(UiLanguage language, int id);

}  // namespace tessaril::patch
