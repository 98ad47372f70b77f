/*
 * Runs the two security migrations on a temporary data folder, with a secret store and a backend
 * that tests can make fail. The native one strips secrets from three settings files, deletes old
 * logs, deletes the PIN records and then marks itself complete in the metadata, which makes later
 * runs do nothing. An error in the settings or log step ends the run and leaves it pending, so it
 * can be repeated. The webview one hands old session tokens to the backend for revoking until a
 * separate call declares it complete.
 */
#include "security/migrations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "security/lock_pins.hpp"
#include "security/pin_test_state.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders and replaces what the file held before. Binary mode keeps the
// bytes as given, which the exact comparisons below rely on.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using support::read_text;

TEST(LegacyLogNames, MatchPrefixAndExtension) {
  // Both .ndjson and .log count, but just as the last extension, so ".ndjson.bak" is kept. Case
  // matters in the prefix as well as in the extension, and "kiomatic-error" fails for want of the
  // final s. What stands between prefix and extension is free, as long as the name is valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"kiomatic-errors.ndjson", true},
      {"kiomatic-errors.1.ndjson", true},
      {"kiomatic-performance.log", true},
      {"kiomatic-diagnostics.ndjson", true},
      {"kiomatic-security-2023.log", true},
      {"kiomatic-errors.txt", false},
      {"kiomatic-errors", false},
      {"kiomatic-errors.ndjson.bak", false},
      {"kiomatic-errors.NDJSON", false},
      {"errors.ndjson", false},
      {"kiomatic-error.ndjson", false},
      {"Kiomatic-errors.ndjson", false},
      {"kiomatic-errors\xff.ndjson", false},  // not UTF-8
      {"kiomatic-errors-\xc3\xa9t\xc3\xa9.log", true},
  };
  for (const auto& [name, deleted] : cases) EXPECT_EQ(is_legacy_log_name(name), deleted) << name;
}

// The members are initialised in the order they are declared, and each one needs the one before:
// dir asks temp for its path and t opens its state in dir. Reordering them would use an object
// before it exists.
class NativeMigration : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  fs::path dir = temp.data_dir();
  test::PinTestState t{dir};

  // Follows the pointer in t on every call, so tests that reopen the state should call this again
  // and not keep an old reference.
  SecurityState& state() { return *t.state; }
  fs::path logs() const { return dir / "logs"; }

  // Both PIN records and a running cooldown, as a kiosk of an older version leaves them.
  void leave_pins_and_cooldown() {
    ASSERT_TRUE(t.memory->write_secret(kPrimaryPinService, "device", "old-primary"));
    ASSERT_TRUE(t.memory->write_secret(kBackupPinService, "device", "old-backup"));
    // Six failures, because the first four bring no wait; the fifth is the first to start a
    // cooldown. A failed ASSERT in this helper leaves the helper but not the test that called it.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(state().metadata.record_pin_failure(1'704'067'200));
  }
};

