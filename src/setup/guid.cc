/*
 * Converts a Guid to and from its 16 stored bytes: data1 at offset 0, data2 and data3 low byte
 * first at offsets 4 and 6, then data4's eight bytes unchanged at offsets 8 to 15.
 */
#include "setup/guid.h"

#include <cstddef>

#include "platform/bytes.h"

namespace tessaril::setup {

std::array<uint8_t, 16> Guid::ToBytes() const {
  std::array<uint8_t, 16> out{};
  platform::StoreLE32(out.data(), data1);
  out[4] = static_cast<uint8_t>(data2);
  out[5] = static_cast<uint8_t>(data2 >> 8);
  out[6] = static_cast<uint8_t>(data3);
  out[7] = static_cast<uint8_t>(data3 >> 8);
  for (size_t i = 0; i < 8; ++i) out[8 + i] = data4[i];
  return out;
}

Guid Guid::FromBytes(const std::array<uint8_t, 16>& bytes) {
  Guid g;
  g.data1 = platform::LoadLE32(bytes.data());
  // Low byte first: bytes 0x34, 0x12 give data2 0x1234.
  g.data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  g.data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  for (size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

}  // namespace tessaril::setup
