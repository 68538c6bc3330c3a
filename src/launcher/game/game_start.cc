/*
 * Starts other programs with the stored patch number appended as " -inf:N", decides whether the
 * settings tool runs on first start, and registers the launcher as the handler of its URL scheme.
 * Registration writes the registry keys first, then a desktop entry, then a merged default-handler
 * list under the XDG folders. A part that fails is skipped or only traced, and the parts already
 * written stay as they are.
 */
#include "launcher/game/game_start.h"

#include <cstdlib>
#include <vector>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/trace.h"

namespace tessaril::launcher {

using platform::RegRoot;

// An empty name gives 0 without touching the file system. A truthy result from Open or ReadExactAt
// counts as failure, so a missing or short file also gives 0.
uint32_t ReadStoredPatchNumber(const std::string& number_file) {
  if (number_file.empty()) return 0;
  auto& fs = platform::DefaultFileSystem();
  std::unique_ptr<platform::File> file;
  if (fs.Open(platform::ResolvePath(number_file), platform::OpenMode::kRead, platform::Sharing::kShared, &file)) {
    return 0;
  }
  uint8_t bytes[4];
  if (file->ReadExactAt(0, bytes, sizeof bytes)) return 0;
  // Bytes 05 01 00 00 give 261.
  return platform::LoadLE32(bytes);
}

std::string WithPatchNumber(const std::string& args, uint32_t number) {
  return args + " -inf:" + std::to_string(number);
}

void ExecuteWithPatchNumber(const std::string& file, const std::string& args, const std::string& number_file) {
  // The number file is read again on every call, not cached.
  const std::string params = WithPatchNumber(args, ReadStoredPatchNumber(number_file));
  if (auto ec = platform::ShellOpen(file, params)) {
    platform::Trace("cannot start %s: %s", file.c_str(), ec.message().c_str());
  }
}

bool NeedsFirstRunSetup(int nation_type) {
  // Region 0 never needs setup. Any other region needs it until something named savedata exists at
  // the resolved path.
  return nation_type != 0 && !platform::DefaultFileSystem().Exists(platform::ResolvePath("savedata"));
}

void RunFirstRunSetup(int nation_type) {
  if (!NeedsFirstRunSetup(nation_type)) return;
  if (auto ec = platform::ShellOpen("setup.exe", "")) {
    platform::Trace("cannot start setup.exe: %s", ec.message().c_str());
  }
}

namespace {

std::string XdgDir(const char* var, const char* fallback) {
  // Only absolute values count. An unset, empty or relative value falls back to $HOME/fallback, or
  // ./fallback without HOME; with HOME=/home/u this gives /home/u/.local/share.
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/" + fallback;
}

// Sets `key`=`value` in the [Default Applications] group of a
// mimeapps.list text, keeping everything else.
std::string WithDefaultApplication(const std::string& text, const std::string& key, const std::string& value) {
  // Only a final '\n' is dropped: "a\n\nb" gives a, "", b. The join below ends every line with
  // '\n', so text without a final newline gains one.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  const std::string entry = key + "=" + value;
  bool in_group = false;
  bool done = false;
  // A key= line inside the group is replaced in place; otherwise the entry goes before the next
  // '[' header. Either way the loop stops, so later duplicates are kept.
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && l.front() == '[') {
      if (in_group) {
        lines.insert(lines.begin() + static_cast<long>(i), entry);
        done = true;
      }
      in_group = l == "[Default Applications]";
    } else if (in_group && l.starts_with(key + "=")) {
      lines[i] = entry;
      done = true;
    }
  }
  // Ending inside the group appends the entry there. With no group at all, a blank line (only if
  // the text ends non-blank), the header and the entry are appended.
  if (!done) {
    if (!in_group) {
      if (!lines.empty() && !lines.back().empty()) lines.push_back("");
      lines.push_back("[Default Applications]");
    }
    lines.push_back(entry);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void WriteText(const std::string& path, const std::string& text) {
  auto& fs = platform::DefaultFileSystem();
  // A truthy result means failure, and the write is not tried when the folder cannot be made.
  if (fs.CreateDirectories(platform::DirName(path)) ||
      platform::WriteFileAtomically(fs, path, text.data(), text.size())) {
    platform::Trace("cannot write %s", path.c_str());
  }
}

}  // namespace

std::string DesktopEntryPath() {
  return XdgDir("XDG_DATA_HOME", ".local/share") + "/applications/" + kDesktopEntryName;
}

std::string MimeAppsListPath() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/mimeapps.list"; }

std::string DesktopExecLine(const std::string& program) {
  // Inside quotes '"', '`', '$' and '\' take a backslash; then the value
  // itself escapes '\' once more, and '%' is doubled for the field codes.
  std::string quoted = "\"";
  // Example: /opt/a$b becomes "/opt/a\\$b" %u, and /x/50% becomes "/x/50%%" %u.
  for (char c : program) {
    // A tab, CR or LF cannot be expressed in an Exec line, so the result is "" and the caller
    // writes no desktop entry.
    if (c == '\n' || c == '\r' || c == '\t') return "";
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value + " %u";
}

void RegisterUrlProtocol(platform::Registry& registry, const std::string& folder) {
  const std::string key = kProtocolKey;
  // Each value is set only when CreateKey reports true. The command becomes
  // "<folder>/Tessaril.exe" "%1".
  if (registry.CreateKey(RegRoot::kClassesRoot, key)) {
    registry.SetString(RegRoot::kClassesRoot, key, "", "URL:" + key + " Protocol");
    registry.SetString(RegRoot::kClassesRoot, key, "URL Protocol", "");
  }
  if (registry.CreateKey(RegRoot::kClassesRoot, key + "\\DefaultIcon")) {
    registry.SetString(RegRoot::kClassesRoot, key + "\\DefaultIcon", "", folder + "/Tessaril.ico");
  }
  registry.CreateKey(RegRoot::kClassesRoot, key + "\\shell");
  registry.CreateKey(RegRoot::kClassesRoot, key + "\\shell\\open");
  if (registry.CreateKey(RegRoot::kClassesRoot, key + "\\shell\\open\\command")) {
    registry.SetString(RegRoot::kClassesRoot, key + "\\shell\\open\\command", "",
                       "\"" + folder + "/Tessaril.exe\" \"%1\"");
  }

  // Browsers here find scheme handlers through desktop entries.
  const std::string exec = DesktopExecLine(folder + "/Tessaril");
  // The registry keys written above stay in place when this returns early.
  if (exec.empty()) return;
  WriteText(DesktopEntryPath(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tessaril\n"
            "Comment=Starts the Tessaril launcher from web pages\n"
            "Exec=" + exec + "\n"
            "NoDisplay=true\n"
            "Terminal=false\n"
            "MimeType=" + std::string(kSchemeMimeType) + ";\n");
  std::vector<uint8_t> old;
  // The old list is read so that other handlers in it survive the merge; the result of the read is
  // not checked.
  platform::ReadWholeFile(platform::DefaultFileSystem(), MimeAppsListPath(), &old, 1 << 20);
  WriteText(MimeAppsListPath(),
            WithDefaultApplication(std::string(old.begin(), old.end()), kSchemeMimeType, kDesktopEntryName));
}

}  // namespace tessaril::launcher
