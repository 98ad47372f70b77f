// Per-user protection of small secrets at rest: what only the same user can read back.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictova::platform {

inline constexpr std::string_view kDataProtectionKeyFileName = "data-protection.key";

// Bytes that are overwritten with zeros when they go away. Not copyable; a move hands
// the buffer over, so no stray copy is left behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::string_view view() const;
  // Shrinks without reallocating, wiping the bytes dropped.
  void truncate(std::size_t size);

 private:
  void wipe();
  std::vector<unsigned char> bytes_;
};

// Authenticated encryption with a random per-user key kept in "data-protection.key"
// (mode 0600, in a 0700 folder of the user's configuration, never in the data
// directory). `entropy` is bound to the blob: opening it with other entropy fails, as
// does opening it with another key. A key file that other users can read, or that
// belongs to another user, is refused and never replaced.
class DataProtection {
 public:
  // The current user's key folder: $XDG_CONFIG_HOME/pictova, else ~/.config/pictova.
  DataProtection();
  // A given key folder (tests).
  explicit DataProtection(std::filesystem::path key_folder);

  // The blob: 12-byte nonce, ciphertext, 16-byte tag. Creates the key on first use.
  std::expected<std::string, std::string> protect(std::string_view data, std::string_view entropy) const;
  // Never creates a key: without one nothing can be opened.
  std::expected<SecretBytes, std::string> unprotect(std::string_view blob, std::string_view entropy) const;

  // The folder in use, none when neither XDG_CONFIG_HOME nor HOME could be found.
  const std::optional<std::filesystem::path>& key_folder() const { return key_folder_; }

 private:
  std::optional<std::filesystem::path> key_folder_;
};

// $XDG_CONFIG_HOME/pictova when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/pictova (HOME, else the password database).
std::optional<std::filesystem::path> default_data_protection_folder();

}  // namespace pictova::platform
