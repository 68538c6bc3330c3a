// Writes a synthetic archive for the benchmarks.
//
//   pak_gen --out FILE --entries N [--bytes TOTAL] [--sizes lognormal:MEDIAN:SIGMA |
//           uniform:LOW:HIGH] [--seed S] [--replace M:FRACTION] [--new-base K] [--sparse 1]
//
// Entry i of a main archive is named EntryName(i), i < N. With --replace, a
// FRACTION of the N names are distinct names of a main archive of M entries
// (those entries get replaced when merged) and the rest are new names
// EntryName(K + j). Entries lie in name order, as after a repack. TOTAL
// (suffixes K, M, G: powers of 1024) scales the sizes to sum to exactly that.
// With --sparse 1 the entry data is a hole (zero bytes): a quick archive of
// full size for benchmarks that read only the table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "bench_gen.h"

using namespace tessaril::bench;

namespace {

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "pak_gen: %s\nusage: pak_gen --out FILE --entries N [--bytes TOTAL] "
               "[--sizes lognormal:MEDIAN:SIGMA|uniform:LOW:HIGH] [--seed S] "
               "[--replace M:FRACTION] [--new-base K] [--sparse 1]\n",
               why);
  std::exit(2);
}

uint64_t ParseBytes(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  uint64_t mul = 1;
  if (*end == 'K' || *end == 'k') mul = 1ull << 10;
  if (*end == 'M' || *end == 'm') mul = 1ull << 20;
  if (*end == 'G' || *end == 'g') mul = 1ull << 30;
  return static_cast<uint64_t>(v * static_cast<double>(mul));
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  uint64_t entries = 0;
  uint64_t total = 0;
  uint64_t seed = 1;
  uint64_t replace_of = 0;
  double replace_fraction = 0;
  uint64_t new_base = 1000000000;
  bool sparse = false;
  SizeDist dist;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--out") {
      out = v;
    } else if (a == "--entries") {
      entries = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--bytes") {
      total = ParseBytes(v);
    } else if (a == "--seed") {
      seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--sparse") {
      sparse = v == "1";
    } else if (a == "--new-base") {
      new_base = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--replace") {
      if (std::sscanf(v.c_str(), "%lu:%lf", &replace_of, &replace_fraction) != 2) Usage("bad --replace");
    } else if (a == "--sizes") {
      const size_t c1 = v.find(':');
      const size_t c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) Usage("bad --sizes");
      const std::string kind = v.substr(0, c1);
      if (kind == "lognormal") {
        dist.kind = SizeDist::kLogNormal;
        dist.a = static_cast<double>(ParseBytes(v.substr(c1 + 1, c2 - c1 - 1)));
        dist.b = std::strtod(v.c_str() + c2 + 1, nullptr);
      } else if (kind == "uniform") {
        dist.kind = SizeDist::kUniform;
        dist.a = static_cast<double>(ParseBytes(v.substr(c1 + 1, c2 - c1 - 1)));
        dist.b = static_cast<double>(ParseBytes(v.substr(c2 + 1)));
      } else {
        Usage("bad --sizes");
      }
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (out.empty() || entries == 0) Usage("--out and --entries are required");
  const auto t0 = std::chrono::steady_clock::now();

  // Which names: the main archive's own, or some of them plus new ones.
  std::vector<uint64_t> indices;
  indices.reserve(entries);
  if (replace_of == 0) {
    for (uint64_t i = 0; i < entries; ++i) indices.push_back(i);
  } else {
    const uint64_t replaced = std::min<uint64_t>(
        replace_of, static_cast<uint64_t>(static_cast<double>(entries) * replace_fraction + 0.5));
    Rng rng(seed * 7919 + 3);
    std::unordered_set<uint64_t> picked;
    while (picked.size() < replaced) picked.insert(rng.Next() % replace_of);
    indices.assign(picked.begin(), picked.end());
    for (uint64_t j = 0; indices.size() < entries; ++j) indices.push_back(new_base + j);
  }

  const std::vector<uint32_t> sizes = EntrySizes(entries, dist, total, seed);
  std::vector<GenEntry> list(entries);
  uint64_t sum = 0;
  for (size_t i = 0; i < entries; ++i) {
    list[i].name = EntryName(indices[i]);
    list[i].size = sizes[i];
    sum += sizes[i];
  }
  std::sort(list.begin(), list.end(), [](const GenEntry& a, const GenEntry& b) { return a.name < b.name; });

  std::string error;
  if (!WriteArchive(out, list, seed, &error, sparse)) {
    std::fprintf(stderr, "pak_gen: %s\n", error.c_str());
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("pak_gen: %s: %lu entries, %lu data bytes (%.1f MiB), %.1f s\n", out.c_str(),
              static_cast<unsigned long>(entries), static_cast<unsigned long>(sum),
              static_cast<double>(sum) / (1 << 20), secs);
  return 0;
}
