// Runs against a real Secret Service: started by with-secret-service.sh, which sets
// PICTOVA_TEST_KEYRING to "unlocked" (a login keyring, open) or "absent" (no keyring).
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/secret_store.hpp"
#include "security/credential_vault.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

namespace fs = std::filesystem;
using platform::SecretStoreFailure;
using Clock = std::chrono::steady_clock;

// The vault puts the user and a dot before this name for its service entry: "device" gives
// "device.Pictova.LockPin.Primary", the target looked up below.
constexpr std::string_view kPrimary = "Pictova.LockPin.Primary";

// An unset variable becomes an empty string, which equals neither mode, so every test here skips
// when run without the script.
std::string keyring_mode() {
  const char* mode = std::getenv("PICTOVA_TEST_KEYRING");
  return mode ? mode : "";
}

// GTEST_SKIP returns from the enclosing function, so this must stand directly in a test body,
// before anything touches the service. The mode has to be a string literal because it is pasted
// into the message.
#define REQUIRE_KEYRING(mode)                                                                  \
  if (keyring_mode() != (mode)) GTEST_SKIP() << "needs with-secret-service.sh (keyring " mode ")"

// Reads an entry the way any other Secret Service client would: by the schema's name and
// the "target" attribute, without the program's own store.
std::optional<std::string> lookup_by_target(const std::string& target) {
  // Zeroing leaves the attribute after "target" with a null name, which is what ends the list.
  SecretSchema schema{};
  schema.name = "org.pictova.GenericCredential";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The last nullptr ends the attribute pairs. No match gives null with no error set, so the error
  // is checked first to tell a failure from an absent entry.
  gchar* password = secret_password_lookup_sync(&schema, nullptr, &error, "target", target.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!password) return std::nullopt;
  std::string out = password;
  secret_password_free(password);
  return out;
}

// Returns -1 on failure, which can't pass for a real count.
int items_with_target(const std::string& target) {
  // The table has no free functions and only borrows both strings, so `target` must outlive it.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL the search returns at most one item, and a duplicate would go
  // unnoticed.
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

TEST(SecretService, StoresReadsAndDeletesByTargetName) {
  REQUIRE_KEYRING("unlocked");
  auto store = platform::open_secret_service_store();
  const std::string target = "device.Pictova.LockPin.Primary";

  ASSERT_TRUE(store->set_password(target, "$argon2id$one"));
  EXPECT_EQ(lookup_by_target(target), "$argon2id$one");
  // Setting again replaces the entry instead of adding a second one.
  ASSERT_TRUE(store->set_password(target, "$argon2id$two \xC3\xA9"));
  EXPECT_EQ(items_with_target(target), 1);
  auto got = store->get_password(target);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "$argon2id$two \xC3\xA9");

  // The locked keyring test stores this name, so the two must not share a keyring in this order
  // reversed.
  auto missing = store->get_password("device.Pictova.LockPin.Backup");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SecretStoreFailure::kNotFound);

  ASSERT_TRUE(store->delete_password(target));
  EXPECT_EQ(lookup_by_target(target), std::nullopt);
  auto again = store->delete_password(target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SecretStoreFailure::kNotFound);
}

TEST(SecretService, VaultMirrorsIntoTheServiceAndFallsBackToIt) {
  REQUIRE_KEYRING("unlocked");
  support::TempDataDir data;
  CredentialVault vault(data.data_dir() / kCredentialVaultFolderName,
                        std::make_shared<const platform::DataProtection>(data.root() / "keys"),
                        platform::open_secret_service_store());

  ASSERT_TRUE(vault.write_secret(kPrimary, "device", "pin-hash"));
  EXPECT_EQ(lookup_by_target("device.Pictova.LockPin.Primary"), "pin-hash");

  // With the vault's files gone, the mirror answers.
  fs::remove_all(vault.root());
  // Two layers: the result says whether the read worked, the optional inside whether a secret
  // exists.
  auto read = vault.read_secret(kPrimary, "device");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "pin-hash");

  // The vault's files are already gone, so this delete has to reach the mirror by itself.
  ASSERT_TRUE(vault.delete_secret(kPrimary, "device"));
  EXPECT_EQ(lookup_by_target("device.Pictova.LockPin.Primary"), std::nullopt);
  // An absent secret is a successful read holding nullopt, unlike the store's kNotFound.
  EXPECT_EQ(*vault.read_secret(kPrimary, "device"), std::nullopt);
}

TEST(SecretServiceUnavailable, NoKeyringMeansUnavailableWithoutPrompting) {
  REQUIRE_KEYRING("absent");
  const auto started = Clock::now();
  auto store = platform::open_secret_service_store();
  // Storing would have to create a keyring, which asks for a password.
  auto set = store->set_password("device.Pictova.LockPin.Primary", "hash");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, SecretStoreFailure::kUnavailable) << set.error().message;
  auto got = store->get_password("device.Pictova.LockPin.Primary");
  ASSERT_FALSE(got);
  // With no keyring, either "not found" or "unavailable" is accepted here.
  EXPECT_NE(got.error().kind, SecretStoreFailure::kFailed) << got.error().message;

  support::TempDataDir data;
  CredentialVault vault(data.data_dir() / kCredentialVaultFolderName,
                        std::make_shared<const platform::DataProtection>(data.root() / "keys"), store);
  // The store refuses to save, yet the vault's write succeeds and the value reads back.
  ASSERT_TRUE(vault.write_secret(kPrimary, "device", "pin-hash"));
  EXPECT_EQ(*vault.read_secret(kPrimary, "device"), "pin-hash");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// Locks the login keyring for good: keep it last, it runs in a service of its own.
TEST(SecretServiceUnavailable, LockedKeyringMeansUnavailableWithoutPrompting) {
  REQUIRE_KEYRING("unlocked");
  auto store = platform::open_secret_service_store();
  // Stored while the keyring is open, so the later read fails because of the lock and not because
  // the entry is absent.
  ASSERT_TRUE(store->set_password("device.Pictova.LockPin.Backup", "before-lock"));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  // Null without an error means that no collection has the default alias, hence the check on
  // `error` in the message below.
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr) << (error ? error->message : "no default collection");
  // A one-node list on the stack that borrows `login`; it must not be passed to g_list_free.
  GList objects{login, nullptr, nullptr};
  // The call returns how many objects were locked, so at least 1 proves the lock took effect.
  ASSERT_GE(secret_service_lock_sync(service, &objects, nullptr, nullptr, &error), 1) << (error ? error->message : "");
  g_object_unref(login);
  g_object_unref(service);

  const auto started = Clock::now();
  auto got = store->get_password("device.Pictova.LockPin.Backup");
  ASSERT_FALSE(got);
  // The entry still exists, so a locked keyring must not be reported as kNotFound.
  EXPECT_EQ(got.error().kind, SecretStoreFailure::kUnavailable) << got.error().message;
  auto set = store->set_password("device.Pictova.LockPin.Backup", "after-lock");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, SecretStoreFailure::kUnavailable) << set.error().message;
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pictova::security
