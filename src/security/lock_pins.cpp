/*
 * Turns staff PINs into Argon2id strings for the credential store and checks typed PINs against
 * them, under a cooldown kept in the security metadata. An update goes from read_lock_pin_update
 * through hash_pin_pair to apply_pin_patch, so both hashes exist before the store is touched. A
 * check goes through verify_lock_pin, which holds state.pin_lock from reading the cooldown to
 * counting the outcome and sends the Argon2 work to the blocking pool. Stored strings are parsed
 * strictly, with cost limits, before any memory is spent on them.
 */
#include "security/lock_pins.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/json_value.hpp"
#include "core/runtime.hpp"
#include "security/security_state.hpp"

namespace pictova::security {
namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Bounds of what a stored string may carry beyond Argon2's own limits; far above anything
// this program writes (16-byte salt, 32-byte hash).
constexpr std::size_t kMinSaltBytes = ARGON2_MIN_SALT_LENGTH;
constexpr std::size_t kMaxSaltBytes = 64;
constexpr std::size_t kMinHashBytes = ARGON2_MIN_OUTLEN;
// Verification asks Argon2 for as many output bytes as the stored hash has, so this ceiling also
// bounds the buffer a stored string can demand.
constexpr std::size_t kMaxHashBytes = 64;
// A check runs while the PIN lock is held, so the cost a stored string may ask for is
// bounded: at most 16 times the memory and the work (memory times passes) of the strings
// this program writes. A costlier string is unusable, like a malformed one.
constexpr std::uint64_t kMaxStoredMemoryKib = 16ULL * kPinHashCost.memory_kib;
// With the current cost this is 16 * 65536 * 3 = 3145728: a string at the memory ceiling of
// 1048576 KiB may ask for 3 passes, one at 65536 KiB for 48. Both limits follow kPinHashCost, so
// cutting that cost more than 16 times would make strings stored with the old one unreadable.
constexpr std::uint64_t kMaxStoredWork = 16ULL * kPinHashCost.memory_kib * kPinHashCost.iterations;

std::uint64_t saturating_ms(std::uint64_t secs) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max / 1000 keeps the test itself from overflowing: 30 gives 30000, and anything
  // too large gives max.
  return secs > max / 1000 ? max : secs * 1000;
}

// ---- the stored string ----

struct StoredPinHash {
  argon2_type type = Argon2_id;
  // Stays at 19 when the string has no version field.
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
  // Decoded bytes, not Base64 text. The length of `hash` is also the output length that
  // verify_pin_hash asks of Argon2.
  std::string salt;
  std::string hash;
};

