// The matcher behind DecodeProtocolLaunch, open to tests.
//
// MatchProtocolLaunch gives exactly the match (and the groups) that an
// ECMAScript, case-insensitive full match of
//   ^"(.+).Tessaril(?:.exe)?"\s+"(?:tsuri-\w+|zevod-edo):(.+?&)(.+?)(&.+)"$
// gives, with '.' not matching '\n' or '\r', \s = [ \t\n\v\f\r] and
// \w = [A-Za-z0-9_]. It runs in time linear in the length of the line and
// in constant stack: the line comes from a web page and may be long.
#pragma once

#include <string_view>

namespace tessaril::launcher {

struct ProtocolMatch {
  std::string_view folder;  // group 1
  std::string_view head;    // group 2: from the colon up to and with the first '&'
  std::string_view base64;  // group 3
  std::string_view tail;    // group 4: from the '&' up to the closing quote
};

// Views point into `line`. False when the line does not match.
bool MatchProtocolLaunch(std::string_view line, ProtocolMatch* out);

}  // namespace tessaril::launcher
