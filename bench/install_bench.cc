// The full-client installer: test clients, a timed install and a timed
// up-to-date check. bench/install.sh drives it and runs the baselines.
//
//   install_bench gen-large DIR FILES SIZE SEED
//       FILES files of SIZE bytes (K, M, G suffixes) of random bytes as
//       DIR/big/fileNN.dat.
//   install_bench gen-small DIR FILES MIN MAX FOLDERS SEED
//       FILES files of MIN to MAX bytes (uniform) of random bytes, spread
//       round-robin over FOLDERS folders: DIR/data/dNNN/fNNNNN.bin.
//   install_bench install LIST_URL CLIENT
//       Makes the folder CLIENT, enters it and times FullDownloader::Run
//       (no owner window; error boxes go to standard error), as the
//       launcher runs it for a missing client: list file, manifest, scan,
//       free space, large files, small files with the background re-check.
//       Prints the phases and one line
//         install total_s=.. list_s=.. first_progress_s=.. last_progress_s=..
//                 files=.. bytes=.. maxrss_mib=..
//       list_s: the list file fetched (status 23 shown); first_progress_s:
//       manifest, scan and free space done and the first chunk or file
//       written; last_progress_s: the last chunk or file written (what
//       follows is the rename of the last large file and the wait for the
//       re-check of the large files).
//   install_bench scan ARCHIVE CLIENT [--run LIST_URL]
//       Reads the manifest from the local ARCHIVE (as the installer finds it
//       in the tail) and times FullDownloader::IsFileUpToDate for every
//       entry with CLIENT as the current folder: the scan that opens every
//       run. All entries must be current. With --run it then times a whole
//       second Run against LIST_URL, which must download nothing. Prints
//         scan scan_s=.. files=.. bytes=.. mib_s=.. [run_s=..]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_gen.h"
#include "fullclient/full_downloader.h"
#include "fullclient/manifest.h"

using namespace tessaril;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double MaxRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::optional<uint64_t> ParseBytes(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return std::nullopt;
  unsigned shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) ++end;
  if (*end != '\0') return std::nullopt;
  return uint64_t{value} << shift;
}

uint64_t Arg(const char* text) {
  std::optional<uint64_t> v = ParseBytes(text);
  if (!v) {
    std::fprintf(stderr, "install_bench: not a number: %s\n", text);
    std::exit(2);
  }
  return *v;
}

bool WriteRandomFile(const std::string& path, uint64_t size, bench::Rng& rng, std::vector<uint8_t>& buffer) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  uint64_t left = size;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    rng.Fill(buffer.data(), n);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, buffer.data() + done, n - done);
      if (w <= 0) {
        std::perror(path.c_str());
        ::close(fd);
        return false;
      }
      done += static_cast<size_t>(w);
    }
    left -= n;
  }
  return ::close(fd) == 0;
}

int GenLarge(const std::string& dir, uint64_t files, uint64_t size, uint64_t seed) {
  fs::create_directories(dir + "/big");
  bench::Rng rng(seed);
  std::vector<uint8_t> buffer(size_t{4} << 20);
  for (uint64_t i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/big/file%02" PRIu64 ".dat", i);
    if (!WriteRandomFile(dir + name, size, rng, buffer)) return 1;
  }
  std::printf("gen-large %s: %" PRIu64 " files of %" PRIu64 " bytes\n", dir.c_str(), files, size);
  return 0;
}

int GenSmall(const std::string& dir, uint64_t files, uint64_t min, uint64_t max, uint64_t folders, uint64_t seed) {
  if (folders == 0 || max < min) {
    std::fprintf(stderr, "install_bench: bad gen-small arguments\n");
    return 2;
  }
  bench::Rng rng(seed);
  std::vector<uint8_t> buffer(max);
  uint64_t total = 0;
  for (uint64_t f = 0; f < folders; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "/data/d%03" PRIu64, f);
    fs::create_directories(dir + name);
  }
  for (uint64_t i = 0; i < files; ++i) {
    const uint64_t size = min + rng.Next() % (max - min + 1);
    char name[64];
    std::snprintf(name, sizeof name, "/data/d%03" PRIu64 "/f%05" PRIu64 ".bin", i % folders, i);
    if (!WriteRandomFile(dir + name, size, rng, buffer)) return 1;
    total += size;
  }
  std::printf("gen-small %s: %" PRIu64 " files, %" PRIu64 " bytes, %" PRIu64 " folders\n", dir.c_str(), files,
              total, folders);
  return 0;
}

// Times the phases of a Run through what it shows: the status after the
// list file, and the first and last progress before the final 100.
class PhaseOwner : public fullclient::DownloadOwner {
 public:
  explicit PhaseOwner(Clock::time_point t0) : t0_(t0) {}
  std::string FormatMsg(int id, std::string_view) override {
    if (id == 23 && list_s < 0) list_s = Since(t0_);
    return "message " + std::to_string(id);
  }
  void SetPercent(float percent) override {
    if (percent <= 0 || percent >= 100) return;
    const double t = Since(t0_);
    if (first_progress_s < 0) first_progress_s = t;
    last_progress_s = t;
  }
  void SetStatusText(const std::string&) override {}

  double list_s = -1;
  double first_progress_s = -1;
  double last_progress_s = -1;

 private:
  Clock::time_point t0_;
};

