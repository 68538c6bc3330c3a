// A 128-bit identifier in the in-memory layout of a Windows GUID: a 32-bit,
// two 16-bit and eight single-byte fields. Stored values (registry, saved
// option file) keep this layout: the three numbers little-endian, then the
// eight bytes in order.
#pragma once

#include <array>
#include <cstdint>

namespace tessaril::setup {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  bool IsNull() const { return *this == Guid{}; }
  bool operator==(const Guid&) const = default;

  // The 16 stored bytes.
  std::array<uint8_t, 16> ToBytes() const;
  static Guid FromBytes(const std::array<uint8_t, 16>& bytes);
};

}  // namespace tessaril::setup
