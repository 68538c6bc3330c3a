/*
 * Sends printf-style diagnostic lines to a sink chosen once, on first use, from TESSARIL_TRACE:
 * unset or empty gives no output, "-" gives standard error, and anything else names a file opened
 * for appending with close-on-exec. Each line is formatted into a local buffer outside the lock,
 * then written and flushed under the sink's mutex so lines from several threads don't interleave.
 */
#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessaril::platform {

namespace {

struct Sink {
  std::mutex mutex;
  FILE* out = nullptr;
  bool owned = false;

  Sink() {
    const char* target = std::getenv("TESSARIL_TRACE");
    if (target == nullptr || *target == '\0') return;
    if (std::strcmp(target, "-") == 0) {
      out = stderr;
    } else {
      // A file that can't be opened leaves out null, so tracing stays off.
      out = std::fopen(target, "ae");
      owned = out != nullptr;
    }
  }
  ~Sink() {
    if (owned) std::fclose(out);
  }
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

}  // namespace

bool TraceEnabled() { return TheSink().out != nullptr; }

void Trace(const char* format, ...) {
  Sink& sink = TheSink();
  if (sink.out == nullptr) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  // Longer lines are cut to 2047 characters.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard lock(sink.mutex);
  std::fprintf(sink.out, "%s\n", line);
  std::fflush(sink.out);
}

}  // namespace tessaril::platform
