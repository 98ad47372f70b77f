#include "whatsapp_bridge/supervisor.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "media/event_folders.hpp"
#include "security/security_state.hpp"

namespace pictova::whatsapp_bridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProfileRootName = "whatsapp-web";

// The groups whose leader is not yet reaped. A leader is reaped only under this mutex, so
// a group id read here cannot have passed to another process while the mutex is held.
struct LiveGroups {
  std::mutex mutex;
  std::vector<pid_t> groups;
};

LiveGroups& live_groups() {
  // Never destroyed: the exit may still read it while static objects go away.
  static auto* instance = new LiveGroups;
  return *instance;
}

void add_live_group(pid_t group) {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  live.groups.push_back(group);
}

// Reaps the ended child and forgets its group in one step.
void reap_and_forget(platform::ChildProcess& child) {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  std::erase(live.groups, child.pid());
  (void)child.wait();
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; a folder of that name does not count
}

// Running or stopped: not yet ended, not a zombie.
bool still_running(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// What the job's end comes to: everything below a living keeper, its group, the keeper.
// Killed descendants are waited for up to `wait`, so that a browser is gone before the
// next bridge starts on the same profile; they are not ours to reap.
void end_job(platform::ChildProcess& child, std::chrono::milliseconds wait) {
  if (child.pid() <= 0) return;
  auto ended = child.has_ended();
  if (!ended) {
    // Reaped elsewhere: its pid may be another process's now, so nothing is signalled.
    reap_and_forget(child);
    return;
  }
  std::vector<pid_t> below;
  if (!*ended) {
    below = platform::stop_process_tree(child.pid());
    for (pid_t pid : below) ::kill(pid, SIGKILL);
  }
  // An ended child is still unreaped here, so its group id is still the bridge's.
  (void)child.kill_group();
  (void)child.kill();
  child.wait_ended();
  reap_and_forget(child);
  const auto until = Clock::now() + wait;
  while (std::ranges::any_of(below, still_running) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

WhatsappBridgeProcess::WhatsappBridgeProcess(platform::ChildProcess child, std::string token,
                                             std::shared_ptr<core::HttpClient> client, std::uint16_t port,
                                             std::string profile_key, std::chrono::milliseconds kill_wait)
    : child(std::move(child)),
      token(std::move(token)),
      client(std::move(client)),
      port(port),
      profile_key(std::move(profile_key)),
      kill_wait(kill_wait) {}

WhatsappBridgeProcess::~WhatsappBridgeProcess() { end_job(child, kill_wait); }

fs::path whatsapp_script_host_path(const fs::path& bridge_dir) { return bridge_dir / platform::kWhatsappScriptHost; }

fs::path whatsapp_server_script_path(const fs::path& bridge_dir) {
  return bridge_dir / platform::kWhatsappScriptFolder / platform::kWhatsappScript;
}

fs::path whatsapp_chrome_path(const fs::path& bridge_dir) {
  return bridge_dir / platform::kWhatsappBrowserFolder / platform::kWhatsappBrowser;
}

std::optional<fs::path> find_whatsapp_bridge_dir(const std::vector<fs::path>& candidates) {
  for (const auto& folder : candidates) {
    if (is_file(whatsapp_script_host_path(folder)) && is_file(whatsapp_server_script_path(folder)) &&
        is_file(whatsapp_chrome_path(folder)))
      return folder;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> whatsapp_bridge_dir(const platform::BridgeHost& host) {
  std::vector<fs::path> candidates;
  const auto under = [](const fs::path& folder) {
    return folder / platform::kWhatsappBridgeFolder / "dist" / platform::kBridgeDistFolder;
  };
  if (host.resolve_data_dir) {
    if (auto data_dir = host.resolve_data_dir()) candidates.push_back(under(*data_dir));
  }
  if (host.resource_dir) candidates.push_back(under(*host.resource_dir));
  if (auto found = find_whatsapp_bridge_dir(candidates)) return *found;
  return std::unexpected(kWhatsappBridgeUnavailable);
}

fs::path whatsapp_profile_dir(const fs::path& base, std::string_view user_id) {
  return base / kProfileRootName / media::sanitize_path_component(user_id);
}

std::expected<fs::path, std::string> create_whatsapp_profile_dir(const fs::path& base, std::string_view user_id) {
  // The profile holds a signed-in messaging session: a credential, kept to this user.
  const fs::path profile = whatsapp_profile_dir(base, user_id);
  if (!core::ensure_private_folder(profile.parent_path()) || !core::ensure_private_folder(profile))
    return std::unexpected(kWhatsappProfileDirectoryFailed);
  return profile;
}

std::expected<std::uint16_t, std::string> free_whatsapp_bridge_port() {
  auto port = platform::free_loopback_port();
  if (!port) return std::unexpected(kWhatsappBridgeUnavailable);
  return *port;
}

std::expected<std::optional<WhatsappBridgeConnection>, std::string> running_whatsapp_bridge(
    WhatsappBridgeState& state, std::string_view profile_key) {
  std::lock_guard lock(state.record_mutex);
  if (!state.record) return std::optional<WhatsappBridgeConnection>{};
  if (state.record->profile_key != profile_key) {
    kill_whatsapp_process(*state.record);
    state.record.reset();
    return std::optional<WhatsappBridgeConnection>{};
  }
  auto ended = state.record->child.has_ended();
  if (!ended || *ended) {
    // Releasing ends what is left of its group; one that cannot be checked is ended first.
    if (!ended) kill_whatsapp_process(*state.record);
    state.record.reset();
    return std::optional<WhatsappBridgeConnection>{};
  }
  return std::optional<WhatsappBridgeConnection>{state.record->connection()};
}

std::expected<WhatsappBridgeStatus, std::string> ensure_whatsapp_bridge(const platform::BridgeHost& host,
                                                                        WhatsappBridgeState& state,
                                                                        const security::SecurityState& security,
                                                                        const std::string& user_id) {
  auto running = running_whatsapp_bridge(state, user_id);
  if (!running) return std::unexpected(running.error());
  std::optional<WhatsappBridgeConnection> connection = std::move(*running);

  if (!connection) {
    auto bridge_dir = whatsapp_bridge_dir(host);
    if (!bridge_dir) return std::unexpected(bridge_dir.error());
    auto profile = create_whatsapp_profile_dir(security.security_dir, user_id);
    if (!profile) return std::unexpected(profile.error());

    std::unique_lock lock(state.record_mutex);
    if (state.record && state.record->profile_key == user_id) {
      // Stored since the check above: used as it is.
      connection = state.record->connection();
      lock.unlock();
    } else {
      auto port = free_whatsapp_bridge_port();
      if (!port) return std::unexpected(port.error());
      std::string token = core::new_uuid_v4();
      auto client = core::HttpClient::create();
      if (!client) return std::unexpected(kWhatsappBridgeUnavailable);

      // The token goes on the command line, where the bridge reads it; it is never shown.
      auto child = platform::spawn_process(
          {whatsapp_script_host_path(*bridge_dir),
           {whatsapp_server_script_path(*bridge_dir).string(), "--port", std::to_string(*port), "--token", token,
            "--data-dir", profile->string(), "--chrome", whatsapp_chrome_path(*bridge_dir).string()},
           /*end_with_kiosk=*/true, state.keeper});
      if (!child) {
        // A child that could not be started under the keeper was reaped by the start itself.
        switch (child.error().step) {
          case platform::SpawnError::Step::Keeper:
            return std::unexpected(kWhatsappJobCreateFailed);
          case platform::SpawnError::Step::Group:
            return std::unexpected(kWhatsappJobAssignFailed);
          default:
            return std::unexpected(kWhatsappBridgeSpawnFailed);
        }
      }
      add_live_group(child->pid());
      state.record.reset();  // another account's, should one be there
      state.record.emplace(std::move(*child), std::move(token), std::move(*client), *port, user_id,
                           state.timings.kill_wait);
      connection = state.record->connection();
      lock.unlock();

      // Any reply ends the wait, whatever state it reports; the tries alone bound it.
      for (int tries = 0;; ++tries) {
        if (tries == state.timings.health_tries) {
          discard_whatsapp_bridge(state);
          return std::unexpected(kWhatsappBridgeUnavailable);
        }
        if (whatsapp_bridge_health(*connection, state.timings)) break;
        std::this_thread::sleep_for(state.timings.health_pause);
      }
    }
  }

  // A failed initialisation leaves the bridge running for the next call.
  auto reply = decode_whatsapp_reply(
      {state.timings.initialize_timeout, std::string("{}"), WhatsappMethod::Post, *connection, "/initialize"});
  if (!reply) return std::unexpected(kWhatsappBridgeUnavailable);
  return whatsapp_status_from_json(*reply);
}

std::optional<WhatsappBridgeProcess> take_whatsapp_bridge(WhatsappBridgeState& state) {
  std::lock_guard lock(state.record_mutex);
  std::optional<WhatsappBridgeProcess> taken = std::move(state.record);
  state.record.reset();
  return taken;
}

void kill_whatsapp_process(WhatsappBridgeProcess& process) { end_job(process.child, process.kill_wait); }

void discard_whatsapp_bridge(WhatsappBridgeState& state) {
  std::lock_guard lock(state.record_mutex);
  state.record.reset();  // releasing ends it
}

void stop_whatsapp_bridge(WhatsappBridgeState& state) {
  std::lock_guard command(state.command_lock);
  auto process = take_whatsapp_bridge(state);
  if (!process) return;
  const WhatsappBridgeConnection connection = process->connection();
  // Whatever the answer, the bridge is ended below; its body is never read.
  (void)whatsapp_bridge_request(
      {state.timings.shutdown_timeout, std::string("{}"), WhatsappMethod::Post, connection, "/shutdown"});
  const auto until = Clock::now() + state.timings.exit_grace;
  for (;;) {
    auto ended = process->child.has_ended();
    if (!ended || *ended) break;
    const auto now = Clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, state.timings.exit_check_pause));
  }
  kill_whatsapp_process(*process);
}

std::vector<pid_t> live_whatsapp_bridge_groups() {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  return live.groups;
}

void kill_live_whatsapp_bridges() {
  auto& live = live_groups();
  std::lock_guard lock(live.mutex);
  for (pid_t group : live.groups) {
    for (pid_t pid : platform::stop_process_tree(group)) ::kill(pid, SIGKILL);
    ::kill(-group, SIGKILL);
  }
}

bool stop_whatsapp_bridge_until(std::shared_ptr<WhatsappBridgeState> state, Clock::time_point deadline) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([state = std::move(state), done] {
    stop_whatsapp_bridge(*state);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  if (done->changed.wait_until(lock, deadline, [&] { return done->done; })) return true;
  lock.unlock();
  kill_live_whatsapp_bridges();
  return false;
}

}  // namespace pictova::whatsapp_bridge
