// The lock-PIN and migration commands through the command table, with their exact replies.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "security/pin_test_state.hpp"
#include "support/temp_data_dir.hpp"


namespace pictova::app {
namespace {

// Each call builds a new AppStates, but all of them share the one security state in t. Sign-in,
// stored PINs and migration progress therefore last from call to call within a test, and the order
// of the calls matters.
class SecurityCommands : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  security::test::PinTestState t{temp.data_dir()};

  // The reply's JSON text, or "error: " and the error text. `answered_at_once` tells
  // whether the reply came before dispatch_command returned.
  std::string call(const std::string& name, const std::string& args_json, bool* answered_at_once = nullptr) {
    AppStates states;
    states.security = t.state;
    // The callback holds its own share of the promise, since the slow commands answer after
    // dispatch_command has returned.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(states, {name, args_json, false},
                                 [promise](shell::Reply r) { promise->set_value(std::move(r)); }));
    // A wait of zero seconds only asks whether the reply is already there. It has to come before
    // the long wait below, after which a late reply would look the same as an immediate one.
    if (answered_at_once != nullptr) *answered_at_once = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto reply = future.get();
    // An error body is itself a JSON string, so parsing it takes off the quotes and escapes and
    // lets the tests compare plain text.
    if (reply.kind == shell::Reply::Kind::Error) return "error: " + nlohmann::json::parse(reply.body).get<std::string>();
    return reply.body;
  }
};

TEST_F(SecurityCommands, LockPinsEndToEnd) {
  // The commands hash with the kiosk's own cost; the unit tests use cheap hashes.
  EXPECT_EQ(call("lock_pin_status", "{}"), "error: authentication_required");
  EXPECT_EQ(call("verify_lock_pin", R"({"pin":"1234"})"), "error: authentication_required");
  EXPECT_EQ(call("update_lock_pins", R"({"update":{"primary":{"operation":"set","value":"1234"},"backup":{"operation":"keep"}}})"),
            "error: authentication_required");
  // The three refusals above ran signed out. From here on the same commands reach the PIN store.
  t.sign_in();

  // Used twice: for the state before any PIN is set, and again at the end, where clearing both
  // PINs must lead back to exactly the same status.
  const char* none = R"({"configured":false,"primaryConfigured":false,"backupConfigured":false,"retryAfterMs":0})";
  EXPECT_EQ(call("lock_pin_status", "{}"), none);
  EXPECT_EQ(call("verify_lock_pin", R"({"pin":"1234"})"), "error: pin_not_configured");
  // One hash to set and one to check: each takes the better part of a second.
  EXPECT_EQ(call("update_lock_pins",
                 R"({"update":{"primary":{"operation":"keep"},"backup":{"operation":"set","value":"00000000"}}})"),
            R"({"configured":true,"primaryConfigured":false,"backupConfigured":true,"retryAfterMs":0})");
  // The primary PIN was kept unset, so this shows that the backup alone is enough to verify. The
  // PIN travels as text, which is why its leading zeros count.
  EXPECT_EQ(call("verify_lock_pin", R"({"pin":"00000000"})"), R"({"verified":true,"retryAfterMs":0})");
  // A PIN of letters is simply a wrong PIN: the reply is verified false, not an argument error.
  EXPECT_EQ(call("verify_lock_pin", R"({"pin":"abcd"})"), R"({"verified":false,"retryAfterMs":0})");
  // The patches may also come as an array, primary first.
  EXPECT_EQ(call("update_lock_pins", R"({"update":[{"operation":"clear"},{"operation":"clear"}]})"), none);
}

