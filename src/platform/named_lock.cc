/*
 * Takes an exclusive flock on a lock file that is opened lazily. Open, TryAcquire and Acquire
 * reuse an already open descriptor, and Close releases the lock and the file together.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tessaril::platform {

namespace {

std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder counts only when it is an absolute path this user can write.
  if (runtime != nullptr && *runtime == '/' && ::access(runtime, W_OK) == 0) return runtime;
  return "/tmp";
}

}  // namespace

NamedLock::NamedLock(std::string name) : path_(LockFolder() + "/tessaril-" + std::move(name) + ".lock") {}

NamedLock::~NamedLock() { Close(); }

bool NamedLock::Open() {
  if (fd_ >= 0) return true;
  // O_NOFOLLOW: a link planted under the name in a shared folder is refused.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0;
}

bool NamedLock::TryAcquire() {
  if (held_) return true;
  if (!Open()) return false;
  int r;
  // A flock cut short by a signal (EINTR) is retried instead of being reported as a failure.
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  held_ = r == 0;
  return held_;
}

bool NamedLock::Acquire() {
  if (held_) return true;
  if (!Open()) return false;
  int r;
  do {
    r = ::flock(fd_, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  held_ = r == 0;
  return held_;
}

void NamedLock::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace tessaril::platform
