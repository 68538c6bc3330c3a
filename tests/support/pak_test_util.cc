/*
 * Test helpers that turn a map from name to bytes into an archive image with tools::PakWriter,
 * open images from memory or from a file system, and read every file entry back into the same kind
 * of map. Tests can then compare contents before and after. Build and read failures go through
 * non-fatal gtest assertions, so the test goes on and sees an empty image or a missing entry.
 */
#include "support/pak_test_util.h"

#include <gtest/gtest.h>

namespace tessaril::testing {

using archive::PakEntry;

// Returns the image even when Build failed; it is then empty and the test is already marked
// failed.
std::vector<uint8_t> BuildPak(const Contents& contents, const tools::PakWriterOptions& options) {
  tools::PakWriter w(options);
  for (const auto& [name, content] : contents) w.Add(name, content);
  std::string error;
  auto image = w.Build(&error);
  EXPECT_FALSE(image.empty()) << error;
  return image;
}

std::unique_ptr<archive::CDataPakReadToMemory> LoadPak(const std::vector<uint8_t>& image) {
  auto pak = std::make_unique<archive::CDataPakReadToMemory>(image.size());
  pak->Image().Append(image.data(), image.size());
  if (!pak->Open()) return nullptr;
  return pak;
}

// Skips entries that archive::IsFileName rejects. Opaque entries come back as stored, compressed
// ones are inflated to real_size, and the rest are cut to real_size.
Contents ReadAll(archive::CDataPakRead& pak) {
  Contents out;
  for (PakEntry e : pak.Entries()) {
    if (!archive::IsFileName(e.name)) continue;
    const std::string name(e.name);
    std::vector<uint8_t> stored(e.CopySize());
    if (!pak.ReadStored(e, stored.data())) {
      ADD_FAILURE() << "cannot read " << name;
      continue;
    }
    if (e.flags & archive::kFlagOpaque) {
      out[name] = std::move(stored);
    } else if (e.flags & archive::kFlagCompressed) {
      if (!tools::Inflate(stored, e.real_size, &out[name])) ADD_FAILURE() << "cannot inflate " << name;
    } else {
      stored.resize(e.real_size);
      out[name] = std::move(stored);
    }
  }
  return out;
}

// Returns false without touching *out. The file and the reader are both local, so all content is
// copied out before they close.
bool ReadAllFrom(platform::FileSystem& fs, const std::string& path, Contents* out) {
  archive::CReadPakFile file(fs);
  if (!file.Open(path)) return false;
  archive::CDataPakRead pak;
  if (!pak.Open(&file)) return false;
  *out = ReadAll(pak);
  return true;
}

}  // namespace tessaril::testing