TEST_F(NativeMigration, StripsSecretsFromTheThreeSettingsFiles) {
  // Secrets sit at several depths, inside an array too, and one lockSettings is a plain true: the
  // key goes whatever its value is. Of the sharing settings, emailPass and emailApiKey go while
  // eventFolder stays.
  const std::string dirty =
      R"({ "zeta": 1, "lockSettings": {"pin": "1234"}, "events": {"e1": {"settings": )"
      R"({"sharingSettings": {"emailPass": "hunter2", "emailApiKey": "k", "eventFolder": "Gala"}}}},)"
      R"( "Alpha": [ {"lockSettings": true} ], "beta": "ü" })";
  for (std::string_view name : kMigratedSettingsFiles) write_text(dir / name, dirty);
  // Not one of the three: left alone.
  write_text(dir / "booth_settings.old.json", dirty);
  // Nothing to strip: neither rewritten nor touched.
  const std::string clean = R"({ "b": 1, "a": 2 })";
  fs::remove(dir / "booth_settings.backup.json");
  write_text(dir / "booth_settings.backup.json", clean);
  // Set back by a day, so that even a rewrite with identical content would show as a newer time.
  const auto old_time = fs::file_time_type::clock::now() - 24h;
  fs::last_write_time(dir / "booth_settings.backup.json", old_time);

  ASSERT_TRUE(run_native_security_migration(state()));

  // A rewritten file comes out without spaces and with sorted keys; "Alpha" leads because capitals
  // sort before small letters. The clean file keeps b before a, one more sign that it was not
  // rewritten.
  const std::string stripped =
      R"({"Alpha":[{}],"beta":"ü","events":{"e1":{"settings":{"sharingSettings":{"eventFolder":"Gala"}}}},"zeta":1})";
  EXPECT_EQ(read_text(dir / "booth_settings.json"), stripped);
  EXPECT_EQ(read_text(dir / "booth_settings.legacy-backup.json"), stripped);
  EXPECT_EQ(read_text(dir / "booth_settings.backup.json"), clean);
  EXPECT_EQ(fs::last_write_time(dir / "booth_settings.backup.json"), old_time);
  EXPECT_EQ(read_text(dir / "booth_settings.old.json"), dirty);
  // Each rewrite goes through a temporary file with this suffix, and none may remain after a
  // successful run.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(entry.path().string().ends_with(".security-migration.tmp")) << entry.path();
}

