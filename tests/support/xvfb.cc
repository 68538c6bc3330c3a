/*
 * Runs a private Xvfb child process for a GUI test and stops it again. The constructor forks, and
 * the child execs Xvfb with -displayfd aimed at a pipe. The parent reads the display number from
 * that pipe, then probes the display's Unix socket until a connect succeeds. Both waits share one
 * 10-second deadline. The server's output goes to a temporary log file that Log() reads and Stop()
 * deletes. Stop() ends both the normal lifetime and a failed start, so it has to handle an object
 * that is only partly set up.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessaril::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Tries one connect() to the Unix socket at path and closes it at once. Each probe is therefore a
// short-lived client of the server.
bool SocketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) : width_(width), height_(height) {
  char log_template[] = "/tmp/tessaril-xvfb-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) throw std::runtime_error("Xvfb: no log file");
  log_path_ = log_template;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Xvfb: pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Taken before fork so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("Xvfb: fork failed");
  if (pid_ == 0) {
    // Ends with the thread that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, no SIGTERM would ever arrive, so the child quits
    // instead of leaving a server running.
    if (::getppid() != parent) ::_exit(127);
    // pipe2 gave both ends close-on-exec. This duplicate is the one pipe descriptor Xvfb inherits
    // and names in -displayfd.
    const int write_fd = ::dup(fds[1]);  // without close-on-exec
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    const std::string fd_text = std::to_string(write_fd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(fds[1]);

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string number_text;
  while (number_text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // read returns 0 once no writer remains, which happens when Xvfb exits before writing its
    // number.
    if (n <= 0) break;  // the server ended
    number_text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Xvfb ends the number with a newline. Without a complete line, number_ stays -1 and the start
  // counts as failed below.
  if (number_text.find('\n') != std::string::npos) number_ = std::atoi(number_text.c_str());
  display_ = ":" + std::to_string(number_);
  const std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number_);
  // Having the number does not mean the server accepts connections yet, so the socket is probed
  // every 10 ms until the same deadline.
  while (number_ >= 0 && !SocketAccepts(socket_path) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (number_ < 0 || !SocketAccepts(socket_path)) {
    // The log is read before Stop deletes it, so the exception can carry the server's output.
    const std::string log = ReadLog(log_path_);
    Stop();
    throw std::runtime_error("Xvfb did not start:\n" + log);
  }
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid with WNOHANG polls every 10 ms for the exit. Once 5 s have passed, SIGKILL and a
    // blocking waitpid reap the child.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Resetting pid_ here and clearing log_path_ below make a repeated Stop do nothing.
    pid_ = -1;
  }
  if (!log_path_.empty()) {
    ::unlink(log_path_.c_str());
    log_path_.clear();
  }
}

std::string XvfbServer::Log() const { return log_path_.empty() ? std::string() : ReadLog(log_path_); }

void XvfbServer::Export() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace tessaril::testing
