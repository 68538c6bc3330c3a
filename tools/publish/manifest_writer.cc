/*
 * Builds the JSON manifest and its checksums. IsValidUtf8 checks names strictly, AppendJsonString
 * escapes them, and ManifestJson joins ManifestRecord values into one JSON array. FileCrc
 * accumulates a whole-file CRC-32 and, when it has a chunk size, one CRC-32 per chunk; callers
 * feed file bytes in order through Update and then call TakeChunkCrcs once.
 */
#include "publish/manifest_writer.h"

#include <libdeflate.h>

#include <algorithm>

namespace tessaril::tools {

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and code
// points above U+10FFFF. E2 82 AC decodes to 0x20AC and passes; ED A0 80 gives 0xD800 and F4 90 80
// 80 gives 0x110000, and both fail.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return false;                            // surrogate
    if (cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

void AppendJsonString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

std::string ManifestJson(const std::vector<ManifestRecord>& records) {
  std::string json = "[";
  bool first = true;
  for (const ManifestRecord& r : records) {
    json.append(first ? "\n" : ",\n");
    first = false;
    std::string path = r.path;
    // Paths are written with backslashes: "data/a.txt" appears as "data\\a.txt" once JSON-escaped.
    std::replace(path.begin(), path.end(), '/', '\\');
    json.append("{\"filePath\":");
    AppendJsonString(path, &json);
    json.append(",\"fileSize\":").append(std::to_string(r.size));
    json.append(",\"writeTime\":").append(std::to_string(r.write_time));
    json.append(",\"offset\":").append(std::to_string(r.offset));
    json.append(",\"checksum\":").append(std::to_string(r.checksum));
    // Chunk fields are written only for records with a chunk size; an empty record list yields
    // "[\n]\n".
    if (r.chunk_size != 0) {
      json.append(",\"chunkSize\":").append(std::to_string(r.chunk_size));
      json.append(",\"chunkChecksum\":[");
      for (size_t i = 0; i < r.chunk_checksums.size(); ++i) {
        if (i != 0) json.push_back(',');
        json.append(std::to_string(r.chunk_checksums[i]));
      }
      json.push_back(']');
    }
    json.push_back('}');
  }
  json.append("\n]\n");
  return json;
}

// The whole-file CRC always advances; chunk CRCs do so only with a chunk size. Input is split at
// chunk boundaries: with chunk size 4, six bytes complete one chunk CRC and leave 2 bytes pending.
void FileCrc::Update(const uint8_t* data, size_t n) {
  crc_ = libdeflate_crc32(crc_, data, n);
  if (chunk_size_ == 0) return;
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, chunk_size_ - chunk_fill_));
    chunk_crc_ = libdeflate_crc32(chunk_crc_, data, take);
    chunk_fill_ += take;
    data += take;
    n -= take;
    if (chunk_fill_ == chunk_size_) {
      chunks_.push_back(chunk_crc_);
      chunk_crc_ = 0;
      chunk_fill_ = 0;
    }
  }
}

// A partial final chunk still gets its CRC. The list is moved out, so this belongs after the last
// Update and is called only once.
std::vector<uint32_t> FileCrc::TakeChunkCrcs() {
  if (chunk_fill_ != 0) {
    chunks_.push_back(chunk_crc_);
    chunk_crc_ = 0;
    chunk_fill_ = 0;
  }
  return std::move(chunks_);
}

}  // namespace tessaril::tools
