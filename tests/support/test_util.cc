/*
 * Test helpers: a temporary folder made with mkdtemp and removed with its content on destruction,
 * conversions between strings and byte vectors, seeded pseudo-random content, and whole-file
 * binary write and read. Failures are reported through gtest's ADD_FAILURE instead of exceptions,
 * so the calling test goes on and is marked failed.
 */
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace tessaril::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaril-test-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place inside the string's own buffer, so path_
  // receives the name of the folder actually created.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, bool compressible) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  if (compressible) {
    // Each word fits in 8 bytes with its terminator. Six words joined by spaces, or by a newline
    // one time in four, give repetitive text that compresses well.
    static const char kWords[][8] = {"tile", "grass", "wall", "stone", "door", "water"};
    size_t i = 0;
    while (i < n) {
      const char* w = kWords[rng() % 6];
      for (size_t k = 0; w[k] && i < n; ++k) out[i++] = static_cast<uint8_t>(w[k]);
      if (i < n) out[i++] = static_cast<uint8_t>(rng() % 4 == 0 ? '\n' : ' ');
    }
  } else {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
  }
  return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tessaril::testing
