// The hand-over between a fetching worker and the thread that stores what it
// fetched: one worker thread, one slot, swapped buffers.
//
// The jobs are queued before Start. The worker takes the next job into the
// slot and runs the fetch function for it while it holds the lock, marks the
// slot full and waits until the consumer has emptied it. The consumer's
// Next takes the job out and swaps the slot's byte vector with its own, so
// two buffers alternate and nothing is copied: at most two jobs' bytes are in
// memory, the one being stored and the one being fetched.
//
// Threads: Push and Start on the consumer's thread before the worker runs;
// Next on the consumer's thread; Fail on either. The lock guards the queue,
// the slot and slotFull; finished and error are atomics read without it.
// A consumer that calls Next during a fetch blocks until the fetch is done.
//
// Errors: the first failure wins. Fail records its text only when no text
// was recorded since Start, under a mutex of its own, and then sets error;
// the text never changes afterwards, so it can be read without a lock once
// error has been seen set (by Next returning false, or by the thread that
// failed). That way a worker failing its last attempt and a consumer
// failing a write at nearly the same moment never race on the text, and the
// caller sees the failure that came first.
//
// Stopping: Stop (and the destructor) requests the worker's stop and joins
// it. A worker waiting for the slot ends at once; a worker in the middle of a
// fetch finishes that fetch (all its attempts) first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fullclient/http.h"

namespace tessaril::fullclient {

template <typename Job>
class SlotPipeline {
 public:
  // Fills `bytes` (replacing what it held) with the job's verified bytes and
  // returns true; or returns false with the error box text in `error_text`.
  // Runs on the worker with the lock held.
  using Fetch = std::function<bool(const Job& job, std::vector<uint8_t>* bytes, std::string* error_text)>;

  explicit SlotPipeline(Fetch fetch) : fetch_(std::move(fetch)) {}
  ~SlotPipeline() { Stop(); }
  SlotPipeline(const SlotPipeline&) = delete;
  SlotPipeline& operator=(const SlotPipeline&) = delete;

  // Only before Start.
  void Push(Job job) { jobs_.push_back(std::move(job)); }

  // Clears error, its text and the slot, sets finished when no job is
  // queued, and starts the worker. Once per run (see Reset).
  void Start() {
    finished_ = jobs_.empty();
    {
      std::lock_guard<std::mutex> guard(error_mutex_);
      error_text_.clear();
      has_error_text_ = false;
    }
    error_ = false;
    slot_full_ = false;
    worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  // The next job with its bytes (swapped into `bytes`); false when the jobs
  // are exhausted or a failure was recorded (Error tells which).
  bool Next(Job* job, std::vector<uint8_t>* bytes) {
    if (finished_ || error_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return slot_full_ || finished_ || error_; });
    if (error_ || !slot_full_) return false;
    *job = std::move(slot_job_);
    std::swap(*bytes, slot_bytes_);
    slot_full_ = false;
    lock.unlock();
    wake_.notify_all();
    return true;
  }

  // Records a failure (see the top of this file); any thread. The worker
  // ends at its next turn.
  void Fail(std::string text) {
    {
      std::lock_guard<std::mutex> guard(error_mutex_);
      if (!has_error_text_) {
        error_text_ = std::move(text);
        has_error_text_ = true;
      }
    }
    error_ = true;
  }

  bool Error() const { return error_; }
  bool Finished() const { return finished_; }
  // Stable once Error() has been seen true.
  const std::string& ErrorText() const { return error_text_; }

  void Stop() {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }

  // Ends an earlier run (as Stop) and forgets its jobs, slot and failure,
  // ready for Push and Start again.
  void Reset() {
    Stop();
    jobs_.clear();
    slot_full_ = false;
    finished_ = false;
    error_ = false;
    std::lock_guard<std::mutex> guard(error_mutex_);
    error_text_.clear();
    has_error_text_ = false;
  }

 private:
  void Run(std::stop_token stop) {
    while (!error_) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, stop, [this] { return !slot_full_; });
      if (stop.stop_requested()) return;
      if (jobs_.empty()) {
        finished_ = true;
        lock.unlock();
        wake_.notify_all();
        return;
      }
      slot_job_ = std::move(jobs_.front());
      jobs_.pop_front();
      std::string error_text;
      if (!fetch_(slot_job_, &slot_bytes_, &error_text)) Fail(std::move(error_text));
      // Full also after a failure, so that a waiting consumer wakes and sees
      // error.
      slot_full_ = true;
      lock.unlock();
      wake_.notify_all();
    }
  }

  Fetch fetch_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::atomic<bool> finished_{false};
  std::deque<Job> jobs_;
  std::atomic<bool> error_{false};
  std::mutex error_mutex_;
  std::string error_text_;
  bool has_error_text_ = false;
  bool slot_full_ = false;
  Job slot_job_{};
  std::vector<uint8_t> slot_bytes_;
  // Last, so that it is joined before anything it uses goes away.
  std::jthread worker_;
};

// Tries for a ranged GET of archive bytes first..last: 3 attempts, 100 ms
// apart. An attempt fails on a transport error, a status other than 206, a
// body that is not last - first + 1 bytes long or whose CRC-32 is not `crc`
// (both kCrcMismatch: such a body cannot be the bytes asked for), or when
// memory for the body runs out (ENOMEM). True with the body in `bytes`;
// false with the last attempt's code in `code`.
inline bool FetchVerifiedRange(const std::shared_ptr<HttpConnection>& connection, std::string_view url,
                               uint64_t first, uint64_t last, uint32_t crc, std::vector<uint8_t>* bytes,
                               uint32_t* code) {
  constexpr int kAttempts = 3;
  constexpr auto kRetryDelay = std::chrono::milliseconds(100);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      std::unique_ptr<HttpRequest> request = MakeRequest(connection, "GET", url);
      request->SetRange(first, last);
      if (request->Send() != 206) throw HttpException(kUnexpectedStatus);
      bytes->clear();
      request->ReadAll(*bytes);
      const uint64_t expected = last >= first ? last - first + 1 : 0;
      if (bytes->size() != expected || Crc32(0, bytes->data(), bytes->size()) != crc) {
        throw HttpException(kCrcMismatch);
      }
      return true;
    } catch (const HttpException& e) {
      *code = e.code();
    } catch (const std::bad_alloc&) {
      *code = 12;  // ENOMEM
    }
    if (attempt < kAttempts) std::this_thread::sleep_for(kRetryDelay);
  }
  return false;
}

}  // namespace tessaril::fullclient
