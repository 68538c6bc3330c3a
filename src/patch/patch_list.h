// The patch list, and what a patch file's name says about it.
//
// The list is a text file; every line is read as "%d %s %d": patch number,
// file name (one word), flag. Lines are read at most 255 characters at a
// time; a longer line is read in pieces, each parsed as a line of its own.
// A line counts when its number is not 0 and its name is not empty;
// missing fields count as 0 or empty. Items are sorted by number (as
// unsigned), then flag, then name (bytes); the maximum is the number of
// the last item, 0 for an empty list. Flag 2 asks for a restart after the
// patch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::patch {

struct PatchListItem {
  int32_t number = 0;
  int32_t flag = 0;
  std::string name;
  bool operator==(const PatchListItem&) const = default;
};

struct PatchList {
  std::vector<PatchListItem> items;  // sorted
  uint32_t maximum = 0;
};

inline constexpr int32_t kRestartFlag = 2;

// The list's order: number as unsigned, then flag, then name bytes.
inline bool PatchListOrder(const PatchListItem& a, const PatchListItem& b) {
  const auto na = static_cast<uint32_t>(a.number), nb = static_cast<uint32_t>(b.number);
  if (na != nb) return na < nb;
  if (a.flag != b.flag) return a.flag < b.flag;
  return a.name < b.name;  // std::string compares bytes as unsigned
}

// Parses the text of a patch list.
PatchList ParsePatchListText(std::string_view text);
// Reads and parses the list at `path`; false (and the trace line "no patch
// list") when it cannot be opened.
bool ParsePatchList(const std::string& path, PatchList* out);

// The text after a name's first '.' ("" without one).
std::string_view KindOf(std::string_view name);
// Exactly "dpf", "def" or "dsf" after the first '.': a patch archive.
bool IsPatchArchiveName(std::string_view name);
// Exactly "vgz" after the first '.': a bundle to unpack.
bool IsBundleName(std::string_view name);

// Whether a name from the patch list or a bundle stays inside the client
// folder: not empty, not absolute ('/' or '\' first, or a drive "x:"), no
// ".." component, no NUL. Both '/' and '\' separate.
bool IsSafeRelativePath(std::string_view name);

}  // namespace tessaril::patch
