// Token answers of the fake account backend and an in-memory credential mirror.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"

namespace pictova::security::test {

// The defaults form a complete answer, and tests override single fields with designated
// initialisers, which must follow the declaration order. An empty optional leaves its key out and
// does not write null, so tests that need a null write the JSON by hand.
struct TokenReply {
  std::string access_token = "access-1";
  std::string refresh_token = "refresh-1";
  std::string user_id = "user-1";
  std::optional<std::string> email = "staff@example.com";
  std::optional<std::uint64_t> expires_in = 3600;
  std::optional<std::uint64_t> expires_at = std::nullopt;

  std::string json() const {
    // The ordered variant keeps keys in insertion order instead of sorting them.
    nlohmann::ordered_json j;
    j["access_token"] = access_token;
    j["token_type"] = "bearer";
    if (expires_in) j["expires_in"] = *expires_in;
    if (expires_at) j["expires_at"] = *expires_at;
    j["refresh_token"] = refresh_token;
    j["user"] = {{"id", user_id}, {"aud", "authenticated"}};
    // Has to follow the assignment of the whole user object, which would otherwise overwrite the
    // email.
    if (email) j["user"]["email"] = *email;
    return j.dump();
  }
};

// Stands in for the system's credential facility so that no real keyring is touched.
class MemoryMirror final : public platform::SecretStore {
 public:
  std::expected<std::string, platform::SecretStoreError> get_password(std::string_view target) override {
    std::lock_guard lock(mutex_);
    // The map is keyed by std::string and its default comparison takes no string_view, hence the
    // conversion.
    auto it = entries_.find(std::string(target));
    // A missing entry is an error, distinct from a stored empty password.
    if (it == entries_.end())
      return std::unexpected(platform::SecretStoreError{platform::SecretStoreFailure::kNotFound, "none"});
    return it->second;
  }
  std::expected<void, platform::SecretStoreError> set_password(std::string_view target,
                                                               std::string_view password) override {
    std::lock_guard lock(mutex_);
    // Adds the entry or replaces an existing one.
    entries_[std::string(target)] = std::string(password);
    return {};
  }
  std::expected<void, platform::SecretStoreError> delete_password(std::string_view target) override {
    std::lock_guard lock(mutex_);
    // erase returns the number removed, so deleting the same target twice gives kNotFound the
    // second time.
    if (entries_.erase(std::string(target)) == 0)
      return std::unexpected(platform::SecretStoreError{platform::SecretStoreFailure::kNotFound, "none"});
    return {};
  }

 private:
  // Held by each method for its whole body, including the copy that get_password returns.
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace pictova::security::test
