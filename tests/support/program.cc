/*
 * Starts child processes for tests and collects their exit status and output. RunProgram forks,
 * sends stdin from /dev/null and stdout and stderr to files in a temporary folder, optionally caps
 * file size, then waits and reads those files back. RunOnTerminal runs the child on a
 * pseudo-terminal and reads the master side until the child closes it. Both report a child killed
 * by a signal as 128 plus the signal number.
 */
#include "support/program.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "support/test_util.h"

namespace tessaril::testing {

namespace {

// The pointers point into `args`, which must stay alive and unchanged until exec.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A child killed by SIGKILL (9) gives 137.
int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

std::string BuiltProgram(const std::string& name) {
  const char* dir = std::getenv("TESSARIL_BIN_DIR");
  // An empty TESSARIL_BIN_DIR counts as unset.
  return std::string(dir != nullptr && *dir != '\0' ? dir : TESSARIL_DEFAULT_BIN_DIR) + "/" + name;
}

ProgramResult RunProgram(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir io;
  const std::string out_path = io / "out";
  const std::string err_path = io / "err";
  std::vector<char*> argv = Argv(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed redirection or limit, 127 a failed exec; the parent flags 127 as a test
    // failure.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.max_file_size != 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {options.max_file_size, options.max_file_size};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ProgramResult r;
  int status = 0;
  // A failed fork or wait leaves status at -1 and both outputs empty.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << args[0];
    return r;
  }
  r.status = ExitStatus(status);
  EXPECT_NE(r.status, 127) << "cannot execute " << args[0];
  r.out = Text(ReadFile(out_path));
  r.err = Text(ReadFile(err_path));
  return r;
}

ProgramResult RunOnTerminal(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  int master = -1;
  // The child's stdin, stdout and stderr are all the terminal's slave side.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ProgramResult r;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return r;
  }
  char buf[4096];
  // Reads until end of file or an error other than EINTR, so all output is drained before the
  // wait.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = ExitStatus(status);
  return r;
}

}  // namespace tessaril::testing
