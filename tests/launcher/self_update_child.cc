// A stand-in launcher for the self-update tests.
//
// The test copies this program into a folder twice: as "Tessaril" (the
// running launcher) and, with kNewBuildMark appended, as "Tessaril.new"
// (the delivered one). Appended bytes do not disturb an ELF program, so
// the copy tells which build it is from its own file:
//  - the plain build is the predecessor: it waits like a launcher start,
//    calls RestartUpdated("Tessaril.new", exit_after) with exit_after when
//    its first argument is "--exit-after", writes "restart <0|1>", stays
//    700 ms, writes "exited <monotonic ns>" to predecessor.txt and ends;
//  - the marked build is the successor: it waits in WaitForOldInstance and
//    writes successor.txt: "continued <monotonic ns>", "old <0|1>" (whether
//    the retired file still exists), "exe <own path>", then one line
//    "[<arg>]" per argument.
// All files go into the program's folder.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/app/self_updater.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

constexpr char kNewBuildMark[] = "\n#tessaril-self-update-new-build\n";

long long MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool EndsWithMark(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string mark(kNewBuildMark);
  return body.size() >= mark.size() && body.compare(body.size() - mark.size(), mark.size(), mark) == 0;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

// Written whole under a temporary name first, so a reader never sees half.
void WriteAtOnce(const std::string& path, const std::string& text) {
  {
    std::ofstream f(path + ".part", std::ios::trunc);
    f << text;
  }
  std::rename((path + ".part").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaril;
  const std::vector<std::string> args(argv, argv + argc);
  const std::string self = platform::ExecutablePath();
  const std::string folder = platform::DirName(self);
  launcher::InitSelfUpdater(self, platform::FullCommandLine(args));
  launcher::CSelfUpdater& updater = launcher::TheSelfUpdater();

  if (!EndsWithMark(self)) {
    // A swap that went wrong would start this build again; never loop.
    if (std::getenv("SELF_UPDATE_CHILD_STARTED") != nullptr) {
      Append(folder + "/error.txt", "the old build was started again\n");
      return 3;
    }
    ::setenv("SELF_UPDATE_CHILD_STARTED", "1", 1);
    updater.WaitForOldInstance();
    const bool exit_after = argc > 1 && args[1] == "--exit-after";
    const bool ok = updater.RestartUpdated("Tessaril.new", exit_after);
    Append(folder + "/predecessor.txt", "restart " + std::to_string(ok) + "\n");
    ::usleep(700 * 1000);
    Append(folder + "/predecessor.txt", "exited " + std::to_string(MonotonicNs()) + "\n");
    return ok ? 0 : 1;
  }

  updater.SetRetireDelayMs(50);
  updater.WaitForOldInstance();
  const long long now = MonotonicNs();
  struct stat st;
  const bool old_exists = ::stat((self + launcher::kRetiredSuffix).c_str(), &st) == 0;
  std::string report = "continued " + std::to_string(now) + "\nold " + std::to_string(old_exists) +
                       "\nexe " + self + "\n";
  for (int i = 1; i < argc; ++i) report += "[" + args[i] + "]\n";
  WriteAtOnce(folder + "/successor.txt", report);
  return 0;
}
