/*
 * Exercises the lock PIN in layers: the format check, hashing and verification, the reader for
 * JSON updates, and the commands that combine them with stored records and a failure count. A PIN
 * is stored only as an Argon2 string, and verification takes its settings from that string. The
 * reference library serves as a second opinion on what is written and read. The command tests sign
 * in first, since each command needs a session, and advance a controlled clock to walk through
 * cooldowns. Checks run one after another, so each wrong PIN sees the count left by the one
 * before.
 */
#include "security/lock_pins.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "security/pin_test_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

using namespace std::chrono_literals;

// Argon2's smallest cost: the tests' hashes take microseconds.
constexpr PinHashCost kCheap{8, 1, 1};

// A stored string made by libargon2 itself, as another program would have written it.
std::string reference_hash(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                           std::string_view pin, std::string_view salt, std::size_t hash_len) {
  // The length includes the terminating zero, so the buffer fits exactly and can be returned as a
  // C string below.
  std::vector<char> encoded(argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt.size()),
                                              static_cast<std::uint32_t>(hash_len), type));
  // libargon2 takes passes before memory, the reverse of this helper's own parameter order. The
  // null pointer says that the raw hash is not wanted, only its encoded form.
  const int rc = argon2_hash(t, m, p, pin.data(), pin.size(), salt.data(), salt.size(), nullptr, hash_len,
                             encoded.data(), encoded.size(), type, static_cast<argon2_version>(version));
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return encoded.data();
}

