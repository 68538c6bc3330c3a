/*
 * Keeps registry-style keys and values for each root in one text file in the export format,
 * parsing a whole file into a Hive of Keys and writing it back whole. Reads go through Load and
 * Parse alone. Each change goes through Modify, which creates the folder, takes the lock file,
 * loads the current file, applies the change to the Hive and writes it back with an atomic
 * replace. Key paths are normalized by TrimKey before any lookup, and paths and value names
 * compare without regard to ASCII case. REG_SZ data is UTF-8 in memory and becomes UTF-16LE hex(1)
 * in the file only when it holds control bytes.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/path.h"

namespace tessaril::platform {

// The text's bytes are kept as they are, with no terminator, so String("ab") holds 61,62.
RegValue RegValue::String(std::string_view text) { return {kRegSz, {text.begin(), text.end()}}; }

RegValue RegValue::Dword(uint32_t v) {
  // Four bytes, little-endian: Dword(42) holds 2a,00,00,00, which FormatValue writes back as
  // dword:0000002a.
  RegValue r{kRegDword, std::vector<uint8_t>(4)};
  StoreLE32(r.data.data(), v);
  return r;
}

RegValue RegValue::Binary(std::vector<uint8_t> bytes) { return {kRegBinary, std::move(bytes)}; }

// Gives nullopt for a value of another type, or for a REG_DWORD whose data is not exactly 4 bytes,
// as a hex(4): line in the file can produce.
std::optional<uint32_t> RegValue::AsDword() const {
  if (type != kRegDword || data.size() != 4) return std::nullopt;
  return LoadLE32(data.data());
}

// These names head each key line in the files and also name the files; a value outside the enum
// gives an empty name.
const char* RootName(RegRoot root) {
  switch (root) {
    case RegRoot::kCurrentUser: return "HKEY_CURRENT_USER";
    case RegRoot::kClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegRoot::kLocalMachine: return "HKEY_LOCAL_MACHINE";
  }
  return "";
}

namespace {

constexpr const char* kSignature = "Windows Registry Editor Version 5.00";

// One key of a hive with its values in file order; value names keep the case they were created
// with.
struct Key {
  std::string path;  // without root, '\'-separated, "" for the root itself
  std::vector<std::pair<std::string, RegValue>> values;
};

// The keys of one root in the order they were parsed or created, which is the order Serialize
// writes them; every lookup is a linear scan.
struct Hive {
  std::vector<Key> keys;

  // Matches without regard to ASCII case, so SOFTWARE\x finds Software\X; gives the first match or
  // nullptr.
  Key* Find(std::string_view path) {
    for (Key& k : keys) {
      if (EqualsIgnoreAsciiCase(k.path, path)) return &k;
    }
    return nullptr;
  }

  // Creates the key and its parents; returns it.
  Key& Create(std::string_view path) {
    // For A\B\C the loop adds A and A\B when missing, then finds no slash, so prefix is the whole
    // path and is added too. An empty path adds nothing here and falls to the code below, which
    // adds the root key "". The returned reference points into keys and stops being valid at the
    // next push_back.
    size_t pos = 0;
    while (true) {
      size_t slash = path.find('\\', pos);
      std::string_view prefix = path.substr(0, slash);
      if (!prefix.empty() && Find(prefix) == nullptr) keys.push_back({std::string(prefix), {}});
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    if (Key* k = Find(path)) return *k;
    keys.push_back({std::string(path), {}});
    return keys.back();
  }
};

// Normalizes a caller's key path: '/' becomes '\' and leading, repeated and trailing separators
// are dropped, so "/Software//X/" becomes "Software\X" and "\" becomes "", the root key.
std::string TrimKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// ---- UTF-8 <-> UTF-16LE for texts kept as hex(1) ----

std::vector<uint8_t> Utf8ToUtf16le(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t c = s[i];
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4, and any other byte gives 0, so it is not decoded.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Each following byte must be 10xxxxxx, or the lead byte passes through alone. For C3 A9 the
    // code point is (0x03 << 6) | 0x29 = 0xE9, written as e9,00.
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      cp = c;  // a stray byte stands for itself
      len = 1;
    }
    // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and
    // then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  // The two-byte terminator that Utf16leToUtf8 treats as the end only when it is the last unit.
  put(0);
  return out;
}

// Turns hex(1) UTF-16LE data back into UTF-8. A surrogate with no partner is encoded alone as
// three bytes, and an odd last byte is ignored.
std::vector<uint8_t> Utf16leToUtf8(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    uint32_t u = s[i] | (s[i + 1] << 8);
    // Only the final terminator ends the text: a value written with its
    // whole fixed-size field keeps the zeros after its text.
    if (u == 0 && i + 3 >= s.size()) break;
    // A high surrogate is combined only when a whole unit follows it: 0xD83D with 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i skips the low unit.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
      uint32_t lo = s[i + 2] | (s[i + 3] << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (u < 0x80) {
      out.push_back(static_cast<uint8_t>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<uint8_t>(0xC0 | (u >> 6)));
      out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | (u >> 12)));
      out.push_back(static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | (u >> 18)));
      out.push_back(static_cast<uint8_t>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// ---- Text form ----

std::string Quote(std::string_view s) {
  // Escapes only backslash and double quote, the two characters ParseQuoted treats specially;
  // every other byte, UTF-8 included, goes in unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Lowercase two-digit hex after the prefix, comma-separated on one line; an empty vector gives the
// prefix alone.
std::string Hex(const char* prefix, const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = prefix;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string FormatValue(const RegValue& v) {
  if (v.type == kRegSz) {
    bool plain = true;
    // Any byte below 0x20 makes the text non-plain, so "a\n" is written as
    // hex(1):61,00,0a,00,00,00 and the line-based parser keeps it whole; bytes from 0x80 up count
    // as plain.
    for (uint8_t b : v.data) plain = plain && b >= 0x20;
    if (plain) return Quote(v.AsString());
    return Hex("hex(1):", Utf8ToUtf16le(v.data));
  }
  // A REG_DWORD of any other length falls through to the hex(4): form below, so its bytes survive
  // a round trip.
  if (v.type == kRegDword && v.data.size() == 4) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "dword:%08x", LoadLE32(v.data.data()));
    return buf;
  }
  if (v.type == kRegBinary) return Hex("hex:", v.data);
  char prefix[24];
  // Other types keep their number in hex after the word hex: type 7 becomes hex(7):.
  std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
  return Hex(prefix, v.data);
}

// Writes the signature, then each key in hive order after a blank line: the root key "" gives just
// the root name in brackets. Each value follows on its own line, with @ standing for the empty
// name.
std::string Serialize(RegRoot root, const Hive& hive) {
  std::string out = std::string(kSignature) + "\n";
  for (const Key& k : hive.keys) {
    out += "\n[" + std::string(RootName(root)) + (k.path.empty() ? "" : "\\" + k.path) + "]\n";
    for (const auto& [name, value] : k.values) {
      out += (name.empty() ? std::string("@") : Quote(name)) + "=" + FormatValue(value) + "\n";
    }
  }
  return out;
}

// Reads a quoted string at s[i] (which is '"'); advances i past it.
bool ParseQuoted(std::string_view s, size_t& i, std::string* out) {
  // Fails when no closing quote follows; a backslash makes the next character literal, whatever it
  // is.
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out->clear();
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    *out += s[i++];
  }
  if (i >= s.size()) return false;
  ++i;
  return true;
}

// Reads pairs of hex digits in either case. Commas, blanks, backslashes and line breaks may sit
// between bytes but not inside one, so "0,1" fails, and an odd digit count fails too.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>* out) {
  out->clear();
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      v = (c | 0x20) - 'a' + 10;
    } else if (c == ',' || c == ' ' || c == '\t' || c == '\\' || c == '\r' || c == '\n') {
      if (nibbles == 1) return false;
      continue;
    } else {
      return false;
    }
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles == 2) {
      out->push_back(cur);
      cur = 0;
      nibbles = 0;
    }
  }
  return nibbles == 0;
}

bool ParseValue(std::string_view s, RegValue* v) {
  // A quoted value is REG_SZ, and anything after its closing quote is ignored.
  if (!s.empty() && s.front() == '"') {
    size_t i = 0;
    std::string text;
    if (!ParseQuoted(s, i, &text)) return false;
    *v = RegValue::String(text);
    return true;
  }
  // A dword: value must be hex that fits in 32 bits; an empty field or trailing characters fail.
  if (s.starts_with("dword:")) {
    std::string digits(s.substr(6));
    char* end = nullptr;
    unsigned long n = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || *end != '\0' || n > UINT32_MAX) return false;
    *v = RegValue::Dword(static_cast<uint32_t>(n));
    return true;
  }
  if (s.starts_with("hex:")) {
    // On failure the half-filled value comes back with false, and Parse drops it.
    v->type = kRegBinary;
    return ParseHexBytes(s.substr(4), &v->data);
  }
  if (s.starts_with("hex(")) {
    // The type number is hex. For type 1 the UTF-16LE bytes are turned back into UTF-8, so REG_SZ
    // data read from the file has the same form that String gives.
    size_t close = s.find("):");
    if (close == std::string_view::npos) return false;
    std::string digits(s.substr(4, close - 4));
    char* end = nullptr;
    unsigned long type = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || *end != '\0' || type > UINT32_MAX) return false;
    v->type = static_cast<uint32_t>(type);
    if (!ParseHexBytes(s.substr(close + 2), &v->data)) return false;
    if (v->type == kRegSz) v->data = Utf16leToUtf8(v->data);
    return true;
  }
  return false;
}

// Unknown or damaged lines are skipped: one bad line must not cost the rest.
Hive Parse(RegRoot root, std::string_view text) {
  Hive hive;
  Key* current = nullptr;
  const std::string root_name = RootName(root);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Hex values continue on the next line after a trailing backslash.
    while (!line.empty() && (line.back() == '\r')) line.pop_back();
    // Joins lines only for a line holding '=' and "hex" that ends in a backslash; each joined
    // piece loses that backslash and any carriage returns.
    while (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos &&
           line.find("hex") != std::string::npos && pos < text.size()) {
      line.pop_back();
      nl = text.find('\n', pos);
      std::string next(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      while (!next.empty() && (next.back() == '\r')) next.pop_back();
      line += next;
    }
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string_view l = std::string_view(line).substr(start);
    if (l.front() == '[') {
      // Resetting current first means values under a malformed key line, or under another root's
      // key, are skipped instead of landing in the previous key.
      current = nullptr;
      // The last ']' closes the key, so a name containing ']' stays whole.
      size_t close = l.rfind(']');
      if (close == std::string_view::npos) continue;
      std::string_view full = l.substr(1, close - 1);
      std::string_view first = full.substr(0, full.find('\\'));
      // The root part is compared without regard to ASCII case, and [HKEY_CURRENT_USER] alone
      // names the root key, path "".
      if (!EqualsIgnoreAsciiCase(first, root_name)) continue;
      std::string path = full.size() > first.size() ? std::string(full.substr(first.size() + 1)) : "";
      // Valid until the next Create, which only a later key line makes.
      current = &hive.Create(TrimKey(path));
      continue;
    }
    // Value lines before any accepted key line are dropped.
    if (current == nullptr) continue;
    std::string name;
    size_t i = 0;
    // @ is the default value, with name ""; any other name is a quoted string followed directly by
    // '='.
    if (l.front() == '@') {
      i = 1;
    } else if (!ParseQuoted(l, i, &name)) {
      continue;
    }
    if (i >= l.size() || l[i] != '=') continue;
    RegValue value;
    if (!ParseValue(l.substr(i + 1), &value)) continue;
    // Appended without merging: a name that appears twice under one key is kept twice, and lookups
    // use the first.
    current->values.emplace_back(std::move(name), std::move(value));
  }
  return hive;
}

// Holds the store's lock file for one read-modify-write.
class StoreLock {
 public:
  // Opens or creates .lock in the folder and blocks on an exclusive flock, retrying when a signal
  // interrupts the wait; closing the descriptor in the destructor releases it.
  explicit StoreLock(const std::string& folder) {
    fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

Hive Load(const FileRegistry& reg, RegRoot root) {
  std::vector<uint8_t> bytes;
  // 64 << 20 (64 MiB) is passed to ReadWholeFile as its size bound; any nonzero result gives an
  // empty hive, so the next change starts the file afresh.
  if (ReadWholeFile(DefaultFileSystem(), reg.FileOf(root), &bytes, 64 << 20)) return {};
  return Parse(root, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Rewrites the whole file from the hive; a zero result from WriteFileAtomically counts as success.
bool Store(const FileRegistry& reg, RegRoot root, const Hive& hive) {
  std::string text = Serialize(root, hive);
  return !WriteFileAtomically(DefaultFileSystem(), reg.FileOf(root), text.data(), text.size());
}

template <typename Change>
bool Modify(const FileRegistry& reg, RegRoot root, Change change) {
  if (DefaultFileSystem().CreateDirectories(reg.Folder())) return false;
  StoreLock lock(reg.Folder());
  Hive hive = Load(reg, root);
  if (!change(hive)) return false;
  return Store(reg, root, hive);
}

}  // namespace

FileRegistry::FileRegistry(std::string folder) : folder_(std::move(folder)) {}

// One file per root, named after it, such as folder/HKEY_CURRENT_USER.reg.
std::string FileRegistry::FileOf(RegRoot root) const { return folder_ + "/" + RootName(root) + ".reg"; }

bool FileRegistry::CreateKey(RegRoot root, const std::string& key) {
  const std::string path = TrimKey(key);
  // The change always returns true, so the file is rewritten even when the key already existed.
  return Modify(*this, root, [&](Hive& hive) {
    if (hive.Find(path) != nullptr) return true;
    hive.Create(path);
    return true;
  });
}

bool FileRegistry::KeyExists(RegRoot root, const std::string& key) {
  // Reads without taking the lock.
  Hive hive = Load(*this, root);
  return hive.Find(TrimKey(key)) != nullptr;
}

bool FileRegistry::SetValue(RegRoot root, const std::string& key, const std::string& name,
                            const RegValue& value) {
  const std::string path = TrimKey(key);
  // A value whose name matches without regard to case is replaced in place, keeping its position
  // and the case it was first given; otherwise the value is appended.
  return Modify(*this, root, [&](Hive& hive) {
    Key& k = hive.Create(path);
    for (auto& [n, v] : k.values) {
      if (EqualsIgnoreAsciiCase(n, name)) {
        v = value;
        return true;
      }
    }
    k.values.emplace_back(name, value);
    return true;
  });
}

std::optional<RegValue> FileRegistry::GetValue(RegRoot root, const std::string& key, const std::string& name) {
  Hive hive = Load(*this, root);
  Key* k = hive.Find(TrimKey(key));
  if (k == nullptr) return std::nullopt;
  for (auto& [n, v] : k->values) {
    if (EqualsIgnoreAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

bool FileRegistry::DeleteValue(RegRoot root, const std::string& key, const std::string& name) {
  const std::string path = TrimKey(key);
  // Reports false with no write when the key is missing or no name matched; erase_if removes every
  // match, duplicates included.
  return Modify(*this, root, [&](Hive& hive) {
    Key* k = hive.Find(path);
    if (k == nullptr) return false;
    return std::erase_if(k->values, [&](auto& p) { return EqualsIgnoreAsciiCase(p.first, name); }) > 0;
  });
}

// TESSARIL_REGISTRY_DIR is used as given when non-empty, and XDG_CONFIG_HOME only when it is an
// absolute path. Without HOME the folder is relative to the current folder.
std::string DefaultRegistryFolder() {
  if (const char* dir = std::getenv("TESSARIL_REGISTRY_DIR"); dir != nullptr && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return std::string(xdg) + "/tessaril";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.config/tessaril";
}

Registry& DefaultRegistry() {
  // Built on the first call, so environment changes made after it are not seen.
  static FileRegistry registry(DefaultRegistryFolder());
  return registry;
}

}  // namespace tessaril::platform
