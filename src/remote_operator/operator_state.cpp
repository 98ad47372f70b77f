/*
 * Does the locked bookkeeping on the operator page's jobs and sessions, writes a job as JSON, and
 * implements the signal a worker sleeps on. Functions that take the whole OperatorState lock its
 * mutex themselves, so they must not be called with it held; those given just a container leave
 * the locking to their caller.
 */
#include "remote_operator/operator_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace pictova::remote_operator {

void to_json(nlohmann::ordered_json& json, const OperatorJob& job) {
  json = nlohmann::ordered_json::object();
  json["id"] = job.id;
  json["photoId"] = job.photo_id;
  json["filename"] = job.filename;
  json["printerName"] = job.printer_name;
  json["copies"] = job.copies;
  json["state"] = job.state;
  json["message"] = job.message;
  json["spoolerJobId"] = job.spooler_job_id ? nlohmann::ordered_json(*job.spooler_job_id) : nullptr;
}

std::uint64_t OperatorState::now() const {
  const std::int64_t secs = clock.now_unix_seconds();
  // Clamped before the cast: -1 would turn into a huge time at which every session looks expired.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void WakeSignal::notify() {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between its test and falling
    // asleep.
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return pending_ || stopped_; });
  // Stop wins over a pending wake-up, and since stopped_ is not reset, later waits return false at
  // once.
  if (stopped_) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void WakeSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::size_t count_pending_operator_jobs(const std::deque<OperatorJob>& jobs) {
  return static_cast<std::size_t>(std::ranges::count_if(jobs, [](const OperatorJob& j) { return j.pending(); }));
}

void update_operator_job(OperatorState& state, std::string_view job_id, std::string_view job_state,
                         std::string_view message, std::optional<std::uint32_t> spooler_job_id) {
  std::lock_guard lock(state.mutex);
  auto it = std::ranges::find_if(state.jobs, [&](const OperatorJob& j) { return j.id == job_id; });
  if (it == state.jobs.end()) return;
  // The job keeps views, not copies, so both texts must outlive it, as the constants for states
  // and messages do.
  it->state = job_state;
  it->message = message;
  it->spooler_job_id = spooler_job_id;
}

std::vector<IpAddress> live_session_peers(OperatorState& state) {
  const std::uint64_t now = state.now();
  std::vector<IpAddress> peers;
  std::lock_guard lock(state.mutex);
  for (const auto& [token, session] : state.sessions)
    if (now < session.expires_at && std::ranges::find(peers, session.peer) == peers.end()) peers.push_back(session.peer);
  return peers;
}

void prune_expired_operator_entries(std::unordered_map<std::string, OperatorSession>& sessions, std::uint64_t now) {
  std::erase_if(sessions, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

}  // namespace pictova::remote_operator
