// Running programs from tests: the build's own tools and system programs,
// with their output captured.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace tessaril::testing {

struct ProgramResult {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
};

struct RunOptions {
  // Largest file the program may write (RLIMIT_FSIZE); 0: no limit. Writes
  // past it fail with EFBIG instead of killing the program.
  rlim_t max_file_size = 0;
};

// A program of this build: in $TESSARIL_BIN_DIR (set by ctest), else in the
// build's bin folder.
std::string BuiltProgram(const std::string& name);

// Runs argv[0] (searched in PATH unless it holds a '/') with stdin from
// /dev/null and stdout and stderr in files (neither is a terminal).
ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs argv[0] on a pseudo-terminal; stdout and stderr both go to `out`.
ProgramResult RunOnTerminal(const std::vector<std::string>& argv);

}  // namespace tessaril::testing
