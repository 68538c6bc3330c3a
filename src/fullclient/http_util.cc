#include <libdeflate.h>

#include <cstdio>

#include "fullclient/http.h"

namespace tessaril::fullclient {

std::string WithCode(std::string_view identifier, uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#010x", code);
  // printf's '#' writes no "0x" for zero; the texts always carry it.
  if (code == 0) std::snprintf(hex, sizeof hex, "0x%08x", code);
  return std::string(identifier) + ", " + hex;
}

uint32_t Crc32(uint32_t crc, const void* data, size_t n) { return libdeflate_crc32(crc, data, n); }

}  // namespace tessaril::fullclient
