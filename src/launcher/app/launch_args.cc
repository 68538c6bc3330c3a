#include "launcher/app/launch_args.h"

#include <cstddef>
#include <cstdint>

#include "launcher/app/protocol_match.h"

namespace tessaril::launcher {

std::string& LaunchArgs() {
  static std::string args;
  return args;
}

namespace {

constexpr size_t kNone = std::string_view::npos;

// What '.' does not match.
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` (lower case) stands at `at`, without regard to ASCII case.
bool HasAt(std::string_view s, size_t at, std::string_view lower) {
  if (at > s.size() || s.size() - at < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (FoldAscii(s[at + i]) != lower[i]) return false;
  }
  return true;
}

// The pattern, read left to right, leaves only two real choices: where
// group 1 ends (greedy, so the last viable place wins; for each place
// ".exe" is tried before its absence) and where the lazy groups 2 and 3
// end. Everything else is forced: \s+ must take the whole blank run because
// a quote follows, \w+ the whole word run because ':' follows, the two
// schemes differ in their first letter, and group 4 runs to the quote
// that ends the line.
//
// For the URL part after the ':' at `c`, the lazy groups take the first
// '&' at c+2 or later (group 2 is not empty) and then the first '&' at
// least two further on (group 3 is not empty) that leaves room for a
// non-empty group 4. A later first '&' can only shrink the choice for the
// second, so when the first '&' fails every later one fails too. Whether a
// colon position works therefore depends only on three facts about the
// line's end, computed once; this keeps the whole match linear however many
// "Tessaril" candidates the line holds.
class Matcher {
 public:
  explicit Matcher(std::string_view s) : s_(s) {
    const size_t n = s.size();
    if (n < 4 || s[n - 1] != '"') return;
    ends_with_quote_ = true;
    for (size_t i = n - 1; i-- > 0;) {
      if (IsLineEnd(s[i])) {
        last_line_end_ = i;
        break;
      }
    }
    // Group 4 is '&', at least one character, then the closing quote.
    size_t last_tail_amp = kNone;
    for (size_t i = n - 3 + 1; i-- > 0;) {
      if (s[i] == '&') {
        last_tail_amp = i;
        break;
      }
    }
    // Group 2 ends with an '&' that has a group-4 '&' at least two places on.
    if (last_tail_amp != kNone && last_tail_amp >= 2) {
      for (size_t i = last_tail_amp - 2 + 1; i-- > 0;) {
        if (s[i] == '&') {
          last_head_amp_ = i;
          break;
        }
      }
    }
  }

  bool Match(ProtocolMatch* out) {
    const size_t n = s_.size();
    if (!ends_with_quote_ || s_[0] != '"') return false;
    // Group 1 and the '.' after it match no line end.
    size_t first_line_end = n;
    for (size_t i = 1; i < n; ++i) {
      if (IsLineEnd(s_[i])) {
        first_line_end = i;
        break;
      }
    }
    // `a` is the index of the '.' before "Tessaril"; group 1 is s[1, a).
    for (size_t a = first_line_end - 1; a >= 2; --a) {
      if (!HasAt(s_, a + 1, "tessaril")) continue;
      const size_t e = a + 9;  // just after "Tessaril"
      size_t colon = kNone;
      if (e + 4 < n && !IsLineEnd(s_[e]) && HasAt(s_, e + 1, "exe") && s_[e + 4] == '"') {
        colon = MatchScheme(e + 5);
      }
      if (colon == kNone && e < n && s_[e] == '"') colon = MatchScheme(e + 1);
      if (colon == kNone) continue;

      size_t p = colon + 2;
      while (s_[p] != '&') ++p;
      size_t q = p + 2;
      while (s_[q] != '&') ++q;
      out->folder = s_.substr(1, a - 1);
      out->head = s_.substr(colon + 1, p + 1 - (colon + 1));
      out->base64 = s_.substr(p + 1, q - (p + 1));
      out->tail = s_.substr(q, n - 1 - q);
      return true;
    }
    return false;
  }

 private:
  // From just after the program's closing quote: blanks, the URL's opening
  // quote, the scheme and ':', then a URL part that works. Returns the
  // index of the ':' or kNone.
  size_t MatchScheme(size_t r) const {
    const size_t n = s_.size();
    size_t i = r;
    while (i < n && IsSpace(s_[i])) ++i;
    if (i == r || i >= n || s_[i] != '"') return kNone;
    ++i;
    size_t colon;
    if (HasAt(s_, i, "tsuri-")) {
      colon = i + 6;
      while (colon < n && IsWord(s_[colon])) ++colon;
      if (colon == i + 6) return kNone;
    } else if (HasAt(s_, i, "zevod-edo")) {
      colon = i + 9;
    } else {
      return kNone;
    }
    if (colon >= n || s_[colon] != ':') return kNone;
    // The URL part s[colon+1, n-1) holds no line end, and group 2 can end
    // at an '&' from colon+2 on.
    if (last_line_end_ != kNone && last_line_end_ > colon) return kNone;
    if (last_head_amp_ == kNone || last_head_amp_ < colon + 2) return kNone;
    return colon;
  }

  std::string_view s_;
  bool ends_with_quote_ = false;
  size_t last_line_end_ = kNone;  // last '\n' or '\r' before the final quote
  size_t last_head_amp_ = kNone;  // last '&' that can end group 2
};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool MatchProtocolLaunch(std::string_view line, ProtocolMatch* out) {
  return Matcher(line).Match(out);
}

std::string DecodeBase64Lenient(std::string_view text) {
  if (text.size() % 4 != 0) return {};
  for (char c : text) {
    if (c != '=' && Base64Value(c) < 0) return {};
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    if (text[i] == '=' || text[i + 1] == '=') return {};
    uint32_t bits = static_cast<uint32_t>(Base64Value(text[i])) << 18 |
                    static_cast<uint32_t>(Base64Value(text[i + 1])) << 12;
    if (text[i + 2] == '=') {  // one byte; whatever follows is not read
      out += static_cast<char>(bits >> 16);
      break;
    }
    bits |= static_cast<uint32_t>(Base64Value(text[i + 2])) << 6;
    if (text[i + 3] == '=') {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8 & 0xFF);
      break;
    }
    bits |= static_cast<uint32_t>(Base64Value(text[i + 3]));
    out += static_cast<char>(bits >> 16);
    out += static_cast<char>(bits >> 8 & 0xFF);
    out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

bool DecodeProtocolLaunch(std::string_view full_command_line, ProtocolLaunch* out) {
  ProtocolMatch m;
  if (!MatchProtocolLaunch(full_command_line, &m)) return false;
  std::string args;
  args.reserve(full_command_line.size());
  args.append(m.head).append(DecodeBase64Lenient(m.base64)).append(m.tail);
  for (char& c : args) {
    if (c == '&') c = ' ';
  }
  out->folder = std::string(m.folder);
  out->args = std::move(args);
  return true;
}

}  // namespace tessaril::launcher