// A part that is not found is recorded as a test failure and the text comes back unchanged, so a
// wrong premise does not pass unnoticed.
std::string without(std::string text, std::string_view part) {
  const auto at = text.find(part);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

TEST(PinFormat, AcceptsFourToEightAsciiDigitsOnly) {
  // Length and digits are judged on ASCII bytes. The full-width and Arabic-Indic samples are four
  // digits to a reader but take several bytes each in UTF-8, and must fail.
  const std::pair<const char*, bool> cases[] = {
      {"0000", true},       {"12345678", true},   {"9081726", true},    {"123", false},
      {"123456789", false}, {"12a4", false},      {"12 34", false},     {" 1234", false},
      {"", false},          {"-123", false},      {"１２３４", false},  {"1234\n", false},
      {"٠١٢٣", false},  // Arabic-Indic digits
  };
  for (const auto& [pin, valid] : cases) {
    auto result = validate_pin_format(pin);
    EXPECT_EQ(result.has_value(), valid) << pin;
    if (!valid) {
      EXPECT_EQ(result.error(), "pin_must_be_4_to_8_digits") << pin;
    }
  }
  // Hashing applies the same format check itself, so a malformed PIN cannot get a hash by skipping
  // validation.
  EXPECT_EQ(hash_pin("12a4", kCheap).error(), "pin_must_be_4_to_8_digits");
}

TEST(PinHash, UsesArgon2idVersion19WithTheKioskCost) {
  // The one hash at full cost (64 MiB, three passes): under a second or two.
  auto phc = hash_pin("2468");
  ASSERT_TRUE(phc) << phc.error();
  // The lengths follow from unpadded base64 at six bits a character: a 16-byte salt needs 22
  // characters (128 / 6, rounded up) and a 32-byte hash needs 43 (256 / 6, rounded up).
  const std::regex shape(R"(\$argon2id\$v=19\$m=65536,t=3,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(*phc, shape)) << *phc;
  EXPECT_TRUE(verify_pin_hash("2468", *phc));
}

TEST(PinHash, EveryHashHasAFreshSaltAndReadsAsStandardArgon2) {
  auto first = hash_pin("2468", kCheap);
  auto second = hash_pin("2468", kCheap);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << *first;
  // The PIN and the cost are the same, so the difference comes from the salt. Stored strings
  // therefore cannot be compared to find out whether two PINs are equal.
  EXPECT_NE(*first, *second);
  for (const auto& phc : {*first, *second}) {
    EXPECT_TRUE(verify_pin_hash("2468", phc));
    EXPECT_FALSE(verify_pin_hash("2469", phc));
    // The reference implementation reads our strings the same way.
    EXPECT_EQ(argon2id_verify(phc.c_str(), "2468", 4), ARGON2_OK);
  }
}

TEST(PinHash, StoredStringsWithOtherArgon2SettingsVerifyByTheirOwnSettings) {
  struct Case {
    argon2_type type;
    std::uint32_t version, m, t, p;
    std::string salt;
    std::size_t hash_len;
  };
  // The rows mix the three Argon2 types with both versions and vary the lengths. Several sit on a
  // lower limit: 16 KiB for 2 lanes and 24 KiB for 3 are exactly 8 KiB a lane, "saltsalt" is the
  // shortest salt libargon2 takes, and 4 bytes its shortest hash.
  const Case cases[] = {
      {Argon2_id, ARGON2_VERSION_13, 16, 2, 2, "saltsalt", 32},
      {Argon2_i, ARGON2_VERSION_13, 32, 1, 1, "0123456789abcdef", 16},
      {Argon2_d, ARGON2_VERSION_13, 24, 3, 3, "a-salt-of-twenty-bytes", 64},
      {Argon2_id, ARGON2_VERSION_10, 8, 1, 1, "saltsalt", 4},
      {Argon2_i, ARGON2_VERSION_10, 16, 2, 1, "0123456789abcdef", 32},
      {Argon2_d, ARGON2_VERSION_10, 64, 1, 4, std::string(64, 's'), 24},
  };
  for (const auto& c : cases) {
    const std::string phc = reference_hash(c.type, c.version, c.m, c.t, c.p, "7531", c.salt, c.hash_len);
    EXPECT_TRUE(verify_pin_hash("7531", phc)) << phc;
    EXPECT_FALSE(verify_pin_hash("7532", phc)) << phc;
  }

  // The settings really come from the string: the same hash under another name fails.
  const std::string id19 = reference_hash(Argon2_id, ARGON2_VERSION_13, 16, 2, 1, "7531", "saltsalt", 32);
  auto renamed = id19;
  // Replaces the nine characters of "$argon2id". The result is still well formed, so it fails
  // because the recomputed hash differs, not because parsing stops.
  renamed.replace(0, 9, "$argon2i");
  EXPECT_FALSE(verify_pin_hash("7531", renamed)) << renamed;
  auto as_v16 = id19;
  as_v16.replace(as_v16.find("v=19"), 4, "v=16");
  EXPECT_FALSE(verify_pin_hash("7531", as_v16)) << as_v16;
}

TEST(PinHash, AStringWithoutVersionIsReadAsVersion19) {
  // The library names its versions in hexadecimal: ARGON2_VERSION_13 is 19 in the string and
  // ARGON2_VERSION_10 is 16. Only the text is shortened here; the hash was still computed with the
  // version named.
  const std::string v19 = without(reference_hash(Argon2_id, ARGON2_VERSION_13, 16, 1, 1, "4321", "saltsalt", 32), "$v=19");
  const std::string v16 = without(reference_hash(Argon2_id, ARGON2_VERSION_10, 16, 1, 1, "4321", "saltsalt", 32), "$v=16");
  EXPECT_TRUE(verify_pin_hash("4321", v19)) << v19;
  EXPECT_FALSE(verify_pin_hash("4321", v16)) << v16;
  // libargon2 itself reads the missing version as 16: exactly the other way round.
  EXPECT_EQ(argon2id_verify(v16.c_str(), "4321", 4), ARGON2_OK);
  EXPECT_NE(argon2id_verify(v19.c_str(), "4321", 4), ARGON2_OK);
}

TEST(PinHash, MalformedStoredStringsNeverMatch) {
  // salt "saltsaltsaltsalt" and a 32-byte hash, both made for this test with m=8,t=1,p=1.
  const std::string good = reference_hash(Argon2_id, ARGON2_VERSION_13, 8, 1, 1, "1357", "saltsaltsaltsalt", 32);
  ASSERT_TRUE(verify_pin_hash("1357", good));
  const auto dollar = good.rfind('$');
  const std::string head = good.substr(0, good.find("$m="));  // "$argon2id$v=19"
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";            // base64 of the salt, unpadded
  const std::string hash = good.substr(dollar + 1);
  // Proves that the pieces rebuild the good string exactly. Without this, a case below could fail
  // because of a badly cut piece and not because of the field it changes.
  ASSERT_EQ(good, head + "$m=8,t=1,p=1$" + salt + "$" + hash);

  // The salt's last character carries four unused bits; "B" sets one of them.
  std::string loose_salt = salt;
  // A lenient decoder would drop the extra bit and recover the same 16 bytes, so this case passes
  // only if the decoder insists on zero there.
  loose_salt.back() = 'B';
  std::string url_hash = hash;
  std::replace(url_hash.begin(), url_hash.end(), '+', '-');
  std::replace(url_hash.begin(), url_hash.end(), '/', '_');

  // The numeric cases sit at edges. Memory may reach 16 x 65536 = 1048576 KiB, so 1048577 is one
  // too many. Memory times passes may reach 1048576 x 3 = 3145728, which 65536 x 48 meets and
  // 65536 x 49 exceeds. 4294967304 is 2^32 + 8 and would wrap to an acceptable 8 in 32 bits. With
  // 4294967295 passes the product itself no longer fits 32 bits, so the limit has to be computed
  // in a wider type.
  const std::string cases[] = {
      "",
      "argon2id$v=19$m=8,t=1,p=1$" + salt + "$" + hash,  // no leading "$"
      "$argon2x$v=19$m=8,t=1,p=1$" + salt + "$" + hash,
      "$scrypt$v=19$m=8,t=1,p=1$" + salt + "$" + hash,
      "$ARGON2ID$v=19$m=8,t=1,p=1$" + salt + "$" + hash,
      "$argon2id$v=18$m=8,t=1,p=1$" + salt + "$" + hash,
      "$argon2id$v=019$m=8,t=1,p=1$" + salt + "$" + hash,
      "$argon2id$v=$m=8,t=1,p=1$" + salt + "$" + hash,
      "$argon2id$V=19$m=8,t=1,p=1$" + salt + "$" + hash,
      head + "$m=8,t=1$" + salt + "$" + hash,
      head + "$t=1,m=8,p=1$" + salt + "$" + hash,
      head + "$m=8,t=1,p=1,keyid=AAAA$" + salt + "$" + hash,
      head + "$m=8,t=1,p=1,$" + salt + "$" + hash,
      head + "$m=08,t=1,p=1$" + salt + "$" + hash,
      head + "$m=+8,t=1,p=1$" + salt + "$" + hash,
      head + "$m= 8,t=1,p=1$" + salt + "$" + hash,
      head + "$m=7,t=1,p=1$" + salt + "$" + hash,  // below 8 KiB per lane
      head + "$m=8,t=0,p=1$" + salt + "$" + hash,
      head + "$m=8,t=1,p=0$" + salt + "$" + hash,
      head + "$m=134217728,t=1,p=16777216$" + salt + "$" + hash,
      // Costlier than 16 times the kiosk's own memory (64 MiB) or work (64 MiB x 3 passes):
      // such a check would hold the PIN lock for minutes or take gigabytes.
      head + "$m=1048577,t=1,p=1$" + salt + "$" + hash,
      head + "$m=65536,t=49,p=1$" + salt + "$" + hash,
      head + "$m=8,t=4294967295,p=1$" + salt + "$" + hash,
      head + "$m=4294967304,t=1,p=1$" + salt + "$" + hash,
      head + "$m=8,t=1,p=1$" + salt + "==$" + hash,
      head + "$m=8,t=1,p=1$" + loose_salt + "$" + hash,
      head + "$m=8,t=1,p=1$" + salt + "$" + url_hash,
      head + "$m=8,t=1,p=1$c2FsdA$" + hash,  // 4-byte salt
      head + "$m=8,t=1,p=1$$" + hash,
      head + "$m=8,t=1,p=1$" + salt + "$AAA",  // 2-byte hash
      head + "$m=8,t=1,p=1$" + salt + "$" + std::string(88, 'A'),  // 66-byte hash
      head + "$m=8,t=1,p=1$" + salt,
      head + "$m=8,t=1,p=1$" + salt + "$" + hash + "$",
      head + "$m=8,t=1,p=1$" + salt + "$" + hash + " ",
      head + "$m=8,t=1,p=1$" + salt + "$" + hash.substr(0, hash.size() - 1),
      "1357",
  };
  for (const auto& phc : cases) EXPECT_FALSE(verify_pin_hash("1357", phc)) << phc;
}

TEST(PinHash, RecordsAreCheckedWhicheverIsPresent) {
  const auto a = *hash_pin("1111", kCheap);
  const auto b = *hash_pin("2222", kCheap);
  EXPECT_TRUE(verify_pin_against_records("1111", a, b));
  EXPECT_TRUE(verify_pin_against_records("2222", a, b));
  EXPECT_TRUE(verify_pin_against_records("2222", std::nullopt, b));
  EXPECT_FALSE(verify_pin_against_records("1111", std::nullopt, b));
  EXPECT_FALSE(verify_pin_against_records("3333", a, b));
  // With no records the answer is a plain false. Telling "no PIN set" apart from "wrong PIN" is
  // left to verify_lock_pin.
  EXPECT_FALSE(verify_pin_against_records("1111", std::nullopt, std::nullopt));
  // A record that cannot be parsed counts as no match and does not end the check, so a damaged
  // primary does not lock out the backup PIN.
  EXPECT_TRUE(verify_pin_against_records("2222", std::string("not a hash"), b));
}

TEST(LockPinUpdateReader, ReadsPatchesByTheirOwnRules) {
  struct Case {
    const char* json;
    const char* outcome;  // "primary/backup" as k, c or s:<pin>, or the error
  };
  // Extra members are ignored beside "keep" and "clear" but refused beside "set" and at the top
  // level. Both fields must be present even when nothing changes. An array is read by position,
  // primary first, and must have two elements; in an object the order is free.
  const Case cases[] = {
      {R"({"primary":{"operation":"set","value":"1234"},"backup":{"operation":"clear"}})", "s:1234/c"},
      {R"({"backup":{"operation":"keep","value":5,"x":[]},"primary":{"operation":"clear","junk":1}})", "c/k"},
      {R"([{"operation":"keep"},{"operation":"set","value":"87654321"}])", "k/s:87654321"},
      {R"({"primary":{"operation":"keep"}})", "missing field `backup`"},
      {R"({"backup":{"operation":"keep"}})", "missing field `primary`"},
      {R"({"primary":{"operation":"keep"},"backup":{"operation":"keep"},"spare":{}})",
       "unknown field `spare`, expected `primary` or `backup`"},
      {R"({"primary":{"operation":"set","value":"1234","extra":1},"backup":{"operation":"keep"}})",
       "unknown field `extra`, expected `value`"},
      {R"({"primary":{"operation":"set"},"backup":{"operation":"keep"}})", "missing field `value`"},
      {R"({"primary":{"operation":"set","value":1234},"backup":{"operation":"keep"}})",
       "invalid type: integer, expected a string"},  // a PIN never reaches an error text
      {R"({"primary":{"operation":"reset"},"backup":{"operation":"keep"}})",
       "unknown variant, expected one of `keep`, `clear`, `set`"},
      {R"({"primary":{"value":"1234"},"backup":{"operation":"keep"}})", "missing field `operation`"},
      {R"({"primary":"keep","backup":{"operation":"keep"}})",
       "invalid type: string, expected internally tagged enum PinPatch"},
      {R"([{"operation":"keep"}])", "invalid length 1, expected struct LockPinUpdate with 2 elements"},
      {R"("both")", "invalid type: string, expected struct LockPinUpdate"},
      // A PIN where a patch, the tag or the whole update belongs is not quoted either.
      {R"("48151623")", "invalid type: string, expected struct LockPinUpdate"},
      {R"(["48151623",{"operation":"keep"}])", "invalid type: string, expected internally tagged enum PinPatch"},
      {R"({"primary":{"operation":"keep"},"backup":48151623})",
       "invalid type: integer, expected internally tagged enum PinPatch"},
      {R"({"primary":{"operation":"48151623"},"backup":{"operation":"keep"}})",
       "unknown variant, expected one of `keep`, `clear`, `set`"},
      {R"({"primary":{"operation":48151623},"backup":{"operation":"keep"}})",
       "invalid type: integer, expected variant identifier"},
  };
  auto show = [](const PinPatch& p) -> std::string {
    switch (p.operation) {
      case PinOperation::Keep: return "k";
      case PinOperation::Clear: return "c";
      case PinOperation::Set: return "s:" + p.value;
    }
    // The switch covers the three operations, so this is reached only by a value outside the enum.
    // It also gives each path a return value.
    return "?";
  };
  for (const auto& c : cases) {
    // Text that is not JSON would throw here, so the table tests only the shape of valid JSON.
    auto update = read_lock_pin_update(nlohmann::json::parse(c.json));
    const std::string got = update ? show(update->primary) + "/" + show(update->backup) : update.error();
    EXPECT_EQ(got, c.outcome) << c.json;
  }
}

class LockPins : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  // Initialised from temp, and the reference below points into this member. The three declarations
  // therefore have to stay in this order.
  test::PinTestState t{temp.data_dir()};
  SecurityState& state = *t.state;

  // Signs in before each test, because the commands refuse to run without a session.
  void SetUp() override { t.sign_in(); }

  std::uint64_t now() const { return static_cast<std::uint64_t>(t.clock.now_unix_seconds()); }

  // Applies both patches in one call at the cheap cost. Errors come back to the caller, so a test
  // can compare the code.
  std::expected<LockPinStatus, std::string> set(const PinPatch& primary, const PinPatch& backup) {
    return update_lock_pins(state, {primary, backup}, kCheap);
  }
  // Reads from memory and not through store, whose failure switches the tests turn on, so a record
  // can be inspected while the commands see errors.
  std::optional<std::string> record(std::string_view service) {
    return *t.memory->read_secret(service, "device");
  }
  static PinPatch set_to(std::string pin) { return {PinOperation::Set, std::move(pin)}; }
  static PinPatch keep() { return {PinOperation::Keep, {}}; }
  static PinPatch clear() { return {PinOperation::Clear, {}}; }
};

TEST_F(LockPins, SetVerifyAndClearBothPins) {
  // The first flag is true when either PIN is set, the next two stand for primary and backup, and
  // the last is the remaining wait in milliseconds.
  EXPECT_EQ(*lock_pin_status(state), (LockPinStatus{false, false, false, 0}));
  // Having no PIN at all is an error, while a wrong PIN is a normal reply with verified set to
  // false.
  EXPECT_EQ(verify_lock_pin(state, "1234").error(), "pin_not_configured");

  EXPECT_EQ(*set(set_to("1234"), set_to("98765432")), (LockPinStatus{true, true, true, 0}));
  // Only hashes are stored, under the device account.
  ASSERT_TRUE(record(kPrimaryPinService) && record(kBackupPinService));
  EXPECT_TRUE(record(kPrimaryPinService)->starts_with("$argon2id$v=19$m=8,t=1,p=1$"));
  EXPECT_EQ(record(kPrimaryPinService)->find("1234"), std::string::npos);

  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{true, 0}));
  EXPECT_EQ(*verify_lock_pin(state, "98765432"), (PinVerification{true, 0}));
  // A first wrong PIN is counted but costs no waiting time.
  EXPECT_EQ(*verify_lock_pin(state, "4321"), (PinVerification{false, 0}));

  // Keep the primary, clear the backup: only the backup goes.
  const auto primary_before = record(kPrimaryPinService);
  EXPECT_EQ(*set(keep(), clear()), (LockPinStatus{true, true, false, 0}));
  EXPECT_EQ(record(kPrimaryPinService), primary_before);
  EXPECT_FALSE(record(kBackupPinService));
  EXPECT_EQ(*verify_lock_pin(state, "98765432"), (PinVerification{false, 0}));
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{true, 0}));

  EXPECT_EQ(*set(clear(), keep()), (LockPinStatus{false, false, false, 0}));
  EXPECT_EQ(verify_lock_pin(state, "1234").error(), "pin_not_configured");
  // The wrong PINs tried above were wiped out by the later correct one, and the pin_not_configured
  // reply after it added nothing to the count.
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 0u);
}

