#include "security/credential_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace pictova::security {
namespace {

constexpr std::string_view kTombstoneContent = "deleted";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

enum class ReadOutcome { kRead, kMissing, kFailed };

// The whole file; a missing file is told apart from every other failure.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& out) {
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::kFailed;
    if (n == 0) return ReadOutcome::kRead;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Removing what is not there counts as done.
bool remove_if_present(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::string vault_entropy(std::string_view service, std::string_view account) {
  std::string bytes;
  bytes.reserve(service.size() + 1 + account.size());
  bytes.append(service).push_back('\0');
  bytes.append(account);
  return bytes;
}

std::string vault_entry_hash(std::string_view service, std::string_view account) {
  return core::sha256_hex(vault_entropy(service, account));
}

std::filesystem::path vault_secret_path(const std::filesystem::path& root, std::string_view service,
                                        std::string_view account) {
  return root / (vault_entry_hash(service, account) + ".dpapi");
}

std::filesystem::path vault_tombstone_path(const std::filesystem::path& root, std::string_view service,
                                           std::string_view account) {
  return root / (vault_entry_hash(service, account) + ".deleted");
}

std::string credential_manager_target(std::string_view service, std::string_view account) {
  std::string target;
  target.reserve(account.size() + 1 + service.size());
  target.append(account).push_back('.');
  target.append(service);
  return target;
}

std::expected<void, std::string> write_vault_file_atomically(const std::filesystem::path& root,
                                                             const std::filesystem::path& target,
                                                             std::string_view bytes) {
  std::error_code error;
  if (root.has_parent_path()) std::filesystem::create_directories(root.parent_path(), error);
  if (error) return fail(kCredentialStoreWriteFailed);
  // The vault folder is the user's alone.
  if (::mkdir(root.c_str(), 0700) != 0 && (errno != EEXIST || !std::filesystem::is_directory(root, error))) {
    return fail(kCredentialStoreWriteFailed);
  }

  // Each write has its own temporary file, so concurrent writes of one entry never mix.
  std::filesystem::path temp = target;
  temp.replace_extension(core::new_uuid_v4() + ".tmp");
  core::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(kCredentialStoreWriteFailed);
  const bool written = core::write_all(file.get(), bytes) == 0 && ::fsync(file.get()) == 0 && file.close() == 0;
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail(kCredentialStoreWriteFailed);
  }
  // The replacement must survive a power cut before the caller relies on it.
  if (!core::fsync_folder(root)) return fail(kCredentialStoreWriteFailed);
  return {};
}

CredentialVault::CredentialVault(std::filesystem::path root, std::shared_ptr<const platform::DataProtection> protection,
                                 std::shared_ptr<platform::SecretStore> mirror)
    : root_(std::move(root)), protection_(std::move(protection)), mirror_(std::move(mirror)) {}

std::expected<std::optional<std::string>, std::string> CredentialVault::read_secret(std::string_view service,
                                                                                    std::string_view account) {
  // A deleted entry stays deleted whatever the mirror still holds.
  if (regular_file_exists(vault_tombstone_path(root_, service, account))) return std::nullopt;

  std::string blob;
  switch (read_whole_file(vault_secret_path(root_, service, account), blob)) {
    case ReadOutcome::kFailed:
      return fail(kCredentialStoreReadFailed);
    case ReadOutcome::kMissing: {
      // Only a secret that never had a file here comes from the mirror; it stays there.
      if (!mirror_) return std::nullopt;
      auto password = mirror_->get_password(credential_manager_target(service, account));
      if (!password) return std::nullopt;
      return std::optional<std::string>(std::move(*password));
    }
    case ReadOutcome::kRead:
      break;
  }

  // A file that cannot be opened (another user's, damaged, moved from another entry) is
  // an error, never a reason to fall back to the mirror.
  auto plain = protection_->unprotect(blob, vault_entropy(service, account));
  if (!plain) return fail(kCredentialStoreReadFailed);
  if (!core::is_valid_utf8(plain->view())) return fail(kCredentialStoreReadFailed);
  return std::optional<std::string>(std::string(plain->view()));
}

std::expected<void, std::string> CredentialVault::write_secret(std::string_view service, std::string_view account,
                                                               std::string_view secret) {
  // Secrets are text; one that is not UTF-8 could be stored but never read back.
  if (!core::is_valid_utf8(secret)) return fail(kCredentialStoreWriteFailed);
  auto blob = protection_->protect(secret, vault_entropy(service, account));
  if (!blob) return fail(kCredentialStoreWriteFailed);
  if (auto written = write_vault_file_atomically(root_, vault_secret_path(root_, service, account), *blob); !written) {
    return written;
  }
  if (!remove_if_present(vault_tombstone_path(root_, service, account))) return fail(kCredentialStoreWriteFailed);

  // The mirror is a convenience copy: the files are the truth, so its failure is ignored.
  if (mirror_) (void)mirror_->set_password(credential_manager_target(service, account), secret);
  return {};
}

std::expected<void, std::string> CredentialVault::delete_secret(std::string_view service, std::string_view account) {
  if (auto marked = write_vault_file_atomically(root_, vault_tombstone_path(root_, service, account), kTombstoneContent);
      !marked) {
    return marked;
  }
  if (!remove_if_present(vault_secret_path(root_, service, account))) return fail(kCredentialStoreDeleteFailed);
  if (mirror_) (void)mirror_->delete_password(credential_manager_target(service, account));
  return {};
}

std::shared_ptr<CredentialStore> open_credential_vault(const std::filesystem::path& security_dir) {
  return std::make_shared<CredentialVault>(security_dir / kCredentialVaultFolderName,
                                           std::make_shared<const platform::DataProtection>(),
                                           platform::open_secret_service_store());
}

}  // namespace pictova::security
