// The messaging bridge process: finding its files, preparing the account's browser
// profile, starting at most one bridge on a fresh port with a fresh token, waiting until
// it answers, reusing it for the same account and ending it. Nothing here is logged; errors
// are codes only.
//
// The bridge runs under the keeper program, which stands in for a job object: the keeper is
// the recorded child, every process the bridge starts stays below it (orphans are handed to
// it), and it ends them all when the kiosk ends, however it ends. Ending a bridge from here
// stops and kills everything below the keeper through the parent links, a browser in a
// session of its own or double-forked included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "platform/bridge_programs.hpp"
#include "platform/process.hpp"
#include "whatsapp_bridge/requests.hpp"
#include "whatsapp_bridge/timings.hpp"

namespace pictova::security {
struct SecurityState;
}

namespace pictova::whatsapp_bridge {

inline constexpr const char* kWhatsappProfileDirectoryFailed = "whatsapp_profile_directory_failed";
inline constexpr const char* kWhatsappBridgeSpawnFailed = "whatsapp_bridge_spawn_failed";
inline constexpr const char* kWhatsappJobCreateFailed = "whatsapp_job_create_failed";
inline constexpr const char* kWhatsappJobAssignFailed = "whatsapp_job_assign_failed";

// The running bridge. Releasing it (its destruction) ends what is left of its job: the
// group is killed and the child reaped, whether the child still ran or had ended.
struct WhatsappBridgeProcess {
  // The keeper running the script host: the job. It ends when the script host ends.
  platform::ChildProcess child;
  std::string token;
  std::shared_ptr<core::HttpClient> client;
  std::uint16_t port = 0;
  // The user id the bridge was started for, compared byte for byte.
  std::string profile_key;
  // How long ending it waits for the killed processes below the child to be gone.
  std::chrono::milliseconds kill_wait{1000};

  WhatsappBridgeProcess(platform::ChildProcess child, std::string token, std::shared_ptr<core::HttpClient> client,
                        std::uint16_t port, std::string profile_key, std::chrono::milliseconds kill_wait);
  WhatsappBridgeProcess(WhatsappBridgeProcess&&) noexcept = default;
  WhatsappBridgeProcess& operator=(WhatsappBridgeProcess&&) = delete;
  ~WhatsappBridgeProcess();

  WhatsappBridgeConnection connection() const { return {token, client, port}; }
};

// The process-wide state. Destroying it ends a recorded bridge.
struct WhatsappBridgeState {
  explicit WhatsappBridgeState(WhatsappBridgeTimings timings = {},
                               std::filesystem::path keeper = platform::keeper_program_path())
      : timings(timings), keeper(std::move(keeper)) {}
  WhatsappBridgeState(const WhatsappBridgeState&) = delete;
  WhatsappBridgeState& operator=(const WhatsappBridgeState&) = delete;

  // Taken only inside the operations below, never across a request or a pause.
  std::mutex record_mutex;
  std::optional<WhatsappBridgeProcess> record;
  // Held by each messaging command for all of its bridge work; served in the order asked.
  core::FairMutex command_lock;

  const WhatsappBridgeTimings timings;
  // The keeper program each bridge is started under.
  const std::filesystem::path keeper;
};

// The bridge folder: the data directory's, then the resource folder's; a folder that
// cannot be resolved is left out. "whatsapp_bridge_unavailable" when none holds the files.
std::expected<std::filesystem::path, std::string> whatsapp_bridge_dir(const platform::BridgeHost& host);
// The first candidate holding the script host, the script and the browser (files, links
// followed), checked in that order.
std::optional<std::filesystem::path> find_whatsapp_bridge_dir(const std::vector<std::filesystem::path>& candidates);
std::filesystem::path whatsapp_script_host_path(const std::filesystem::path& bridge_dir);
std::filesystem::path whatsapp_server_script_path(const std::filesystem::path& bridge_dir);
std::filesystem::path whatsapp_chrome_path(const std::filesystem::path& bridge_dir);

// `base`/whatsapp-web/<sanitized user id>; creates nothing.
std::filesystem::path whatsapp_profile_dir(const std::filesystem::path& base, std::string_view user_id);
// Makes "whatsapp-web" and the profile private to this user (0700), tightening our own
// folders; a link or another user's folder gives "whatsapp_profile_directory_failed".
std::expected<std::filesystem::path, std::string> create_whatsapp_profile_dir(const std::filesystem::path& base,
                                                                              std::string_view user_id);

// A port on 127.0.0.1 free a moment ago, or "whatsapp_bridge_unavailable".
std::expected<std::uint16_t, std::string> free_whatsapp_bridge_port();

// The connection to the bridge running for `profile_key`, or none. A bridge of another
// account, or one that cannot be checked, is ended; one that exited is released. Never
// fails here: the record's mutex cannot be left unusable.
std::expected<std::optional<WhatsappBridgeConnection>, std::string> running_whatsapp_bridge(
    WhatsappBridgeState& state, std::string_view profile_key);

// Starts the bridge for `user_id` (or reuses the running one), then asks it to initialise
// and returns the state it reports. The caller holds the command lock for the whole call.
std::expected<WhatsappBridgeStatus, std::string> ensure_whatsapp_bridge(const platform::BridgeHost& host,
                                                                        WhatsappBridgeState& state,
                                                                        const security::SecurityState& security,
                                                                        const std::string& user_id);

// The record, leaving the state without one.
std::optional<WhatsappBridgeProcess> take_whatsapp_bridge(WhatsappBridgeState& state);
// Ends the bridge and everything of its job: while the child lives, every process below it
// (through the parent links, a browser in its own session too) is stopped and killed, then
// the group and the child; the child is reaped.
void kill_whatsapp_process(WhatsappBridgeProcess& process);
// Takes the record out and ends it, under the record's mutex throughout.
void discard_whatsapp_bridge(WhatsappBridgeState& state);

// Asks a recorded bridge to shut down, gives it a moment to end by itself, then ends it;
// waits behind a messaging command that holds the command lock. Cannot fail.
void stop_whatsapp_bridge(WhatsappBridgeState& state);

// The groups of the keepers started by this process that are not yet reaped.
std::vector<pid_t> live_whatsapp_bridge_groups();
// Kills every live bridge group and what was found below each child; reaps nothing. For
// an exit that cannot wait any longer.
void kill_live_whatsapp_bridges();

// Runs stop_whatsapp_bridge on a thread of its own and waits for it until `deadline`.
// True when it finished; otherwise the live bridges have been killed and the stop is left
// where it stands (the state is kept alive for it).
bool stop_whatsapp_bridge_until(std::shared_ptr<WhatsappBridgeState> state,
                                std::chrono::steady_clock::time_point deadline);

}  // namespace pictova::whatsapp_bridge
