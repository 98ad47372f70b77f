/*
 * Runs the Secret Service store with no session bus to reach, where get, set and delete must each
 * fail with kUnavailable instead of hanging. The guard class changes the process environment for
 * the length of the test and restores it on scope exit, so it has to be in place before the store
 * is opened. The same test then takes a credential vault through write, read and delete in that
 * environment.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/credential_vault.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::platform {
namespace {

namespace fs = std::filesystem;

// Points the session bus at a socket nobody listens on, with no display to start one from.
class NoSessionBus {
 public:
  explicit NoSessionBus(const fs::path& folder) {
    // Both old values are recorded before either variable changes, so the destructor can restore
    // the exact starting state.
    save("DBUS_SESSION_BUS_ADDRESS");
    save("DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  ~NoSessionBus() {
    for (const auto& [name, value] : saved_) {
      // A variable that was absent is removed again, not set to an empty string, which getenv
      // would report as present.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  NoSessionBus(const NoSessionBus&) = delete;
  NoSessionBus& operator=(const NoSessionBus&) = delete;

 private:
  void save(const char* name) {
    const char* value = std::getenv(name);
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the same variable.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SecretServiceStore, WithoutAServiceEveryCallIsUnavailableAtOnce) {
  support::TempDataDir data;
  NoSessionBus no_bus(data.root());
  const auto started = std::chrono::steady_clock::now();

  auto store = open_secret_service_store();
  auto got = store->get_password("device.Pictova.LockPin.Primary");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecretStoreFailure::kUnavailable) << got.error().message;
  auto set = store->set_password("device.Pictova.LockPin.Primary", "hash");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, SecretStoreFailure::kUnavailable);
  auto removed = store->delete_password("device.Pictova.LockPin.Primary");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, SecretStoreFailure::kUnavailable);

  // The vault built for the program carries on without its mirror.
  auto vault = security::open_credential_vault(data.data_dir());
  ASSERT_TRUE(vault->write_secret("Pictova.Auth.RefreshToken", "u", "token"));
  auto read = vault->read_secret("Pictova.Auth.RefreshToken", "u");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "token");
  ASSERT_TRUE(vault->delete_secret("Pictova.Auth.RefreshToken", "u"));
  EXPECT_EQ(*vault->read_secret("Pictova.Auth.RefreshToken", "u"), std::nullopt);
  // An account that was never written reads like a deleted one: a successful result holding
  // nullopt, not an error.
  EXPECT_EQ(*vault->read_secret("Pictova.Auth.RefreshToken", "never"), std::nullopt);

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The key went to the user's configuration folder, not into the data directory.
  EXPECT_TRUE(fs::exists(data.xdg_config_home() / "pictova" / kDataProtectionKeyFileName));
}

}  // namespace
}  // namespace pictova::platform
