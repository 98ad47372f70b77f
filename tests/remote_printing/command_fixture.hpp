// A signed-in kiosk with a settings file that owns one event, a known device identity and
// a print server found by discovery, for driving the remote printing commands through
// dispatch_command as the web UI does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "remote_printing/discovery.hpp"
#include "support/fake_http_peer.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::remote_printing::test {

using namespace std::chrono_literals;
using nlohmann::json;
using support::FakeHttpPeer;
using support::FakeReply;

inline constexpr const char* kServerId = "srv-1";
inline constexpr const char* kUser = "user-1";
inline constexpr const char* kEvent = "e1";
inline constexpr const char* kDeviceId = "9f3c2b1a-77aa-4e2b-9c10-5d2a8e4f6b01";

inline std::string info_json(const std::string& id) {
  return json({{"id", id}, {"displayName", "Front desk"}, {"apiVersion", 1}, {"appVersion", "3.1.0"}}).dump();
}

class RemotePrintCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    states_.security = support::signed_in_security_state(temp_.data_dir(), kUser);
    states_.discovery = new_remote_printer_discovery();
    states_.discovery->network.connect_timeout = 2000ms;
    states_.discovery->network.total_timeout = 5000ms;
    server_.on("GET", "/v1/info", FakeReply(200, info_json(kServerId)));
    discover(kServerId, server_.base_url());
    std::filesystem::create_directories(media_root());
    write_settings({{kEvent, event_with_name("Party")}});
    write_device_id(kDeviceId);
  }

  std::filesystem::path media_root() const { return temp_.root() / "media"; }
  std::filesystem::path device_id_file() const { return temp_.data_dir() / ".pictova_device_id"; }
  std::filesystem::path settings_file() const { return temp_.data_dir() / "booth_settings.json"; }

  json event_with_name(const json& name) const {
    json event = {{"id", kEvent}, {"settings", {{"eventFolderSettings", {{"folderPath", media_root().string()}}}}}};
    if (!name.is_discarded()) event["name"] = name;
    return event;
  }
  json event_without_name() const { return event_with_name(json(json::value_t::discarded)); }

  void write_settings(const json& events) const {
    const json document = {{"_cloudOwnerUserId", kUser}, {"events", events}};
    std::ofstream(settings_file(), std::ios::binary) << document.dump();
  }
  void write_device_id(const std::string& id) const {
    std::ofstream(device_id_file(), std::ios::binary) << id << "\n";
  }

  void discover(const std::string& id, const std::string& candidate) {
    RemoteServerRecord record;
    record.entry = RemoteServerEntry{id, "Found", candidate, 1, "", 1, "mdns"};
    record.candidates = {candidate};
    record.full_name = id + "._pictova-print._tcp.local";
    states_.discovery->discovered->records.insert_or_assign(id, std::move(record));
  }

  void sign_out() { states_.security->auth->take_session(); }

  // The reply as the web UI would see it; every call ends well inside the time-outs.
  shell::Reply call(const std::string& command, const json& args) const { return call_with_body(command, args.dump()); }

  // The same with the arguments as written, for payloads a JSON value cannot hold.
  shell::Reply call_with_body(const std::string& command, const std::string& body) const {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(states_, {command, body, false},
                                      [promise](shell::Reply r) { promise->set_value(std::move(r)); }));
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return shell::Reply::error("\"timed out\"");
    }
    return future.get();
  }

  // The error text of a failed call, or a marker when it succeeded.
  std::string error_of(const std::string& command, const json& args) const {
    auto reply = call(command, args);
    if (reply.kind != shell::Reply::Kind::Error) return "<succeeded: " + reply.body + ">";
    return json::parse(reply.body).get<std::string>();
  }

  // Requests that reached the server other than the identity checks.
  std::vector<support::RecordedRequest> operations() const {
    std::vector<support::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path != "/v1/info") out.push_back(std::move(r));
    return out;
  }

  support::TempDataDir temp_;
  app::AppStates states_;
  FakeHttpPeer server_;
};

}  // namespace pictova::remote_printing::test
