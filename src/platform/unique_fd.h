// A file descriptor owned by one object and closed when it goes out of
// scope (or at reset/Close). -1 holds nothing.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessaril::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its error ignored) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now: 0, or the close error's errno (a write error may surface
  // only here).
  int Close() { return ::close(release()) == 0 ? 0 : errno; }

 private:
  int fd_;
};

}  // namespace tessaril::platform
