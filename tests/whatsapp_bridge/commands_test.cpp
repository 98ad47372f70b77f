/*
 * Sends the WhatsApp sharing commands through the application's command table and checks their
 * replies against a fake bridge with scripted answers. The fixture joins the session, the booth
 * settings on disk and the bridge state. A test usually signs in, installs or starts the fake,
 * issues commands and then reads back what the fake recorded. Where a route has a list of answers,
 * they are used up in order, so adding or moving a call changes what later calls receive.
 */
#include "whatsapp_bridge/commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "support/files.hpp"
#include "whatsapp_test_support.hpp"

namespace pictova::whatsapp_bridge {
namespace {

using namespace test;

constexpr const char* kUser = "user-a";
// The second account, whose settings, bridge and profile must stay out of reach while kUser is
// signed in.
constexpr const char* kOther = "user-b";
constexpr const char* kEvent = "party";

// With `enabled` false, start and send are refused as whatsapp_not_enabled. The send command fills
// in both placeholders of the template.
json sharing_event(bool enabled = true) {
  return {{"id", kEvent},
          {"name", "Summer Party"},
          {"settings",
           {{"sharingSettings", {{"whatsappEnable", enabled}, {"whatsappTemplate", "Hi from {EVENT_NAME}: {LINK}"}}}}}};
}

// The recipient is in local form with a leading 0. The request id is a parameter because a
// successful reply repeats it, which lets a test match replies to requests.
json send_args(const std::string& recipient = "081234567890", const std::string& request_id = "req-1") {
  return {{"request", {{"eventId", kEvent}, {"recipient", recipient}, {"transactionId", "tx-9"}, {"requestId", request_id}}}};
}

class WhatsappCommands : public WhatsappBridgeTest {
 protected:
  // The settings belong to kUser, but nobody is signed in yet: a test that skips sign_in meets the
  // session check.
  WhatsappCommands() {
    states.security = security;
    states.whatsapp_bridge = state;
    states.gallery_download_url = "https://gallery.example.com";
    write_settings(kUser, sharing_event());
  }

  // The session and the settings change together, because a command whose account differs from the
  // settings' owner ends in account_scope_mismatch. This also puts the event back to its default,
  // with sharing on.
  void sign_in(const std::string& user_id) {
    support::sign_in_test_user(*security, user_id);
    write_settings(user_id, sharing_event());
  }
  // Replaces the whole file, so it holds one owner and one event at a time.
  void write_settings(const std::string& owner, const json& event) {
    support::write_text(temp.data_dir() / "booth_settings.json",
                        json{{"_cloudOwnerUserId", owner}, {"events", {{kEvent, event}}}}.dump());
  }

