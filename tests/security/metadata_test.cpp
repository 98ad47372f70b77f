/*
 * Exercises the metadata store against real files in a temporary folder. A test loads a store from
 * a path, calls updates on it, then compares the in-memory snapshot with the raw text on disk or
 * with what a second load gives. Loading reports no error: an absent or unusable file yields the
 * default record. An update changes memory first and then writes the whole record, so a failed
 * write returns an error code while the change stays in force. Several tests compare the exact
 * JSON text, so a change in key order or spacing makes them fail.
 */
#include "security/metadata.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

namespace fs = std::filesystem;

// Stands for the same number as the literal 18446744073709551615 in the JSON below, and is the
// value at which the end of a cooldown stops growing.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

using support::read_text;
using support::write_text;
using support::folder_entries;

// GoogleTest builds a new fixture object for each test, so every test gets its own folder and no
// file carries over from one to the next.
class SecurityMetadataTest : public ::testing::Test {
 protected:
  fs::path folder() const { return data_.data_dir(); }
  // Builds the path without creating anything; the file appears once a test writes it or a store
  // is updated.
  fs::path file() const { return folder() / kSecurityMetadataFileName; }

  support::TempDataDir data_;
};

TEST_F(SecurityMetadataTest, FreshInstallHasDefaultsAndNoFileUntilTheFirstUpdate) {
  auto store = load_security_metadata(file());
  EXPECT_EQ(store.security_metadata_snapshot(), SecurityMetadata{});
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(store.remember_authenticated_user("user-1"));
  EXPECT_EQ(read_text(file()),
            R"({"version":1,"lastAuthenticatedUserId":"user-1","pinFailures":0,"pinCooldownUntil":0,)"
            R"("nativeMigrationComplete":false,"webviewMigrationComplete":false})");

  // Two updates before one read: the second write has to carry the result of the first, and a
  // forgotten user is written as null, with its key still in place.
  ASSERT_TRUE(store.forget_authenticated_user());
  ASSERT_TRUE(store.security_complete_webview_migration());
  EXPECT_EQ(read_text(file()),
            R"({"version":1,"lastAuthenticatedUserId":null,"pinFailures":0,"pinCooldownUntil":0,)"
            R"("nativeMigrationComplete":false,"webviewMigrationComplete":true})");
  // Only the file itself: the temporary file went into place.
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{std::string(kSecurityMetadataFileName)});
}

