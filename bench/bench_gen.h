// Synthetic archives for the benchmarks.
//
// Names are derived from an index alone, so a patch archive can name entries
// of a main archive without reading it. Entry data is pseudo-random bytes
// that claim to be compressed (flag 0x01): merging and repacking never
// inflate, so nothing notices. Archives are written streaming, entry by entry,
// followed by a layout-3 table, so multi-gigabyte archives need little memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaril::bench {

// splitmix64: small, fast and good enough for test data.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  void Fill(uint8_t* p, size_t n);

 private:
  uint64_t state_;
};

// A folded entry name of 30 to 90 bytes made from `index`: folders of a game
// client (some with double-byte names, bytes 0x80 and above), a file name
// carrying the index (so names of different indices differ) and an extension.
std::string EntryName(uint64_t index);

// How entry sizes are drawn.
struct SizeDist {
  enum Kind { kLogNormal, kUniform } kind = kLogNormal;
  double a = 4096;  // log-normal: median; uniform: lowest
  double b = 1.3;   // log-normal: sigma; uniform: highest
};

// `n` sizes drawn from `dist`; when `total` is not 0 they are scaled to sum to
// exactly `total` bytes. Every size is at least 1 and at most 64 MiB.
std::vector<uint32_t> EntrySizes(size_t n, const SizeDist& dist, uint64_t total, uint64_t seed);

struct GenEntry {
  std::string name;
  uint32_t size = 0;
};

// Writes a current-form archive to `path` (created or truncated): the
// entries back to back in the given order right after the header, random
// data, flags 0x01, real size 2x stored size; then the table (layout 3,
// version 0x300, empty extra block). With `sparse` the entry data is left
// as a hole of zero bytes (quick, for benchmarks that read only the table).
// False with *error on failure.
bool WriteArchive(const std::string& path, const std::vector<GenEntry>& entries, uint64_t seed,
                  std::string* error, bool sparse = false);

// The same archive as an in-memory image (for micro-benchmarks).
std::vector<uint8_t> BuildArchiveImage(const std::vector<GenEntry>& entries, uint64_t seed);

}  // namespace tessaril::bench