// The stored form carries no padding: a 16-byte salt encodes to 24 characters ending in "==" and
// is kept as 22, a 32-byte hash goes from 44 to 43.
std::string b64_unpadded(std::string_view bytes) {
  std::string text = core::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Unpadded standard Base64 whose unused bits are zero, so every value has one spelling.
std::optional<std::string> b64_unpadded_decode(std::string_view text) {
  // A remainder of 1 cannot occur in Base64, since one character holds 6 bits and fills no byte.
  // '=' is refused because the padding is added below, and accepting it would allow a second
  // spelling.
  if (text.empty() || text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  // The outer % 4 turns 4 into 0 for text that is already whole; 22 characters get two '=' and 43
  // get one.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto bytes = core::base64_decode(padded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A decimal without sign or leading zero that fits 32 bits.
std::optional<std::uint32_t> phc_decimal(std::string_view text) {
  // Ten digits is the length of 4294967295, and even 9999999999 fits the 64-bit value below, so
  // from_chars cannot overflow and its result needs no check. A lone "0" passes; the parser sets
  // the minimum of each parameter.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Takes "name=number" with exactly this name: for "m", "m=65536" gives 65536 while "m=" and
// "mem=1" give none. The length test comes first so that item[name.size()] is in range.
std::optional<std::uint32_t> phc_param(std::string_view item, std::string_view name) {
  if (item.size() <= name.size() + 1 || item.substr(0, name.size()) != name || item[name.size()] != '=')
    return std::nullopt;
  return phc_decimal(item.substr(name.size() + 1));
}

// Keeps empty parts, so n separators give n + 1 parts and a doubled or trailing separator changes
// the count. The parts are views into `text` and are valid only while its storage lives.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Cuts "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<hash>" into five fields after the leading '$', or
// four without the version. A value is returned only after every test has passed, so Argon2 never
// runs on a half-checked string.
std::optional<StoredPinHash> parse_stored_pin_hash(std::string_view phc) {
  if (phc.empty() || phc[0] != '$') return std::nullopt;
  auto fields = split(phc.substr(1), '$');
  StoredPinHash parsed;

  if (fields.size() != 4 && fields.size() != 5) return std::nullopt;
  if (fields[0] == "argon2id") {
    parsed.type = Argon2_id;
  } else if (fields[0] == "argon2i") {
    parsed.type = Argon2_i;
  } else if (fields[0] == "argon2d") {
    parsed.type = Argon2_d;
  } else {
    return std::nullopt;
  }

  // Index of the parameter field: 1 without a version, 2 with one. Salt and hash follow at next +
  // 1 and next + 2, which the field count above guarantees to exist.
  std::size_t next = 1;
  if (fields.size() == 5) {
    auto version = phc_param(fields[1], "v");
    if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) return std::nullopt;
    parsed.version = *version;
    next = 2;
  }  // without a version field the string is read as version 19

  // The order is fixed: "t=3,m=65536,p=1" is refused, and so is a fourth parameter.
  auto params = split(fields[next], ',');
  if (params.size() != 3) return std::nullopt;
  auto m = phc_param(params[0], "m");
  auto t = phc_param(params[1], "t");
  auto p = phc_param(params[2], "p");
  if (!m || !t || !p) return std::nullopt;
  if (*t < ARGON2_MIN_TIME || *p < ARGON2_MIN_LANES || *p > ARGON2_MAX_LANES) return std::nullopt;
  if (static_cast<std::uint64_t>(*m) < 8ULL * *p) return std::nullopt;  // Argon2's floor: 8 KiB per lane
  // The product is taken in 64 bits, where two 32-bit numbers cannot overflow. Together with the
  // floor above, the memory ceiling also holds the lanes to 1048576 / 8 = 131072.
  if (*m > kMaxStoredMemoryKib || static_cast<std::uint64_t>(*m) * *t > kMaxStoredWork) return std::nullopt;
  parsed.memory_kib = *m;
  parsed.iterations = *t;
  parsed.lanes = *p;

  auto salt = b64_unpadded_decode(fields[next + 1]);
  auto hash = b64_unpadded_decode(fields[next + 2]);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) return std::nullopt;
  if (!hash || hash->size() < kMinHashBytes || hash->size() > kMaxHashBytes) return std::nullopt;
  parsed.salt = std::move(*salt);
  parsed.hash = std::move(*hash);
  return parsed;
}

// The raw Argon2 output; none when libargon2 refuses or runs out of memory.
std::optional<std::string> argon2_raw(argon2_type type, std::uint32_t version, std::uint32_t memory_kib,
                                      std::uint32_t iterations, std::uint32_t lanes, std::string_view pin,
                                      std::string_view salt, std::size_t out_len) {
  // pwdlen is a 32-bit field, so the cast below would cut a longer input.
  if (pin.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::string out(out_len, '\0');
  // argon2_context takes non-const pointers, hence the copies of PIN and salt.
  std::string password(pin);
  std::string salt_copy(salt);
  // Zeroing leaves the optional secret, associated data and allocator hooks unset, so libargon2
  // works without them.
  argon2_context context{};
  context.out = reinterpret_cast<std::uint8_t*>(out.data());
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = reinterpret_cast<std::uint8_t*>(salt_copy.data());
  context.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  context.t_cost = iterations;
  context.m_cost = memory_kib;
  context.lanes = lanes;
  context.threads = 1;  // the lanes give the same result on one thread
  context.version = version;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, type);
  // Wiped before the result is looked at, so that success and failure both clear it.
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `filled` until the salt is complete. After false the content of `salt` must not be used.
bool random_salt(std::string& salt) {
  salt.assign(kPinSaltBytes, '\0');
  std::size_t filled = 0;
  while (filled < salt.size()) {
    const ssize_t n = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- reading the update argument ----

// The update argument carries PINs, and a PIN may arrive where another value belongs, so
// values in its errors are named by their kind only, never quoted.
std::string describe_kind(const nlohmann::json& value) { return core::json_kind_name(value); }

// The order of the checks decides which error is reported: object, tag, known operation, extra
// keys, then the value. The digits of the PIN are not tested here; that is left to hash_pin_pair.
std::expected<PinPatch, std::string> read_pin_patch(const nlohmann::json& value) {
  if (!value.is_object())
    return std::unexpected("invalid type: " + describe_kind(value) + ", expected internally tagged enum PinPatch");
  auto tag = value.find("operation");
  if (tag == value.end()) return std::unexpected("missing field `operation`");
  if (!tag->is_string())
    return std::unexpected("invalid type: " + describe_kind(*tag) + ", expected variant identifier");
  const auto& operation = tag->get_ref<const std::string&>();
  // Returning before the key loop is what lets keep and clear carry other keys; a "value" among
  // them is dropped.
  if (operation == "keep") return PinPatch{PinOperation::Keep, {}};
  if (operation == "clear") return PinPatch{PinOperation::Clear, {}};
  if (operation != "set") return std::unexpected("unknown variant, expected one of `keep`, `clear`, `set`");
  for (const auto& [key, member] : value.items()) {
    if (key != "operation" && key != "value") return std::unexpected("unknown field `" + key + "`, expected `value`");
  }
  auto pin = value.find("value");
  if (pin == value.end()) return std::unexpected("missing field `value`");
  if (!pin->is_string()) return std::unexpected("invalid type: " + describe_kind(*pin) + ", expected a string");
  return PinPatch{PinOperation::Set, pin->get<std::string>()};
}

// Awaits a blocking-pool result; a job that died or was lost gives none.
template <class T>
std::optional<T> join(std::future<T>& future) {
  // get() rethrows what the job threw, and a broken promise arrives the same way. hash_pin_pair
  // turns the empty result into kPinHashFailed.
  try {
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Tests presence alone: the string is not parsed, so a record that verify_pin_hash cannot read
// still counts as existing. A missing record is a plain false, and only a store failure is an
// error.
std::expected<bool, std::string> pin_record_exists(SecurityState& state, std::string_view service) {
  auto record = state.credential_store->read_secret(service, kLockPinAccount);
  if (!record) return std::unexpected(std::move(record.error()));
  return record->has_value();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const LockPinStatus& status) {
  json = nlohmann::ordered_json::object();
  json["configured"] = status.configured;
  json["primaryConfigured"] = status.primary_configured;
  json["backupConfigured"] = status.backup_configured;
  json["retryAfterMs"] = status.retry_after_ms;
}

void to_json(nlohmann::ordered_json& json, const PinVerification& verification) {
  json = nlohmann::ordered_json::object();
  json["verified"] = verification.verified;
  json["retryAfterMs"] = verification.retry_after_ms;
}

std::expected<LockPinUpdate, std::string> read_lock_pin_update(const nlohmann::json& value) {
  // Both point into `value`, so no PIN is copied before read_pin_patch. Null after the key loop
  // means that the key was absent.
  const nlohmann::json* primary = nullptr;
  const nlohmann::json* backup = nullptr;
  if (value.is_array()) {
    if (value.size() != 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct LockPinUpdate with 2 elements");
    primary = &value[0];
    backup = &value[1];
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "primary") {
        primary = &member;
      } else if (key == "backup") {
        backup = &member;
      } else {
        return std::unexpected("unknown field `" + key + "`, expected `primary` or `backup`");
      }
    }
    if (primary == nullptr) return std::unexpected("missing field `primary`");
    if (backup == nullptr) return std::unexpected("missing field `backup`");
  } else {
    return std::unexpected("invalid type: " + describe_kind(value) + ", expected struct LockPinUpdate");
  }
  auto primary_patch = read_pin_patch(*primary);
  if (!primary_patch) return std::unexpected(std::move(primary_patch.error()));
  auto backup_patch = read_pin_patch(*backup);
  if (!backup_patch) return std::unexpected(std::move(backup_patch.error()));
  return LockPinUpdate{std::move(*primary_patch), std::move(*backup_patch)};
}

// Compares bytes with '0' to '9', so no locale takes part and digits outside ASCII fail. "1234"
// passes; "123", "12 34" and an empty string do not.
std::expected<void, std::string> validate_pin_format(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return fail(kPinFormatInvalid);
  for (char c : pin)
    if (c < '0' || c > '9') return fail(kPinFormatInvalid);
  return {};
}

// The cost is written beside salt and hash, so verify_pin_hash can repeat the computation after
// the default cost has changed. The text v=19 must agree with the ARGON2_VERSION_13 passed to
// argon2_raw (0x13 is 19), or no new hash would match.
std::expected<std::string, std::string> hash_pin(std::string_view pin, const PinHashCost& cost) {
  if (auto format = validate_pin_format(pin); !format) return std::unexpected(std::move(format.error()));
  std::string salt;
  if (!random_salt(salt)) return fail(kPinHashFailed);
  auto hash = argon2_raw(Argon2_id, ARGON2_VERSION_13, cost.memory_kib, cost.iterations, cost.lanes, pin, salt,
                         kPinHashBytes);
  if (!hash) return fail(kPinHashFailed);
  std::string phc = "$argon2id$v=19$m=" + std::to_string(cost.memory_kib) + ",t=" + std::to_string(cost.iterations) +
                    ",p=" + std::to_string(cost.lanes) + "$" + b64_unpadded(salt) + "$" + b64_unpadded(*hash);
  OPENSSL_cleanse(hash->data(), hash->size());
  return phc;
}

// Repeats the computation with the stored cost, version, salt and output length. The length
// matters because Argon2 mixes it into the hash: a shorter output is not the start of a longer
// one. False covers a wrong PIN, an unreadable string and a failed computation alike.
bool verify_pin_hash(std::string_view pin, std::string_view phc) {
  auto stored = parse_stored_pin_hash(phc);
  if (!stored) return false;
  auto computed = argon2_raw(stored->type, stored->version, stored->memory_kib, stored->iterations, stored->lanes, pin,
                             stored->salt, stored->hash.size());
  if (!computed) return false;
  // CRYPTO_memcmp does not stop at the first difference, so its time does not tell how much of the
  // hash agreed. Both sides have the same length because argon2_raw was asked for
  // stored->hash.size() bytes.
  const bool match = CRYPTO_memcmp(computed->data(), stored->hash.data(), computed->size()) == 0;
  OPENSSL_cleanse(computed->data(), computed->size());
  return match;
}

bool is_readable_pin_hash(std::string_view phc) { return parse_stored_pin_hash(phc).has_value(); }

bool verify_pin_against_records(std::string_view pin, const std::optional<std::string>& primary,
                                const std::optional<std::string>& backup) {
  // Both results are computed before they are combined; in a single || expression a matching
  // primary would skip the backup's hash.
  const bool primary_match = primary && verify_pin_hash(pin, *primary);
  const bool backup_match = backup && verify_pin_hash(pin, *backup);
  return primary_match || backup_match;
}

// The format test runs on the calling thread, so a malformed PIN gives kPinFormatInvalid without
// using the pool. Anything thrown by the pool or the job becomes kPinHashFailed.
std::expected<PreparedPinPatch, std::string> hash_pin_async(const PinPatch& patch, const PinHashCost& cost) {
  if (patch.operation != PinOperation::Set) return PreparedPinPatch{patch.operation, {}};
  if (auto format = validate_pin_format(patch.value); !format) return std::unexpected(std::move(format.error()));
  std::expected<std::string, std::string> phc = fail(kPinHashFailed);
  try {
    phc = core::run_blocking([pin = patch.value, cost] { return hash_pin(pin, cost); });
  } catch (...) {
    return fail(kPinHashFailed);
  }
  if (!phc) return std::unexpected(std::move(phc.error()));
  return PreparedPinPatch{PinOperation::Set, std::move(*phc)};
}

std::expected<std::pair<PreparedPinPatch, PreparedPinPatch>, std::string> hash_pin_pair(const PinPatch& primary,
                                                                                        const PinPatch& backup,
                                                                                        const PinHashCost& cost) {
  // Format errors come first and without any hashing, the primary's before the backup's.
  for (const PinPatch* patch : {&primary, &backup}) {
    if (patch->operation == PinOperation::Set) {
      if (auto format = validate_pin_format(patch->value); !format) return std::unexpected(std::move(format.error()));
    }
  }
  using HashJob = std::optional<std::future<std::expected<std::string, std::string>>>;
  // Only set patches go to the blocking pool, both at once; keep and clear need no work.
  auto start = [&cost](const PinPatch& patch) -> HashJob {
    if (patch.operation != PinOperation::Set) return std::nullopt;
    // The job owns copies of the PIN and the cost, because this function may return before the job
    // ends: when the second submit throws, or when the primary fails while the backup is still
    // running.
    return core::blocking_pool().submit([pin = patch.value, cost] { return hash_pin(pin, cost); });
  };
  auto finish = [](const PinPatch& patch, HashJob& job) -> std::expected<PreparedPinPatch, std::string> {
    if (!job) return PreparedPinPatch{patch.operation, {}};
    // Failure has two layers: an empty optional means the job gave no result, an error inside it
    // comes from hash_pin itself.
    auto phc = join(*job);
    if (!phc) return fail(kPinHashFailed);
    if (!*phc) return std::unexpected(std::move(phc->error()));
    return PreparedPinPatch{PinOperation::Set, std::move(**phc)};
  };
  HashJob primary_job;
  HashJob backup_job;
  try {
    primary_job = start(primary);
    backup_job = start(backup);
  } catch (...) {
    return fail(kPinHashFailed);
  }
  // Waiting for the primary first cannot hide an earlier backup error: after the format
  // checks the only error left is "pin_hash_failed", the same for both.
  auto primary_done = finish(primary, primary_job);
  if (!primary_done) return std::unexpected(std::move(primary_done.error()));
  auto backup_done = finish(backup, backup_job);
  if (!backup_done) return std::unexpected(std::move(backup_done.error()));
  return std::pair{std::move(*primary_done), std::move(*backup_done)};
}

// Set stores patch.phc as it stands, so the patch must come from hash_pin_async or hash_pin_pair;
// a plain PIN put there would be stored readable.
std::expected<void, std::string> apply_pin_patch(SecurityState& state, std::string_view service,
                                                 const PreparedPinPatch& patch) {
  switch (patch.operation) {
    case PinOperation::Keep: return {};
    case PinOperation::Clear: return state.credential_store->delete_secret(service, kLockPinAccount);
    case PinOperation::Set: return state.credential_store->write_secret(service, kLockPinAccount, patch.phc);
  }
  return {};
}

std::expected<LockPinStatus, std::string> read_lock_pin_state(SecurityState& state) {
  if (auto user = require_session(*state.auth); !user) return std::unexpected(std::move(user.error()));
  auto primary = pin_record_exists(state, kPrimaryPinService);
  if (!primary) return std::unexpected(std::move(primary.error()));
  auto backup = pin_record_exists(state, kBackupPinService);
  if (!backup) return std::unexpected(std::move(backup.error()));
  const std::uint64_t now = unix_now_secs(state.auth->clock());
  const std::uint64_t until = state.metadata.pin_cooldown_until(now);
  // Both are unsigned, so the guard keeps a deadline in the past from wrapping to a huge wait.
  // With until 1030 and now 1000 the status reports 30000 ms.
  const std::uint64_t remaining = until > now ? until - now : 0;
  return LockPinStatus{*primary || *backup, *primary, *backup, saturating_ms(remaining)};
}

std::expected<LockPinStatus, std::string> lock_pin_status(SecurityState& state) { return read_lock_pin_state(state); }

std::expected<PinVerification, std::string> verify_lock_pin(SecurityState& state, std::string_view pin) {
  if (auto user = require_session(*state.auth); !user) return std::unexpected(std::move(user.error()));
  // Held until the outcome is counted, so that checks run one after another and each one
  // sees the cooldown that the previous one started.
  std::lock_guard pin_guard(state.pin_lock);

  // The same `now` serves the cooldown test and record_pin_failure, so the time spent hashing does
  // not move the start of a new cooldown.
  const std::uint64_t now = unix_now_secs(state.auth->clock());
  const std::uint64_t cooldown_until = state.metadata.pin_cooldown_until(now);
  // During a cooldown the PIN is not looked at: even the right one gives false, nothing is hashed,
  // and the try is not counted, so repeated tries do not lengthen the wait.
  if (cooldown_until > now) return PinVerification{false, saturating_ms(cooldown_until - now)};

  // Store errors and a missing configuration return before anything is counted, since they say
  // nothing about the PIN.
  auto primary = state.credential_store->read_secret(kPrimaryPinService, kLockPinAccount);
  if (!primary) return std::unexpected(std::move(primary.error()));
  auto backup = state.credential_store->read_secret(kBackupPinService, kLockPinAccount);
  if (!backup) return std::unexpected(std::move(backup.error()));
  if (!*primary && !*backup) return fail(kPinNotConfigured);

  bool matched = false;
  if (validate_pin_format(pin)) {
    try {
      // The job gets its own strings: the PIN is copied from the caller's view and the records are
      // moved in, so neither record may be used after this point.
      matched = core::run_blocking([pin = std::string(pin), primary = std::move(*primary), backup = std::move(*backup)] {
        return verify_pin_against_records(pin, primary, backup);
      });
    } catch (...) {
      return fail(kPinVerificationFailed);
    }
  }  // a malformed PIN counts as a wrong one

  if (matched) {
    // A match is reported only once the reset has succeeded; otherwise the caller gets the
    // metadata error in place of a success.
    if (auto reset = state.metadata.reset_pin_failures(); !reset) return std::unexpected(std::move(reset.error()));
    return PinVerification{true, 0};
  }
  // The wait is 0 for the first four wrong PINs in a row; the fifth gives 10000 ms.
  auto cooldown_ms = state.metadata.record_pin_failure(now);
  if (!cooldown_ms) return std::unexpected(std::move(cooldown_ms.error()));
  return PinVerification{false, *cooldown_ms};
}

std::expected<LockPinStatus, std::string> update_lock_pins(SecurityState& state, const LockPinUpdate& update,
                                                           const PinHashCost& cost) {
  if (auto user = require_session(*state.auth); !user) return std::unexpected(std::move(user.error()));
  // Both hashes are made before the first write, so a malformed PIN or a failed hash leaves both
  // records as they were.
  auto prepared = hash_pin_pair(update.primary, update.backup, cost);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto applied = apply_pin_patch(state, kPrimaryPinService, prepared->first); !applied)
    return std::unexpected(std::move(applied.error()));
  if (auto applied = apply_pin_patch(state, kBackupPinService, prepared->second); !applied)
    return std::unexpected(std::move(applied.error()));
  // Reads the store again, because a Keep patch does not tell whether its record exists.
  return read_lock_pin_state(state);
}

}  // namespace pictova::security
