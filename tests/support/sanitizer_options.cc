// Sanitizer builds only: points LeakSanitizer at tests/lsan.supp, before
// main, through the environment, so that the programs a test starts (the
// launcher, setup) read the same suppressions.
#include <cstdlib>

namespace {

const bool kSuppressionsSet = [] {
  ::setenv("LSAN_OPTIONS", "suppressions=" TESSARIL_LSAN_SUPPRESSIONS ":print_suppressions=0", 0);
  return true;
}();

}  // namespace

// The test binary's own LeakSanitizer reads its options before any
// initializer runs.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" TESSARIL_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
