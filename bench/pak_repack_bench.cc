// Repacking a main archive into a new file.
//
//   pak_repack_bench MAIN OUT
//
// Times CDataPakUpdate::Open of MAIN and Repack to OUT (which ends with OUT
// synced). Remove OUT first: an existing file is overwritten, not replaced.
// Prints the phases and, last, one line
//   repack open_s=.. repack_s=.. total_s=.. out_mib=.. maxrss_mib=..
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "archive/pak_update.h"

using namespace tessaril;
using Clock = std::chrono::steady_clock;

namespace {
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pak_repack_bench MAIN OUT\n");
    return 2;
  }
  const auto t0 = Clock::now();
  archive::CDataPakUpdate update;
  if (!update.Open(argv[1])) {
    std::fprintf(stderr, "pak_repack_bench: %s\n", update.LastError().c_str());
    return 1;
  }
  const double open_s = Since(t0);
  const auto t1 = Clock::now();
  if (!update.Repack(argv[2])) {
    std::fprintf(stderr, "pak_repack_bench: %s\n", update.LastError().c_str());
    return 1;
  }
  const double repack_s = Since(t1);
  const double total_s = Since(t0);
  struct stat st {};
  ::stat(argv[2], &st);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("main %s: %zu entries, %.1f MiB; repacked to %.1f MiB\n", argv[1], update.Entries().size(),
              static_cast<double>(update.FileSize()) / (1 << 20), static_cast<double>(st.st_size) / (1 << 20));
  std::printf("Open %.3f s, Repack %.3f s\n", open_s, repack_s);
  std::printf("repack open_s=%.6f repack_s=%.6f total_s=%.6f out_mib=%.1f maxrss_mib=%.1f\n", open_s, repack_s,
              total_s, static_cast<double>(st.st_size) / (1 << 20), static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
