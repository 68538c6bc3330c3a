#include "fullclient/manifest.h"

#include <simdjson.h>

#include <cstring>
#include <exception>
#include <limits>

#include "fullclient/http.h"

namespace tessaril::fullclient {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 0;
constexpr size_t kNameLength = 100;
constexpr size_t kSizeField = 124;
constexpr size_t kSizeLength = 12;
constexpr size_t kChecksumField = 148;
constexpr size_t kChecksumLength = 8;
constexpr size_t kDataCrcField = 508;
constexpr std::string_view kManifestName = ".index";

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Why `path` may not be joined to the client folder, or empty when it may.
// The manifest comes from the network: a path that is absolute (a leading
// separator, which is also how "\\server\share" starts, or a drive "x:")
// or that climbs with a ".." component would write outside the client
// folder. A NUL would cut the path short where the system reads it, so the
// checked text would not be the used one.
std::string PathProblem(std::string_view path) {
  if (path.empty()) return "empty file path";
  if (path.find('\0') != std::string_view::npos)
    return "path holds a NUL byte: " + std::string(path.substr(0, path.find('\0')));
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  bool climbs = false;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = begin;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (path.substr(begin, end - begin) == "..") climbs = true;
    begin = end + 1;
  }
  if (IsSeparator(path[0]) || drive || climbs) return "path leaves the client folder: " + std::string(path);
  return {};
}

// The library's conversion to an unsigned 32-bit integer: a number that
// fits 64 bits but not 32 is out of range like one that fits neither.
uint32_t ToUint32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) throw simdjson::simdjson_error(simdjson::NUMBER_OUT_OF_RANGE);
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<std::string> ArchiveUrlOfListFile(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::optional<std::string> url;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view line = Trim(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty() || line.substr(0, 2) == "//") continue;
    url = std::string(line);  // a later line replaces an earlier one
  }
  return url;
}

uint64_t TarOctal(const uint8_t* field, size_t n) {
  size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  uint64_t value = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  return value;
}

uint64_t TarSize(const uint8_t* header) {
  const uint8_t* field = header + kSizeField;
  if (field[0] != 0x80) return TarOctal(field, kSizeLength);
  // Base-256: the shifts drop all but the low 64 bits of the 88 given.
  uint64_t value = 0;
  for (size_t i = 1; i < kSizeLength; ++i) value = (value << 8) | field[i];
  return value;
}

uint32_t TarChecksum(const uint8_t* header) {
  uint32_t sum = kChecksumLength * ' ';
  for (size_t i = 0; i < kBlock; ++i) {
    if (i < kChecksumField || i >= kChecksumField + kChecksumLength) sum += header[i];
  }
  return sum;
}

TailScan ScanTail(const std::vector<uint8_t>& tail, bool stop_at_bad_crc, std::string_view* data) {
  const size_t n = tail.size();
  if (n <= kBlock) return TailScan::kNotFound;
  // p > 0: the block at offset 0 is never a candidate; the first block of
  // the tail may be cut anywhere in the archive and is not trusted.
  for (size_t p = n - kBlock; p > 0; p = p > kBlock ? p - kBlock : 0) {
    const uint8_t* h = tail.data() + p;
    const void* nul = std::memchr(h + kNameField, '\0', kNameLength);
    const size_t name_length = nul != nullptr ? static_cast<const uint8_t*>(nul) - h : kNameLength;
    if (name_length != kManifestName.size() || std::memcmp(h, kManifestName.data(), name_length) != 0)
      continue;
    if (TarOctal(h + kChecksumField, kChecksumLength) != TarChecksum(h)) continue;
    const uint64_t size = TarSize(h);
    const size_t room = n - p - kBlock;
    if (size > room) continue;  // its data would run past the tail
    const uint8_t* bytes = h + kBlock;
    const uint32_t stored = (uint32_t{h[kDataCrcField]} << 24) | (uint32_t{h[kDataCrcField + 1]} << 16) |
                            (uint32_t{h[kDataCrcField + 2]} << 8) | uint32_t{h[kDataCrcField + 3]};
    if (stored == 0 || stored == Crc32(0, bytes, size)) {
      *data = std::string_view(reinterpret_cast<const char*>(bytes), size);
      return TailScan::kFound;
    }
    if (stop_at_bad_crc) return TailScan::kCrcMismatch;
  }
  return TailScan::kNotFound;
}

bool ParseManifestJson(std::string_view json, std::vector<ManifestEntry>* out, std::string* error) {
  out->clear();
  try {
    simdjson::dom::parser parser;
    // The parser needs padding after the text: it copies it.
    const simdjson::dom::array root = parser.parse(json.data(), json.size(), true).get_array();
    for (const simdjson::dom::element element : root) {
      const simdjson::dom::object record = element.get_object();
      ManifestEntry entry;
      const std::string_view path = record["filePath"].get_string();
      if (std::string problem = PathProblem(path); !problem.empty()) {
        *error = std::move(problem);
        return false;
      }
      entry.filePath = path;
      entry.fileSize = record["fileSize"].get_uint64();
      entry.writeTime = record["writeTime"].get_uint64();
      entry.offset = record["offset"].get_uint64();
      entry.checksum = ToUint32(record["checksum"].get_uint64());
      const auto chunks = record["chunkChecksum"];
      if (chunks.error() != simdjson::NO_SUCH_FIELD) {
        // Present: the chunk size is required, and the list must be one.
        entry.chunkSize = ToUint32(record["chunkSize"].get_uint64());
        const simdjson::dom::array list = chunks.get_array();
        entry.chunkChecksum.reserve(list.size());
        for (const simdjson::dom::element crc : list)
          entry.chunkChecksum.push_back(ToUint32(crc.get_uint64()));
      }
      out->push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

}  // namespace tessaril::fullclient
