// Opening an archive against reading and inflating its table alone.
//
//   pak_open_bench [--fresh-memory] ARCHIVE [REPS]
//
// Baseline, per repetition: open the file, pread the header, the table
// header and the compressed table, inflate it with libdeflate into U + 8
// bytes. Measured: CReadPakFile::Open plus CDataPak::Open (header, table
// read, inflate, record parse, checks, sort). Freeing afterwards is not
// timed on either side. With --fresh-memory every large buffer is new
// memory on every repetition (see main). The two alternate, REPS times each
// (default 21), after one untimed warm-up of each; the file is expected in
// the page cache. Prints the medians and the
// minima and, last, one line "open ... ratio=... min_ratio=... cpu_ratio=..."
// (wall time median over median, minimum over minimum, and the thread CPU
// time median over median).
#include <fcntl.h>
#include <libdeflate.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/pak_format.h"
#include "archive/pak_reader.h"
#include "platform/bytes.h"

using namespace tessaril;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of this thread (user and system), immune to time slicing by
// other processes on a busy machine.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both measure from the start to the moment the table is in memory; freeing
// it afterwards is not timed. `wall` and `cpu` receive the times.
struct Times {
  double wall = 0;
  double cpu = 0;
};

// Returns the inflated length, 0 on failure.
size_t BaselineOnce(const char* path, Times* t) {
  const auto w0 = Clock::now();
  const double c0 = ThreadCpu();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t h[archive::kHeaderSize];
  uint8_t th[archive::kLayout3TableHeader];
  size_t out_len = 0;
  std::vector<uint8_t> packed;
  std::unique_ptr<char[]> image;
  if (::pread(fd, h, sizeof h, 0) == sizeof h) {
    const uint64_t table = platform::LoadLE64(h + archive::kTableOffsetPos) + archive::kHeaderSize;
    if (::pread(fd, th, sizeof th, static_cast<off_t>(table)) == sizeof th) {
      const uint32_t c = platform::LoadLE32(th + 4);
      const uint32_t u = platform::LoadLE32(th + 8);
      packed.resize(c);
      if (::pread(fd, packed.data(), c, static_cast<off_t>(table + sizeof th)) == static_cast<ssize_t>(c)) {
        image = std::make_unique_for_overwrite<char[]>(size_t{u} + 8);
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        if (libdeflate_zlib_decompress(d, packed.data(), c, image.get(), size_t{u} + 8, &out_len) !=
            LIBDEFLATE_SUCCESS) {
          out_len = 0;
        }
        libdeflate_free_decompressor(d);
      }
    }
  }
  ::close(fd);
  t->wall = Since(w0);
  t->cpu = ThreadCpu() - c0;
  return out_len;
}

size_t OpenOnce(const char* path, Times* t) {
  const auto w0 = Clock::now();
  const double c0 = ThreadCpu();
  archive::CReadPakFile file;
  if (!file.Open(path)) return 0;
  archive::CDataPakRead pak;
  if (!pak.Open(&file)) {
    std::fprintf(stderr, "pak_open_bench: %s\n", pak.FailureReason().c_str());
    return 0;
  }
  t->wall = Since(w0);
  t->cpu = ThreadCpu() - c0;
  return pak.Entries().size();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && std::string(argv[arg]) == "--fresh-memory") {
    // Large buffers come new from the kernel (and are page-faulted in) on
    // every repetition, on both sides, as in the one open of an archive in
    // a process. By default glibc adapts and keeps some freed memory for
    // the next repetition, which side profits depending on the sizes.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ++arg;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: pak_open_bench [--fresh-memory] ARCHIVE [REPS]\n");
    return 2;
  }
  const char* path = argv[arg];
  const int reps = arg + 1 < argc ? std::atoi(argv[arg + 1]) : 21;
  Times t;
  const size_t inflated = BaselineOnce(path, &t);
  const size_t entries = OpenOnce(path, &t);
  if (inflated == 0 || entries == 0) {
    std::fprintf(stderr, "pak_open_bench: %s does not open\n", path);
    return 1;
  }
  std::vector<double> base;
  std::vector<double> open;
  std::vector<double> base_cpu;
  std::vector<double> open_cpu;
  for (int i = 0; i < reps; ++i) {
    BaselineOnce(path, &t);
    base.push_back(t.wall);
    base_cpu.push_back(t.cpu);
    OpenOnce(path, &t);
    open.push_back(t.wall);
    open_cpu.push_back(t.cpu);
  }
  std::printf("archive %s: %zu entries, table %zu bytes inflated\n", path, entries, inflated);
  std::printf("baseline (pread + inflate): median %.2f ms, min %.2f ms\n", Median(base) * 1e3,
              *std::min_element(base.begin(), base.end()) * 1e3);
  std::printf("CDataPak::Open:             median %.2f ms, min %.2f ms\n", Median(open) * 1e3,
              *std::min_element(open.begin(), open.end()) * 1e3);
  std::printf("CPU time: baseline median %.2f ms, Open median %.2f ms\n", Median(base_cpu) * 1e3,
              Median(open_cpu) * 1e3);
  const double base_min = *std::min_element(base.begin(), base.end());
  const double open_min = *std::min_element(open.begin(), open.end());
  std::printf(
      "open base_s=%.6f open_s=%.6f ratio=%.3f min_ratio=%.3f base_cpu_s=%.6f open_cpu_s=%.6f cpu_ratio=%.3f\n",
      Median(base), Median(open), Median(open) / Median(base), open_min / base_min, Median(base_cpu),
      Median(open_cpu), Median(open_cpu) / Median(base_cpu));
  return 0;
}
