// Merging patch archives held in memory into a main archive on disk.
//
//   pak_merge_bench MAIN PATCH...
//
// Loads every PATCH file into a CDataPakReadToMemory (untimed: a patch
// archive arrives in memory from the download), then times what the patch
// engine does with them: CDataPakUpdate::Open of MAIN, AddSource of each
// patch (the last one given is the newest) and UpdatePakData with an empty
// delete list, which ends with the archive synced. MAIN is changed in place.
//
// Prints the phases and, last, one line
//   merge open_s=.. update_s=.. total_s=.. maxrss_mib=.. patch_mib=.. rss_over_patch_mib=..
// where maxrss is the process's peak resident set (getrusage) and
// rss_over_patch is that peak minus the patch images.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/pak_reader.h"
#include "archive/pak_update.h"

using namespace tessaril;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double MaxRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// The whole file as a loaded in-memory archive, or null.
std::unique_ptr<archive::CDataPakReadToMemory> LoadPatch(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  auto pak = std::make_unique<archive::CDataPakReadToMemory>(static_cast<size_t>(size));
  std::vector<uint8_t> chunk(size_t{4} << 20);
  off_t pos = 0;
  while (pos < size) {
    const ssize_t r = ::pread(fd, chunk.data(), chunk.size(), pos);
    if (r <= 0) break;
    pak->Image().Append(chunk.data(), static_cast<size_t>(r));
    pos += r;
  }
  ::close(fd);
  if (pos != size || !pak->Open()) return nullptr;
  return pak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pak_merge_bench MAIN PATCH...\n");
    return 2;
  }
  std::vector<std::unique_ptr<archive::CDataPakReadToMemory>> patches;
  uint64_t patch_bytes = 0;
  size_t patch_entries = 0;
  for (int i = 2; i < argc; ++i) {
    auto p = LoadPatch(argv[i]);
    if (!p) {
      std::fprintf(stderr, "pak_merge_bench: cannot load %s\n", argv[i]);
      return 1;
    }
    patch_bytes += p->Image().GetSize();
    patch_entries += p->Entries().size();
    patches.push_back(std::move(p));
  }
  const double rss_loaded = MaxRssMiB();

  const auto t0 = Clock::now();
  archive::CDataPakUpdate update;
  if (!update.Open(argv[1])) {
    std::fprintf(stderr, "pak_merge_bench: %s\n", update.LastError().c_str());
    return 1;
  }
  const double open_s = Since(t0);
  const uint64_t size_before = update.FileSize();
  const size_t main_entries = update.Entries().size();
  const auto t1 = Clock::now();
  for (auto& p : patches) update.AddSource(std::move(p));
  if (!update.UpdatePakData(nullptr, {})) {
    std::fprintf(stderr, "pak_merge_bench: %s\n", update.LastError().c_str());
    return 1;
  }
  const double update_s = Since(t1);
  const double total_s = Since(t0);
  const double rss = MaxRssMiB();

  std::printf("main %s: %zu entries before, %zu after; file %.1f -> %.1f MiB; free after merge %.1f MiB in %zu blocks\n",
              argv[1], main_entries, update.Entries().size(), static_cast<double>(size_before) / (1 << 20),
              static_cast<double>(update.FileSize()) / (1 << 20),
              static_cast<double>(update.FreeTotal()) / (1 << 20), update.FreeMap().size());
  std::printf("patches: %d, %zu entries, %.1f MiB in memory; peak RSS %.1f MiB when loaded\n", argc - 2,
              patch_entries, static_cast<double>(patch_bytes) / (1 << 20), rss_loaded);
  std::printf("Open %.3f s, AddSource + UpdatePakData %.3f s\n", open_s, update_s);
  update.Close();
  std::printf("merge open_s=%.6f update_s=%.6f total_s=%.6f maxrss_mib=%.1f patch_mib=%.1f rss_over_patch_mib=%.1f\n",
              open_s, update_s, total_s, rss, static_cast<double>(patch_bytes) / (1 << 20),
              rss - static_cast<double>(patch_bytes) / (1 << 20));
  return 0;
}
