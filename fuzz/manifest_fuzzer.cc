// Fuzz target: the full-client manifest. The first byte picks the part, the
// rest is its input:
//
// - even: the rest is an archive tail for ScanTail, with and without
//   stopping at a bad data CRC. Both must agree with a plain reference scan
//   written here (signed offsets, its own octal and checksum code): the same
//   outcome and the same data, which lies inside the tail right after a
//   valid ".index" header at a positive offset that is a multiple of 512
//   from the end.
// - odd: the rest is manifest JSON for ParseManifestJson. It must agree with
//   a reference reading written here with the library's error codes instead
//   of exceptions: success exactly when every element is an object with
//   the required members of the right types and ranges, "chunkSize" read
//   (and required) exactly when "chunkChecksum" is present, and every path
//   staying inside the client folder; on success the same entries. A
//   failure always has a message.
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fullclient/http.h"
#include "fullclient/manifest.h"
#include "fuzz_check.h"

namespace {

using tessaril::fullclient::ManifestEntry;
using tessaril::fullclient::TailScan;

// ---- tail ----

uint64_t RefOctal(const uint8_t* p, int n) {
  int i = 0;
  while (i < n && p[i] == ' ') i++;
  uint64_t v = 0;
  while (i < n && p[i] >= '0' && p[i] <= '7') v = (v << 3) + (p[i++] - '0');
  return v;
}

struct RefScan {
  TailScan result = TailScan::kNotFound;
  int64_t data_at = -1;
  uint64_t size = 0;
};

RefScan ReferenceScan(const std::vector<uint8_t>& tail, bool stop) {
  const int64_t n = static_cast<int64_t>(tail.size());
  for (int64_t p = n - 512; p > 0; p -= 512) {
    const uint8_t* h = tail.data() + p;
    std::string name;
    for (int i = 0; i < 100 && h[i] != 0; ++i) name += static_cast<char>(h[i]);
    if (name != ".index") continue;
    uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    if (RefOctal(h + 148, 8) != sum) continue;
    uint64_t size = 0;
    if (h[124] == 0x80) {
      for (int i = 4; i < 12; ++i) size = size * 256 + h[124 + i];  // the low 8 of the 11 bytes
    } else {
      size = RefOctal(h + 124, 12);
    }
    // In unsigned 128 bits nothing wraps.
    if (static_cast<unsigned __int128>(p) + 512 + size > static_cast<unsigned __int128>(n)) continue;
    const uint32_t stored = static_cast<uint32_t>(h[508]) << 24 | static_cast<uint32_t>(h[509]) << 16 |
                            static_cast<uint32_t>(h[510]) << 8 | h[511];
    if (stored == 0 || stored == tessaril::fullclient::Crc32(0, h + 512, size))
      return {TailScan::kFound, p + 512, size};
    if (stop) return {TailScan::kCrcMismatch, -1, 0};
  }
  return {};
}

void CheckTail(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> tail(data, data + size);
  for (bool stop : {false, true}) {
    std::string_view found;
    const TailScan result = tessaril::fullclient::ScanTail(tail, stop, &found);
    const RefScan ref = ReferenceScan(tail, stop);
    FUZZ_CHECK(result == ref.result);
    if (result != TailScan::kFound) continue;
    const auto* begin = reinterpret_cast<const uint8_t*>(found.data());
    FUZZ_CHECK(begin >= tail.data() && found.size() <= tail.size() &&
               begin - tail.data() <= static_cast<ptrdiff_t>(tail.size() - found.size()));
    FUZZ_CHECK(begin - tail.data() == ref.data_at && found.size() == ref.size);
    FUZZ_CHECK((tail.size() - (ref.data_at - 512)) % 512 == 0);
  }
}

// ---- JSON ----

// The path may be joined to the client folder: not empty, no NUL, not
// absolute ('/' or '\' first, or "x:" with an ASCII letter), no ".."
// between separators.
bool StaysInside(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z'))
    return false;
  std::string component;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (component == "..") return false;
      component.clear();
    } else {
      component += path[i];
    }
  }
  return true;
}

bool Uint32(simdjson::dom::element e, uint32_t* out) {
  uint64_t v = 0;
  if (e.get_uint64().get(v) != simdjson::SUCCESS || v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ReferenceParse(std::string_view json, std::vector<ManifestEntry>* out) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return false;
  simdjson::dom::array array;
  if (root.get_array().get(array) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    ManifestEntry e;
    std::string_view path;
    simdjson::dom::element v;
    if (object.at_key("filePath").get(v) != simdjson::SUCCESS ||
        v.get_string().get(path) != simdjson::SUCCESS || !StaysInside(path)) {
      return false;
    }
    e.filePath = path;
    if (object.at_key("fileSize").get(v) || v.get_uint64().get(e.fileSize)) return false;
    if (object.at_key("writeTime").get(v) || v.get_uint64().get(e.writeTime)) return false;
    if (object.at_key("offset").get(v) || v.get_uint64().get(e.offset)) return false;
    if (object.at_key("checksum").get(v) || !Uint32(v, &e.checksum)) return false;
    simdjson::dom::element chunks;
    const simdjson::error_code has_chunks = object.at_key("chunkChecksum").get(chunks);
    if (has_chunks == simdjson::SUCCESS) {
      if (object.at_key("chunkSize").get(v) || !Uint32(v, &e.chunkSize)) return false;
      simdjson::dom::array list;
      if (chunks.get_array().get(list)) return false;
      for (simdjson::dom::element crc : list) {
        uint32_t c = 0;
        if (!Uint32(crc, &c)) return false;
        e.chunkChecksum.push_back(c);
      }
    } else if (has_chunks != simdjson::NO_SUCH_FIELD) {
      return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

void CheckJson(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  std::vector<ManifestEntry> entries = {ManifestEntry{"stale", 1, 2, 3, 4, 5, {6}}};
  std::string error;
  const bool ok = tessaril::fullclient::ParseManifestJson(json, &entries, &error);
  std::vector<ManifestEntry> expected;
  const bool expected_ok = ReferenceParse(json, &expected);
  FUZZ_CHECK(ok == expected_ok);
  if (!ok) {
    FUZZ_CHECK(!error.empty());
    // What stayed are the elements before the failing one.
    FUZZ_CHECK(entries == expected);
    return;
  }
  // The reference reading holds the chunk rule (a chunk size only with a
  // "chunkChecksum" member, and then required).
  FUZZ_CHECK(entries == expected);
  for (const ManifestEntry& e : entries) FUZZ_CHECK(StaysInside(e.filePath));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    CheckTail(data + 1, size - 1);
  } else {
    CheckJson(data + 1, size - 1);
  }
  return 0;
}
