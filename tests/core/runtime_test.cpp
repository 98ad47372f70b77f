#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace pictova::core {
namespace {

using namespace std::chrono_literals;

// Jobs meet here; each returns true only if all `expected` arrived while it waited, which
// can only happen if they ran at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, 5s, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int expected_;
  int arrived_ = 0;
};

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

using support::eventually;

std::vector<bool> run_together(ThreadPool& pool, int count) {
  Rendezvous meet(count);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < count; ++i) results.push_back(pool.submit([&meet] { return meet.arrive_and_wait(); }));
  std::vector<bool> met;
  for (auto& result : results) met.push_back(result.get());
  return met;
}

TEST(CoreThreadPool, GrowsPastIdleThreadsSoJobsRunTogether) {
  ThreadPool pool(8, 10s);
  EXPECT_EQ(run_together(pool, 2), std::vector<bool>(2, true));
  // With both workers idle, post more jobs than there are idle workers.
  ASSERT_TRUE(eventually([&] { return pool.idle_thread_count() == 2; }));
  EXPECT_EQ(run_together(pool, 5), std::vector<bool>(5, true));
  EXPECT_EQ(pool.thread_count(), 5u);
}

TEST(CoreThreadPool, SequentialJobsReuseOneIdleThread) {
  ThreadPool pool(8, 10s);
  for (int i = 0; i < 5; ++i) {
    pool.submit([] {}).get();
    ASSERT_TRUE(eventually([&] { return pool.idle_thread_count() == 1; }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(CoreThreadPool, JobsBeyondTheCapWaitInOrder) {
  ThreadPool pool(1, 10s);
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(pool.submit([&, i] {
      if (i == 0) gate.wait();
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  gate.open();
  for (auto& d : done) d.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(CoreThreadPool, CapLimitsThreadsAndQueuedJobsStillRun) {
  ThreadPool pool(2, 10s);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(pool.submit([&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
    }));
  }
  EXPECT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  for (auto& d : done) d.get();
  EXPECT_EQ(peak.load(), 2);
}

TEST(CoreThreadPool, IdleThreadsLeaveAndThePoolGrowsAgain) {
  ThreadPool pool(4, 30ms);
  EXPECT_EQ(run_together(pool, 3), std::vector<bool>(3, true));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(run_together(pool, 2), std::vector<bool>(2, true));
}

TEST(CoreThreadPool, DestructorFinishesQueuedJobs) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2, 10s);
    for (int i = 0; i < 50; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(100us);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(CoreThreadPool, AThrowingJobDoesNotStopThePool) {
  ThreadPool pool(1, 10s);
  pool.post([] { throw std::runtime_error("lost"); });
  auto failing = pool.submit([]() -> int { throw std::runtime_error("reported"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(CoreThreadPool, ProcessPoolsRunWork) {
  EXPECT_EQ(&task_pool(), &task_pool());
  EXPECT_NE(&task_pool(), &blocking_pool());
  EXPECT_EQ(task_pool().submit([] { return run_blocking([] { return 41; }) + 1; }).get(), 42);
}

TEST(CoreFairMutex, WaitersAreServedInArrivalOrder) {
  FairMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  mutex.lock();
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Each waiter takes its place in the queue before the next one comes.
    EXPECT_TRUE(eventually([&] { return mutex.queue_length() == static_cast<std::uint64_t>(i) + 2; }));
  }
  mutex.unlock();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(CoreFairMutex, AHolderThatAsksAgainQueuesBehindTheWaiter) {
  FairMutex mutex;
  std::vector<std::string> order;
  mutex.lock();
  std::thread waiter([&] {
    std::lock_guard lock(mutex);
    order.push_back("waiter");
  });
  EXPECT_TRUE(eventually([&] { return mutex.queue_length() == 2; }));
  mutex.unlock();
  mutex.lock();  // a plain mutex would usually let this barge ahead
  order.push_back("holder");
  mutex.unlock();
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"}));
}

TEST(CoreFairMutex, TryLockFailsWhileHeld) {
  FairMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
  mutex.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool got = mutex.try_lock();
                if (got) mutex.unlock();
                return got;
              }).get());
}

// The end of the process waits for the line being written, and no line begins after it:
// whatever ends the process, a log never ends inside a line. A line stuck for good holds
// the end only briefly.
TEST(CoreEndProcess, FinishesTheLineUnderWayBeginsNoOtherAndWaitsBriefly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child is a run of this test of its own, so the file is named after the test's process.
  const auto lines_of = [](pid_t test) {
    return std::filesystem::temp_directory_path() / ("pictova-lines-" + std::to_string(test) + ".log");
  };
  // Writes half a line, then the rest after `rest_after`, while a late line is asked for
  // 300 ms after the end began.
  const auto end_while_writing = [&lines_of](std::chrono::milliseconds lines_bound,
                                             std::chrono::milliseconds rest_after) {
    const int fd = ::open(lines_of(::getppid()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::atomic<bool> begun = false;
    std::thread writer([&] {
      const WholeLine whole;
      (void)!::write(fd, "first half, ", 12);
      begun = true;
      std::this_thread::sleep_for(rest_after);
      (void)!::write(fd, "second half\n", 12);
    });
    while (!begun) std::this_thread::yield();
    std::thread late([&] {
      std::this_thread::sleep_for(300ms);
      const WholeLine whole;
      (void)!::write(fd, "a late line\n", 12);
    });
    end_process(7, lines_bound);
  };
  const struct {
    std::chrono::milliseconds lines_bound;
    std::chrono::milliseconds rest_after;
    const char* written;
  } cases[] = {
      {5s, 800ms, "first half, second half\n"},
      {kEndLinesBound, 60s, "first half, "},  // stuck: the end goes on without it
  };
  const auto lines = lines_of(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::filesystem::remove(lines);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EXIT(end_while_writing(c.lines_bound, c.rest_after), testing::ExitedWithCode(7), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(read_file(lines).value_or("unreadable"), c.written);
  }
  std::filesystem::remove(lines);
}

}  // namespace
}  // namespace pictova::core
