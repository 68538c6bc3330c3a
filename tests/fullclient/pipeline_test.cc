// The single-slot hand-over between a fetching worker and its consumer,
// driven by fetch functions of the test's own.
#include "fullclient/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaril::fullclient {
namespace {

using namespace std::chrono_literals;
using Pipeline = SlotPipeline<int>;

// Records which jobs were fetched.
struct Recorder {
  std::mutex mutex;
  std::vector<int> fetched;
  void Add(int job) {
    std::lock_guard<std::mutex> guard(mutex);
    fetched.push_back(job);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> guard(mutex);
    return fetched;
  }
};

TEST(SlotPipeline, EmptyQueueEndsAtOnceWithoutError) {
  Recorder rec;
  Pipeline p([&](const int& job, std::vector<uint8_t>*, std::string*) {
    rec.Add(job);
    return true;
  });
  p.Start();
  EXPECT_TRUE(p.Finished());
  int job = -1;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(p.Next(&job, &bytes));
  EXPECT_FALSE(p.Error());
  EXPECT_EQ(job, -1);
  p.Stop();
  EXPECT_TRUE(rec.Get().empty());
}

TEST(SlotPipeline, OneJobThenTheEnd) {
  Pipeline p([](const int& job, std::vector<uint8_t>* bytes, std::string*) {
    bytes->assign(3, static_cast<uint8_t>(job));
    return true;
  });
  p.Push(7);
  p.Start();
  int job = -1;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(p.Next(&job, &bytes));
  EXPECT_EQ(job, 7);
  EXPECT_EQ(bytes, std::vector<uint8_t>(3, 7));
  EXPECT_FALSE(p.Next(&job, &bytes));
  EXPECT_FALSE(p.Error());
  EXPECT_TRUE(p.Finished());
}

// Jobs come out in queue order with their own bytes, and only two buffers
// ever circulate: the slot's and the consumer's are swapped, not copied.
TEST(SlotPipeline, JobsInOrderWithTwoAlternatingBuffers) {
  Pipeline p([](const int& job, std::vector<uint8_t>* bytes, std::string*) {
    bytes->assign(4096, static_cast<uint8_t>(job));  // fits the capacity: no new buffer
    return true;
  });
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) p.Push(i);
  p.Start();
  int job = -1;
  std::vector<uint8_t> bytes;
  bytes.reserve(4096);
  std::set<const uint8_t*> buffers;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(p.Next(&job, &bytes));
    EXPECT_EQ(job, i);
    EXPECT_EQ(bytes, std::vector<uint8_t>(4096, static_cast<uint8_t>(i)));
    buffers.insert(bytes.data());
    if (i % 7 == 0) std::this_thread::sleep_for(1ms);  // let the worker run ahead into the wait
  }
  EXPECT_FALSE(p.Next(&job, &bytes));
  EXPECT_FALSE(p.Error());
  EXPECT_EQ(buffers.size(), 2u);
}

