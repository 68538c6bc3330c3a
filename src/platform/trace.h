// The process-wide trace sink.
//
// Diagnostic lines of the patch engine and the archive updater go here. It
// is silent unless the environment variable TESSARIL_TRACE names a file
// (appended to) or "-" (standard error). Safe to call from any thread.
#pragma once

namespace tessaril::platform {

// printf-style; a newline is added.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when trace lines go somewhere (callers may skip costly formatting).
bool TraceEnabled();

}  // namespace tessaril::platform
