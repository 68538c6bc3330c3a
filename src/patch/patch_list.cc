#include "patch/patch_list.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include <sys/stat.h>

#include "platform/path.h"
#include "platform/trace.h"

namespace tessaril::patch {

namespace {

// The list is read like fgets into a 256-byte buffer: at most this many
// characters per read, the newline included when it fits.
constexpr size_t kPieceMax = 255;

// The white space of the C locale, as %d, %s and ' ' in a scanf format
// skip it. A '\r' before a newline is one of them, so CRLF lines need no
// translation.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A scanf-style cursor over one piece. The piece is a C string to scanf:
// it ends at its first NUL byte.
class Scanner {
 public:
  explicit Scanner(std::string_view piece) : text_(piece.substr(0, piece.find('\0'))) {}

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  // %d: optional sign and decimal digits after white space; false when no
  // digit follows. A number too large for 32 bits keeps the low 32 bits of
  // its magnitude (then the sign applies), which is what the conversion of
  // the Windows C runtime, accumulating in an unsigned 32-bit register,
  // makes of it: "4294967297" reads as 1, "-4294967295" as 1.
  bool ReadInt(int32_t* out) {
    SkipBlanks();
    size_t p = pos_;
    bool negative = false;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
      negative = text_[p] == '-';
      ++p;
    }
    if (p >= text_.size() || text_[p] < '0' || text_[p] > '9') return false;
    uint32_t value = 0;
    while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
      value = value * 10u + static_cast<uint32_t>(text_[p] - '0');
      ++p;
    }
    pos_ = p;
    if (negative) value = 0u - value;
    *out = static_cast<int32_t>(value);
    return true;
  }

  // %s: the next run of non-white-space; false at the end of the piece.
  bool ReadWord(std::string* out) {
    SkipBlanks();
    if (pos_ >= text_.size()) return false;
    size_t end = pos_;
    while (end < text_.size() && !IsBlank(text_[end])) ++end;
    out->assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// "%d %s %d" over one piece; fields that are not read stay 0 or empty.
PatchListItem ParsePiece(std::string_view piece) {
  PatchListItem item;
  Scanner scan(piece);
  if (scan.ReadInt(&item.number) && scan.ReadWord(&item.name)) scan.ReadInt(&item.flag);
  return item;
}

}  // namespace

PatchList ParsePatchListText(std::string_view text) {
  PatchList list;
  size_t pos = 0;
  while (pos < text.size()) {
    // One read: up to and including the newline, at most kPieceMax bytes.
    size_t limit = std::min(text.size() - pos, kPieceMax);
    size_t newline = text.substr(pos, limit).find('\n');
    size_t len = newline == std::string_view::npos ? limit : newline + 1;
    PatchListItem item = ParsePiece(text.substr(pos, len));
    pos += len;
    if (item.number != 0 && !item.name.empty()) list.items.push_back(std::move(item));
  }
  std::sort(list.items.begin(), list.items.end(), [](const PatchListItem& a, const PatchListItem& b) {
    return std::tuple(static_cast<uint32_t>(a.number), a.flag, std::string_view(a.name)) <
           std::tuple(static_cast<uint32_t>(b.number), b.flag, std::string_view(b.name));
  });
  list.maximum = list.items.empty() ? 0 : static_cast<uint32_t>(list.items.back().number);
  return list;
}

bool ParsePatchList(const std::string& path, PatchList* out) {
  // A relative name is a game path ("Corvane\patch.lst"), looked up without
  // regard to case like every other file of the client folder.
  const std::string native = !path.empty() && path[0] == '/' ? path : platform::ResolvePath(path);
  std::FILE* file = std::fopen(native.c_str(), "re");
  // A folder opens for reading here, not on every system: it is no list.
  struct stat st;
  if (file != nullptr && (::fstat(::fileno(file), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(file);
    file = nullptr;
  }
  if (file == nullptr) {
    platform::Trace("no patch list");
    return false;
  }
  std::string text;
  char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  // A read error ends the list where it stopped, as the line reads would.
  std::fclose(file);
  *out = ParsePatchListText(text);
  return true;
}

std::string_view KindOf(std::string_view name) {
  size_t dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

bool IsPatchArchiveName(std::string_view name) {
  std::string_view kind = KindOf(name);
  return kind == "dpf" || kind == "def" || kind == "dsf";
}

bool IsBundleName(std::string_view name) { return KindOf(name) == "vgz"; }

bool IsSafeRelativePath(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tessaril::patch
