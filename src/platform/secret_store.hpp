// The system's credential facility: password texts stored by a target name.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pictova::platform {

enum class SecretStoreFailure {
  kUnavailable,  // no facility, or it would have to ask the user (locked, no keyring)
  kNotFound,     // no entry with that target name
  kFailed,       // anything else
};

struct SecretStoreError {
  SecretStoreFailure kind;
  std::string message;  // never holds the secret
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::string, SecretStoreError> get_password(std::string_view target) = 0;
  virtual std::expected<void, SecretStoreError> set_password(std::string_view target,
                                                             std::string_view password) = 0;
  // A missing entry is kNotFound.
  virtual std::expected<void, SecretStoreError> delete_password(std::string_view target) = 0;
};

// The Secret Service on the session bus (libsecret), generic entries whose attribute
// "target" holds the target name, in the default collection. It never prompts: a locked
// or absent keyring, or no service on the bus, is kUnavailable. The connection is set up
// once, on first use; if that fails every later call is kUnavailable too.
std::shared_ptr<SecretStore> open_secret_service_store();

}  // namespace pictova::platform