TEST_F(SecurityMetadataTest, WhatWasWrittenLoadsBackUnchanged) {
  {
    // The inner scope destroys this store before the second load, so the file alone can carry the
    // values across.
    auto store = load_security_metadata(file());
    ASSERT_TRUE(store.remember_authenticated_user("user-\"quoted\"\n\u00e9"));
    ASSERT_TRUE(store.record_pin_failure(1'700'000'000));
    // Completing the migration between the two failures sets the count back to zero. That is why
    // one failure is expected at the end and not two.
    ASSERT_TRUE(store.mark_native_migration_complete());
    ASSERT_TRUE(store.record_pin_failure(1'700'000'100));
  }
  auto again = load_security_metadata(file());
  SecurityMetadata expected;
  expected.version = 1;
  expected.last_authenticated_user_id = "user-\"quoted\"\n\u00e9";
  expected.pin_failures = 1;
  // A first failure adds no wait, so the cooldown ends at the moment of that failure itself.
  expected.pin_cooldown_until = 1'700'000'100;
  expected.native_migration_complete = true;
  EXPECT_EQ(again.security_metadata_snapshot(), expected);
}

// One file content and whether the loader accepts it.
struct LoadCase {
  const char* name;
  std::string text;
  bool usable;  // false: every field takes its default
};

TEST_F(SecurityMetadataTest, LoadingTakesOnlyWholeWellTypedRecords) {
  // Closes the object, so most cases need to spell out just the part before it. The cooldown of 77
  // and the true flag differ from the defaults, which shows whether they were really taken over.
  const std::string tail = R"("pinCooldownUntil":77,"nativeMigrationComplete":true,"webviewMigrationComplete":false})";
  // The refused numbers include valid JSON: -0 and 1e1 are well formed, but the count has to be
  // written as plain digits. 4294967296 is one more than 32 bits can hold. The byte C3 opens a
  // two-byte UTF-8 sequence and 28 cannot continue it. The array form lists the six fields in the
  // order of the record, and both five and seven elements are refused.
  const LoadCase cases[] = {
      {"complete", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail, true},
      {"trailing white space", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail + " \t\r\n", true},
      {"unknown extra key", R"({"extra":[1,{"a":2}],"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail, true},
      {"array form", R"([1,"u",3,77,true,false])", true},
      {"missing pinFailures", R"({"version":1,"lastAuthenticatedUserId":"u",)" + tail, false},
      {"missing version", R"({"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail, false},
      {"text after the object", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail + " x", false},
      {"negative count", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":-1,)" + tail, false},
      {"fractional count", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":1.5,)" + tail, false},
      {"minus zero", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":-0,)" + tail, false},
      {"exponent", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":1e1,)" + tail, false},
      {"count wider than 32 bits", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":4294967296,)" + tail, false},
      {"flag as number", R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,"pinCooldownUntil":77,)"
                         R"("nativeMigrationComplete":1,"webviewMigrationComplete":false})", false},
      {"user id as number", R"({"version":1,"lastAuthenticatedUserId":5,"pinFailures":3,)" + tail, false},
      {"duplicate key", R"({"version":1,"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail, false},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"version":1,"lastAuthenticatedUserId":"u","pinFailures":3,)" + tail, false},
      {"user id not UTF-8", R"({"version":1,"lastAuthenticatedUserId":")" "\xC3\x28" R"(","pinFailures":3,)" + tail, false},
      {"array too short", R"([1,"u",3,77,true])", false},
      {"array too long", R"([1,"u",3,77,true,false,0])", false},
      {"empty file", "", false},
      {"not JSON", "security", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file(), c.text);
    auto store = load_security_metadata(file());
    // A bad record is dropped as a whole. With the flag given as 1, for example, the well-formed
    // user "u" and the count of 3 are lost too, and the snapshot equals a default record.
    SecurityMetadata expected;
    if (c.usable) {
      expected = {1, "u", 3, 77, true, false};
    }
    EXPECT_EQ(store.security_metadata_snapshot(), expected);
    // Loading never rewrites the file, usable or not.
    EXPECT_EQ(read_text(file()), c.text);
  }
}

TEST_F(SecurityMetadataTest, AbsentOrNullUserIdLoadsAsNone) {
  // The first round leaves the key out, the second gives it as null. The user id may be missing,
  // whereas a missing version or pinFailures makes the whole record unusable.
  for (const std::string& user : {std::string(), std::string(R"("lastAuthenticatedUserId":null,)")}) {
    write_text(file(), R"({"version":0,)" + user +
                           R"("pinFailures":2,"pinCooldownUntil":18446744073709551615,)"
                           R"("nativeMigrationComplete":false,"webviewMigrationComplete":true})");
    const auto record = load_security_metadata(file()).security_metadata_snapshot();
    // Version 0 comes back as 0, so the loader takes the number as it stands and does not raise it
    // to 1.
    EXPECT_EQ(record, (SecurityMetadata{0, std::nullopt, 2, kMaxU64, false, true})) << user;
  }
}

TEST_F(SecurityMetadataTest, UnknownKeysAreDroppedByTheNextUpdate) {
  write_text(file(), R"({"zzz":1,"version":1,"lastAuthenticatedUserId":null,"pinFailures":0,)"
                     R"("pinCooldownUntil":0,"nativeMigrationComplete":true,"webviewMigrationComplete":false})");
  auto store = load_security_metadata(file());
  // The count and cooldown are zero already, yet the update still writes the file. It writes from
  // the record, which has no place for "zzz".
  ASSERT_TRUE(store.reset_pin_failures());
  EXPECT_EQ(read_text(file()),
            R"({"version":1,"lastAuthenticatedUserId":null,"pinFailures":0,"pinCooldownUntil":0,)"
            R"("nativeMigrationComplete":true,"webviewMigrationComplete":false})");
}

TEST_F(SecurityMetadataTest, PinFailuresRaiseTheCooldownStepByStep) {
  auto store = load_security_metadata(file());
  const std::uint64_t now = 1'000;
  // The wait in milliseconds after each failure in turn: none for the first four, 10 s from the
  // fifth, 30 s from the eighth and 60 s from the tenth on.
  const std::uint64_t expected_ms[] = {0, 0, 0, 0, 10'000, 10'000, 10'000, 30'000, 30'000, 60'000, 60'000};
  std::uint32_t count = 0;
  for (std::uint64_t ms : expected_ms) {
    auto cooldown = store.record_pin_failure(now);
    ASSERT_TRUE(cooldown) << cooldown.error();
    ++count;
    EXPECT_EQ(*cooldown, ms) << "failure " << count;
    // Loaded from disk in every round, because a failure has to be stored by the time the call
    // returns; otherwise a restart would forget it.
    const auto record = load_security_metadata(file()).security_metadata_snapshot();
    EXPECT_EQ(record.pin_failures, count);
    // The call returns milliseconds but the record holds seconds. The fifth failure at 1000
    // returns 10'000 and stores 1010; the first four store 1000, not zero.
    EXPECT_EQ(record.pin_cooldown_until, now + ms / 1000) << "failure " << count;
  }

  ASSERT_TRUE(store.reset_pin_failures());
  const auto record = store.security_metadata_snapshot();
  EXPECT_EQ(record.pin_failures, 0u);
  EXPECT_EQ(record.pin_cooldown_until, 0u);
}

TEST_F(SecurityMetadataTest, CountAndCooldownSaturate) {
  // Starts with the count at the largest 32-bit value. One more failure must leave it there, since
  // wrapping to zero would also take away the wait.
  write_text(file(), R"({"version":1,"pinFailures":4294967295,"pinCooldownUntil":0,)"
                     R"("nativeMigrationComplete":false,"webviewMigrationComplete":false})");
  auto store = load_security_metadata(file());
  auto cooldown = store.record_pin_failure(5);
  ASSERT_TRUE(cooldown);
  EXPECT_EQ(*cooldown, 60'000u);
  EXPECT_EQ(store.security_metadata_snapshot().pin_failures, 4'294'967'295u);
  // The longest wait applies: 5 + 60 = 65 seconds.
  EXPECT_EQ(store.security_metadata_snapshot().pin_cooldown_until, 65u);

  // Adding 60 seconds would pass the 64-bit limit by 30, so the end is held at the limit. A
  // wrapped sum would be 29, a time long past, and the cooldown would be over at once.
  ASSERT_TRUE(store.record_pin_failure(kMaxU64 - 30));
  EXPECT_EQ(store.security_metadata_snapshot().pin_cooldown_until, kMaxU64);
  EXPECT_EQ(load_security_metadata(file()).security_metadata_snapshot().pin_cooldown_until, kMaxU64);
}

TEST_F(SecurityMetadataTest, NativeMigrationAlsoEndsACooldown) {
  auto store = load_security_metadata(file());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.record_pin_failure(100));
  // The sixth failure waits 10 s from time 100. This makes sure a cooldown is running before the
  // migration clears it.
  ASSERT_EQ(store.security_metadata_snapshot().pin_cooldown_until, 110u);

  ASSERT_TRUE(store.mark_native_migration_complete());
  const auto record = load_security_metadata(file()).security_metadata_snapshot();
  EXPECT_TRUE(record.native_migration_complete);
  EXPECT_EQ(record.pin_failures, 0u);
  EXPECT_EQ(record.pin_cooldown_until, 0u);
}

TEST_F(SecurityMetadataTest, AFolderDeletedWhileRunningIsCreatedAgain) {
  // Neither folder level exists yet, so the first update already has to create both.
  const fs::path nested = data_.root() / "gone" / "Pictova";
  auto store = load_security_metadata(nested / kSecurityMetadataFileName);
  ASSERT_TRUE(store.remember_authenticated_user("a"));
  fs::remove_all(data_.root() / "gone");

  ASSERT_TRUE(store.security_complete_webview_migration());
  const auto record = load_security_metadata(nested / kSecurityMetadataFileName).security_metadata_snapshot();
  // The user was set before the folder vanished, so finding it here shows that the update wrote
  // the full record from memory and not just the changed flag.
  EXPECT_EQ(record.last_authenticated_user_id, "a");
  EXPECT_TRUE(record.webview_migration_complete);
}

TEST_F(SecurityMetadataTest, AFailedWriteKeepsTheChangeInMemoryAndTheOldFileOnDisk) {
  auto store = load_security_metadata(file());
  ASSERT_TRUE(store.remember_authenticated_user("old"));
  const std::string before = read_text(file());

  // The file's name taken by a folder: the rename cannot replace it.
  fs::remove(file());
  fs::create_directories(file() / "occupied");
  auto failed = store.remember_authenticated_user("new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSecurityMetadataCommitFailed);
  // An error here does not mean that nothing changed: the new user is already in force in memory.
  EXPECT_EQ(store.security_metadata_snapshot().last_authenticated_user_id, "new");
  auto cooldown = store.record_pin_failure(0);
  ASSERT_FALSE(cooldown);
  EXPECT_EQ(cooldown.error(), kSecurityMetadataCommitFailed);
  // The failure counts although it could not be stored, so a disk that refuses writes does not
  // hand out free PIN attempts while the program runs.
  EXPECT_EQ(store.security_metadata_snapshot().pin_failures, 1u);
  // No temporary file is left beside the target.
  EXPECT_EQ(folder_entries(folder()), std::vector<std::string>{std::string(kSecurityMetadataFileName)});

  // Once the way is clear, the next update writes everything kept in memory.
  fs::remove_all(file());
  // This call changes only the PIN fields, yet it also brings "new" to disk, left over from the
  // update that failed.
  ASSERT_TRUE(store.reset_pin_failures());
  const auto record = load_security_metadata(file()).security_metadata_snapshot();
  EXPECT_EQ(record.last_authenticated_user_id, "new");
  EXPECT_EQ(record.pin_failures, 0u);
  EXPECT_NE(read_text(file()), before);
}

TEST_F(SecurityMetadataTest, WriterReportsEachStepByItsCode) {
  // A regular file in the place of a folder: nothing can be created below it.
  const fs::path blocker = data_.root() / "a-file";
  write_text(blocker, "x");
  struct WriteCase {
    const char* name;
    fs::path path;
    std::string_view code;
  };
  const WriteCase cases[] = {
      {"empty path", fs::path(), kSecurityMetadataPathInvalid},
      {"root only", fs::path("/"), kSecurityMetadataPathInvalid},
      {"parent is a file", blocker / "sub" / "security-state.json", kSecurityMetadataDirectoryFailed},
  };
  for (const auto& c : cases) {
    auto written = write_security_metadata(c.path, "{}");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.code) << c.name;
  }

  // Through the store: the record changes in memory although the folder cannot exist.
  auto store = load_security_metadata(blocker / kSecurityMetadataFileName);
  auto failed = store.security_complete_webview_migration();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSecurityMetadataDirectoryFailed);
  EXPECT_TRUE(store.security_metadata_snapshot().webview_migration_complete);
  // The load from this impossible path gave the default record, with version 1, and no error; the
  // trouble shows at the first write.
  EXPECT_EQ(store.security_metadata_snapshot().version, 1u);
}

TEST_F(SecurityMetadataTest, ConcurrentUpdatesAreNeitherLostNorInterleaved) {
  auto store = load_security_metadata(file());
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one store by reference, so they have to be joined before it goes out of
    // scope.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          (void)store.record_pin_failure(1);
        } else {
          (void)store.remember_authenticated_user("user-" + std::to_string(t));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto record = store.security_metadata_snapshot();
  // Even rounds record a failure: 4 threads with 4 each make 16. A lost update would give less.
  EXPECT_EQ(record.pin_failures, static_cast<std::uint32_t>(kThreads * kEach / 2));
  // The file holds exactly the last record that was whole in memory.
  EXPECT_EQ(load_security_metadata(file()).security_metadata_snapshot(), record);
}

}  // namespace
}  // namespace pictova::security
