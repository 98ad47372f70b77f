// Commands that need the signed-in account, driven through the command table.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::app {
namespace {

namespace fs = std::filesystem;

// A window whose folder picker answers from a script and counts how often it was shown.
class PickerWindow : public shell::AppHandle {
 public:
  // Empty unless a test sets it, so by default the picker answers as if the user had cancelled.
  std::optional<fs::path> choice;
  int shown = 0;

  bool has_window(std::string_view) const override { return true; }
  std::expected<bool, std::string> is_fullscreen(std::string_view) const override { return false; }
  std::expected<void, std::string> set_fullscreen(std::string_view, bool) override { return {}; }
  fs::path resource_dir() const override { return "/nonexistent"; }
  std::optional<fs::path> pick_folder(const std::string&) override {
    ++shown;
    return choice;
  }
};

// Each test gets its own temporary data folder and a security state built on it. Nobody is signed
// in at the start, so a test that needs a session must first call sign_in_test_user.
class AccountCommands : public ::testing::Test {
 protected:
  // Must stay above security, whose initializer reads temp.data_dir(). Members are initialized in
  // declaration order.
  support::TempDataDir temp;
  std::shared_ptr<security::SecurityState> security = support::test_security_state(temp.data_dir());
  PickerWindow window;

  // Runs one command and blocks until its reply arrives. AppStates is rebuilt for each call, so a
  // test that replaces security affects the next command. What lasts between calls lives in the
  // fixture and the data folder.
  shell::Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    AppStates states;
    states.app = &window;
    states.security = security;
    // The callback holds its own reference to the promise, which keeps it alive for as long as the
    // callback exists, whichever thread answers.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    // The trailing false marks the arguments as JSON text, not a bytes payload.
    EXPECT_TRUE(dispatch_command(states, {name, args.dump(), false},
                                 [promise](shell::Reply r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }

  // The reply's JSON value, or the error text prefixed with "error: ".
  std::string outcome(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = call(name, args);
    // An error body is itself a JSON string, so it is parsed to drop the quotes and escapes. A
    // structured error object would throw here.
    if (reply.kind == shell::Reply::Kind::Error) return "error: " + nlohmann::json::parse(reply.body).get<std::string>();
    return reply.body;
  }

  // events_json is pasted in as it stands, so the caller supplies the braces around the events.
  // One event gives {"activeEventId":"ev-1","events":{"ev-1":{...}}}.
  static std::string settings_doc(const std::string& events_json, const std::string& active = "ev-1") {
    return R"({"activeEventId":")" + active + R"(","events":)" + events_json + "}";
  }
  // Yields a single "id":{...} member without outer braces, so several can be joined with commas.
  // The texts are not escaped and must hold no quotes or backslashes.
  static std::string event(const std::string& id, const std::string& name, const std::string& folder = "") {
    std::string settings = folder.empty() ? "{}" : R"({"eventFolderSettings":{"folderPath":")" + folder + R"("}})";
    return "\"" + id + R"(":{"id":")" + id + R"(","name":")" + name + R"(","settings":)" + settings + "}";
  }
};

TEST_F(AccountCommands, EveryAccountCommandNeedsASession) {
  // Amount 0 and the reference "not valid!" are refused for a signed-in user with errors of their
  // own. Getting authentication_required instead shows that the session is checked before the
  // values.
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"load_settings", nlohmann::json::object()},
      {"save_settings", {{"settingsJson", settings_doc("{" + event("ev-1", "Gala") + "}")}}},
      {"load_event_registry", nlohmann::json::object()},
      {"generate_qris", {{"amount", 0}}},
      {"check_payment_status", {{"referenceId", "not valid!"}}},
      {"select_event_media_root", nlohmann::json::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(outcome(name, args), "error: authentication_required") << name;
  // The refusal has to come before any side effect: no dialog was shown and no settings file was
  // written.
  EXPECT_EQ(window.shown, 0);
  EXPECT_FALSE(fs::exists(temp.data_dir() / "booth_settings.json"));
}

TEST_F(AccountCommands, ArgumentsAreReadBeforeTheSession) {
  // Nobody is signed in here, yet the type error wins. Together with the test above this fixes the
  // order: argument types, then session, then the command's own value rules.
  EXPECT_EQ(outcome("generate_qris", {{"amount", -1}}),
            "error: invalid args `amount` for command `generate_qris`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome("generate_qris", {{"amount", 1.5}}),
            "error: invalid args `amount` for command `generate_qris`: invalid type: floating point `1.5`, expected u32");
  // Secrets of the wrong type are described without their value.
  EXPECT_EQ(outcome("revelhaus_login", {{"email", "staff@example.com"}, {"password", 271828}}),
            "error: invalid args `password` for command `revelhaus_login`: invalid type: integer, expected a string");
  EXPECT_EQ(outcome("security_migrate_legacy_session", {{"accessToken", 31415}}),
            "error: invalid args `accessToken` for command `security_migrate_legacy_session`: invalid type: integer, "
            "expected a string");
  EXPECT_EQ(outcome("save_settings"),
            "error: invalid args `settingsJson` for command `save_settings`: command save_settings missing required key "
            "settingsJson");
}

TEST_F(AccountCommands, SettingsRoundTripAndTheRegistryFollows) {
  support::sign_in_test_user(*security, "user-1");
  auto doc = settings_doc("{" + event("ev-1", "Gala") + "," + event("ev-2", "Brunch") + "}");
  auto saved = call("save_settings", {{"settingsJson", doc}});
  ASSERT_EQ(saved.kind, shell::Reply::Kind::Json) << saved.body;
  // The reply is a JSON string whose content is the settings document, hence two parses.
  auto stored = nlohmann::json::parse(nlohmann::json::parse(saved.body).get<std::string>());
  // The submitted document had no owner key; saving stamps it with the signed-in user.
  EXPECT_EQ(stored["_cloudOwnerUserId"], "user-1");

  auto loaded = call("load_settings");
  EXPECT_EQ(loaded.body, saved.body);

  auto registry = nlohmann::json::parse(call("load_event_registry").body);
  EXPECT_EQ(registry["activeEventId"], "ev-1");
  ASSERT_EQ(registry["events"].size(), 2u);

  // Dropping an event drops it from the registry too.
  ASSERT_EQ(call("save_settings", {{"settingsJson", settings_doc("{" + event("ev-1", "Gala") + "}")}}).kind,
            shell::Reply::Kind::Json);
  registry = nlohmann::json::parse(call("load_event_registry").body);
  // The document keys its events by id, while the registry lists them as an array, so the
  // remaining event is at index 0.
  ASSERT_EQ(registry["events"].size(), 1u);
  EXPECT_EQ(registry["events"][0]["id"], "ev-1");
  EXPECT_EQ(registry["events"][0]["name"], "Gala");
}

TEST_F(AccountCommands, AnotherAccountsDocumentIsRefused) {
  support::sign_in_test_user(*security, "user-1");
  auto theirs = nlohmann::json::parse(settings_doc("{" + event("ev-1", "Gala") + "}"));
  theirs["_cloudOwnerUserId"] = "user-2";
  // Written straight to disk, because save_settings would refuse a document owned by user-2.
  std::ofstream(temp.data_dir() / "booth_settings.json") << theirs.dump();
  EXPECT_EQ(outcome("load_settings"), "error: account_scope_mismatch");
  EXPECT_EQ(outcome("save_settings", {{"settingsJson", theirs.dump()}}), "error: account_scope_mismatch");
}

TEST_F(AccountCommands, PaymentCodes) {
  support::sign_in_test_user(*security, "user-1");
  EXPECT_EQ(outcome("generate_qris", {{"amount", 25000}}),
            R"({"qr_string":"000201010211... Mock Data for Rp25000","amount":25000})");
  EXPECT_EQ(outcome("generate_qris", {{"amount", 1}}), R"({"qr_string":"000201010211... Mock Data for Rp1","amount":1})");
  EXPECT_EQ(outcome("generate_qris", {{"amount", 100000000}}),
            R"({"qr_string":"000201010211... Mock Data for Rp100000000","amount":100000000})");
  // The accepted range is 1 to 100000000 inclusive. These are its nearest neighbours outside; both
  // fit a u32, so the refusal comes from the command and not from argument reading.
  for (int amount : {0, 100000001}) EXPECT_EQ(outcome("generate_qris", {{"amount", amount}}), "error: invalid_payment_amount");

  // 160 characters is the longest accepted reference; 161 fails below.
  EXPECT_EQ(outcome("check_payment_status", {{"referenceId", std::string(160, 'a')}}), "true");
  EXPECT_EQ(outcome("check_payment_status", {{"referenceId", "ref_2024-ABC"}}), "true");
  // The last literal is split because "f" is a hex digit and would otherwise be read as part of
  // the \xa9 escape.
  for (const std::string& bad : {std::string(161, 'a'), std::string(""), std::string("ref 1"), std::string("r\xc3\xa9" "f")})
    EXPECT_EQ(outcome("check_payment_status", {{"referenceId", bad}}), "error: invalid_payment_reference") << bad;
}

TEST_F(AccountCommands, MediaFoldersMustBePickedBeforeSettingsUseThem) {
  support::sign_in_test_user(*security, "user-1");
  const fs::path folder = temp.root() / "Booth Media";
  fs::create_directories(folder);
  // The temporary folder may itself lie behind a symbolic link, so the canonical form is needed to
  // match what the picker command records.
  const std::string canonical = fs::canonical(folder).string();
  auto doc = settings_doc("{" + event("ev-1", "Gala", canonical) + "}");

  // The folder exists, but that is not enough: it must have been picked in this run.
  EXPECT_EQ(outcome("save_settings", {{"settingsJson", doc}}), "error: media_root_not_selected_natively");

  // Cancelling records nothing.
  EXPECT_EQ(outcome("select_event_media_root"), "null");
  EXPECT_EQ(outcome("save_settings", {{"settingsJson", doc}}), "error: media_root_not_selected_natively");

  // A path through a symbolic link is recorded as its canonical folder.
  fs::create_directory_symlink(folder, temp.root() / "link");
  window.choice = temp.root() / "link";
  // dump() adds the quotes and escapes that the raw reply body carries.
  EXPECT_EQ(outcome("select_event_media_root"), nlohmann::json(canonical).dump());
  EXPECT_EQ(call("save_settings", {{"settingsJson", doc}}).kind, shell::Reply::Kind::Json);

  // A rebuilt state (a restart) has forgotten the choice.
  security = support::signed_in_security_state(temp.data_dir());
  // The new state is signed in, so the error concerns the folder and not the session. The trailing
  // slash makes the folder text differ from the one already saved.
  auto other = settings_doc("{" + event("ev-1", "Gala", canonical + "/") + "}");
  EXPECT_EQ(outcome("save_settings", {{"settingsJson", other}}), "error: media_root_not_selected_natively");
}

TEST_F(AccountCommands, PickedChoicesThatAreNotFoldersAreRefused) {
  support::sign_in_test_user(*security, "user-1");
  std::ofstream(temp.root() / "file.txt") << "x";
  // A path that does not exist, a regular file and a relative path: an answer from the picker is
  // still checked.
  for (const fs::path& choice : {temp.root() / "missing", temp.root() / "file.txt", fs::path("relative/dir")}) {
    window.choice = choice;
    EXPECT_EQ(outcome("select_event_media_root"), "error: media_root_invalid") << choice;
  }
  // Looks into the state directly to show that no refused choice was recorded.
  EXPECT_TRUE(security->native_media_roots.roots.empty());
}

}  // namespace
}  // namespace pictova::app