// The worker fetches at most one job ahead of the consumer.
TEST(SlotPipeline, WorkerRunsAtMostOneJobAhead) {
  Recorder rec;
  Pipeline p([&](const int& job, std::vector<uint8_t>*, std::string*) {
    rec.Add(job);
    return true;
  });
  for (int i = 0; i < 5; ++i) p.Push(i);
  p.Start();
  auto settle = [&](size_t n) {
    while (rec.Get().size() < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // time to run further ahead, if it could
  };
  settle(1);
  EXPECT_EQ(rec.Get(), std::vector<int>{0}) << "job 0 waits in the slot; nothing more is fetched";
  int job = -1;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(p.Next(&job, &bytes));
  settle(2);
  EXPECT_EQ(rec.Get(), (std::vector<int>{0, 1}));
}

TEST(SlotPipeline, FailureEndsTheRunAndLaterJobsAreNeverFetched) {
  Recorder rec;
  Pipeline p([&](const int& job, std::vector<uint8_t>* bytes, std::string* error_text) {
    rec.Add(job);
    bytes->assign(1, static_cast<uint8_t>(job));
    if (job == 2) {
      *error_text = "job 2 failed";
      return false;
    }
    return true;
  });
  for (int i = 0; i < 6; ++i) p.Push(i);
  p.Start();
  int job = -1;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(p.Next(&job, &bytes));
  EXPECT_EQ(job, 0);
  ASSERT_TRUE(p.Next(&job, &bytes));
  EXPECT_EQ(job, 1);
  EXPECT_FALSE(p.Next(&job, &bytes));
  EXPECT_TRUE(p.Error());
  EXPECT_EQ(p.ErrorText(), "job 2 failed");
  EXPECT_FALSE(p.Next(&job, &bytes)) << "stays ended";
  EXPECT_EQ(job, 1) << "a failed job is never handed out";
  p.Stop();
  EXPECT_EQ(rec.Get(), (std::vector<int>{0, 1, 2}));
}

// Destruction while the worker waits for the consumer to empty the slot.
TEST(SlotPipeline, StopWhileTheWorkerWaitsForTheSlotEndsPromptly) {
  Recorder rec;
  auto p = std::make_unique<Pipeline>([&](const int& job, std::vector<uint8_t>*, std::string*) {
    rec.Add(job);
    return true;
  });
  for (int i = 0; i < 3; ++i) p->Push(i);
  p->Start();
  while (rec.Get().empty()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the worker is now waiting for the slot
  const auto start = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(rec.Get(), std::vector<int>{0});
}

// A consumer blocked in Next during a fetch gets the job when it is done.
TEST(SlotPipeline, NextWaitsForAFetchUnderWay) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Pipeline p([&](const int& job, std::vector<uint8_t>* bytes, std::string*) {
    released.wait();
    bytes->assign(1, static_cast<uint8_t>(job));
    return true;
  });
  p.Push(5);
  p.Start();
  auto next = std::async(std::launch::async, [&] {
    int job = -1;
    std::vector<uint8_t> bytes;
    return p.Next(&job, &bytes) ? job : -1;
  });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(next.get(), 5);
}

// The failure that comes first is the one reported; a later one from the
// other thread changes nothing.
TEST(SlotPipeline, ConsumerFailureFirstKeepsItsText) {
  std::promise<void> consumer_failed;
  std::shared_future<void> failed = consumer_failed.get_future().share();
  Pipeline p([&](const int& job, std::vector<uint8_t>*, std::string* error_text) {
    if (job == 0) return true;
    failed.wait();
    *error_text = "worker";
    return false;
  });
  p.Push(0);
  p.Push(1);
  p.Start();
  int job = -1;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(p.Next(&job, &bytes));
  p.Fail("consumer");  // say, writing job 0 failed while job 1 is fetched
  consumer_failed.set_value();
  p.Stop();  // the fetch under way completes first
  EXPECT_TRUE(p.Error());
  EXPECT_EQ(p.ErrorText(), "consumer");
}

TEST(SlotPipeline, WorkerFailureFirstKeepsItsText) {
  Pipeline p([&](const int&, std::vector<uint8_t>*, std::string* error_text) {
    *error_text = "worker";
    return false;
  });
  p.Push(0);
  p.Start();
  int job = -1;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(p.Next(&job, &bytes));
  p.Fail("consumer");
  EXPECT_EQ(p.ErrorText(), "worker");
}

// Many short jobs with a consumer that sometimes lags: every job arrives
// once, in order (a lost wake-up would hang here).
TEST(SlotPipeline, ManyJobsArriveOnceInOrder) {
  std::atomic<int> spin{0};
  Pipeline p([&](const int& job, std::vector<uint8_t>* bytes, std::string*) {
    if (job % 13 == 0) std::this_thread::yield();
    bytes->assign(static_cast<size_t>(job % 5), 1);
    spin.fetch_add(1);
    return true;
  });
  constexpr int kJobs = 5000;
  for (int i = 0; i < kJobs; ++i) p.Push(i);
  p.Start();
  int job = -1;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(p.Next(&job, &bytes));
    ASSERT_EQ(job, i);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(i % 5));
    if (i % 17 == 0) std::this_thread::yield();
  }
  EXPECT_FALSE(p.Next(&job, &bytes));
  EXPECT_FALSE(p.Error());
  EXPECT_EQ(spin.load(), kJobs);
}

}  // namespace
}  // namespace tessaril::fullclient
