// Where the kiosk keeps its secrets: encrypted files in "credential-vault", mirrored into
// the system's credential facility.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"
#include "platform/secret_store.hpp"

namespace pictova::security {

inline constexpr std::string_view kCredentialVaultFolderName = "credential-vault";

inline constexpr std::string_view kCredentialStoreReadFailed = "credential_store_read_failed";
inline constexpr std::string_view kCredentialStoreWriteFailed = "credential_store_write_failed";
inline constexpr std::string_view kCredentialStoreDeleteFailed = "credential_store_delete_failed";
inline constexpr std::string_view kCredentialStoreUnavailable = "credential_store_unavailable";

// Secret storage by service and account. Errors are the codes above.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when there is no such secret (or it was deleted).
  virtual std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                             std::string_view account) = 0;
  virtual std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                        std::string_view secret) = 0;
  virtual std::expected<void, std::string> delete_secret(std::string_view service, std::string_view account) = 0;
};

// Per entry: "<hash>.dpapi" holds the protected secret, "<hash>.deleted" marks a deleted
// entry so that a copy left in the mirror is never read again. The mirror is written on
// every write and delete (its failures are ignored) and read only when no file exists.
// Holds no lock: each write goes through its own temporary file and the last rename wins.
class CredentialVault final : public CredentialStore {
 public:
  CredentialVault(std::filesystem::path root, std::shared_ptr<const platform::DataProtection> protection,
                  std::shared_ptr<platform::SecretStore> mirror);

  const std::filesystem::path& root() const { return root_; }

  std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                     std::string_view account) override;
  // A secret that is not valid UTF-8 is refused ("credential_store_write_failed").
  std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) override;
  std::expected<void, std::string> delete_secret(std::string_view service, std::string_view account) override;

 private:
  std::filesystem::path root_;
  std::shared_ptr<const platform::DataProtection> protection_;
  std::shared_ptr<platform::SecretStore> mirror_;
};

// The vault in `security_dir`/credential-vault with the current user's data protection
// and the Secret Service mirror. Only forms the path: the folder appears on first write.
std::shared_ptr<CredentialStore> open_credential_vault(const std::filesystem::path& security_dir);

// SHA-256 of service, a zero byte and account, as 64 lower-case hex digits.
std::string vault_entry_hash(std::string_view service, std::string_view account);
std::filesystem::path vault_secret_path(const std::filesystem::path& root, std::string_view service,
                                        std::string_view account);
std::filesystem::path vault_tombstone_path(const std::filesystem::path& root, std::string_view service,
                                           std::string_view account);
// The bytes bound to an entry's blob: service, a zero byte, account.
std::string vault_entropy(std::string_view service, std::string_view account);
// The mirror's target name: account, ".", service.
std::string credential_manager_target(std::string_view service, std::string_view account);

// Creates `root` (0700) and replaces `target` through "<stem>.<uuid>.tmp" beside it
// (0600, flushed); fails with "credential_store_write_failed", leaving no temporary file.
std::expected<void, std::string> write_vault_file_atomically(const std::filesystem::path& root,
                                                             const std::filesystem::path& target,
                                                             std::string_view bytes);

}  // namespace pictova::security
