#include "launcher/app/launch_args.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "launcher/app/protocol_match.h"

namespace tessaril::launcher {
namespace {

using namespace std::string_literals;

// The pattern the hand matcher must agree with. std::regex serves as the
// reference on short lines only: it recurses once per character and
// overflows the stack on long ones.
const std::regex& Reference() {
  static const std::regex re(
      R"re(^"(.+).Tessaril(?:.exe)?"\s+"(?:tsuri-\w+|zevod-edo):(.+?&)(.+?)(&.+)"$)re",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

std::string Spaced(std::string s) {
  for (char& c : s) {
    if (c == '&') c = ' ';
  }
  return s;
}

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Compares the hand matcher and the decoder with std::regex on one line.
// Returns whether the line matched.
bool AgreesWithReference(const std::string& line) {
  std::smatch m;
  const bool want = std::regex_match(line, m, Reference());
  ProtocolMatch got;
  const bool have = MatchProtocolLaunch(line, &got);
  EXPECT_EQ(have, want) << "line: " << Show(line);
  ProtocolLaunch decoded;
  EXPECT_EQ(DecodeProtocolLaunch(line, &decoded), want) << "line: " << Show(line);
  if (!want || !have) return false;
  EXPECT_EQ(got.folder, m.str(1)) << "line: " << Show(line);
  EXPECT_EQ(got.head, m.str(2)) << "line: " << Show(line);
  EXPECT_EQ(got.base64, m.str(3)) << "line: " << Show(line);
  EXPECT_EQ(got.tail, m.str(4)) << "line: " << Show(line);
  EXPECT_EQ(decoded.folder, m.str(1)) << "line: " << Show(line);
  EXPECT_EQ(decoded.args, Spaced(m.str(2) + DecodeBase64Lenient(m.str(3)) + m.str(4)))
      << "line: " << Show(line);
  return true;
}

TEST(ReferencePattern, DotStopsAtBothLineEndsOnly) {
  // The matcher relies on these properties of the library it mirrors.
  const std::regex dot("^.$", std::regex::ECMAScript | std::regex::icase);
  EXPECT_FALSE(std::regex_match("\n", dot));
  EXPECT_FALSE(std::regex_match("\r", dot));
  EXPECT_TRUE(std::regex_match("\0"s, dot));
  EXPECT_TRUE(std::regex_match("\v", dot));
  EXPECT_TRUE(std::regex_match("\xE9", dot));
  const std::regex space("^\\s$", std::regex::ECMAScript);
  for (char c : " \t\n\v\f\r"s) EXPECT_TRUE(std::regex_match(std::string(1, c), space)) << int(c);
  EXPECT_FALSE(std::regex_match("\xA0", space));
}

struct DecodeCase {
  const char* what;
  std::string line;
  bool matches;
  std::string folder;
  std::string args;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesFolderAndArguments) {
  const DecodeCase& c = GetParam();
  ProtocolLaunch out{"untouched", "untouched"};
  ASSERT_EQ(DecodeProtocolLaunch(c.line, &out), c.matches) << Show(c.line);
  if (c.matches) {
    EXPECT_EQ(out.folder, c.folder);
    EXPECT_EQ(out.args, c.args);
  } else {
    EXPECT_EQ(out.folder, "untouched");
    EXPECT_EQ(out.args, "untouched");
  }
  AgreesWithReference(c.line);
}

const DecodeCase kDecodeCases[] = {
    {"plain start", R"("C:\Games\Tessaril\Tessaril.exe")", false, "", ""},
    {"plain start with arguments", R"("/opt/tessaril/Tessaril" OnlyPatch)", false, "", ""},
    {"program path not quoted", R"(C:\Games\Tessaril.exe "zevod-edo:abc&aGVsbG8=&x=1&y")", false, "", ""},
    {"URL not quoted", R"("C:\Games\Tessaril.exe" zevod-edo:abc&aGVsbG8=&x=1&y)", false, "", ""},
    {"the documented example", R"("C:\Games\Tessaril\Tessaril.exe" "zevod-edo:abc&aGVsbG8=&x=1&y")", true,
     R"(C:\Games\Tessaril)", "abc hello x=1 y"},
    {"case does not matter", R"("C:\GAMES\TESSARIL.EXE" "ZEVOD-EDO:a&Yg==&c")", true, R"(C:\GAMES)", "a b c"},
    {"tsuri scheme, base64 of length five", R"("C:\G\Tessaril.exe" "tsuri-x:a&abcde&c")", true, R"(C:\G)",
     "a  c"},
    {"this platform's program name", R"("/opt/tessaril/Tessaril" "tsuri-live:go&aGVsbG8=&z")", true,
     "/opt/tessaril", "go hello z"},
    {"tsuri scheme needs a word", R"("/opt/t/Tessaril" "tsuri-:a&Yg==&c")", false, "", ""},
    {"tsuri word with underscore and digits", R"("/o/Tessaril" "TSURI-Q_9:a&Yg==&c")", true, "/o", "a b c"},
    {"other schemes are not ours", R"("/opt/t/Tessaril" "https:a&Yg==&c")", false, "", ""},
    {"other programs are not ours", R"("/opt/t/Tesaril" "zevod-edo:a&Yg==&c")", false, "", ""},
    // '"', group 1 "/", 'o' for the '.', the name, 'X' for the '.' of ".exe".
    {"any character stands for the dots", R"("/oTessarilXexe" "zevod-edo:a&Yg==&c")", true, "/", "a b c"},
    {"the folder is not empty", R"("/Tessaril" "zevod-edo:a&Yg==&c")", false, "", ""},
    {"blanks of every kind between", "\"/o/Tessaril\" \t\n\v\f\r \"zevod-edo:a&Yg==&c\"", true, "/o", "a b c"},
    {"no blank between", R"("/o/Tessaril""zevod-edo:a&Yg==&c")", false, "", ""},
    {"line end inside the URL", "\"/o/Tessaril\" \"zevod-edo:a&Yg==&c\nd\"", false, "", ""},
    {"carriage return inside the folder", "\"/o\r/Tessaril\" \"zevod-edo:a&Yg==&c\"", false, "", ""},
    {"something after the URL", R"("/o/Tessaril" "zevod-edo:a&Yg==&c" )", false, "", ""},
    {"group 4 is not empty", R"("/o/Tessaril" "zevod-edo:a&Yg==&")", false, "", ""},
    // Group 2 cannot be the lone '&' after the colon, so it runs to the
    // second '&' and leaves none for group 4.
    {"group 2 is not empty", R"("/o/Tessaril" "zevod-edo:&Yg==&c")", false, "", ""},
    {"'=' in the first place empties the middle", R"("/o/Tessaril" "zevod-edo:a&=Yg=&c")", true, "/o", "a  c"},
    {"'=' in the second place empties the middle", R"("/o/Tessaril" "zevod-edo:a&Y===&c")", true, "/o", "a  c"},
    {"'=' in the third place ends decoding", R"("/o/Tessaril" "zevod-edo:a&YQ=xaGk=&c")", true, "/o", "a a c"},
    {"'=' in the fourth place ends decoding", R"("/o/Tessaril" "zevod-edo:a&aGk=aGk=&c")", true, "/o", "a hi c"},
    {"a foreign character empties the middle", R"("/o/Tessaril" "zevod-edo:a&aG!=&c")", true, "/o", "a  c"},
    {"decoded '&' becomes a space too", R"("/o/Tessaril" "zevod-edo:a&cCZx&c")", true, "/o", "a p q c"},
    {"the last viable name wins the folder",
     R"("/x/Tessaril" "zevod-edo:a&Yg==&c" "/Tessaril" "zevod-edo:d&Yg==&f")", true,
     R"(/x/Tessaril" "zevod-edo:a&Yg==&c" ")", "d b f"},
    {"a later name that cannot match leaves the folder earlier",
     R"("/games/Tessaril/Tessaril.exe" "tsuri-a:p&Yg==&q/Tessaril")", true, "/games/Tessaril",
     "p b q/Tessaril"},
    {"lazy groups take the first ampersands", R"("/o/Tessaril" "zevod-edo:a&&&Yg==&c")", true, "/o",
     "a  Yg== c"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                           std::string name;
                           for (char c : std::string(info.param.what)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

TEST(DecodeBase64Lenient, FollowsTheLauncherRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"Yg==", "b"},
      {"YWI=", "ab"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zm9vYmFy", "foobar"},
      {"abc", ""},             // length not a multiple of four
      {"abcde", ""},
      {"YWJj ", ""},           // blank is outside the alphabet
      {"YWJjZA-_", ""},        // the URL alphabet is not ours
      {"=AAA", ""},            // '=' in the first place
      {"A=AA", ""},            // '=' in the second place
      {"YWJj=AAA", ""},        // ... of a later group
      {"YQ=x", "a"},           // '=' in the third place ends after the group
      {"YQ==YWJj", "a"},
      {"YWI=YWJj", "ab"},      // '=' in the fourth place ends after the group
      {"YWI==AAA", "ab"},      // what follows the end is not looked at
      {"YWI=!!!!", ""},        // ... but must still be in the alphabet
      {"YR==", "a"},           // leftover bits are dropped
      {"AAAA", "\0\0\0"s},     // bytes are taken as they are
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64Lenient(c.in), c.out) << "input: " << c.in;
}

// Characters that mean something to the pattern, and some that do not.
const std::vector<std::string> kPieces = {
    "\"", " ", "\t", "\n", "\r", "\v", "&", "=", ":", ".", "/", "\\", "_", "-", "0", "9", "a", "Y",
    "g", "+", "x", "\0"s, "\xE9", "t", "e", "s", "r", "i", "l", "E", "X", "T", "S", "z", "v", "o", "d",
    "u", "tessaril", "TESSARIL", "Tessaril", "exe", "EXE", ".exe", "zevod-edo", "ZEVOD-EDO", "tsuri-",
    "TSURI-", "Yg==", "aGVsbG8=", "\" \"", "Tessaril\"", ":a&", "&&",
};

std::string RandomCase(std::mt19937& rng, std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z' && rng() % 3 == 0) c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string RandomPieces(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kPieces[rng() % kPieces.size()];
  return out;
}

// A line built along the pattern, then damaged a little (or not at all).
std::string NearMiss(std::mt19937& rng) {
  static const char kWs[] = {' ', '\t', '\n', '\v', '\f', '\r'};
  std::string line = "\"" + RandomPieces(rng, 1 + rng() % 3);
  line += kPieces[rng() % kPieces.size()].substr(0, 1);  // the '.' before the name
  line += RandomCase(rng, "tessaril");
  if (rng() % 2) line += (rng() % 2 ? "." : std::string(1, "xX\"&"[rng() % 4])) + RandomCase(rng, "exe");
  line += "\"";
  for (int n = 1 + rng() % 2; n > 0; --n) line += kWs[rng() % 6];
  line += "\"";
  if (rng() % 2) {
    line += RandomCase(rng, "zevod-edo");
  } else {
    line += RandomCase(rng, "tsuri-");
    static const char kWord[] = "aZ0_9";
    for (int n = rng() % 3; n > 0; --n) line += kWord[rng() % 5];
  }
  line += ":";
  static const std::vector<std::string> kUrl = {"&", "&", "a", "Yg==", "YQ", "=", "x=1", "\"", "b",
                                                 "%", "\n", ":", "/", "aGk="};
  auto url_piece = [&](int max) {
    std::string out;
    for (int n = rng() % (max + 1); n > 0; --n) out += kUrl[rng() % kUrl.size()];
    return out;
  };
  if (rng() % 3 == 0) {
    line += url_piece(8);
  } else {
    line += "a" + url_piece(2) + "&" + url_piece(2) + "Yg==" + url_piece(1) + "&" + url_piece(2) + "c";
  }
  line += "\"";
  // Damage: insert, delete, replace or duplicate a stretch.
  for (int n = rng() % 2 == 0 ? 0 : 1 + rng() % 2; n > 0; --n) {
    if (line.empty()) break;
    const size_t at = rng() % line.size();
    switch (rng() % 4) {
      case 0:
        line.insert(at, kPieces[rng() % kPieces.size()]);
        break;
      case 1:
        line.erase(at, 1 + rng() % 3);
        break;
      case 2:
        line[at] = kPieces[rng() % kPieces.size()][0];
        break;
      default:
        line.insert(at, line.substr(at, rng() % 12));
        break;
    }
  }
  return line;
}

TEST(ProtocolMatch, AgreesWithTheReferenceOnRandomLines) {
  std::mt19937 rng(20240611);
  int matched = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string line = RandomPieces(rng, rng() % 14);
    if (rng() % 2) line = "\"" + line + "\"";
    matched += AgreesWithReference(line);
    if (::testing::Test::HasFailure()) break;
  }
  // Almost none match; these lines test the refusals.
  EXPECT_LT(matched, 30000);
}

TEST(ProtocolMatch, AgreesWithTheReferenceOnNearMisses) {
  std::mt19937 rng(7);
  int matched = 0, missed = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string line = NearMiss(rng);
    // Two lines in one give several places where group 1 could end.
    if (i % 4 == 0) line += kPieces[rng() % kPieces.size()] + NearMiss(rng);
    if (AgreesWithReference(line)) {
      ++matched;
    } else {
      ++missed;
    }
    if (::testing::Test::HasFailure()) break;
  }
  // The generator must exercise both sides, or the comparison proves little.
  EXPECT_GT(matched, 4000);
  EXPECT_GT(missed, 4000);
}

// Lines of a mebibyte and more: a web page chooses the URL.
TEST(ProtocolMatch, LongLinesReturn) {
  const std::string mib(1 << 20, 'a');
  ProtocolLaunch out;

  // Long folder and long URL, matching.
  ASSERT_TRUE(DecodeProtocolLaunch("\"/" + mib + "/Tessaril\" \"zevod-edo:" + mib + "&Yg==&c\"", &out));
  EXPECT_EQ(out.folder.size(), mib.size() + 1);
  EXPECT_TRUE(out.args == mib + " b c");

  // Long base64 group.
  std::string b64, text;
  for (int i = 0; i < (1 << 18); ++i) {
    b64 += "aGlo";
    text += "hih";
  }
  ASSERT_TRUE(DecodeProtocolLaunch("\"/o/Tessaril\" \"tsuri-x:a&" + b64 + "&c\"", &out));
  EXPECT_TRUE(out.args == "a " + text + " c");

  // A mebibyte of blanks between program and URL.
  ASSERT_TRUE(DecodeProtocolLaunch("\"/o/Tessaril\"" + std::string(1 << 20, ' ') + "\"zevod-edo:a&Yg==&c\"", &out));
  EXPECT_EQ(out.args, "a b c");

  // Many candidate names, none of which can finish: the URL part of each
  // holds no '&'.
  std::string many = "\"";
  while (many.size() < (1u << 20)) many += "/Tessaril\" \"zevod-edo:x";
  EXPECT_FALSE(DecodeProtocolLaunch(many + "\"", &out));

  // Many candidates where only the first can finish (line ends after the
  // later colons), and many ampersands.
  std::string first = "\"/o/Tessaril\" \"tsuri-a:a&";
  for (int i = 0; i < (1 << 16); ++i) first += "&/Tessaril\" \"tsuri-a:\r";
  EXPECT_FALSE(DecodeProtocolLaunch(first + "&c\"", &out));
  std::string amps = "\"/o/Tessaril\" \"zevod-edo:" + std::string(1 << 20, '&') + "\"";
  ASSERT_TRUE(DecodeProtocolLaunch(amps, &out));
  // "&&" + the undecodable "&" + the rest.
  EXPECT_TRUE(out.args == std::string((1 << 20) - 1, ' ')) << out.args.size();

  // A mebibyte of nothing in particular.
  EXPECT_FALSE(DecodeProtocolLaunch("\"" + mib + "\"", &out));
  EXPECT_FALSE(DecodeProtocolLaunch(std::string(1 << 20, '"'), &out));
}

TEST(LaunchArgs, IsOneProcessWideText) {
  LaunchArgs() = "OnlyPatch";
  EXPECT_EQ(&LaunchArgs(), &LaunchArgs());
  EXPECT_EQ(LaunchArgs(), "OnlyPatch");
  LaunchArgs().clear();
}

}  // namespace
}  // namespace tessaril::launcher
