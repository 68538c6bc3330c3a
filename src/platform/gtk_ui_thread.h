// The UI thread of a GTK program: the thread that iterates the default GLib
// main context (gtk_main, or the nested loop of a modal dialog).
//
// Calls from other threads are queued with g_idle_add_full and run by that
// loop; RunSync then waits until the call has run. A call made on the UI
// thread itself runs at once. g_main_context_invoke is not used for the
// hand-off: while no thread owns the main context it runs the call on the
// caller's thread.
//
// A queued call runs only while the loop runs: a worker that calls RunSync
// after the loop has ended for good waits until the process ends.
#pragma once

#include <thread>

#include "platform/ui_thread.h"

namespace tessaril::platform {

class GtkUiThread : public UiThread {
 public:
  // The constructing thread is the UI thread.
  GtkUiThread() : owner_(std::this_thread::get_id()) {}

  bool IsCurrent() const override { return std::this_thread::get_id() == owner_; }
  void Post(std::function<void()> fn) override;

 private:
  const std::thread::id owner_;
};

}  // namespace tessaril::platform
