// Fuzz target: patch list texts. ParsePatchListText must return items in
// order with the right maximum, every item a counting line (number not 0, a
// name without blanks or NUL that fits one 255-character read); and it must
// agree with the C library itself reading the same text with fgets into a
// 256-byte buffer and sscanf("%d %s %d") on each piece, for every text
// whose numbers fit 32 bits (what an overflowing number becomes is
// implementation-defined in the C library).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "patch/patch_list.h"

namespace {

using tessaril::patch::PatchListItem;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

auto Key(const PatchListItem& item) {
  return std::tuple(static_cast<uint32_t>(item.number), item.flag, std::string_view(item.name));
}

// Whether some run of digits is long enough to overflow 32 bits.
bool HasLongNumber(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 10) return true;
  }
  return false;
}

std::vector<PatchListItem> ReadWithTheCLibrary(std::string_view text) {
  std::vector<PatchListItem> items;
  if (text.empty()) return items;
  std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  FUZZ_CHECK(f != nullptr);
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int number = 0;
    int flag = 0;
    char name[256] = {};
    std::sscanf(line, "%d %255s %d", &number, name, &flag);
    if (number != 0 && name[0] != '\0') items.push_back({number, flag, name});
  }
  std::fclose(f);
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tessaril::patch::PatchList list = tessaril::patch::ParsePatchListText(text);

  for (size_t i = 0; i < list.items.size(); ++i) {
    const PatchListItem& item = list.items[i];
    FUZZ_CHECK(item.number != 0);
    FUZZ_CHECK(!item.name.empty());
    FUZZ_CHECK(item.name.size() <= 254);  // one read holds at least a digit before it ("5name")
    for (char c : item.name) FUZZ_CHECK(!IsBlank(c) && c != '\0');
    if (i > 0) FUZZ_CHECK(!(Key(item) < Key(list.items[i - 1])));
  }
  FUZZ_CHECK(list.maximum == (list.items.empty() ? 0u : static_cast<uint32_t>(list.items.back().number)));

  if (!HasLongNumber(text)) {
    std::vector<PatchListItem> expected = ReadWithTheCLibrary(text);
    std::sort(expected.begin(), expected.end(),
              [](const PatchListItem& a, const PatchListItem& b) { return Key(a) < Key(b); });
    FUZZ_CHECK(list.items == expected);
  }
  return 0;
}