  // One command through the command table, as the web UI sends it.
  shell::Reply call(const std::string& name, const json& args = json::object()) { return call_raw(name, args.dump()); }
  // Takes the body as text, so that a test can send what a json object cannot hold, such as the
  // same key twice.
  shell::Reply call_raw(const std::string& name, const std::string& body) {
    // Shared with the callback: after a time-out this function returns while the command may still
    // answer later, and the promise must still exist then.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(states, {name, body, false},
                                      [promise](shell::Reply r) { promise->set_value(std::move(r)); }))
        << name;
    // The wait is bounded, so a command that never answers fails the test instead of hanging it.
    // The caller then gets a default Reply.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }
  std::string error_of(const std::string& name, const json& args = json::object()) {
    auto reply = call(name, args);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << name << " " << reply.body;
    // An error body is expected to be a JSON string and comes back without its quotes. Parsing
    // does not throw here; any other body is returned as it stands, so that it shows up in the
    // failed comparison.
    auto parsed = json::parse(reply.body, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : reply.body;
  }
  json value_of(const std::string& name, const json& args = json::object()) {
    auto reply = call(name, args);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << name << " " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  // A started bridge whose i-th start answers from `routes`.
  void start_bridge(const json& routes = json::object()) {
    // The answers must be written before the start, which already asks the bridge for its health.
    // The start goes through the real command, so a session must be in place too.
    install().write_start({{"routes", routes}});
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_EQ(value_of("whatsapp_sharing_start", {{"eventId", kEvent}}), (json{{"state", "ready"}, {"ready", true}}));
  }
  // Counts over all the bridges a test has started, not just the latest. A total that stays the
  // same after a second bridge has ended therefore shows that it was not asked.
  std::size_t count_of(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& p : fake->request_paths()) n += p == path;
    return n;
  }

  app::AppStates states;
};

// Nobody is signed in, so getting an argument error instead of authentication_required proves that
// the arguments are examined first.
TEST_F(WhatsappCommands, ArgumentsAreCheckedBeforeTheSession) {
  const std::string send = "invalid args `request` for command `whatsapp_sharing_send`: ";
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"whatsapp_sharing_send",
       {{"request", {{"eventId", kEvent}, {"recipient", "0812"}, {"transactionId", "t"}, {"requestId", "r"}, {"x", "y"}}}},
       send + "unknown field `x`, expected one of `eventId`, `recipient`, `transactionId`, `requestId`"},
      {"whatsapp_sharing_send",
       {{"request", {{"eventId", kEvent}, {"recipient", 81234567}, {"transactionId", "t"}, {"requestId", "r"}}}},
       send + "invalid type: integer `81234567`, expected a string"},
      {"whatsapp_sharing_send", {{"request", {{"eventId", kEvent}, {"requestId", "r"}}}}, send + "missing field `recipient`"},
      {"whatsapp_sharing_send", {{"request", {kEvent, "0812", "t"}}},
       send + "invalid length 3, expected struct WhatsappSendRequest with 4 elements"},
      {"whatsapp_sharing_send", json::object(),
       send + "command whatsapp_sharing_send missing required key request"},
      {"whatsapp_sharing_start", json::object(),
       "invalid args `eventId` for command `whatsapp_sharing_start`: command whatsapp_sharing_start missing required "
       "key eventId"},
      {"whatsapp_sharing_start", {{"eventId", 7}},
       "invalid args `eventId` for command `whatsapp_sharing_start`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.args.dump();

  // A key given twice is refused, not read as its last value.
  const auto twice = call_raw(
      "whatsapp_sharing_send",
      R"({"request":{"eventId":"party","eventId":"party","recipient":"0812","transactionId":"t","requestId":"r"}})");
  EXPECT_EQ(json::parse(twice.body), send + "duplicate field `eventId`");

  // Well-formed arguments meet the session check; the array form is the same request.
  for (const json& args : {send_args(), json{{"request", {kEvent, "0812", "t", "r"}}}})
    EXPECT_EQ(error_of("whatsapp_sharing_send", args), "authentication_required");
  EXPECT_EQ(error_of("whatsapp_sharing_start", {{"eventId", kEvent}}), "authentication_required");
  for (const char* command :
       {"whatsapp_sharing_status", "whatsapp_sharing_pair", "whatsapp_sharing_stop", "whatsapp_sharing_logout"})
    EXPECT_EQ(error_of(command), "authentication_required") << command;
}

TEST_F(WhatsappCommands, EventAndSharingAreCheckedBeforeTheBridgeIsTouched) {
  sign_in(kUser);
  install();
  // Held for the whole test: a command that waited for it would not answer.
  std::lock_guard held(state->command_lock);
  struct Case {
    const char* name;
    const char* settings_owner;
    json event;
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"start, sharing off", kUser, sharing_event(false), "whatsapp_sharing_start", {{"eventId", kEvent}},
       "whatsapp_not_enabled"},
      {"send, sharing off", kUser, sharing_event(false), "whatsapp_sharing_send", send_args(), "whatsapp_not_enabled"},
      {"send, malformed recipient", kUser, sharing_event(), "whatsapp_sharing_send", send_args("12-34"),
       "whatsapp_invalid_recipient"},
      {"start, bad event id", kUser, sharing_event(), "whatsapp_sharing_start", {{"eventId", "no such/id"}},
       "invalid_event_id"},
      {"send, other account's settings", kOther, sharing_event(), "whatsapp_sharing_send", send_args(),
       "account_scope_mismatch"},
  };
  for (const auto& c : cases) {
    // The session stays with kUser while the file changes owner. In the last case the event and
    // the arguments are good, and only the owner kOther causes the refusal.
    write_settings(c.settings_owner, c.event);
    EXPECT_EQ(error_of(c.command, c.args), c.error) << c.name;
  }
  EXPECT_TRUE(fake->starts().empty());
}

// install() is left out on purpose: start and pair need the bridge's files and report them as
// unavailable, while status has nothing to run and simply answers stopped.
TEST_F(WhatsappCommands, WithoutBridgeFilesStartFailsAndStatusSaysStopped) {
  sign_in(kUser);
  EXPECT_EQ(error_of("whatsapp_sharing_start", {{"eventId", kEvent}}), "whatsapp_bridge_unavailable");
  EXPECT_EQ(error_of("whatsapp_sharing_pair"), "whatsapp_bridge_unavailable");
  EXPECT_EQ(value_of("whatsapp_sharing_status"), (json{{"state", "stopped"}, {"ready", false}}));
}

TEST_F(WhatsappCommands, StatusReportsTheBridgeAndEndsOneThatStoppedAnswering) {
  sign_in(kUser);
  // The three health answers go to different callers: the start's own wait takes "ready", the
  // first status after it gets "starting", and the second one hangs until the request gives up,
  // which ends the bridge.
  install().write_start({{"routes", {{"/health", {{{"json", {{"state", "ready"}}}}, {{"json", {{"state", "starting"}}}},
                                                  {{"hang", true}}}}}}});
  // Asked before any start, so this status uses up none of the scripted health answers.
  EXPECT_EQ(value_of("whatsapp_sharing_status"), (json{{"state", "stopped"}, {"ready", false}}));
  EXPECT_TRUE(fake->starts().empty());

  ASSERT_EQ(value_of("whatsapp_sharing_start", {{"eventId", kEvent}}), (json{{"state", "ready"}, {"ready", true}}));
  // Noted while the bridge is running, so that its processes can still be looked for after it has
  // ended.
  const auto first = start_pids(0);
  EXPECT_EQ(value_of("whatsapp_sharing_status"), (json{{"state", "starting"}, {"ready", false}}));
  EXPECT_EQ(value_of("whatsapp_sharing_status"), (json{{"state", "stopped"}, {"ready", false}}));
  EXPECT_TRUE(all_gone(first));

  // The next start begins a new bridge.
  EXPECT_TRUE(call("whatsapp_sharing_start", {{"eventId", kEvent}}).kind == shell::Reply::Kind::Json);
  EXPECT_EQ(fake->starts().size(), 2u);
}

TEST_F(WhatsappCommands, StatusAndSendEndAnotherAccountsBridgeWithoutStartingOne) {
  for (const char* command : {"whatsapp_sharing_status", "whatsapp_sharing_send"}) {
    sign_in(kOther);
    start_bridge();
    // Each round adds one start, so the newest has index size - 1: 0 in the status round and 1 in
    // the send round.
    const auto others = start_pids(fake->starts().size() - 1);
    // Only the session changes here. The bridge of kOther is still running, which is the situation
    // the command has to clear up.
    sign_in(kUser);
    if (std::string_view(command) == "whatsapp_sharing_status") {
      EXPECT_EQ(value_of(command), (json{{"state", "stopped"}, {"ready", false}}));
    } else {
      EXPECT_EQ(error_of(command, send_args()), "whatsapp_not_ready");
    }
    EXPECT_TRUE(all_gone(others)) << command;
  }
  // Both starts come from start_bridge, one in each round, so neither command began a bridge of
  // its own.
  EXPECT_EQ(fake->starts().size(), 2u);
  EXPECT_EQ(count_of("/send"), 0u);
}

TEST_F(WhatsappCommands, PairingAsksForTheCodeOnlyWhileOneCanBeShown) {
  sign_in(kUser);
  auto reply = [](const char* state, json qr = nullptr) {
    // A null `qr` leaves the key out altogether, while "" and 5 are put in, so that the command
    // has to deal with them as values.
    json body = {{"state", state}};
    if (!qr.is_null()) body["qr"] = qr;
    return json{{"json", body}};
  };
  // The state from "/pairing" replaces the one from "/initialize": starting followed by
  // qr_required is reported as qr_required. The code is passed on only if that final state is
  // qr_required and the code is a non-empty string, so "2@stale" beside ready becomes null.
  struct Case {
    const char* name;
    json initialize;
    json pairing;  // null: "/pairing" must not be asked
    std::expected<json, std::string> result;
  } cases[] = {
      {"auth failure", reply("auth_failure"), nullptr,
       json{{"state", "auth_failure"}, {"ready", false}, {"qr", nullptr}}},
      {"disconnected", reply("disconnected"), nullptr,
       json{{"state", "disconnected"}, {"ready", false}, {"qr", nullptr}}},
      {"stopped", reply("stopped"), nullptr, json{{"state", "stopped"}, {"ready", false}, {"qr", nullptr}}},
      {"empty code", reply("starting"), reply("qr_required", ""),
       json{{"state", "qr_required"}, {"ready", false}, {"qr", nullptr}}},
      {"code", reply("qr_required"), reply("qr_required", "2@Xy+/="),
       json{{"state", "qr_required"}, {"ready", false}, {"qr", "2@Xy+/="}}},
      {"code as a number", reply("qr_required"), reply("qr_required", 5),
       json{{"state", "qr_required"}, {"ready", false}, {"qr", nullptr}}},
      {"paired meanwhile", reply("qr_required"), reply("ready", "2@stale"),
       json{{"state", "ready"}, {"ready", true}, {"qr", nullptr}}},
      {"pairing fails", reply("ready"), json{{"status", 500}, {"json", {{"error", "x"}}}},
       std::unexpected("whatsapp_bridge_unavailable")},
      {"pairing not JSON", reply("ready"), json{{"body", "qr?"}}, std::unexpected("whatsapp_bridge_unavailable")},
  };
  // Each route gets one list for the whole run. "/initialize" has nine answers, one for each case,
  // but "/pairing" has six, as three cases must not ask. A needless question would also shift the
  // answers of the cases after it.
  json initialize = json::array(), pairing = json::array();
  for (const auto& c : cases) {
    initialize.push_back(c.initialize);
    if (!c.pairing.is_null()) pairing.push_back(c.pairing);
  }
  install().write_start({{"routes", {{"/initialize", initialize}, {"/pairing", pairing}}}});

  std::size_t asked = 0;
  for (const auto& c : cases) {
    auto got = call("whatsapp_sharing_pair");
    if (c.result) {
      ASSERT_EQ(got.kind, shell::Reply::Kind::Json) << c.name << " " << got.body;
      EXPECT_EQ(json::parse(got.body), *c.result) << c.name;
      // The key order is part of the reply.
      EXPECT_TRUE(got.body.starts_with(R"({"state":)")) << got.body;
    } else {
      EXPECT_EQ(json::parse(got.body), c.result.error()) << c.name;
    }
    // The expected total is checked after every case, so a request too many or too few is reported
    // under the name of the case that caused it.
    if (!c.pairing.is_null()) ++asked;
    EXPECT_EQ(count_of("/pairing"), asked) << c.name;
  }
  // One bridge throughout, initialised at every call.
  EXPECT_EQ(fake->starts().size(), 1u);
  EXPECT_EQ(count_of("/initialize"), std::size(cases));
}

TEST_F(WhatsappCommands, SendTurnsTheBridgesAnswerIntoACode) {
  sign_in(kUser);
  // A status is translated only when the body is JSON: 409 with an empty object gives
  // whatsapp_not_ready, but 409 with the text "Conflict" gives whatsapp_bridge_unavailable. Where
  // no status is given, `sent` has to be the boolean true; the string "true" and the number 1 both
  // count as a failed send.
  struct Case {
    json reply;
    std::expected<json, std::string> result;
  } cases[] = {
      {{{"json", {{"sent", true}, {"id", "wamid.1"}}}}, json{{"requestId", "req-0"}, {"sent", true}}},
      {{{"status", 409}, {"json", json::object()}}, std::unexpected("whatsapp_not_ready")},
      {{{"status", 422}, {"json", {{"error", "not on WhatsApp"}}}}, std::unexpected("whatsapp_recipient_unregistered")},
      {{{"status", 400}, {"json", json::object()}}, std::unexpected("whatsapp_invalid_recipient")},
      {{{"status", 413}, {"json", json::object()}}, std::unexpected("whatsapp_invalid_recipient")},
      {{{"status", 502}, {"json", json::object()}}, std::unexpected("whatsapp_send_failed")},
      {{{"status", 404}, {"json", json::object()}}, std::unexpected("whatsapp_bridge_unavailable")},
      {{{"status", 500}, {"json", json::object()}}, std::unexpected("whatsapp_bridge_unavailable")},
      {{{"status", 503}, {"json", json::object()}}, std::unexpected("whatsapp_bridge_unavailable")},
      {{{"status", 409}, {"body", "Conflict"}}, std::unexpected("whatsapp_bridge_unavailable")},
      {{{"json", {{"sent", false}}}}, std::unexpected("whatsapp_send_failed")},
      {{{"json", {{"sent", "true"}}}}, std::unexpected("whatsapp_send_failed")},
      {{{"json", {{"sent", 1}}}}, std::unexpected("whatsapp_send_failed")},
      {{{"json", json::object()}}, std::unexpected("whatsapp_send_failed")},
      {{{"json", {true}}}, std::unexpected("whatsapp_send_failed")},
      {{{"json", {{"sent", true}}}, {"cutBody", true}}, std::unexpected("whatsapp_bridge_unavailable")},
      {{{"hang", true}}, std::unexpected("whatsapp_bridge_unavailable")},
      // "sent" given twice says nothing; a repeat inside a member the kiosk does not read is no fault.
      {{{"body", R"({"sent":true,"sent":true})"}}, std::unexpected("whatsapp_send_failed")},
      {{{"body", R"({"sent":true,"id":{"a":1,"a":2}})"}}, json{{"requestId", "req-18"}, {"sent", true}}},
      // The bridge is kept after every outcome, a time-out included.
      {{{"json", {{"sent", true}}}}, json{{"requestId", "req-19"}, {"sent", true}}},
  };
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  start_bridge({{"/send", replies}});

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The id is the case's index, and the expected replies spell it out (req-0, req-18, req-19). A
    // case inserted above one of those moves its index, so the literal has to change with it.
    const std::string request_id = "req-" + std::to_string(i);
    auto got = call("whatsapp_sharing_send", send_args("081234567890", request_id));
    if (cases[i].result) {
      ASSERT_EQ(got.kind, shell::Reply::Kind::Json) << i << " " << got.body;
      // Compared as text rather than as parsed JSON, so the order of the keys counts as well.
      EXPECT_EQ(got.body, cases[i].result->dump()) << i;
    } else {
      EXPECT_EQ(json::parse(got.body), cases[i].result.error()) << i << " " << cases[i].reply.dump();
    }
  }
  EXPECT_EQ(fake->starts().size(), 1u);