TEST_F(NativeMigration, DeletesLegacyLogsAndNothingElse) {
  const char* deleted[] = {"kiomatic-errors.ndjson", "kiomatic-errors.1.ndjson", "kiomatic-performance.ndjson",
                           "kiomatic-performance.log", "kiomatic-diagnostics.ndjson", "kiomatic-security.ndjson"};
  const char* kept[] = {"kiomatic-errors.txt", "kiomatic-errors", "errors.ndjson", "kiomatic-error.ndjson",
                        "notes.log"};
  for (const char* name : deleted) write_text(logs() / name, "{}\n");
  for (const char* name : kept) write_text(logs() / name, "{}\n");
  fs::create_directories(logs() / "kiomatic-security.log");  // a folder, not a log
  write_text(dir / "elsewhere.ndjson", "{}\n");
  // The link has a matching name and points to a regular file. A check that followed links would
  // take it for a log, so the test wants both the link and its target kept.
  fs::create_symlink(dir / "elsewhere.ndjson", logs() / "kiomatic-errors.2.ndjson");

  ASSERT_TRUE(run_native_security_migration(state()));

  for (const char* name : deleted) EXPECT_FALSE(fs::exists(logs() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(logs() / name)) << name;
  EXPECT_TRUE(fs::is_directory(logs() / "kiomatic-security.log"));
  EXPECT_TRUE(fs::is_symlink(logs() / "kiomatic-errors.2.ndjson"));
  EXPECT_EQ(read_text(dir / "elsewhere.ndjson"), "{}\n");
}

TEST_F(NativeMigration, DeletesBothPinRecordsAndRecordsItselfOnce) {
  leave_pins_and_cooldown();
  ASSERT_TRUE(run_native_security_migration(state()));

  // The outer result says that the read worked, the inner one whether a secret was found, hence
  // the dereference before the check.
  EXPECT_FALSE(*t.memory->read_secret(kPrimaryPinService, "device"));
  EXPECT_FALSE(*t.memory->read_secret(kBackupPinService, "device"));
  // Loaded from the file and not taken from the running state, to show that completion and the
  // cleared cooldown reached the disk.
  const auto stored = load_security_metadata(dir / kSecurityMetadataFileName).security_metadata_snapshot();
  EXPECT_TRUE(stored.native_migration_complete);
  EXPECT_EQ(stored.pin_failures, 0u);
  EXPECT_EQ(stored.pin_cooldown_until, 0u);
  t.sign_in();
  EXPECT_EQ(*lock_pin_status(state()), (LockPinStatus{false, false, false, 0}));

  // The next start finds it done and leaves everything alone.
  leave_pins_and_cooldown();
  const std::string dirty = R"({"lockSettings":{"pin":"1"}})";
  write_text(dir / "booth_settings.json", dirty);
  write_text(logs() / "kiomatic-errors.ndjson", "{}\n");
  // The reopened state can know of the finished migration only through the metadata file in the
  // same folder.
  t.reopen(dir);
  ASSERT_TRUE(run_native_security_migration(state()));
  EXPECT_EQ(read_text(dir / "booth_settings.json"), dirty);
  EXPECT_TRUE(fs::exists(logs() / "kiomatic-errors.ndjson"));
  EXPECT_TRUE(*t.memory->read_secret(kPrimaryPinService, "device"));
  // A second run would have cleared the count along with the cooldown; six shows that it stopped
  // before that.
  EXPECT_EQ(state().metadata.security_metadata_snapshot().pin_failures, 6u);
}

TEST_F(NativeMigration, CompletesWhenThePinRecordsCannotBeDeleted) {
  leave_pins_and_cooldown();
  // Unlike a settings file or a log, a PIN record that cannot be deleted does not hold up the
  // migration.
  t.store->fail_deletes = true;
  ASSERT_TRUE(run_native_security_migration(state()));
  EXPECT_TRUE(state().metadata.security_metadata_snapshot().native_migration_complete);
}

TEST_F(NativeMigration, AFailureStopsTheRunAndLeavesItPending) {
  const std::string secret = R"({"lockSettings":{}})";
  // A way to make one step fail, a way to undo it, and what should be left. Each repair has to
  // clear the obstacle, since all cases share one folder and one pending state.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> break_it;
    std::function<void(const fs::path&)> repair;
    const char* error;
    const char* backup_after;  // the last settings file afterwards; null: not checked
    bool log_kept;
  };
  // The backup file comes last of the three, so its content tells how far a run got: it still has
  // lockSettings when an earlier file failed, and is "{}" once the settings step is through. Files
  // that do not exist are skipped, as the second case shows: booth_settings.json is gone by then.
  const Case cases[] = {
      {"not JSON", [](const fs::path& d) { write_text(d / "booth_settings.json", "{\"lockSettings\":"); },
       [](const fs::path& d) { fs::remove(d / "booth_settings.json"); }, "legacy_settings_invalid",
       R"({"lockSettings":{}})", true},
      {"two values", [](const fs::path& d) { write_text(d / "booth_settings.legacy-backup.json", "{} {}"); },
       [](const fs::path& d) { fs::remove(d / "booth_settings.legacy-backup.json"); }, "legacy_settings_invalid",
       R"({"lockSettings":{}})", true},
      {"a folder",
       [](const fs::path& d) {
         fs::remove(d / "booth_settings.backup.json");
         fs::create_directories(d / "booth_settings.backup.json");
       },
       [](const fs::path& d) { fs::remove(d / "booth_settings.backup.json"); }, "legacy_settings_read_failed", nullptr,
       true},
      {"temporary file blocked",
       [&secret](const fs::path& d) {
         // This file needs something to strip, as a clean one is not rewritten and would never
         // meet the blocked temporary name. The repair leaves it in place, and the next case
         // strips it.
         write_text(d / "booth_settings.json", secret);
         fs::create_directories(d / "booth_settings.json.security-migration.tmp" / "x");
       },
       [](const fs::path& d) { fs::remove_all(d / "booth_settings.json.security-migration.tmp"); },
       "legacy_settings_write_failed", R"({"lockSettings":{}})", true},
      // The settings were done before the logs failed, and stay done.
      {"logs is a file",
       [](const fs::path& d) {
         // The log counts as gone in this case because its folder was replaced by a file, not
         // because the migration deleted it.
         fs::remove_all(d / "logs");
         write_text(d / "logs", "x");
       },
       [](const fs::path& d) { fs::remove(d / "logs"); }, "legacy_log_directory_failed", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "booth_settings.backup.json", secret);
    write_text(logs() / "kiomatic-errors.ndjson", "{}\n");
    c.break_it(dir);

    auto result = run_native_security_migration(state());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(state().metadata.security_metadata_snapshot().native_migration_complete);
    if (c.backup_after != nullptr) {
      EXPECT_EQ(read_text(dir / "booth_settings.backup.json"), c.backup_after);
    }
    // The settings come before the logs, so a settings error leaves the logs untouched.
    EXPECT_EQ(fs::exists(logs() / "kiomatic-errors.ndjson"), c.log_kept);
    c.repair(dir);
  }
  // Once repaired, the whole run goes through.
  write_text(dir / "booth_settings.backup.json", secret);
  // The last repair removed "logs" and nothing made it again, so this run also shows that a
  // missing log folder is no error.
  ASSERT_TRUE(run_native_security_migration(state()));
  EXPECT_EQ(read_text(dir / "booth_settings.json"), "{}");
  EXPECT_EQ(read_text(dir / "booth_settings.backup.json"), "{}");
  EXPECT_TRUE(state().metadata.security_metadata_snapshot().native_migration_complete);
}

