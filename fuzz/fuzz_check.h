// A check that holds in every build of the fuzz targets.
//
// assert() vanishes with NDEBUG, and the replay programs run in optimised
// builds; a broken property must still stop the run with a message, and
// abort() is what libFuzzer reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
