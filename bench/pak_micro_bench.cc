// Micro-benchmarks of the archive code's hot spots (Google Benchmark).
//
//   pak_micro_bench [--benchmark_filter=REGEX]
//
// Tables are synthetic (bench_gen.h) with tiny entries, so only table work is
// measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "archive/pak_cipher.h"
#include "archive/pak_reader.h"
#include "archive/pak_update.h"
#include "bench_gen.h"

using namespace tessaril;

namespace {

// Builds n entries of 16 each, named by bench::EntryName, sorted by name before they reach
// BuildArchiveImage.
std::vector<bench::GenEntry> TinyEntries(size_t n) {
  std::vector<bench::GenEntry> list(n);
  for (size_t i = 0; i < n; ++i) list[i] = {bench::EntryName(i), 16};
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

// A loaded in-memory archive of n tiny entries, built once per size.
archive::CDataPakReadToMemory& Loaded(size_t n) {
  // Holds one loaded archive per size for the whole run, so each image is built and opened once,
  // outside any timed loop; references stay valid when the vector grows because each archive sits
  // behind a unique_ptr.
  static std::vector<std::pair<size_t, std::unique_ptr<archive::CDataPakReadToMemory>>> cache;
  for (auto& [size, pak] : cache) {
    if (size == n) return *pak;
  }
  auto pak = std::make_unique<archive::CDataPakReadToMemory>();
  const std::vector<uint8_t> image = bench::BuildArchiveImage(TinyEntries(n), 1);
  pak->Image().Append(image.data(), image.size());
  // A setup that does not open leaves nothing to measure, so the run stops at once.
  if (!pak->Open()) std::abort();
  cache.emplace_back(n, std::move(pak));
  return *cache.back().second;
}

// Open: table inflate, record parse, checks and sort.
void BM_OpenTable(benchmark::State& state) {
  archive::CDataPakReadToMemory& src = Loaded(static_cast<size_t>(state.range(0)));
  archive::CDataPakRead pak;
  // The same reader is reopened on the cached image in every iteration, so only Open's table work
  // is timed.
  for (auto _ : state) {
    if (!pak.Open(&src.Image())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(pak.Entries().data());
  }
  // Counts entries, not opens: 10 iterations at Arg 10000 report 100000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenTable)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

// Lookups by a prepared key, in random order.
void BM_FindByKey(benchmark::State& state) {
  const size_t n = 200000;
  archive::CDataPakReadToMemory& pak = Loaded(n);
  std::vector<archive::NameKey> keys;
  bench::Rng rng(5);
  // Keys are prepared before the loop, so building them is not timed; rng.Next() % n picks an
  // index in [0, n).
  for (int i = 0; i < 4096; ++i) keys.push_back(archive::NameKey::Of(bench::EntryName(rng.Next() % n)));
  size_t i = 0;
  archive::PakEntry e;
  for (auto _ : state) {
    // Since 4096 is a power of two, the mask wraps the index: after 4095 comes 0, so the 4096
    // random keys repeat in the same order.
    benchmark::DoNotOptimize(pak.Find(keys[i++ & 4095], &e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByKey);

// Lookups by name: building the key is part of it.
void BM_FindByName(benchmark::State& state) {
  const size_t n = 200000;
  archive::CDataPakReadToMemory& pak = Loaded(n);
  std::vector<std::string> names;
  bench::Rng rng(5);
  // Seeded with 5 as in BM_FindByKey, so both benchmarks draw their names the same way.
  for (int i = 0; i < 4096; ++i) names.push_back(bench::EntryName(rng.Next() % n));
  size_t i = 0;
  archive::PakEntry e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pak.Find(names[i++ & 4095], &e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByName);

// Compressing a table of n records as UpdatePakData and Repack do.
void BM_BuildTableArea(benchmark::State& state) {
  archive::CDataPakReadToMemory& pak = Loaded(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> records;
  // Records are serialised once, outside the loop, so only BuildTableArea is timed.
  for (const archive::PakEntry& e : pak.Entries()) archive::AppendRecord(e, &records);
  std::vector<uint8_t> area;
  for (auto _ : state) {
    if (!archive::BuildTableArea(records, {}, &area)) state.SkipWithError("compress failed");
  }
  // Throughput counts the uncompressed record bytes given to BuildTableArea, not the bytes it
  // writes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}
BENCHMARK(BM_BuildTableArea)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_BlockTransform(benchmark::State& state) {
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    // Works in place, so each call transforms the previous call's output.
    archive::BlockTransform(block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(state.iterations() * 8);
}
BENCHMARK(BM_BlockTransform);

void BM_MixedDecipher(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n);
  std::vector<uint8_t> dst(n);
  bench::Rng(9).Fill(src.data(), n);
  for (auto _ : state) {
    // The last argument is derived from the buffer length, here 64 KiB as set by Arg.
    archive::MixedDecipher(src.data(), dst.data(), n, archive::DecimalDigits(static_cast<uint32_t>(n)));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_MixedDecipher)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
