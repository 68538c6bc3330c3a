// tessaril-bundle: builds and lists ".vgz" patch bundles (bundle_writer.h).
//
//   tessaril-bundle create DIR -o NAME.vgz
//   tessaril-bundle list NAME.vgz
//
// Failures print one line "tessaril-bundle: <what>: <why>" on the error
// stream and exit with 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/bundle_writer.h"

namespace {

// Printed on the error stream when no command is given, and on standard output for --help, -h or
// help.
constexpr const char* kUsage = R"(usage: tessaril-bundle COMMAND ARGUMENTS...

  create DIR -o NAME.vgz
      Bundles the tree below DIR: a folder record for every folder (parents
      first), a file record for every file, then the end record; names are
      relative to DIR with '\' separators, at most 254 bytes. The launcher
      unpacks the bundle into its client folder.

  list NAME.vgz
      Prints one line per record: kind (d, f or e), name and, for files, the
      size, separated by tabs.

Errors are reported on one line; the exit status is 1 on any failure.
)";

int Fail(const std::string& message) {
  std::fprintf(stderr, "tessaril-bundle: %s\n", message.c_str());
  return 1;
}

// Both helpers return 1, so a command function can return their result directly as the exit
// status.
int Usage(const std::string& message) { return Fail(message + " (see tessaril-bundle --help)"); }

int Create(const std::vector<std::string>& args) {
  std::string dir, out;
  // DIR and -o may come in either order: "DIR -o x.vgz" and "-o x.vgz DIR" both parse. A lone "-"
  // is taken as DIR, since only arguments longer than one character that start with '-' count as
  // options.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) return Usage("create: -o needs a value");
      // The duplicate test relies on `out` being non-empty, so an empty first -o value lets a
      // second -o through.
      if (!out.empty()) return Usage("create: -o given twice");
      out = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Usage("create: unknown option " + args[i]);
    } else if (dir.empty()) {
      dir = args[i];
    } else {
      return Usage("create: expected DIR -o NAME.vgz");
    }
  }
  // Also catches an empty string given as DIR or as the -o value, since both are tested only for
  // emptiness.
  if (dir.empty() || out.empty()) return Usage("create: expected DIR -o NAME.vgz");
  std::string error;
  if (!tessaril::tools::CreateBundle(dir, out, &error)) return Fail("create: " + error);
  return 0;
}

int List(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("list: expected NAME.vgz");
  std::vector<tessaril::tools::BundleRecord> records;
  std::string error;
  const bool ok = tessaril::tools::ListBundle(args[0], &records, &error);
  // Records are printed even when ListBundle failed, so the listing shows what was read before the
  // problem and the error line follows it.
  for (const auto& r : records) {
    if (r.code == tessaril::tools::kBundleFile) {
      std::printf("f\t%s\t%u\n", r.name.c_str(), r.size);
    } else {
      std::printf("%c\t%s\n", r.code, r.name.c_str());
    }
  }
  // A failed write to standard output turns a successful listing into exit status 1, because
  // buffered output may only fail at this flush.
  if (std::fflush(stdout) != 0) return Fail(std::string("standard output: ") + std::strerror(errno));
  return ok ? 0 : Fail("list: " + error);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped, so args[0] is the command.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    // Even the help text's exit status depends on the flush succeeding.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return Create(rest);
  if (args[0] == "list") return List(rest);
  return Usage("unknown command '" + args[0] + "'");
}
