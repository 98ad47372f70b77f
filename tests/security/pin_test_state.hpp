// A security state for the lock-PIN and migration tests: secrets in memory, a clock the
// test moves, and an account backend that records the tokens it was asked to revoke.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/metadata.hpp"
#include "security/security_state.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/signed_in_state.hpp"

namespace pictova::security::test {

class RevocationBackend final : public AuthBackend {
 public:
  std::expected<AuthResponse, std::string> login(std::string_view, std::string_view) override {
    return std::unexpected(std::string(kAuthNotConfigured));
  }
  std::expected<AuthResponse, std::string> refresh(std::string_view) override {
    return std::unexpected(std::string(kAuthNotConfigured));
  }
  std::expected<void, std::string> logout(std::string_view access_token) override {
    std::lock_guard lock(mutex_);
    revoked_.emplace_back(access_token);
    if (fail) return std::unexpected(std::string(kLogoutNetworkError));
    return {};
  }
  std::vector<std::string> revoked() const {
    std::lock_guard lock(mutex_);
    return revoked_;
  }

  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> revoked_;
};

// Wraps a store so that a test can make each kind of call fail.
class FlakyStore final : public CredentialStore {
 public:
  explicit FlakyStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view account) override {
    if (fail_reads) return std::unexpected(std::string(kCredentialStoreReadFailed));
    return inner_->read_secret(service, account);
  }
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
    if (fail_writes) return std::unexpected(std::string(kCredentialStoreWriteFailed));
    return inner_->write_secret(service, account, secret);
  }
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view account) override {
    if (fail_deletes) return std::unexpected(std::string(kCredentialStoreDeleteFailed));
    return inner_->delete_secret(service, account);
  }

  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_deletes{false};

 private:
  std::shared_ptr<CredentialStore> inner_;
};

// Everything a state refers to lives here, so it outlives the state. `data_dir` serves as
// both the data folder and the security folder, as it does on a kiosk.
struct PinTestState {
  explicit PinTestState(const std::filesystem::path& data_dir)
      : memory(std::make_shared<support::MemoryCredentialStore>()),
        store(std::make_shared<FlakyStore>(memory)),
        backend(std::make_shared<RevocationBackend>()) {
    reopen(data_dir);
  }

  // A new state over the same folder and store, as at the next start.
  void reopen(const std::filesystem::path& data_dir) {
    state = std::make_shared<SecurityState>(load_security_metadata(data_dir / kSecurityMetadataFileName), data_dir,
                                            data_dir, new_auth_service(backend, store, clock), store, console);
  }

  void sign_in() { support::sign_in_test_user(*state, "user-1"); }

  support::FakeClock clock;
  support::ConsoleCapture console;
  std::shared_ptr<support::MemoryCredentialStore> memory;
  std::shared_ptr<FlakyStore> store;
  std::shared_ptr<RevocationBackend> backend;
  std::shared_ptr<SecurityState> state;
};

}  // namespace pictova::security::test
