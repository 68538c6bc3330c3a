/*
 * Implements the process helpers with POSIX calls. SplitCommandLine undoes QuoteArgument under the
 * Windows rules, and both joiners quote through QuoteArgument. ShellOpen resolves a game path,
 * picks wine, direct exec or xdg-open from the file's first bytes and mode, and hands argv to
 * SpawnDetached. SpawnDetached double-forks and learns of a failed exec through a close-on-exec
 * pipe.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/path.h"

extern char** environ;

namespace tessaril::platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the n bytes it reports.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::error_code SetCurrentDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return LastErrno();
  return {};
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s, bool has_program) {
  std::vector<std::string> args;
  size_t i = 0;
  if (has_program) {
    std::string program;
    // A quoted program name runs to the next quote, with backslashes taken literally; an unclosed
    // quote takes the rest of the text.
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') program += s[i++];
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !IsBlank(s[i])) program += s[i++];
    }
    args.push_back(std::move(program));
  }
  while (i < s.size() && IsBlank(s[i])) ++i;

  // Backslashes count only in front of a quote: 2n then a quote give n
  // and the quote acts, 2n+1 give n and a literal quote. A quote enters or
  // leaves quoting; inside quotes a doubled quote gives a literal quote and
  // leaves quoting, and every third quote of a run is literal.
  std::string cur;
  // Set by any non-blank character, quotes included, so "" yields one empty argument.
  bool in_arg = false;
  int quotes = 0;  // 0: outside quotes, 1: inside
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c) && quotes == 0) {
      if (in_arg) args.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
      while (i < s.size() && IsBlank(s[i])) ++i;
      continue;
    }
    in_arg = true;
    // Example: three backslashes then a quote give one backslash and a literal quote; two give one
    // backslash, and the quote then toggles quoting.
    if (c == '\\') {
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur += '"';
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    // Example: in "a b" the closing quote brings the count to 2, which is reset to 0 below. Inside
    // quotes, a run of two quotes counts to 3, adds one literal quote and leaves quoting.
    if (c == '"') {
      ++quotes;
      ++i;
      while (i < s.size() && s[i] == '"') {
        if (++quotes == 3) {
          cur += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    cur += c;
    ++i;
  }
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

std::string QuoteArgument(std::string_view arg, bool always) {
  // Plain arguments pass unquoted; an empty one is always quoted so it survives splitting as "".
  if (!always && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote itself, so one
      // backslash then a quote becomes three backslashes then a quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // they precede the closing quote
  out += '"';
  return out;
}

std::string CommandTail(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) out += ' ';
    out += QuoteArgument(argv[i]);
  }
  return out;
}

std::string FullCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteArgument(argv[i], /*always=*/true);
  }
  return out;
}

namespace {

bool LooksLikeUrl(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;  // "C:" is a drive
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) return false;
  }
  return true;
}

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.append(dir).append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// False unless the first n bytes could be read and equal magic; n must not exceed 4, the buffer's
// size.
bool HasPrefix(const std::string& path, const char* magic, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4] = {};
  ssize_t r = ::read(fd, buf, n);
  ::close(fd);
  return r == static_cast<ssize_t>(n) && std::memcmp(buf, magic, n) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs argv[0] with argv detached (the child is not ours to wait for) and
// reports whether exec succeeded.
std::error_code SpawnDetached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  // The pipe is close-on-exec: a successful execve closes the grandchild's write end, so the
  // parent's read sees end of file; a failed one writes errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) return LastErrno();
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return ErrnoError(err);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. The grandchild is adopted
    // by init, so nobody has to reap it.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execve(argv[0], argv.data(), environ);
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t r;
  do {
    // Blocks until every write end is closed, by exec or by exit, or until an error number
    // arrives.
    r = ::read(report[0], &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  ::close(report[0]);
  return r == sizeof err ? ErrnoError(err) : std::error_code{};
}

}  // namespace

std::error_code ShellOpen(const std::string& file, const std::string& params) {
  if (file.empty()) return ErrnoError(ENOENT);
  if (LooksLikeUrl(file)) {
    std::string opener = FindInPath("xdg-open");
    if (opener.empty()) return ErrnoError(ENOENT);
    return SpawnDetached({opener, file});
  }
  // Absolute native paths are used as they are; anything else is resolved case-insensitively below
  // the current folder.
  auto resolve = [](const std::string& f) { return f.front() == '/' ? f : ResolvePath(f); };
  std::string path = resolve(file);
  // Example: "Setup.exe" that is not a regular file falls back to "Setup" when that exists.
  if (!IsRegularFile(path) && file.size() > 4 &&
      EqualsIgnoreAsciiCase(std::string_view(file).substr(file.size() - 4), ".exe")) {
    std::string twin = resolve(file.substr(0, file.size() - 4));
    if (IsRegularFile(twin)) path = twin;
  }
  if (!IsRegularFile(path)) return ErrnoError(ENOENT);
  // A bare name gets "./" so argv carries it as a path in the current folder.
  if (path.find('/') == std::string::npos) path = "./" + path;

  std::vector<std::string> args;
  // The PE check comes first, so a Windows program runs through wine even when it has the execute
  // bit.
  if (HasPrefix(path, "MZ", 2)) {
    std::string wine = FindInPath("wine");
    if (wine.empty()) return ErrnoError(ENOEXEC);
    args = {wine, path};
  } else if (::access(path.c_str(), X_OK) == 0) {
    args = {path};
  } else {
    std::string opener = FindInPath("xdg-open");
    if (opener.empty()) return ErrnoError(ENOENT);
    return SpawnDetached({opener, path});
  }
  // params follow the Windows splitting rules, without the program-name rule.
  for (auto& a : SplitCommandLine(params)) args.push_back(std::move(a));
  return SpawnDetached(args);
}

void ExitProcessNow(int code) {
  // Flushes every C stdio stream, since _exit skips the flushing and handlers that exit would run.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tessaril::platform
