// Starting programs with the patch number, the first-run rule, and the
// protocol registration.
#include "launcher/game/game_start.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher_test_util.h"
#include "platform/process.h"

namespace tessaril::launcher {
namespace {

using platform::RegRoot;

class GameStartTest : public testing::ClientFolderTest {
 protected:
  // A program that writes its arguments, one per line, to `out`.
  void PutRecorder(const std::string& name, const std::string& out) {
    // The script writes to a ".part" file and then renames it, so WaitFor never reads a file that
    // is only half written.
    Put(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + Path(out) + ".part\nmv " +
                  Path(out) + ".part " + Path(out) + "\n");
    ::chmod(Path(name).c_str(), 0755);
  }
  std::string WaitFor(const std::string& rel) {
    // Polls 500 times at 10 ms, about five seconds. The "<never written>" result makes a missed
    // start show plainly as a mismatch.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(Path(rel))) return testing::Text(testing::ReadFile(Path(rel)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<never written>";
  }
};

TEST_F(GameStartTest, StoredPatchNumber) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t number;
  } cases[] = {
      {"42", std::string("\x2A\0\0\0", 4), 42},
      {"largest", "\xFF\xFF\xFF\xFF", 4294967295u},
      {"little-endian", std::string("\x01\x02\0\0", 4), 0x0201},
      {"longer file: first four bytes", std::string("\x07\0\0\0\x09", 5), 7},
      {"two bytes", std::string("\x2A\0", 2), 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    Put("Tessaril.inf", c.bytes);
    EXPECT_EQ(ReadStoredPatchNumber("Tessaril.inf"), c.number) << c.what;
  }
  // A missing file and an empty name both give 0.
  EXPECT_EQ(ReadStoredPatchNumber("missing.inf"), 0u);
  EXPECT_EQ(ReadStoredPatchNumber(""), 0u);
  // " -inf:N" is appended even to empty arguments, which leaves a leading space.
  EXPECT_EQ(WithPatchNumber("", 0), " -inf:0");
  EXPECT_EQ(WithPatchNumber("-server 3", 4294967295u), "-server 3 -inf:4294967295");
}

TEST_F(GameStartTest, ProgramsStartWithThePatchNumberAppended) {
  PutRecorder("Game/Client", "args.txt");
  Put("TESSARIL.INF", std::string("\x2A\0\0\0", 4));
  ExecuteWithPatchNumber("game\\client.exe", "-ip \"1.2.3.4 5\" 2tes2", "Tessaril.inf");
  EXPECT_EQ(WaitFor("args.txt"), "-ip\n1.2.3.4 5\n2tes2\n-inf:42\n");
  // Each start reads the number anew.
  std::filesystem::remove(Path("args.txt"));
  Put("TESSARIL.INF", std::string("\x2B\0\0\0", 4));
  ExecuteWithPatchNumber("Game/Client", "", "Tessaril.inf");
  EXPECT_EQ(WaitFor("args.txt"), "-inf:43\n");
  // A program that cannot be found shows no box.
  ExecuteWithPatchNumber("no-such-program.exe", "", "Tessaril.inf");  // no message, no crash
  EXPECT_TRUE(boxes_.Shown().empty());
}

TEST_F(GameStartTest, FirstRunRule) {
  // Setup is needed for any nonzero value, here 1 and -1, but not for 0.
  EXPECT_FALSE(NeedsFirstRunSetup(0));
  EXPECT_TRUE(NeedsFirstRunSetup(1));
  EXPECT_TRUE(NeedsFirstRunSetup(-1));
  std::filesystem::create_directory(Path("SaveData"));
  // A "SaveData" entry in any letter case, whether folder or file, means setup is not needed.
  EXPECT_FALSE(NeedsFirstRunSetup(1)) << "the folder in any case";
  std::filesystem::remove(Path("SaveData"));
  Put("savedata", "a file counts too");
  EXPECT_FALSE(NeedsFirstRunSetup(1));
}

TEST_F(GameStartTest, FirstRunStartsTheSettingsToolThroughItsWindowsName) {
  PutRecorder("setup", "setup-ran.txt");
  RunFirstRunSetup(0);
  RunFirstRunSetup(7);
  // The recorder named "setup" ran with no arguments, which leaves the file empty.
  EXPECT_EQ(WaitFor("setup-ran.txt"), "");
}

TEST(DesktopExecLine, QuotesByTheDesktopEntryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/Tessaril/Tessaril", R"("/opt/Tessaril/Tessaril" %u)"},
      {"/home/a b/Tessaril", R"("/home/a b/Tessaril" %u)"},
      {R"(/x/$HOME`"\50%/Tessaril)", R"("/x/\\$HOME\\`\\"\\\\50%%/Tessaril" %u)"},
      {"/bad\npath", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(DesktopExecLine(in), out) << in;
}

class ProtocolTest : public testing::ClientFolderTest {
 protected:
  // Both XDG variables point into the temporary folder, so the desktop entry and mimeapps.list are
  // written inside the test folder.
  void SetUp() override {
    ClientFolderTest::SetUp();
    ::setenv("XDG_DATA_HOME", (xdg_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (xdg_ / "config").c_str(), 1);
  }
  testing::TempDir xdg_;
  testing::TempDir reg_dir_;
  platform::FileRegistry registry_{reg_dir_.path()};
};

TEST_F(ProtocolTest, WritesTheProtocolKeys) {
  RegisterUrlProtocol(registry_, "/opt/games");
  auto text = [&](const std::string& key, const std::string& name) {
    auto v = registry_.GetValue(RegRoot::kClassesRoot, key, name);
    return v ? v->AsString() : std::string("<missing>");
  };
  EXPECT_EQ(text("ZEVOD-EDO", ""), "URL:ZEVOD-EDO Protocol");
  EXPECT_EQ(text("ZEVOD-EDO", "URL Protocol"), "");
  // The icon and the command are built from the given folder with "Tessaril.ico" and
  // "Tessaril.exe".
  EXPECT_EQ(text("ZEVOD-EDO\\DefaultIcon", ""), "/opt/games/Tessaril.ico");
  EXPECT_TRUE(registry_.KeyExists(RegRoot::kClassesRoot, "ZEVOD-EDO\\shell\\open"));
  EXPECT_EQ(text("ZEVOD-EDO\\shell\\open\\command", ""), "\"/opt/games/Tessaril.exe\" \"%1\"");
}

TEST_F(ProtocolTest, WritesTheSchemeHandlerAndKeepsOtherDefaults) {
  std::filesystem::create_directories(xdg_ / "config");
  testing::WriteFile(xdg_ / "config/mimeapps.list",
                     testing::Bytes("[Added Associations]\ntext/plain=editor.desktop;\n\n"
                                    "[Default Applications]\ntext/html=browser.desktop\n"
                                    "x-scheme-handler/zevod-edo=old.desktop\n"));
  RegisterUrlProtocol(registry_, "/opt/my games");
  const std::string entry = testing::Text(testing::ReadFile(xdg_ / "data/applications/tessaril-zevod-edo.desktop"));
  // The desktop entry's Exec line uses the program name without ".exe", quoted because the folder
  // has a space.
  EXPECT_NE(entry.find("Exec=\"/opt/my games/Tessaril\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/zevod-edo;\n"), std::string::npos) << entry;
  // Only the zevod-edo handler line is replaced. The other section and the other default are kept
  // byte for byte.
  EXPECT_EQ(testing::Text(testing::ReadFile(xdg_ / "config/mimeapps.list")),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/zevod-edo=tessaril-zevod-edo.desktop\n");
  // Again, without a list to start from.
  std::filesystem::remove(xdg_ / "config/mimeapps.list");
  RegisterUrlProtocol(registry_, "/opt/my games");
  // With no list to start from, the new file holds just the Default Applications section.
  EXPECT_EQ(testing::Text(testing::ReadFile(xdg_ / "config/mimeapps.list")),
            "[Default Applications]\nx-scheme-handler/zevod-edo=tessaril-zevod-edo.desktop\n");
}

TEST_F(ProtocolTest, ADesktopLaunchGivesTheCommandLineTheDecoderReads) {
  // What a browser runs from the Exec line: the program and the URL as two
  // arguments, which the full command line quotes.
  const std::vector<std::string> argv = {"/opt/my games/Tessaril", "zevod-edo:abc&aGVsbG8=&x=1&y"};
  // Both arguments come back in double quotes, including the URL, which has no space.
  EXPECT_EQ(platform::FullCommandLine(argv), R"("/opt/my games/Tessaril" "zevod-edo:abc&aGVsbG8=&x=1&y")");
}

}  // namespace
}  // namespace tessaril::launcher