TEST_F(SecurityCommands, ArgumentErrors) {
  t.sign_in();
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "invalid args `pin` for command `verify_lock_pin`: command verify_lock_pin missing required key pin"},
      // A secret of the wrong type is described without its value.
      {R"({"pin":1234})", "invalid args `pin` for command `verify_lock_pin`: invalid type: integer, expected a string"},
      {R"({"pin":["1234"]})", "invalid args `pin` for command `verify_lock_pin`: invalid type: sequence, expected a string"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(call("verify_lock_pin", args), std::string("error: ") + error);

  // Only the cause is listed, because the loop below puts the shared prefix in front. The cases
  // cover a missing update, an update of the wrong type, an array that is too short, an unknown
  // field, a missing patch and an unknown operation.
  const std::pair<const char*, const char*> update_cases[] = {
      {R"({})", "command update_lock_pins missing required key update"},
      {R"({"update":"clear"})", "invalid type: string, expected struct LockPinUpdate"},
      {R"({"update":[{"operation":"keep"}]})", "invalid length 1, expected struct LockPinUpdate with 2 elements"},
      {R"({"update":{"primary":{"operation":"set","value":"1234","extra":1},"backup":{"operation":"keep"}}})",
       "unknown field `extra`, expected `value`"},
      {R"({"update":{"primary":{"operation":"keep"}}})", "missing field `backup`"},
      {R"({"update":{"primary":{"operation":"wipe"},"backup":{"operation":"keep"}}})",
       "unknown variant, expected one of `keep`, `clear`, `set`"},
  };
  for (const auto& [args, cause] : update_cases)
    EXPECT_EQ(call("update_lock_pins", args), std::string("error: invalid args `update` for command `update_lock_pins`: ") + cause);
  // The backup value is valid and only the primary, with two digits, is too short. The update must
  // be refused as a whole.
  EXPECT_EQ(call("update_lock_pins",
                 R"({"update":{"primary":{"operation":"set","value":"12"},"backup":{"operation":"set","value":"1234"}}})"),
            "error: pin_must_be_4_to_8_digits");
  // Had the backup been written before the primary was checked, it would show up here.
  EXPECT_FALSE(*t.memory->read_secret("Pictova.LockPin.Backup", "device"));
}

// A PIN sent where another value belongs is refused without being quoted.
TEST_F(SecurityCommands, NoArgumentErrorQuotesAPin) {
  t.sign_in();
  // The same digits are placed at each level in turn: as the whole update, as one patch, as the
  // operation, as the value and as the pin argument, both as text and as a number.
  const std::pair<const char*, std::string> cases[] = {
      {"update_lock_pins", R"({"update":"48151623"})"},
      {"update_lock_pins", R"({"update":48151623})"},
      {"update_lock_pins", R"({"update":{"primary":"48151623","backup":{"operation":"keep"}}})"},
      {"update_lock_pins", R"({"update":[{"operation":"keep"},48151623]})"},
      {"update_lock_pins", R"({"update":{"primary":{"operation":"48151623"},"backup":{"operation":"keep"}}})"},
      {"update_lock_pins", R"({"update":{"primary":{"operation":48151623},"backup":{"operation":"keep"}}})"},
      {"update_lock_pins", R"({"update":{"primary":{"operation":"set","value":48151623},"backup":{"operation":"keep"}}})"},
      {"verify_lock_pin", R"({"pin":48151623})"},
      {"verify_lock_pin", R"({"pin":{"value":"48151623"}})"},
  };
  for (const auto& [command, args] : cases) {
    const std::string reply = call(command, args);
    // Without this check an unrelated error that happens not to contain the digits would pass the
    // test as well.
    EXPECT_TRUE(reply.starts_with("error: invalid args `")) << reply;
    EXPECT_EQ(reply.find("48151623"), std::string::npos) << reply;
  }
}

// Nobody signs in during this test, so each command here has to work without a session.
TEST_F(SecurityCommands, WebviewMigrationWithoutASession) {
  bool at_once = false;
  EXPECT_EQ(call("security_migration_status", "{}", &at_once), R"({"webviewCleanupRequired":true})");
  EXPECT_TRUE(at_once);
  // A missing token and a null token are both accepted and hand nothing to the backend, as the
  // list of revoked tokens further down shows.
  EXPECT_EQ(call("security_migrate_legacy_session", "{}"), "null");
  EXPECT_EQ(call("security_migrate_legacy_session", R"({"accessToken":null})"), "null");
  EXPECT_EQ(call("security_migrate_legacy_session", R"({"accessToken":" old "})"), "null");
  EXPECT_EQ(call("security_migrate_legacy_session", R"({"accessToken":5})"),
            "error: invalid args `accessToken` for command `security_migrate_legacy_session`: invalid type: integer, "
            "expected a string");
  // Of the four calls only the one with a real token reached the backend. The token arrives with
  // its surrounding spaces, so it is not trimmed on the way.
  EXPECT_EQ(t.backend->revoked(), std::vector<std::string>{" old "});

  EXPECT_EQ(call("security_complete_webview_migration", "{}", &at_once), "null");
  EXPECT_TRUE(at_once);
  EXPECT_EQ(call("security_migration_status", "{}"), R"({"webviewCleanupRequired":false})");
  // Completing the migration is final: a token sent afterwards is refused, and the count below
  // stays at one because it never reaches the backend.
  EXPECT_EQ(call("security_migrate_legacy_session", R"({"accessToken":"x"})"),
            "error: security_migration_already_complete");
  EXPECT_EQ(t.backend->revoked().size(), 1u);
}


}  // namespace
}  // namespace pictova::app
