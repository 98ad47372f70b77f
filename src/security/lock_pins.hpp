// The staff lock PINs: a primary and a backup, either of which unlocks the operator
// settings. Only Argon2 hashes are stored, in the credential store; wrong PINs are
// counted in the security metadata, which imposes a cooldown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace pictova::security {

struct SecurityState;

inline constexpr std::string_view kPrimaryPinService = "Pictova.LockPin.Primary";
inline constexpr std::string_view kBackupPinService = "Pictova.LockPin.Backup";
inline constexpr std::string_view kLockPinAccount = "device";

inline constexpr std::string_view kPinFormatInvalid = "pin_must_be_4_to_8_digits";
inline constexpr std::string_view kPinHashFailed = "pin_hash_failed";
inline constexpr std::string_view kPinNotConfigured = "pin_not_configured";
inline constexpr std::string_view kPinVerificationFailed = "pin_verification_failed";

// The Argon2id cost of new PIN hashes. Only tests pass anything but kPinHashCost, to keep
// their hashes cheap; stored hashes are always checked with the cost they carry.
struct PinHashCost {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t lanes = 1;
};
inline constexpr PinHashCost kPinHashCost{};
inline constexpr std::size_t kPinSaltBytes = 16;
inline constexpr std::size_t kPinHashBytes = 32;

enum class PinOperation { Keep, Clear, Set };

// What to do with one PIN; `value` is the new PIN of a Set and empty otherwise.
struct PinPatch {
  PinOperation operation = PinOperation::Keep;
  std::string value;
};

// A patch after hashing: `phc` is the stored string of a Set and empty otherwise.
struct PreparedPinPatch {
  PinOperation operation = PinOperation::Keep;
  std::string phc;
};

struct LockPinUpdate {
  PinPatch primary;
  PinPatch backup;
};

struct LockPinStatus {
  bool configured = false;
  bool primary_configured = false;
  bool backup_configured = false;
  std::uint64_t retry_after_ms = 0;

  bool operator==(const LockPinStatus&) const = default;
};

struct PinVerification {
  bool verified = false;
  std::uint64_t retry_after_ms = 0;

  bool operator==(const PinVerification&) const = default;
};

// {"configured", "primaryConfigured", "backupConfigured", "retryAfterMs"}
void to_json(nlohmann::ordered_json& json, const LockPinStatus& status);
// {"verified", "retryAfterMs"}
void to_json(nlohmann::ordered_json& json, const PinVerification& verification);

// The argument of update_lock_pins: {"primary": patch, "backup": patch} with no other key,
// or the two patches as an array. A patch is {"operation": "keep" | "clear"} (other keys
// ignored) or {"operation": "set", "value": "<pin>"} (no other key). The error is the
// cause alone, worded like the other argument errors.
std::expected<LockPinUpdate, std::string> read_lock_pin_update(const nlohmann::json& value);

// 4 to 8 ASCII digits; otherwise "pin_must_be_4_to_8_digits".
std::expected<void, std::string> validate_pin_format(std::string_view pin);

// "$argon2id$v=19$m=..,t=..,p=..$<salt>$<hash>" with a fresh 16-byte salt from the system's
// random source. Blocking: call it on the blocking pool.
std::expected<std::string, std::string> hash_pin(std::string_view pin, const PinHashCost& cost = kPinHashCost);

// True when `pin` matches the stored string. The string is read strictly:
//   $<argon2d|argon2i|argon2id>[$v=<16|19>]$m=<m>,t=<t>,p=<p>$<salt>$<hash>
// with a missing version read as 19, decimal numbers without sign or leading zero,
// 1 <= t, 1 <= p <= 2^24-1, 8*p <= m, m at most 16 times and m*t at most 16 times those
// of kPinHashCost, salt (8 to 64 bytes) and hash (4 to 64 bytes) in unpadded canonical
// standard Base64. Anything else gives false. Blocking.
bool verify_pin_hash(std::string_view pin, std::string_view phc);

// True when verify_pin_hash reads `phc` at all (the strict form and cost limits above);
// cheap, computes nothing. A string that fails this never matches any PIN.
bool is_readable_pin_hash(std::string_view phc);

// Checks every record that is present (both, even when the first matches, so the time
// taken does not tell which one matched); true when any matches. Blocking.
bool verify_pin_against_records(std::string_view pin, const std::optional<std::string>& primary,
                                const std::optional<std::string>& backup);

// Keep and clear at once; a set is format-checked at once and hashed on the blocking pool.
std::expected<PreparedPinPatch, std::string> hash_pin_async(const PinPatch& patch,
                                                            const PinHashCost& cost = kPinHashCost);
// Both patches hashed side by side; the first error (the primary's when both are malformed).
std::expected<std::pair<PreparedPinPatch, PreparedPinPatch>, std::string> hash_pin_pair(
    const PinPatch& primary, const PinPatch& backup, const PinHashCost& cost = kPinHashCost);

// Writes or deletes the record of `service` (account "device"); the store's error code.
std::expected<void, std::string> apply_pin_patch(SecurityState& state, std::string_view service,
                                                 const PreparedPinPatch& patch);

// Needs a session; which PINs are stored and the cooldown left.
std::expected<LockPinStatus, std::string> read_lock_pin_state(SecurityState& state);

// The commands. Each needs a signed-in session and blocks its task until done.
std::expected<LockPinStatus, std::string> lock_pin_status(SecurityState& state);
std::expected<PinVerification, std::string> verify_lock_pin(SecurityState& state, std::string_view pin);
std::expected<LockPinStatus, std::string> update_lock_pins(SecurityState& state, const LockPinUpdate& update,
                                                           const PinHashCost& cost = kPinHashCost);

}  // namespace pictova::security
