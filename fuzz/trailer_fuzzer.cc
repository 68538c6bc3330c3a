// Fuzz target: the resume trailer of the chunked download. The first 256
// bytes of the input (zero-padded when shorter) are a trailer as found at
// the end of a temporary file, in a heap block of exactly that size so that
// any read beyond it is caught; the rest is the archive URL. ReadTrailer
// must agree with a plain reading of the layout: magic "TSDL", version 1,
// and a NUL-terminated url field equal to the URL without regard to ASCII
// case, with URLs over 127 bytes never matched. The trailer's own url field
// must match it in upper and lower case; and MakeTrailer for the input's
// count and URL must read back as that count (nothing for URLs that do not
// fit the field or contain a NUL), with every reserved byte zero.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fullclient/chunked_download.h"
#include "fuzz_check.h"

namespace {

using tessaril::fullclient::kTrailerSize;
using tessaril::fullclient::MakeTrailer;
using tessaril::fullclient::ReadTrailer;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The layout read byte by byte.
std::optional<uint32_t> Expected(const uint8_t* t, const std::string& url) {
  if (t[0] != 'T' || t[1] != 'S' || t[2] != 'D' || t[3] != 'L') return std::nullopt;
  if (Le32(t + 4) != 1) return std::nullopt;
  if (url.size() > 127) return std::nullopt;
  size_t i = 0;
  for (; i < url.size(); ++i) {
    const char stored = static_cast<char>(t[64 + i]);
    if (stored == '\0' || Lower(stored) != Lower(url[i])) return std::nullopt;
  }
  if (t[64 + i] != 0) return std::nullopt;
  return Le32(t + 8);
}

// The url field up to its NUL, or nothing without one.
std::optional<std::string> StoredUrl(const uint8_t* t) {
  for (size_t i = 0; i < 128; ++i) {
    if (t[64 + i] == 0) return std::string(reinterpret_cast<const char*>(t + 64), i);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto trailer = std::make_unique<uint8_t[]>(kTrailerSize);
  std::memset(trailer.get(), 0, kTrailerSize);
  std::memcpy(trailer.get(), data, size < kTrailerSize ? size : kTrailerSize);
  const std::string url = size > kTrailerSize
                              ? std::string(reinterpret_cast<const char*>(data) + kTrailerSize, size - kTrailerSize)
                              : std::string();

  FUZZ_CHECK(ReadTrailer(trailer.get(), url) == Expected(trailer.get(), url));

  if (std::optional<std::string> stored = StoredUrl(trailer.get())) {
    std::string upper = *stored, lower = *stored;
    for (char& c : upper) c = Upper(c);
    for (char& c : lower) c = Lower(c);
    for (const std::string& u : {*stored, upper, lower}) {
      const std::optional<uint32_t> got = ReadTrailer(trailer.get(), u);
      FUZZ_CHECK(got == Expected(trailer.get(), u));
      const bool header_ok = std::memcmp(trailer.get(), "TSDL", 4) == 0 && Le32(trailer.get() + 4) == 1;
      FUZZ_CHECK(got.has_value() == header_ok);
    }
  } else {
    FUZZ_CHECK(!ReadTrailer(trailer.get(), url).has_value());
  }

  const uint32_t completed = Le32(trailer.get() + 8);
  const std::vector<uint8_t> made = MakeTrailer(completed, url);
  FUZZ_CHECK(made.size() == kTrailerSize);
  FUZZ_CHECK(std::memcmp(made.data(), "TSDL", 4) == 0 && Le32(made.data() + 4) == 1);
  FUZZ_CHECK(Le32(made.data() + 8) == completed);
  const bool fits = url.size() <= 127 && url.find('\0') == std::string::npos;
  const std::optional<uint32_t> back = ReadTrailer(made.data(), url);
  FUZZ_CHECK(back == (fits ? std::optional<uint32_t>(completed) : std::nullopt));
  for (size_t i = 12; i < 64; ++i) FUZZ_CHECK(made[i] == 0);
  // A URL that fits is copied as it is; a longer one leaves the field empty.
  const size_t stored = url.size() <= 127 ? url.size() : 0;
  FUZZ_CHECK(std::memcmp(made.data() + 64, url.data(), stored) == 0);
  for (size_t i = 64 + stored; i < kTrailerSize; ++i) FUZZ_CHECK(made[i] == 0);
  if (fits) FUZZ_CHECK(!ReadTrailer(made.data(), url + "x").has_value());
  return 0;
}
