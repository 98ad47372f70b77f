// The operator page's shared state: sessions, login attempts and the print queue behind
// one mutex, and the print worker's wake-up signal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "remote_operator/access.hpp"

namespace pictova::core {
class Clock;
}

namespace pictova::remote_operator {

inline constexpr std::uint64_t kOperatorSessionSecs = 28'800;
inline constexpr std::uint64_t kLoginWindowSecs = 60;
inline constexpr std::uint32_t kMaxLoginFailures = 5;

struct OperatorSession {
  IpAddress peer;
  std::uint64_t expires_at = 0;  // Unix seconds
};

struct LoginAttempts {
  std::uint64_t window_start = 0;  // Unix seconds
  std::uint32_t failures = 0;
};

// The states of a job, each with its fixed message.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobPrinting = "printing";
inline constexpr std::string_view kJobSubmitted = "submitted";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobQueuedMessage = "Waiting to print";
inline constexpr std::string_view kJobPrintingMessage = "Sending to Windows spooler";
inline constexpr std::string_view kJobSubmittedMessage = "Submitted to Windows spooler";
inline constexpr std::string_view kJobFailedMessage = "Print failed; check the printer and photo";

struct OperatorJob {
  std::string id;
  std::string photo_id;
  std::string filename;
  std::string printer_name;
  std::uint32_t copies = 1;
  std::string_view state = kJobQueued;
  std::string_view message = kJobQueuedMessage;
  std::optional<std::uint32_t> spooler_job_id;

  bool pending() const { return state == kJobQueued || state == kJobPrinting; }
};

// {"id", "photoId", "filename", "printerName", "copies", "state", "message", "spoolerJobId"}
void to_json(nlohmann::ordered_json& json, const OperatorJob& job);

struct OperatorState {
  explicit OperatorState(const core::Clock& clock) : clock(clock) {}
  OperatorState(const OperatorState&) = delete;
  OperatorState& operator=(const OperatorState&) = delete;

  // Whole seconds since 1970; 0 for a clock set earlier.
  std::uint64_t now() const;

  const core::Clock& clock;
  // Held for short sections of memory work only: never across a file, printer or
  // password check.
  std::mutex mutex;
  std::deque<OperatorJob> jobs;  // oldest first
  std::unordered_map<std::string, OperatorSession> sessions;
  std::unordered_map<IpAddress, LoginAttempts, IpAddressHash> login_attempts;
};

// Wakes the print worker. One wake-up is kept when nobody waits; more collapse into it.
class WakeSignal {
 public:
  void notify();
  // Waits for a wake-up (consuming it) or for stop(); false once stopped.
  bool wait();
  void stop();
  bool stopped();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopped_ = false;
};

std::size_t count_pending_operator_jobs(const std::deque<OperatorJob>& jobs);

// Sets the state of the first job with this id, if there is one.
void update_operator_job(OperatorState& state, std::string_view job_id, std::string_view job_state,
                         std::string_view message, std::optional<std::uint32_t> spooler_job_id);

// The addresses that hold a session not expired yet, each once.
std::vector<IpAddress> live_session_peers(OperatorState& state);

// Removes every session whose expiry is not above `now`.
void prune_expired_operator_entries(std::unordered_map<std::string, OperatorSession>& sessions, std::uint64_t now);

}  // namespace pictova::remote_operator
