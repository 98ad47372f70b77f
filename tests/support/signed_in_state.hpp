// A SecurityState with an account already signed in, for tests of commands that need
// a session. Secrets stay in memory; the account backend is never called.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "security/security_state.hpp"

namespace pictova::support {

// Keeps secrets in a map for as long as the object lives. Each of the three operations takes the
// mutex, so calls from several threads do not disturb one another.
class MemoryCredentialStore final : public security::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, account));
    // A missing entry is a successful, empty optional. The outer expected stands for a failing
    // store, which this one never reports.
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Erasing an absent key does nothing, so deleting the same secret twice succeeds both times.
    entries_.erase(key(service, account));
    return {};
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(account) + "." + std::string(service);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// A state over `data_dir` with nobody signed in.
inline std::shared_ptr<security::SecurityState> test_security_state(const std::filesystem::path& data_dir) {
  security::SecurityStateOptions options;
  auto store = std::make_shared<MemoryCredentialStore>();
  // The lambda holds the shared pointer, so each opening through these options gets the same
  // store, whatever path is passed.
  options.open_credential_store = [store](const std::filesystem::path&) { return store; };
  auto state = security::new_security_state(data_dir, "https://auth.invalid", "test-key", options);
  // The caller needs a state to go on with, so a failure is thrown and carries the error text.
  if (!state) throw std::runtime_error("test security state: " + state.error());
  return *state;
}

// Puts the session in place directly, with no login request. Only the user id varies; the token
// and e-mail address are fixed.
inline void sign_in_test_user(security::SecurityState& state, const std::string& user_id) {
  state.auth->set_session(security::AuthSession{"test-access-token", {user_id, "staff@example.com"},
                                                static_cast<std::uint64_t>(4102444800)});  // 2100-01-01
}

inline std::shared_ptr<security::SecurityState> signed_in_security_state(const std::filesystem::path& data_dir,
                                                                         const std::string& user_id = "user-1") {
  auto state = test_security_state(data_dir);
  sign_in_test_user(*state, user_id);
  return state;
}

}  // namespace pictova::support
