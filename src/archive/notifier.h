// Progress callback of long archive operations.
#pragma once

#include <cstdint>

namespace tessaril::archive {

class CNotifier {
 public:
  virtual ~CNotifier() = default;
  // `done` of `total` units; called on the thread doing the work.
  virtual void OnProgress(uint64_t done, uint64_t total) {
    (void)done;
    (void)total;
  }
};

}  // namespace tessaril::archive