  std::vector<json> sends;
  for (const auto& r : fake->requests())
    if (r["path"] == "/send") sends.push_back(r);
  // One "/send" for each case shows that a failure, a cut body or a time-out is not retried, which
  // could deliver a message twice. Being an ASSERT, it also guards the use of sends[0] below.
  ASSERT_EQ(sends.size(), std::size(cases));
  // The leading 0 of 081234567890 has become 62. In the message, {EVENT_NAME} is the event's name,
  // and {LINK} is the gallery address followed by /download/ and the transaction id tx-9.
  EXPECT_EQ(sends[0]["body"].get<std::string>(),
            R"({"recipient":"6281234567890","message":"Hi from Summer Party: https://gallery.example.com/download/tx-9",)"
            R"("requestId":"req-0"})");
  EXPECT_TRUE(sends[0]["tokenOk"].get<bool>());
}

TEST_F(WhatsappCommands, SendNeedsAReadyBridgeOfThisAccount) {
  sign_in(kUser);
  install();
  // The bridge's files are there but nothing has been started: send reports that it is not ready
  // and does not start one itself.
  EXPECT_EQ(error_of("whatsapp_sharing_send", send_args()), "whatsapp_not_ready");
  EXPECT_TRUE(fake->starts().empty());

  json health = json::array({{{"json", {{"state", "ready"}}}}});  // the start's own wait
  for (const char* s : {"qr_required", "starting", "disconnected"}) health.push_back({{"json", {{"state", s}}}});
  health.push_back({{"status", 503}, {"json", json::object()}});
  start_bridge({{"/health", health}});
  // Begins at 1 because start_bridge has used entry 0. Each send then takes the next health
  // answer: three states other than ready, and a 503.
  for (std::size_t i = 1; i < health.size(); ++i)
    EXPECT_EQ(error_of("whatsapp_sharing_send", send_args()), "whatsapp_not_ready") << health[i].dump();
  EXPECT_EQ(count_of("/send"), 0u);

  // Without a gallery address no dead link is sent.
  states.gallery_download_url.clear();
  EXPECT_EQ(error_of("whatsapp_sharing_send", send_args()), "whatsapp_link_unavailable");
}

