// tessaril-publish: turns a client folder into the archive that the
// full-client installer downloads (publish.h).
//
//   tessaril-publish DIR -o client.tar [--chunk-size BYTES] [--chunk-min BYTES]
//                    [--list FILE --url URL]
//
// Failures print one line "tessaril-publish: <what>: <why>" on the error
// stream and exit with 1.
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "publish/publish.h"

namespace {

// Printed to stderr when no arguments are given and to stdout for --help.
constexpr const char* kUsage = R"(usage: tessaril-publish DIR -o ARCHIVE [OPTIONS]

Writes a TAR archive (ustar) of every folder and regular file below DIR, in
byte order of the names, and appends the ".index" member: the manifest that
the full-client installer reads, with the size, time, CRC-32 and archive
offset of every file. The archive is written beside ARCHIVE and renamed
over it when complete.

options:
  -o ARCHIVE           the archive to write (required)
  --chunk-size BYTES   chunk length of large files (default 4M, at most 4G-1)
  --chunk-min BYTES    files of at least this size get a CRC-32 per chunk and
                       are downloaded with resume (default 16M)
  --list FILE          also write the list file FILE: one line, the URL
  --url URL            the archive's URL for the list file (at most 127 bytes)

BYTES is a whole number, optionally followed by K, M or G (powers of 1024).
Errors are reported on one line; the exit status is 1 on any failure.
)";

// Every failure goes through here, so each prints one prefixed line and yields exit status 1.
int Fail(const std::string& message) {
  std::fprintf(stderr, "tessaril-publish: %s\n", message.c_str());
  return 1;
}

// Adds a pointer to --help for errors in the command line itself.
int Usage(const std::string& message) { return Fail(message + " (see tessaril-publish --help)"); }

// A whole number of bytes with an optional K, M or G suffix.
std::optional<uint64_t> ParseBytes(const std::string& text) {
  uint64_t value = 0;
  size_t i = 0;
  // Reads the leading digits; before each step it checks that value * 10 + digit stays within 64
  // bits.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // No digits at all, as in "" or "M", is an error.
  if (i == 0) return std::nullopt;
  unsigned shift = 0;
  // At most one suffix character may follow: "4M" is accepted, "4MB" and "4 M" are rejected.
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return std::nullopt;
    }
  } else if (i != text.size()) {
    return std::nullopt;
  }
  // The shift must not drop bits: "4M" gives 4 << 20 = 4194304, while a value above UINT64_MAX >>
  // 30 with a G suffix is rejected.
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

// "label [#####.....]  50%" on one line of the terminal, redrawn in place
// at most every 50 ms and at 100 %; nothing at all off a terminal.
class ProgressBar {
 public:
  // Looks only at whether standard error is a terminal, since the bar draws there.
  explicit ProgressBar(std::string label) : label_(std::move(label)), enabled_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressBar() { Finish(); }

  void Show(uint64_t done, uint64_t total) {
    if (!enabled_) return;
    // A total of 0 counts as complete. Example: 3 MiB done of 12 MiB gives 250 permille, 7 of 30
    // cells filled, " 25%".
    const int permille = total == 0 ? 1000
                         : total > UINT64_MAX / 1000 ? static_cast<int>(done / (total / 1000))
                                                     : static_cast<int>(done * 1000 / total);
    const auto now = std::chrono::steady_clock::now();
    if (permille == last_permille_) return;
    // Throttled to one redraw per 50 ms, but 1000 permille is always drawn.
    if (permille != 1000 && drawn_ && now - last_draw_ < std::chrono::milliseconds(50)) return;
    last_permille_ = permille;
    last_draw_ = now;
    constexpr int kWidth = 30;
    const int filled = permille * kWidth / 1000;
    const std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), permille / 10);
    std::fflush(stderr);
    drawn_ = true;
  }

  void Finish() {
    if (!drawn_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int last_permille_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

// No arguments prints the usage on stderr and fails; --help or -h alone prints it on stdout and
// succeeds only if stdout flushes.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  tessaril::tools::PublishOptions options;
  bool have_out = false, have_size = false, have_min = false, have_list = false, have_url = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and advances i past it, so that value is never
    // parsed as an option. A missing value is reported before a repeated option.
    auto value = [&](bool* seen, std::string* out) {
      if (i + 1 >= args.size()) return Usage(a + " needs a value");
      if (*seen) return Usage(a + " given twice");
      *seen = true;
      *out = args[++i];
      return 0;
    };
    std::string text;
    if (a == "-o") {
      if (int rc = value(&have_out, &options.out)) return rc;
      if (options.out.empty()) return Usage("-o needs a file name");
    } else if (a == "--list") {
      if (int rc = value(&have_list, &options.list)) return rc;
      if (options.list.empty()) return Usage("--list needs a file name");
    } else if (a == "--url") {
      if (int rc = value(&have_url, &options.url)) return rc;
    } else if (a == "--chunk-size") {
      if (int rc = value(&have_size, &text)) return rc;
      const std::optional<uint64_t> bytes = ParseBytes(text);
      // Zero and anything above UINT32_MAX are rejected, so "4G" (4294967296) fails while
      // "4194303K" passes.
      if (!bytes || *bytes == 0 || *bytes > UINT32_MAX) {
        return Usage("--chunk-size: expected 1 to 4294967295 bytes, got '" + text + "'");
      }
      options.chunk_size = static_cast<uint32_t>(*bytes);
    } else if (a == "--chunk-min") {
      if (int rc = value(&have_min, &text)) return rc;
      const std::optional<uint64_t> bytes = ParseBytes(text);
      // Any byte count is accepted here, zero included.
      if (!bytes) return Usage("--chunk-min: expected a number of bytes, got '" + text + "'");
      options.chunk_min = *bytes;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (options.dir.empty()) {
      options.dir = a;
      // Only reached for an empty argument, which would otherwise leave the folder unset.
      if (options.dir.empty()) return Usage("the client folder name is empty");
    } else {
      return Usage("more than one client folder given");
    }
  }
  if (options.dir.empty()) return Usage("no client folder given");
  if (!have_out) return Usage("no archive given (-o ARCHIVE)");
  // --list and --url work only as a pair; the message names whichever one is missing its partner.
  if (have_list != have_url) return Usage(have_list ? "--list needs --url" : "--url needs --list");

  tessaril::tools::RemoveTemporaryFilesOnSignals();
  // Labelled with the archive name; Publish reports progress through the lambda below.
  ProgressBar bar(options.out);
  tessaril::tools::PublishSummary summary;
  std::string error;
  const bool ok = tessaril::tools::Publish(
      options, [&](uint64_t done, uint64_t total) { bar.Show(done, total); }, &summary, &error);
  // Ends the bar's line before the error or summary line is printed.
  bar.Finish();
  if (!ok) return Fail(error);
  std::printf("%s: %llu files in %llu folders, %llu bytes of data, manifest %llu bytes, archive %llu bytes\n",
              options.out.c_str(), static_cast<unsigned long long>(summary.files),
              static_cast<unsigned long long>(summary.folders), static_cast<unsigned long long>(summary.file_bytes),
              static_cast<unsigned long long>(summary.manifest_bytes),
              static_cast<unsigned long long>(summary.archive_bytes));
  // A failed flush of the summary, such as a closed pipe, turns success into exit status 1.
  if (std::fflush(stdout) != 0) return Fail(std::string("standard output: ") + std::strerror(errno));
  return 0;
}