TEST_F(LockPins, OnlyTheBackupPinSet) {
  // Keeping a primary that was never set is no error; it simply stays unset.
  EXPECT_EQ(*set(keep(), set_to("5555")), (LockPinStatus{true, false, true, 0}));
  EXPECT_EQ(*verify_lock_pin(state, "5555"), (PinVerification{true, 0}));
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{false, 0}));
}

TEST_F(LockPins, WrongPinsWalkTheCooldownTable) {
  ASSERT_TRUE(set(set_to("1234"), keep()));
  // Each wrong PIN is tried the moment the previous cooldown ends (exactly then is allowed).
  const std::uint64_t expected_ms[] = {0, 0, 0, 0, 10'000, 10'000, 10'000, 30'000, 30'000, 60'000, 60'000, 60'000};
  std::uint32_t failures = 0;
  for (std::uint64_t cooldown_ms : expected_ms) {
    auto reply = verify_lock_pin(state, "0000");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (PinVerification{false, cooldown_ms})) << "failure " << failures + 1;
    ++failures;
    const auto metadata = state.metadata.security_metadata_snapshot();
    EXPECT_EQ(metadata.pin_failures, failures);
    // The end is stored in whole seconds. For a free failure it equals the present moment, which
    // already counts as over.
    EXPECT_EQ(metadata.pin_cooldown_until, now() + cooldown_ms / 1000);
    EXPECT_EQ(lock_pin_status(state)->retry_after_ms, cooldown_ms);
    // Moves exactly to the end of the wait, and by nothing after a free failure. One millisecond
    // less would leave the next attempt blocked and uncounted.
    t.clock.advance(std::chrono::milliseconds(cooldown_ms));
  }
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{true, 0}));
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 0u);
  // After a success the count starts again at one, so this mistake is free although the twelfth
  // failure before it cost a minute.
  EXPECT_EQ(*verify_lock_pin(state, "0000"), (PinVerification{false, 0}));
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 1u);
}