TEST_F(NativeMigration, ALogThatCannotBeDeletedStopsTheRun) {
  // Permission bits do not hold root back, so the deletion would succeed and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
  write_text(logs() / "kiomatic-errors.ndjson", "{}\n");
  // Deleting an entry takes write permission on the folder, not on the file. Read and execute stay
  // on, so the run can still list the logs and fails at the deletion itself.
  fs::permissions(logs(), fs::perms::owner_read | fs::perms::owner_exec);
  auto result = run_native_security_migration(state());
  // Put back before the checks, so that the temporary folder can be removed afterwards whatever
  // they find.
  fs::permissions(logs(), fs::perms::owner_all);
  EXPECT_EQ(result.error(), "legacy_log_delete_failed");
  EXPECT_FALSE(state().metadata.security_metadata_snapshot().native_migration_complete);
}

class WebviewMigration : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  test::PinTestState t{temp.data_dir()};
  SecurityState& state() { return *t.state; }
};

TEST_F(WebviewMigration, RevokesOnlyUsableTokensExactlyAsGiven) {
  // The longest token that is still sent; one character more and it is passed over.
  const std::string at_limit(16384, 't');
  // Blank means blank in Unicode too, so a token of ideographic and no-break spaces is not sent.
  // Spaces around a real token are kept, because the backend has to receive exactly the string
  // that was stored.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"", false},
      {"   \t\n", false},
      {"\xe3\x80\x80\xc2\xa0", false},  // ideographic and no-break space
      {std::string(16385, 't'), false},
      {at_limit, true},
      {"  legacy-token ", true},
  };
  std::vector<std::string> expected;
  for (const auto& [token, sent] : cases) {
    // Succeeds for skipped tokens as well, so the result does not tell the caller whether one was
    // sent.
    EXPECT_TRUE(security_migrate_legacy_session(state(), token));
    if (sent) expected.push_back(*token);
  }
  EXPECT_EQ(t.backend->revoked(), expected);

  t.backend->fail = true;  // the backend's answer changes nothing
  EXPECT_TRUE(security_migrate_legacy_session(state(), "another"));
  // Handing over tokens does not finish the migration, however many there were; that takes the
  // separate completion call.
  EXPECT_FALSE(state().metadata.security_metadata_snapshot().webview_migration_complete);
}

TEST_F(WebviewMigration, CompletionEndsTheCleanUp) {
  EXPECT_TRUE(security_migration_status(state()).webview_cleanup_required);
  ASSERT_TRUE(security_complete_webview_migration(state()));
  EXPECT_FALSE(security_migration_status(state()).webview_cleanup_required);
  EXPECT_EQ(security_migrate_legacy_session(state(), "token").error(), "security_migration_already_complete");
  // Refused even without a token, so completion is checked before the token is looked at.
  EXPECT_EQ(security_migrate_legacy_session(state(), std::nullopt).error(), "security_migration_already_complete");
  EXPECT_TRUE(t.backend->revoked().empty());
  EXPECT_TRUE(security_complete_webview_migration(state()));  // again: still fine
  // The flag has to survive a restart, or the clean-up would be asked for again.
  t.reopen(temp.data_dir());
  EXPECT_FALSE(security_migration_status(state()).webview_cleanup_required);
}

}  // namespace
}  // namespace pictova::security
