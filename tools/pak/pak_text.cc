/*
 * Turns raw name bytes into quoted or printable text, and reads and writes the delete script.
 * JsonString keeps valid UTF-8 sequences and escapes every other byte. LuaString quotes bytes for
 * a Lua double-quoted string. PrintableName only hex-escapes control bytes, for one-line messages.
 * ParseDeleteScript reads `DELETE_FILE = { "a", 'b'; ... }` with Lua comments and escapes, and
 * FormatDeleteScript writes a script that ParseDeleteScript reads back as the same names, each
 * passed through LuaString.
 */
#include "pak/pak_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace tessaril::tools {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Requires i < s.size(). `cont` tests k < left before calling `b`, so no byte past the end is
  // read.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  // Leads C0 and C1 are refused because they can only form overlong two-byte encodings.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 the second byte must be at least A0, which excludes overlong three-byte forms.
  if (lead == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // After ED the second byte must be at most 9F, which excludes surrogates: ED A0 80 returns 0.
  if (lead == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // F0 needs at least 90 to avoid overlong four-byte forms, F4 at most 8F to stay within U+10FFFF,
  // and F5 and above fall through to 0.
  if (lead == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (lead == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string JsonString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(bytes, i);
      if (n == 0) {
        out += fmt::format("\\u{:04x}", c);
        ++i;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string LuaString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      // Always three digits: a shorter form would absorb a following digit.
      out += fmt::format("\\{:03d}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string PrintableName(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    // Backslashes and bytes from 0x80 up pass unchanged, so a literal "\x01" in a name prints the
    // same as byte 0x01.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

class DeleteScriptParser {
 public:
  DeleteScriptParser(std::string_view text, std::vector<std::string>* names, std::string* error)
      : s_(text), names_(names), error_(error) {}

  // Accepts only `DELETE_FILE = { strings }`, with whitespace and "--" comments allowed between
  // any two tokens, including an empty table.
  bool Parse() {
    SkipSpace();
    if (!Word("DELETE_FILE")) return Fail("expected DELETE_FILE");
    SkipSpace();
    if (!Char('=')) return Fail("expected '='");
    SkipSpace();
    if (!Char('{')) return Fail("expected '{'");
    for (;;) {
      SkipSpace();
      if (Char('}')) break;
      std::string value;
      if (!String(&value)) return false;
      names_->push_back(std::move(value));
      SkipSpace();
      // ',' and ';' both separate. The loop checks for '}' before expecting a string, so a
      // trailing separator is allowed: {"a",} gives one name.
      if (Char(',') || Char(';')) continue;
      SkipSpace();
      if (Char('}')) break;
      return Fail("expected ',' or '}'");
    }
    SkipSpace();
    // Anything but whitespace or comments after the closing brace is refused.
    if (i_ != s_.size()) return Fail("unexpected text after the table");
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    if (error_ != nullptr) *error_ = fmt::format("line {}: {}", line_, what);
    return false;
  }

  void SkipSpace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (s_.substr(i_, 2) == "--") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  bool Char(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    const size_t end = i_ + w.size();
    if (end < s_.size()) {
      const char c = s_[end];
      // A following identifier character means a longer word, so DELETE_FILES is refused.
      if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
    }
    i_ = end;
    return true;
  }

  bool String(std::string* out) {
    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return Fail("expected a string");
    const char quote = s_[i_++];
    for (;;) {
      // A raw newline ends a string as unfinished; only a backslash-escaped newline may continue
      // it.
      if (i_ >= s_.size() || s_[i_] == '\n') return Fail("unfinished string");
      const char c = s_[i_++];
      if (c == quote) return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return Fail("unfinished string");
      const char e = s_[i_++];
      switch (e) {
        case 'a': *out += '\a'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'v': *out += '\v'; break;
        case '\n':
          ++line_;
          *out += '\n';
          break;
        default:
          if (e >= '0' && e <= '9') {
            // Up to three decimal digits are read: "\0659" gives 'A' then '9', and "\256" fails as
            // too large.
            int v = e - '0';
            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++k) {
              v = v * 10 + (s_[i_++] - '0');
            }
            if (v > 255) return Fail("escape sequence too large");
            *out += static_cast<char>(v);
          } else {
            // Lua 5.1 keeps the character of any other escape.
            *out += e;
          }
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  // Line numbers count from 1 and appear in every error message.
  int line_ = 1;
  std::vector<std::string>* names_;
  std::string* error_;
};

}  // namespace

bool ParseDeleteScript(std::string_view text, std::vector<std::string>* names, std::string* error) {
  // Parsed into a local list so `names` is left unchanged on failure; on success the names are
  // appended, not replacing what it held.
  std::vector<std::string> parsed;
  DeleteScriptParser parser(text, &parsed, error);
  if (!parser.Parse()) return false;
  names->insert(names->end(), parsed.begin(), parsed.end());
  return true;
}

std::string FormatDeleteScript(const std::vector<std::string>& names) {
  std::string out =
      "-- Entries of the resource archive that this patch removes. The launcher\n"
      "-- deletes them from the archive when it applies the patch.\n"
      "DELETE_FILE = {\n";
  // Each name is followed by a comma, which the parser accepts even before the closing brace.
  for (const std::string& name : names) out += "  " + LuaString(name) + ",\n";
  out += "}\n";
  return out;
}

}  // namespace tessaril::tools
