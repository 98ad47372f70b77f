// The two thread pools of the program and the fair mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace pictova::core {

// A pool that starts a thread when no idle one is free (up to `max_threads`) and lets
// idle threads go after `idle_timeout`. Jobs beyond the cap wait in FIFO order.
class ThreadPool {
 public:
  ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~ThreadPool();  // waits for queued and running jobs
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where every asynchronous command runs, one task each.
ThreadPool& task_pool();
// Where waiting work runs (spooler, PIN hashing, dialogs, previews).
ThreadPool& blocking_pool();

// Runs `f` on the blocking pool and waits for its result from the calling task.
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  return blocking_pool().submit(std::forward<F>(f)).get();
}

// Held while one whole line goes to a log or the console. end_process waits for the lines
// under way and lets no new one begin, so that the process never ends inside a line.
class WholeLine {
 public:
  WholeLine();
  ~WholeLine();
  WholeLine(const WholeLine&) = delete;
  WholeLine& operator=(const WholeLine&) = delete;
};

// How long the end waits for lines under way: a line takes microseconds, and a write blocked
// on a full pipe or a locked log file must not hold the process.
inline constexpr std::chrono::milliseconds kEndLinesBound{200};

// Ends the process with `status`, the one way it ends once it runs: threads of the pools
// may still be at work, so no exit handler or static destructor, ours or a library's, may
// run under them. Lines being written are finished first (for at most `lines_bound`),
// stdio is flushed, and a build with the leak checker checks for leaks as a normal exit would.
[[noreturn]] void end_process(int status, std::chrono::milliseconds lines_bound = kEndLinesBound);

// A mutex that hands itself to waiters in the order they asked (ticket lock).
class FairMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // The holder and the waiters (0 when free).
  std::uint64_t queue_length() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace pictova::core