TEST_F(LockPins, DuringACooldownNothingIsCheckedOrCounted) {
  ASSERT_TRUE(set(set_to("1234"), keep()));
  // Five failures are the fewest that start a wait, here ten seconds.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(verify_lock_pin(state, "0000"));
  const auto until = state.metadata.security_metadata_snapshot().pin_cooldown_until;

  t.clock.advance(3'500ms);  // whole seconds: 6.5 s remain, counted as 7
  // The correct PIN gets the same refusal as a wrong one, so the reply does not reveal whether it
  // was right.
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{false, 7'000}));
  t.store->fail_reads = true;  // the records are not even read
  EXPECT_EQ(*verify_lock_pin(state, "0000"), (PinVerification{false, 7'000}));
  t.store->fail_reads = false;
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 5u);
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_cooldown_until, until);

  // Setting a PIN does not end the cooldown.
  EXPECT_EQ(set(set_to("2222"), keep())->retry_after_ms, 7'000u);

  // With no PIN at all, a running cooldown still answers with the time left.
  ASSERT_TRUE(set(clear(), clear()));
  // The wait is looked at before the records, otherwise this would be the pin_not_configured
  // error.
  EXPECT_EQ(*verify_lock_pin(state, "2222"), (PinVerification{false, 7'000}));
}

// Wrong PINs typed while the clock ran years fast leave a cooldown that ends years ahead
// once the clock is right: it counts as ending a minute from now, and then ends.
TEST_F(LockPins, ACooldownFromAFastClockLastsAtMostAMinute) {
  ASSERT_TRUE(set(set_to("1234"), keep()));
  // The ULL suffix makes the product 64 bits wide: 74 years are 2,333,664,000 seconds, more than a
  // signed 32-bit int holds.
  const std::uint64_t fast = now() + 74ULL * 365 * 24 * 3600;
  // Recorded straight in the metadata with the fast time, so the test's own clock stays right. The
  // fifth failure puts the end ten seconds after that far-off moment.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(state.metadata.record_pin_failure(fast));
  // Makes sure the stored end really is beyond the longest wait; otherwise the test would pass
  // without any shortening.
  ASSERT_GT(state.metadata.security_metadata_snapshot().pin_cooldown_until, now() + 60);

  // Sixty seconds is the longest wait in the table, so a remaining time above that cannot come
  // from a clock that was right.
  EXPECT_EQ(lock_pin_status(state)->retry_after_ms, 60'000u);
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{false, 60'000}));
  // Brought back in the file too, so a restart does not bring the years back.
  EXPECT_EQ(load_security_metadata(state.metadata.path()).security_metadata_snapshot().pin_cooldown_until,
            now() + 60);

  t.clock.advance(30s);
  // Half the minute is gone, so the shortened end was fixed once. Were it worked out afresh from
  // the present on each call, it would stay 60 seconds away and the wait would not end.
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{false, 30'000}));
  t.clock.advance(30s);
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{true, 0}));
}

TEST_F(LockPins, ACorrectPinAfterWrongOnesResetsTheCount) {
  ASSERT_TRUE(set(set_to("1234"), keep()));
  for (const char* wrong : {"0000", "letters", "12"}) {  // malformed PINs count as wrong ones
    EXPECT_EQ(*verify_lock_pin(state, wrong), (PinVerification{false, 0}));
  }
  // Three failures are below the five that start a wait, so the correct PIN that follows is
  // checked at once.
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 3u);
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{true, 0}));
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 0u);
  // The count survives a restart in the metadata file.
  ASSERT_TRUE(verify_lock_pin(state, "9999"));
  EXPECT_EQ(load_security_metadata(state.metadata.path()).security_metadata_snapshot().pin_failures, 1u);
}

TEST_F(LockPins, ConcurrentChecksAreCountedOneAfterAnother) {
  ASSERT_TRUE(set(set_to("1234"), keep()));
  std::vector<std::future<std::expected<PinVerification, std::string>>> checks;
  // The launch policy forces real threads; with the default one the calls could be deferred and
  // run one by one in get(). The clock stands still, so the replies depend only on the order in
  // which the checks are counted.
  for (int i = 0; i < 8; ++i)
    checks.push_back(std::async(std::launch::async, [this] { return verify_lock_pin(state, "0000"); }));
  std::map<std::uint64_t, int> replies;
  for (auto& check : checks) {
    auto reply = check.get();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->verified);
    // Which call gets which reply depends on scheduling, so the replies are tallied and not
    // matched to a thread.
    ++replies[reply->retry_after_ms];
  }
  // Four free failures, the fifth starts the cooldown, the rest find it running.
  EXPECT_EQ(replies, (std::map<std::uint64_t, int>{{0, 4}, {10'000, 4}}));
  // Three of the eight calls met the running wait and left the count at five. Checks that
  // overlapped could have read the same old count and let more guesses through.
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 5u);
}

TEST_F(LockPins, AMalformedNewPinStoresNothing) {
  ASSERT_TRUE(set(set_to("1234"), set_to("5678")));
  const auto primary = record(kPrimaryPinService);
  const auto backup = record(kBackupPinService);
  // Each line pairs one bad patch with one that would succeed alone. Both are checked before
  // either is stored; otherwise the second line would replace the primary and the third would
  // delete it.
  EXPECT_EQ(set(set_to("12"), set_to("4444")).error(), "pin_must_be_4_to_8_digits");
  EXPECT_EQ(set(set_to("4444"), set_to("44a4")).error(), "pin_must_be_4_to_8_digits");
  EXPECT_EQ(set(clear(), set_to("")).error(), "pin_must_be_4_to_8_digits");
  EXPECT_EQ(record(kPrimaryPinService), primary);
  EXPECT_EQ(record(kBackupPinService), backup);
}

TEST_F(LockPins, CredentialStoreErrorsArePassedOn) {
  ASSERT_TRUE(set(set_to("1234"), set_to("5678")));
  const auto backup = record(kBackupPinService);

  t.store->fail_writes = true;  // the primary fails: the backup is not touched
  // Deletes still work at this point, so a backup that survives shows that the update stopped at
  // the failed primary.
  EXPECT_EQ(set(set_to("1111"), clear()).error(), "credential_store_write_failed");
  EXPECT_EQ(record(kBackupPinService), backup);
  t.store->fail_writes = false;

  t.store->fail_deletes = true;
  // Nothing is written for the kept primary, so the error can only come from deleting the backup.
  EXPECT_EQ(set(keep(), clear()).error(), "credential_store_delete_failed");
  t.store->fail_deletes = false;

  t.store->fail_reads = true;
  EXPECT_EQ(lock_pin_status(state).error(), "credential_store_read_failed");
  EXPECT_EQ(verify_lock_pin(state, "1234").error(), "credential_store_read_failed");
  t.store->fail_reads = false;
  // A store that cannot be read says nothing about the PIN, so the attempt is not held against the
  // user.
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 0u);
}

TEST_F(LockPins, EveryCommandNeedsASession) {
  ASSERT_TRUE(set(set_to("1234"), keep()));
  (void)state.auth->take_session();
  EXPECT_EQ(lock_pin_status(state).error(), "authentication_required");
  EXPECT_EQ(verify_lock_pin(state, "0000").error(), "authentication_required");
  EXPECT_EQ(set(clear(), clear()).error(), "authentication_required");
  // The refused update asked for both PINs to be cleared. The record is still there, so the
  // session is checked before anything changes.
  EXPECT_TRUE(record(kPrimaryPinService));
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 0u);
}

TEST_F(LockPins, AStoredRecordThatIsNotAHashNeverMatches) {
  // Stores the PIN as plain text, bypassing the command that would hash it. The typed PIN equals
  // the record, yet the record is parsed as a hash and not compared as text.
  ASSERT_TRUE(t.memory->write_secret(kPrimaryPinService, "device", "1234"));
  EXPECT_EQ(*verify_lock_pin(state, "1234"), (PinVerification{false, 0}));
  // The entry still counts as a configured PIN, so the attempt is a counted failure and not the
  // pin_not_configured error.
  EXPECT_EQ(state.metadata.security_metadata_snapshot().pin_failures, 1u);
}

}  // namespace
}  // namespace pictova::security
