/*
 * Implements the launcher test fixtures: each test runs in its own temporary folder made current,
 * with message boxes sent to a recorder, and Lua source is compiled by the external luac5.1 tool
 * and can then be rewritten to the 4-byte size layout.
 */
#include "launcher_test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/lua_chunk.h"
#include "platform/process.h"

namespace tessaril::testing {

void ClientFolderTest::SetUp() {
  old_cwd_ = platform::CurrentDirectory();
  ASSERT_FALSE(platform::SetCurrentDirectory(dir_.path()));
  platform::SetBoxes(&boxes_);
}

void ClientFolderTest::TearDown() {
  // Unhooks the recorder before restoring the folder, the reverse of SetUp's order.
  platform::SetBoxes(nullptr);
  platform::SetCurrentDirectory(old_cwd_);
}

void ClientFolderTest::Put(const std::string& rel, const std::string& content) {
  std::string native = rel;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  // Backslashes become slashes first, so script-style paths create real nested folders.
  std::filesystem::create_directories(std::filesystem::path(dir_ / native).parent_path());
  WriteFile(dir_ / native, Bytes(content));
}

std::string CompileLua(const std::string& source) {
  TempDir tmp;
  WriteFile(tmp / "in.lua", Bytes(source));
  const std::string cmd = "luac5.1 -o '" + (tmp / "out.luac") + "' '" + (tmp / "in.lua") + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return Text(ReadFile(tmp / "out.luac"));
}

std::string To32Bit(const std::string& native_chunk) {
  std::string out;
  EXPECT_EQ(platform::ConvertChunk(native_chunk, 4, &out), platform::ChunkStatus::kConverted);
  return out;
}

}  // namespace tessaril::testing
