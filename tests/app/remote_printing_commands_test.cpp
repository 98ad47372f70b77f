// The remote printing rows of the command table, driven as the web UI calls them.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "remote_printing/discovery.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::app {
namespace {

// Hands the reply over through a promise, because the callback may run on another thread after
// dispatch_command has returned. The callback shares ownership of the promise, which also keeps
// the lambda copyable.
shell::Reply call(const AppStates& states, const std::string& name, const std::string& body) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  EXPECT_TRUE(dispatch_command(states, {name, body, false}, [promise](shell::Reply r) { promise->set_value(r); }));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

TEST(RemotePrintingCommands, ListNeedsNoSessionAndConnectReadsItsArgument) {
  support::TempDataDir temp;
  AppStates states;
  states.security = support::test_security_state(temp.data_dir());
  states.discovery = remote_printing::new_remote_printer_discovery();

  auto listed = call(states, "list_print_servers", "{}");
  EXPECT_EQ(listed.kind, shell::Reply::Kind::Json);
  // With nobody signed in and nothing registered, the answer is an empty array and not an error.
  EXPECT_EQ(listed.body, "[]");

  ASSERT_TRUE(remote_printing::add_manual_print_server(
      *states.discovery, {"srv-1", "Front", "http://10.0.0.2:43821", 1, "", 9, "manual"}));
  // The whole text is compared, so the member names and their order are part of what the web UI
  // can rely on.
  EXPECT_EQ(call(states, "list_print_servers", "{}").body,
            R"([{"id":"srv-1","displayName":"Front","endpoint":"http://10.0.0.2:43821","apiVersion":1,)"
            R"("appVersion":"","lastSeen":9,"source":"manual"}])");

  auto no_endpoint = call(states, "connect_print_server", "{}");
  EXPECT_EQ(no_endpoint.kind, shell::Reply::Kind::Error);
  // Only the name of the missing argument is checked here, not the full wording.
  EXPECT_NE(no_endpoint.body.find("endpoint"), std::string::npos) << no_endpoint.body;

  // Signed out: refused before the registry is touched.
  auto forget = call(states, "forget_manual_print_server", R"({"serverId":"srv-1"})");
  EXPECT_EQ(forget.body, R"("authentication_required")");
  EXPECT_EQ(remote_printing::list_print_servers(*states.discovery).size(), 1u);

  support::sign_in_test_user(*states.security, "user-1");
  EXPECT_EQ(call(states, "forget_manual_print_server", R"({"serverId":"srv-1"})").body, "true");
  // The first call removed the server, so the same id now finds nothing. That is a plain false,
  // not an error.
  EXPECT_EQ(call(states, "forget_manual_print_server", R"({"serverId":"srv-1"})").body, "false");
}

}  // namespace
}  // namespace pictova::app
