/*
 * Tests FileRegistry, which stores registry-style keys and values as one .reg export file per root
 * inside a given folder. Values persist in those files, so a fresh instance, or one in another
 * thread, sees what another instance wrote. The tests cover round trips of string, DWORD and
 * binary values, and the exact text written. They also cover parsing of hand-written files with a
 * BOM, CRLF line endings, line continuations and bad lines. Further cases check case-insensitive
 * key and value names, concurrent writers, and a folder that cannot be created.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_util.h"

namespace tessaril::platform {
namespace {

constexpr RegRoot kUser = RegRoot::kCurrentUser;

TEST(FileRegistry, ValuesRoundTripThroughTheFile) {
  testing::TempDir dir;
  const RegValue values[] = {
      RegValue::String("C:\\Games\\Tessaril\\"),
      RegValue::String(""),
      RegValue::String("quote \" and backslash \\"),
      RegValue::String("two\nlines\r\n"),
      RegValue::String("\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 UTF-8"),
      RegValue::String("\xc7\xd1\xb1\xdb CP949 bytes"),
      RegValue::Dword(0),
      RegValue::Dword(0xFFFFFFFFu),
      RegValue::Dword(42),
      RegValue::Binary({}),
      RegValue::Binary({0x00, 0xFF, 0x10, 0x7F}),
      RegValue::Binary(std::vector<uint8_t>(100, 0xAB)),
  };
  {
    FileRegistry reg(dir.path());
    int i = 0;
    // Each value gets its own name, v0, v1 and so on, in one key. The enclosing block ends this
    // instance before the second instance reads.
    for (const auto& v : values) ASSERT_TRUE(reg.SetValue(kUser, "Software\\Test", "v" + std::to_string(i++), v));
  }
  FileRegistry reg(dir.path());  // a fresh reader sees only the file
  int i = 0;
  for (const auto& v : values) {
    auto got = reg.GetValue(kUser, "Software\\Test", "v" + std::to_string(i++));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, v) << i;
  }
}

TEST(FileRegistry, WritesTheExportFormat) {
  testing::TempDir dir;
  FileRegistry reg(dir.path());
  // An empty value name is written as @, the key's default value.
  ASSERT_TRUE(reg.SetString(RegRoot::kClassesRoot, "ZEVOD-EDO", "", "URL:ZEVOD-EDO Protocol"));
  ASSERT_TRUE(reg.SetString(RegRoot::kClassesRoot, "ZEVOD-EDO", "URL Protocol", ""));
  // Setting a value under a deep key also writes a header for each intermediate key, shell and
  // shell\open, though they hold no values.
  ASSERT_TRUE(reg.SetDword(RegRoot::kClassesRoot, "ZEVOD-EDO\\shell\\open\\command", "N", 42));
  // The file is named after the root's full name. Lines end in LF, a blank line precedes each
  // section, and a DWORD is written as 8 lowercase hex digits: 42 becomes 0000002a.
  EXPECT_EQ(testing::Text(testing::ReadFile(dir / "HKEY_CLASSES_ROOT.reg")),
            "Windows Registry Editor Version 5.00\n"
            "\n[HKEY_CLASSES_ROOT\\ZEVOD-EDO]\n"
            "@=\"URL:ZEVOD-EDO Protocol\"\n"
            "\"URL Protocol\"=\"\"\n"
            "\n[HKEY_CLASSES_ROOT\\ZEVOD-EDO\\shell]\n"
            "\n[HKEY_CLASSES_ROOT\\ZEVOD-EDO\\shell\\open]\n"
            "\n[HKEY_CLASSES_ROOT\\ZEVOD-EDO\\shell\\open\\command]\n"
            "\"N\"=dword:0000002a\n");
  EXPECT_FALSE(dir.path().empty());
}

TEST(FileRegistry, ReadsHandWrittenFiles) {
  testing::TempDir dir;
  // The input carries a BOM and CRLF line endings. A trailing backslash continues the hex list on
  // the next line.
  testing::WriteFile(dir / "HKEY_LOCAL_MACHINE.reg",
                     testing::Bytes("\xef\xbb\xbfWindows Registry Editor Version 5.00\r\n\r\n"
                                    "[HKEY_LOCAL_MACHINE\\Software\\Quillon Soft\\Tessaril]\r\n"
                                    "\"Blob\"=hex:01,02,\\\r\n  03,04\r\n"
                                    "\"Width\"=dword:00000320\r\n"
                                    "garbage line\r\n"
                                    "\"Bad\"=dword:xyz\r\n"
                                    "\"Text\"=hex(1):41,00,0a,00,42,00,00,00\r\n"
                                    "[HKEY_CURRENT_USER\\Elsewhere]\r\n"
                                    "\"Stray\"=\"ignored: another root\"\r\n"));
  FileRegistry reg(dir.path());
  const std::string key = "SOFTWARE\\quillon soft\\tessaril";  // names ignore case
  // The continued hex list joins into the four bytes 01 02 03 04.
  EXPECT_EQ(reg.GetValue(RegRoot::kLocalMachine, key, "blob"), RegValue::Binary({1, 2, 3, 4}));
  // dword:00000320 is 0x320, which is 800.
  EXPECT_EQ(reg.GetValue(RegRoot::kLocalMachine, key, "Width")->AsDword(), 800u);
  // hex(1) is a string stored as UTF-16LE. The pairs 41 00, 0a 00 and 42 00 give "A\nB", and the
  // final 00 00 terminator is dropped.
  EXPECT_EQ(reg.GetValue(RegRoot::kLocalMachine, key, "Text"), RegValue::String("A\nB"));
  // The malformed DWORD is skipped, as is the garbage line. Parsing continues with the lines after
  // them.
  EXPECT_FALSE(reg.GetValue(RegRoot::kLocalMachine, key, "Bad"));
  // A section for another root inside this root's file is ignored.
  EXPECT_FALSE(reg.KeyExists(RegRoot::kLocalMachine, "Elsewhere"));
  // A change keeps what was there.
  ASSERT_TRUE(reg.SetDword(RegRoot::kLocalMachine, key, "Height", 600));
  EXPECT_EQ(reg.GetValue(RegRoot::kLocalMachine, key, "Width")->AsDword(), 800u);
}

TEST(FileRegistry, KeysAreCreatedWithTheirParentsAndKeepTheirCase) {
  testing::TempDir dir;
  FileRegistry reg(dir.path());
  EXPECT_FALSE(reg.KeyExists(kUser, "Software"));
  // CreateKey also creates each missing parent key.
  ASSERT_TRUE(reg.CreateKey(kUser, "Software\\Quillon\\TessarilOnline"));
  EXPECT_TRUE(reg.KeyExists(kUser, "software"));
  EXPECT_TRUE(reg.KeyExists(kUser, "SOFTWARE\\QUILLON"));
  ASSERT_TRUE(reg.SetString(kUser, "software\\quillon\\tessarilonline", "Path", "x"));
  ASSERT_TRUE(reg.SetString(kUser, "Software\\Quillon\\TessarilOnline", "PATH", "y"));
  EXPECT_EQ(reg.GetValue(kUser, "Software\\Quillon\\TessarilOnline", "path")->AsString(), "y");
  const std::string text = testing::Text(testing::ReadFile(dir / "HKEY_CURRENT_USER.reg"));
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Quillon\\TessarilOnline]\n\"Path\"=\"y\""), std::string::npos)
      << text;
  EXPECT_TRUE(reg.DeleteValue(kUser, "Software\\Quillon\\TessarilOnline", "Path"));
  EXPECT_FALSE(reg.GetValue(kUser, "Software\\Quillon\\TessarilOnline", "Path"));
  // Deleting a value that is already gone returns false.
  EXPECT_FALSE(reg.DeleteValue(kUser, "Software\\Quillon\\TessarilOnline", "Path"));
}

TEST(FileRegistry, ConcurrentWritersLoseNothing) {
  testing::TempDir dir;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Four threads each write 25 values through their own instance. All 100 must survive, so no
    // writer's rewrite of the shared file may drop another's values.
    writers.emplace_back([&, t] {
      FileRegistry reg(dir.path());  // each as its own process would
      for (int i = 0; i < 25; ++i) reg.SetDword(kUser, "K", "t" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  }
  for (auto& w : writers) w.join();
  FileRegistry reg(dir.path());
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_TRUE(reg.GetValue(kUser, "K", "t" + std::to_string(t) + "_" + std::to_string(i)));
    }
  }
}

TEST(FileRegistry, UnwritableFolderFails) {
  // The folder cannot be created under /proc, so SetString fails and GetValue finds nothing.
  FileRegistry reg("/proc/no-such-place/tessaril");
  EXPECT_FALSE(reg.SetString(kUser, "K", "n", "v"));
  EXPECT_FALSE(reg.GetValue(kUser, "K", "n"));
}

}  // namespace
}  // namespace tessaril::platform