TEST_F(WhatsappCommands, StopEndsOnlyThisAccountsBridgeAndKeepsItsProfile) {
  sign_in(kUser);
  install();
  // With no bridge running, stop still succeeds with null, and the check below shows that it sends
  // no request.
  EXPECT_EQ(value_of("whatsapp_sharing_stop"), json(nullptr));
  EXPECT_TRUE(fake->requests().empty());

  start_bridge();
  auto pids = start_pids(0);
  EXPECT_EQ(value_of("whatsapp_sharing_stop"), json(nullptr));
  EXPECT_EQ(count_of("/stop"), 1u);
  EXPECT_TRUE(all_gone(pids));
  // The profile folder outlives the bridge; deleting it is left to logout.
  EXPECT_TRUE(fs::is_directory(whatsapp_profile_dir(security->security_dir, kUser)));

  // Another account's bridge is ended without being asked.
  sign_in(kOther);
  start_bridge();
  pids = start_pids(1);
  sign_in(kUser);
  EXPECT_EQ(value_of("whatsapp_sharing_stop"), json(nullptr));
  EXPECT_EQ(count_of("/stop"), 1u);
  EXPECT_TRUE(all_gone(pids));

  // A bridge that does not answer is ended once the request gives up.
  install().write_start({{"routes", {{"/stop", {{"hang", true}}}}}});
  ASSERT_EQ(value_of("whatsapp_sharing_start", {{"eventId", kEvent}}), (json{{"state", "ready"}, {"ready", true}}));
  // Index 2, because the two earlier parts of this test made starts 0 and 1.
  pids = start_pids(2);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of("whatsapp_sharing_stop"), json(nullptr));
  // Shows that the bridge was given its full time to answer before being ended. The check accepts
  // up to 100 ms less than the configured time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, state->timings.stop_timeout - 100ms);
  EXPECT_TRUE(all_gone(pids));
  EXPECT_EQ(value_of("whatsapp_sharing_status"), (json{{"state", "stopped"}, {"ready", false}}));
}

