// Helpers for archive tests: build images, open them, read whole contents.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/pak_reader.h"
#include "pak/pak_writer.h"
#include "platform/file.h"

namespace tessaril::testing {

using Contents = std::map<std::string, std::vector<uint8_t>>;

// Builds an archive image holding `contents` (names as given).
std::vector<uint8_t> BuildPak(const Contents& contents, const tools::PakWriterOptions& options = {});

// A loaded in-memory archive, or null when the image does not open.
std::unique_ptr<archive::CDataPakReadToMemory> LoadPak(const std::vector<uint8_t>& image);

// Every file entry's content (deciphered and inflated), by folded name.
// Fails the test on an entry that cannot be read.
Contents ReadAll(archive::CDataPakRead& pak);

// Opens the archive at `path` on `fs` and reads all of it; false when it
// does not open.
bool ReadAllFrom(platform::FileSystem& fs, const std::string& path, Contents* out);

}  // namespace tessaril::testing
