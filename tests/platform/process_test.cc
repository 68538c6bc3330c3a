/*
 * Tests the Windows-style command-line helpers, the process path and current-directory calls, and
 * ShellOpen. SplitCommandLine parses by the Windows quoting and backslash rules, with a separate
 * rule for the program name. QuoteArgument, CommandTail and FullCommandLine build text that splits
 * back to the same arguments. For the ShellOpen tests, WriteRecorder writes a script that records
 * its arguments to a file, and WaitForFile polls until that file appears.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/file.h"
#include "support/test_util.h"

namespace tessaril::platform {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  struct Case {
    const char* text;
    Args args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {R"(a\b c\\d)", {R"(a\b)", R"(c\\d)"}},  // backslashes alone are literal
      {R"(a\"b)", {R"(a"b)"}},                 // odd: literal quote
      {R"(a\\"b c")", {R"(a\b c)"}},           // even: half, and the quote acts
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a\\")", {R"(a\)"}},
      {R"("a""b c")", {R"(a"b)", "c"}},  // a doubled quote inside quotes ends them
      {R"("""a""")", {R"("a")"}},        // every third quote of a run is literal
      {R"("unterminated arg)", {"unterminated arg"}},
      {"x\xc7\xd1 y", {"x\xc7\xd1", "y"}},
  };
  // These cases use the default rules, without the program-name rule.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
}

TEST(SplitCommandLine, ProgramNameHasItsOwnRule) {
  struct Case {
    const char* text;
    Args args;
  } cases[] = {
      {R"("C:\Games\Tessaril.exe" a b)", {R"(C:\Games\Tessaril.exe)", "a", "b"}},
      {R"(C:\Games\Tess"aril.exe a)", {R"(C:\Games\Tess"aril.exe)", "a"}},  // no quote processing
      {R"("C:\a b\x\" c)", {R"(C:\a b\x\)", "c"}},  // backslash before the closing quote is literal
      {"prog", {"prog"}},
  };
  // With true, only the first token follows the program-name rule. The later "a" and "b" follow
  // the normal rules.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text, true), c.args) << c.text;
}

TEST(QuoteArgument, RoundTripsThroughSplit) {
  const Args samples = {
      "plain", "", "with space", "tab\there", "quote\"inside", R"(back\slash)", R"(trail\)", R"(trail\\)",
      R"(both \" and \\")", "\"", R"(\)", "/stove_live", "zevod-edo:abc&aGVsbG8=&x=1&y",
  };
  for (const auto& s : samples) {
    // Both the minimal form and the always-quoted form must split back to exactly the one original
    // argument.
    EXPECT_EQ(SplitCommandLine(QuoteArgument(s)), Args{s}) << s;
    EXPECT_EQ(SplitCommandLine(QuoteArgument(s, true)), Args{s}) << s;
  }
  // A plain word is left bare unless quoting is forced.
  EXPECT_EQ(QuoteArgument("plain"), "plain");
  EXPECT_EQ(QuoteArgument("plain", true), "\"plain\"");
  EXPECT_EQ(QuoteArgument("a b"), "\"a b\"");
  EXPECT_EQ(QuoteArgument(R"(a"b)"), R"("a\"b")");
  EXPECT_EQ(QuoteArgument(R"(a\)", true), R"("a\\")");
}

TEST(CommandLines, TailAndFullLineFromArgv) {
  const Args argv = {"/opt/games/Tessaril", "zevod-edo:a&Yg==&c", "two words", "say \"hi\""};
  // CommandTail drops argv[0] and quotes only the arguments that need it. FullCommandLine quotes
  // every argument, including the program path.
  EXPECT_EQ(CommandTail(argv), R"(zevod-edo:a&Yg==&c "two words" "say \"hi\"")");
  EXPECT_EQ(FullCommandLine(argv),
            R"("/opt/games/Tessaril" "zevod-edo:a&Yg==&c" "two words" "say \"hi\"")");
  EXPECT_EQ(CommandTail({"/opt/games/Tessaril"}), "");
  EXPECT_EQ(SplitCommandLine(FullCommandLine(argv), true), argv);
}

TEST(Process, OwnPathAndFolder) {
  // Compares only the part after the last '/', so the folder the binary sits in does not matter.
  EXPECT_EQ(ExecutablePath().substr(ExecutablePath().rfind('/') + 1), "platform_file_test");
  testing::TempDir dir;
  const std::string before = CurrentDirectory();
  ASSERT_FALSE(SetCurrentDirectory(dir.path()));
  char real[4096];
  // The expected path is passed through realpath, since CurrentDirectory is compared against the
  // fully resolved form of the temp folder.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(CurrentDirectory(), real);
  // Changing into a missing folder returns an error.
  EXPECT_TRUE(SetCurrentDirectory(dir / "missing"));
  ASSERT_FALSE(SetCurrentDirectory(before));
}

// A script that records its arguments, one per line, into `out`.
void WriteRecorder(const std::string& path, const std::string& out) {
  // The script writes to out.part and then renames it to out. The file appears only once complete,
  // so WaitForFile never reads a partial list.
  std::ofstream f(path);
  f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".part\nmv " << out << ".part "
    << out << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
}

std::string WaitForFile(const std::string& path) {
  // Polls up to 500 times at 10 ms, about 5 seconds. It then returns a marker string, so the
  // comparison fails visibly instead of hanging.
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    if (f) return std::string(std::istreambuf_iterator<char>(f), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "<never written>";
}

TEST(ShellOpen, RunsNativeProgramsWithSplitParameters) {
  testing::TempDir dir;
  WriteRecorder(dir / "game", dir / "args.txt");
  // The parameter text is split into separate arguments. "$(touch", "pwned)" and ";" arrive as
  // literal words, and no file named pwned is created.
  ASSERT_FALSE(ShellOpen(dir / "game", R"(-a "two words" $(touch pwned) ; x -inf:42)"));
  EXPECT_EQ(WaitForFile(dir / "args.txt"), "-a\ntwo words\n$(touch\npwned)\n;\nx\n-inf:42\n");
  EXPECT_FALSE(std::ifstream(dir / "pwned")) << "no shell ever sees the parameters";
}

TEST(ShellOpen, ExeNameFallsBackToItsNativeTwinAndGamePathsResolve) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "Bin").c_str(), 0755), 0);
  WriteRecorder(dir / "Bin/setup", dir / "args.txt");
  const std::string before = CurrentDirectory();
  ASSERT_FALSE(SetCurrentDirectory(dir.path()));
  // "bin\\SETUP.exe" resolves ignoring case to Bin/SETUP.exe. Since no such file exists, the file
  // without the .exe suffix, Bin/setup, runs instead.
  EXPECT_FALSE(ShellOpen("bin\\SETUP.exe", ""));
  EXPECT_EQ(WaitForFile(dir / "args.txt"), "");
  // When neither the .exe nor its suffix-less twin exists, the call reports ENOENT.
  EXPECT_EQ(ShellOpen("missing.exe", ""), ErrnoError(ENOENT));
  ASSERT_FALSE(SetCurrentDirectory(before));
}

TEST(ShellOpen, WindowsProgramWithoutWineFails) {
  testing::TempDir dir;
  // The file begins with the MZ signature of a Windows executable and is marked executable.
  testing::WriteFile(dir / "game.exe", testing::Bytes("MZ\x90\x00 not really a program"));
  ::chmod((dir / "game.exe").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir.path().c_str(), 1);  // no wine here
  // PATH now holds only the temp folder, so no wine can be found and the launch fails with
  // ENOEXEC. PATH is restored afterwards.
  EXPECT_EQ(ShellOpen(dir / "game.exe", ""), ErrnoError(ENOEXEC));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tessaril::platform
