#include "core/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <list>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace pictova::core {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_gone;
  std::deque<std::function<void()>> queue;
  std::list<std::thread> running;  // live workers
  std::list<std::thread> exited;   // finished workers, joined by the next post or the destructor
  std::size_t idle = 0;
  std::size_t starting = 0;  // started for a queued job but not yet at the queue
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_timeout{0};
  bool stopping = false;

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex);
    --starting;
    while (true) {
      if (!queue.empty()) {
        auto job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          // A posted job has no one to report to; the pool must survive it.
        }
        job = nullptr;  // the job's captures die outside the lock
        lock.lock();
        continue;
      }
      if (stopping) break;
      ++idle;
      const bool woken = work_ready.wait_for(lock, idle_timeout, [&] { return !queue.empty() || stopping; });
      --idle;
      if (!woken) break;
    }
    exited.splice(exited.end(), running, self);
    thread_gone.notify_all();
  }

  // Starts one more worker; the caller holds the lock.
  void start_worker() {
    running.emplace_back();
    auto self = std::prev(running.end());
    // The new thread waits for the lock, so it never sees its own slot half assigned.
    *self = std::thread([this, self] { work(self); });
    ++starting;
  }
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

ThreadPool::~ThreadPool() {
  std::list<std::thread> finished;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work_ready.notify_all();
    // Workers drain the queue before they leave.
    state_->thread_gone.wait(lock, [&] { return state_->running.empty(); });
    finished = std::move(state_->exited);
  }
  for (auto& thread : finished) thread.join();
}

void ThreadPool::post(std::function<void()> job) {
  std::list<std::thread> finished;
  std::exception_ptr no_thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    // Every idle or starting worker takes one queued job; any job beyond them needs a new one.
    if (state_->queue.size() > state_->idle + state_->starting &&
        state_->running.size() < state_->max_threads) {
      try {
        state_->start_worker();
      } catch (...) {
        // No thread to be had: a busy worker will take the job later; with none the
        // job would wait for ever, so the caller hears of it instead.
        state_->running.pop_back();
        if (state_->running.empty()) {
          state_->queue.pop_back();
          no_thread = std::current_exception();
        }
      }
    } else {
      state_->work_ready.notify_one();
    }
    finished = std::move(state_->exited);
  }
  for (auto& thread : finished) thread.join();
  if (no_thread) std::rethrow_exception(no_thread);
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

std::size_t ThreadPool::idle_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

// Both pools live for the whole process and are never destroyed: at exit a task may still
// wait on a peer that never answers, and joining it would hang the exit.
ThreadPool& task_pool() {
  // Commands wait on slow peers (an account backend may take its whole 30 s time-out
  // while the page keeps polling), so the cap is set well above what such waits can fill.
  static auto* pool = new ThreadPool(256, std::chrono::seconds(30));
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool(512, std::chrono::seconds(10));
  return *pool;
}

namespace {

// Writers first: once the end has begun, no new line starts, however busy the logs are.
struct LineGate {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned writing = 0;
  bool closed = false;
};

// Never destroyed: it is still in use while the process ends.
LineGate& line_gate() {
  static auto* gate = new LineGate;
  return *gate;
}

}  // namespace

WholeLine::WholeLine() {
  LineGate& gate = line_gate();
  std::unique_lock lock(gate.mutex);
  // A line begun after the end would never finish: its thread waits here for the end.
  gate.changed.wait(lock, [&] { return !gate.closed; });
  ++gate.writing;
}

WholeLine::~WholeLine() {
  LineGate& gate = line_gate();
  {
    std::lock_guard lock(gate.mutex);
    --gate.writing;
  }
  gate.changed.notify_all();
}

void end_process(int status, std::chrono::milliseconds lines_bound) {
  LineGate& gate = line_gate();
  {
    std::unique_lock lock(gate.mutex);
    gate.closed = true;
    gate.changed.wait_for(lock, lines_bound, [&] { return gate.writing == 0; });
  }
  // Only what libraries left in stdio's buffers; a stream whose lock a writer holds, stuck
  // on a full pipe, is left as it is rather than waited for.
  for (std::FILE* stream : {stdout, stderr}) {
    if (::ftrylockfile(stream) != 0) continue;
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
  }
#if defined(__SANITIZE_ADDRESS__)
  // What a normal exit would have checked; a no-op unless leaks are to be detected.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return now_serving_ == ticket; });
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (next_ticket_ != now_serving_) return false;  // held, or others are waiting their turn
  ++next_ticket_;
  return true;
}

std::uint64_t FairMutex::queue_length() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - now_serving_;
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++now_serving_;
  }
  cv_.notify_all();
}

}  // namespace pictova::core
