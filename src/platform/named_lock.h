// A lock shared by processes under a name, for handing the launcher over
// from one process to the next.
//
// It is an exclusive flock on a file named after the lock in
// $XDG_RUNTIME_DIR (else /tmp). The kernel drops it when its holder ends,
// however it ends, so a crashed holder never blocks anyone. The descriptor
// is close-on-exec: a program the holder starts does not inherit the lock.
#pragma once

#include <string>

namespace tessaril::platform {

class NamedLock {
 public:
  explicit NamedLock(std::string name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // False when the lock file cannot be opened at all.
  bool Open();
  // Takes the lock if nobody holds it; false when someone does (or Open fails).
  bool TryAcquire();
  // Waits until the lock is free and takes it.
  bool Acquire();
  // Gives the lock up and closes the file.
  void Close();
  bool Held() const { return held_; }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tessaril::platform
