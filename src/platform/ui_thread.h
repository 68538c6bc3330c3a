// The user-interface thread, as seen from other threads.
//
// A worker that needs the window asks the UI thread to run a call and
// waits for it (the synchronous message send of the Windows program). A
// call made on the UI thread runs at once. The UI thread never waits for a
// worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessaril::platform {

class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual bool IsCurrent() const = 0;
  // Runs `fn` on the UI thread and returns when it has run: at once when
  // called there, else queued with Post while the caller waits.
  virtual void RunSync(const std::function<void()>& fn);
  // Queues `fn` for the UI thread without waiting.
  virtual void Post(std::function<void()> fn) = 0;
};

// A UI thread that is a plain task loop: the thread that calls Run becomes
// the UI thread until Quit. Used by the console front-end and the tests.
class TaskLoopUiThread : public UiThread {
 public:
  // The constructing thread is the UI thread until Run is called elsewhere.
  TaskLoopUiThread() : owner_(std::this_thread::get_id()) {}

  bool IsCurrent() const override { return std::this_thread::get_id() == owner_.load(); }
  void Post(std::function<void()> fn) override;

  // Runs queued calls until Quit; returns the code given to Quit.
  int Run();
  // Ends Run after the call that is running; callable from any thread.
  void Quit(int code);
  // Runs what is queued now without waiting (for tests).
  void RunPending();

 private:
  std::atomic<std::thread::id> owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace tessaril::platform