// Makes a file undeletable for the test's life: immutable for root, whom permissions do
// not stop, a read-only folder for anyone else.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (::geteuid() != 0) {
      // Deleting a file takes write permission on its folder, not on the file itself. Read and
      // execute stay, so the folder can still be listed and entered.
      fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      done_ = true;
      return;
    }
    done_ = set_immutable(true);
  }
  // A local object is destroyed before the fixture, so the file can be deleted again by the time
  // the temporary folder is cleaned up. The folder gets full owner rights, not a saved earlier
  // mode.
  ~Undeletable() {
    if (::geteuid() != 0) {
      std::error_code ec;
      fs::permissions(file_.parent_path(), fs::perms::owner_all, ec);
    } else if (done_) {
      set_immutable(false);
    }
  }
  // For root, a flag that could not be set is reported only here, not by an exception, so a test
  // has to ask before relying on the file staying.
  bool done() const { return done_; }

 private:
  bool set_immutable(bool on) const {
    // The flags are reached through an open descriptor, and read-only access is enough for both
    // ioctl calls.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // Changes the one bit in the flags just read, so that the file's other flags are written
      // back as they were.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  fs::path file_;
  bool done_ = false;
};

TEST_F(WhatsappCommands, LogoutEndsAnyBridgeAndDeletesOnlyThisAccountsProfile) {
  sign_in(kUser);
  install();
  const fs::path mine = whatsapp_profile_dir(security->security_dir, kUser);
  const fs::path theirs = whatsapp_profile_dir(security->security_dir, kOther);

  // No profile: nothing to do.
  EXPECT_EQ(value_of("whatsapp_sharing_logout"), json(nullptr));
  // A profile and no bridge: the profile goes.
  fs::create_directories(mine / "Default");
  support::write_text(mine / "Default" / "Cookies", "session");
  EXPECT_EQ(value_of("whatsapp_sharing_logout"), json(nullptr));
  EXPECT_FALSE(fs::exists(mine));

  // This account's bridge is asked to log out, then ended, then the profile goes.
  start_bridge();
  auto pids = start_pids(0);
  EXPECT_EQ(value_of("whatsapp_sharing_logout"), json(nullptr));
  EXPECT_EQ(count_of("/logout"), 1u);
  EXPECT_TRUE(all_gone(pids));
  EXPECT_FALSE(fs::exists(mine));

  // Another account's bridge is ended without a logout, and its profile stays.
  sign_in(kOther);
  start_bridge();
  pids = start_pids(1);
  sign_in(kUser);
  // Made by hand, because the running bridge belongs to kOther. It gives logout a profile of this
  // account to delete while the one beside it has to survive.
  fs::create_directories(mine);
  EXPECT_EQ(value_of("whatsapp_sharing_logout"), json(nullptr));
  EXPECT_EQ(count_of("/logout"), 1u);
  EXPECT_TRUE(all_gone(pids));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::is_directory(theirs));

  // A link in the profile's place is not ours to follow or delete.
  fs::create_directory_symlink(theirs, mine);
  // Leaving the link alone counts as success, not as a failed cleanup. Following it would have
  // deleted the profile of kOther.
  EXPECT_EQ(value_of("whatsapp_sharing_logout"), json(nullptr));
  EXPECT_TRUE(fs::is_symlink(mine));
  EXPECT_TRUE(fs::is_directory(theirs));
  // fs::remove takes away the link itself and leaves the folder it points to.
  fs::remove(mine);
}

TEST_F(WhatsappCommands, LogoutReportsAProfileItCouldNotDelete) {
  sign_in(kUser);
  install();
  start_bridge();
  const auto pids = start_pids(0);
  const fs::path mine = whatsapp_profile_dir(security->security_dir, kUser);
  // write_text creates no folders; it relies on the start having left the profile folder in place.
  support::write_text(mine / "Cookies", "session");
  // Set up after the file is written and before logout, and kept until the end of the test, so the
  // deletion fails on this file.
  Undeletable stuck(mine / "Cookies");
  if (!stuck.done()) GTEST_SKIP() << "this file system cannot make a file undeletable";
  EXPECT_EQ(error_of("whatsapp_sharing_logout"), "whatsapp_profile_cleanup_failed");
  // The bridge was ended all the same.
  EXPECT_TRUE(all_gone(pids));
  // The failed deletion does not leave the ended bridge on record: status answers as it does after
  // an ordinary stop.
  EXPECT_EQ(value_of("whatsapp_sharing_status"), (json{{"state", "stopped"}, {"ready", false}}));
}

}  // namespace
}  // namespace pictova::whatsapp_bridge
