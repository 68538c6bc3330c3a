// The launcher's argument text and the decoding of browser launches.
//
// LaunchArgs holds the command-line tail the launcher was started with; a
// launch through the registered URL protocol replaces it by the decoded URL.
// It is written once during start-up, before any other thread exists, and
// only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace tessaril::launcher {

// The process-wide argument text.
std::string& LaunchArgs();

// The result of matching a full command line as a protocol launch.
struct ProtocolLaunch {
  std::string folder;  // the launcher's folder as the command line names it
  std::string args;    // the new LaunchArgs
};

// Matches the full command line (program path and URL, both quoted) of a
// browser launch:
//   "<folder>.Tessaril[.exe]" <white space> "<scheme>:<a>&<b64>&<rest>"
// where the scheme is "tsuri-<word>" or "ZEVOD-EDO", all without regard to
// case. The arguments become <a>& + base64-decoded <b64> + &<rest> with
// every '&' turned into a space. False when the line does not match.
bool DecodeProtocolLaunch(std::string_view full_command_line, ProtocolLaunch* out);

// Standard base64 with the launcher's rules: a length that is not a
// multiple of four or a character outside the alphabet gives "", '=' in
// the first or second place of a group gives "", '=' in the third or
// fourth place ends the text after that group.
std::string DecodeBase64Lenient(std::string_view text);

}  // namespace tessaril::launcher
