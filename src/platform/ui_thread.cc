/*
 * Lets worker threads run calls on the UI thread: RunSync runs at once when already there,
 * otherwise it posts the call and blocks. TaskLoopUiThread keeps a mutex-guarded deque that Post
 * fills and that Run, on the owning thread, or RunPending drains.
 */
#include "platform/ui_thread.h"

#include <future>

namespace tessaril::platform {

void UiThread::RunSync(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  // fn and done are captured by reference, which holds because this thread waits below until the
  // task has run.
  std::promise<void> done;
  Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void TaskLoopUiThread::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

int TaskLoopUiThread::Run() {
  owner_.store(std::this_thread::get_id());
  std::unique_lock lock(mutex_);
  while (true) {
    // Quit is checked before the queue, so tasks still queued when Quit is seen stay for a later
    // Run or RunPending.
    wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    if (quit_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // The mutex is released while a task runs, so the task and other threads can Post.
    lock.unlock();
    task();
    lock.lock();
  }
  // Reset so Run can be called again.
  quit_ = false;
  return code_;
}

void TaskLoopUiThread::Quit(int code) {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    code_ = code;
  }
  wake_.notify_all();
}

void TaskLoopUiThread::RunPending() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    // Takes the whole queue at once; tasks posted while these run wait for the next call.
    now.swap(tasks_);
  }
  for (auto& task : now) task();
}

}  // namespace tessaril::platform
