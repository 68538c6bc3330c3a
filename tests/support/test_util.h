// Small helpers shared by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::testing {

// A fresh folder below the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

std::vector<uint8_t> Bytes(std::string_view s);
std::string Text(const std::vector<uint8_t>& b);

// Deterministic pseudo-random bytes; `compressible` makes them repetitive.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, bool compressible = false);

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace tessaril::testing