fullclient::DownloadSettings Settings(const std::string& list_url) {
  fullclient::DownloadSettings s;
  s.full_address = list_url;
  s.inf_file_name = "Tessaril.inf";
  s.patch_up_name = "Tessaril.new";
  s.self_name = "Tessaril";
  return s;
}

int Install(const std::string& list_url, const std::string& client) {
  fs::create_directories(client);
  if (::chdir(client.c_str()) != 0) {
    std::perror(client.c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  PhaseOwner owner(t0);
  fullclient::FullDownloader downloader(&owner, Settings(list_url));
  const bool ok = downloader.Run();
  const double total_s = Since(t0);
  if (!ok) {
    std::fprintf(stderr, "install_bench: Run failed\n");
    return 1;
  }
  uint64_t bytes = 0;
  for (const auto& e : downloader.Entries()) bytes += e.fileSize;
  std::printf("Run %.3f s: list file %.3f s, first progress %.3f s, last progress %.3f s\n", total_s, owner.list_s,
              owner.first_progress_s, owner.last_progress_s);
  std::printf("install total_s=%.6f list_s=%.6f first_progress_s=%.6f last_progress_s=%.6f files=%zu bytes=%" PRIu64
              " maxrss_mib=%.1f\n",
              total_s, owner.list_s, owner.first_progress_s, owner.last_progress_s, downloader.Entries().size(),
              bytes, MaxRssMiB());
  return 0;
}

// The manifest of a local archive, found the way the installer finds it.
bool LoadManifest(const std::string& archive, std::vector<fullclient::ManifestEntry>* entries) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(archive.c_str());
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = size > fullclient::kManifestTail ? size - fullclient::kManifestTail : 0;
  std::vector<uint8_t> tail(size - start);
  const ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(start));
  ::close(fd);
  if (n != static_cast<ssize_t>(tail.size())) {
    std::fprintf(stderr, "install_bench: short read of %s\n", archive.c_str());
    return false;
  }
  std::string_view json;
  if (fullclient::ScanTail(tail, true, &json) != fullclient::TailScan::kFound) {
    std::fprintf(stderr, "install_bench: no manifest in %s\n", archive.c_str());
    return false;
  }
  std::string error;
  if (!fullclient::ParseManifestJson(json, entries, &error)) {
    std::fprintf(stderr, "install_bench: manifest: %s\n", error.c_str());
    return false;
  }
  return true;
}

int Scan(const std::string& archive, const std::string& client, const std::string& list_url) {
  std::vector<fullclient::ManifestEntry> entries;
  if (!LoadManifest(archive, &entries)) return 1;
  if (::chdir(client.c_str()) != 0) {
    std::perror(client.c_str());
    return 1;
  }
  fullclient::FullDownloader downloader(nullptr, Settings(list_url));
  uint64_t bytes = 0;
  size_t stale = 0;
  const auto t0 = Clock::now();
  for (const auto& e : entries) {
    if (!downloader.IsFileUpToDate(e)) ++stale;
    bytes += e.fileSize;
  }
  const double scan_s = Since(t0);
  if (stale != 0) {
    std::fprintf(stderr, "install_bench: %zu files are not current\n", stale);
    return 1;
  }
  const double mib_s = static_cast<double>(bytes) / (1 << 20) / scan_s;
  std::printf("IsFileUpToDate over %zu files, %.1f MiB: %.3f s, %.0f MiB/s\n", entries.size(),
              static_cast<double>(bytes) / (1 << 20), scan_s, mib_s);
  std::string run_field;
  if (!list_url.empty()) {
    const auto t1 = Clock::now();
    PhaseOwner owner(t1);
    fullclient::FullDownloader second(&owner, Settings(list_url));
    const bool ok = second.Run();
    const double run_s = Since(t1);
    if (!ok || owner.first_progress_s >= 0) {
      std::fprintf(stderr, "install_bench: the second Run %s\n", ok ? "downloaded something" : "failed");
      return 1;
    }
    std::printf("second Run (nothing to download) %.3f s\n", run_s);
    run_field = " run_s=" + std::to_string(run_s);
  }
  std::printf("scan scan_s=%.6f files=%zu bytes=%" PRIu64 " mib_s=%.1f%s\n", scan_s, entries.size(), bytes, mib_s,
              run_field.c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: install_bench gen-large DIR FILES SIZE SEED\n"
               "       install_bench gen-small DIR FILES MIN MAX FOLDERS SEED\n"
               "       install_bench install LIST_URL CLIENT\n"
               "       install_bench scan ARCHIVE CLIENT [--run LIST_URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "gen-large" && argc == 6) return GenLarge(argv[2], Arg(argv[3]), Arg(argv[4]), Arg(argv[5]));
  if (mode == "gen-small" && argc == 8) {
    return GenSmall(argv[2], Arg(argv[3]), Arg(argv[4]), Arg(argv[5]), Arg(argv[6]), Arg(argv[7]));
  }
  if (mode == "install" && argc == 4) return Install(argv[2], argv[3]);
  if (mode == "scan" && argc == 4) return Scan(argv[2], argv[3], "");
  if (mode == "scan" && argc == 6 && std::strcmp(argv[4], "--run") == 0) return Scan(argv[2], argv[3], argv[5]);
  return Usage();
}
