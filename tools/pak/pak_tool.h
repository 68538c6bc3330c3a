// The commands of tessaril-pak, the publisher's and support team's tool for
// the resource archive: create, list, extract, check, merge, repack, diff.
//
// Every command reports failure as one line "tessaril-pak: <what>: <why>"
// on the error stream and returns 1; success returns 0. Files the tool
// creates (archives, patches, delete lists) are written to a temporary file
// beside the target and renamed over it, so a failure never leaves a
// partial file under the target's name.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tessaril::tools {

// Runs one command line (`args` without the program name). Normal output
// goes to `out`, errors and the progress bar (only when `err` is a
// terminal) to `err`. Returns the exit status.
int PakToolMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The text --help prints.
const char* PakToolUsage();

}  // namespace tessaril::tools
