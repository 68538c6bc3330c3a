/*
 * Resolves game paths one component at a time. Each part is first checked as spelled, and only
 * when it is absent is the folder's listing searched for an ASCII case-insensitive match. Once a
 * part matches nothing, the rest are taken as given.
 */
#include "platform/path.h"

#include <vector>

namespace tessaril::platform {

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string ResolvePath(FileSystem& fs, const std::string& base_in, std::string_view game_path) {
  // A native absolute path resolves from the root, whatever the base.
  const std::string base = !game_path.empty() && game_path.front() == '/' ? "/" : base_in;
  std::string out;  // relative part built so far
  bool exists = true;  // whether `out` names something that exists
  std::vector<DirEntry> entries;
  size_t start = 0;
  // The <= lets the final component be read; empty parts from doubled or trailing separators are
  // skipped.
  while (start <= game_path.size()) {
    size_t end = game_path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = game_path.size();
    std::string_view part = game_path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;

    std::string chosen(part);
    // "." and ".." are kept as written and never looked up.
    if (exists && part != "." && part != "..") {
      const std::string folder = out.empty() ? base : JoinPath(base, out);
      if (!fs.Exists(JoinPath(folder.empty() ? "." : folder, chosen))) {
        exists = false;
        if (!fs.ListDir(folder.empty() ? "." : folder, &entries)) {
          const std::string* best = nullptr;
          for (const DirEntry& e : entries) {
            // Of several case-insensitive matches the smallest in byte order wins: "SaveData"
            // beats "savedata" because 'S' (0x53) is below 's' (0x73).
            if (EqualsIgnoreAsciiCase(e.name, part) && (best == nullptr || e.name < *best)) {
              best = &e.name;
            }
          }
          if (best != nullptr) {
            chosen = *best;
            exists = true;
          }
        }
      }
    }
    out = out.empty() ? chosen : out + "/" + chosen;
  }
  // With base ".", "Data\x" comes back as "Data/x", without a leading "./".
  return base.empty() || base == "." ? out : JoinPath(base, out);
}

std::string ResolvePath(std::string_view game_path) {
  return ResolvePath(DefaultFileSystem(), ".", game_path);
}

}  // namespace tessaril::platform
