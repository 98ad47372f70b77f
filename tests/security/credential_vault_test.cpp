/*
 * Exercises a store that keeps each secret in its own encrypted file, named by a hash of service
 * and account, and copies writes to an optional second store, the mirror. The fixture joins a real
 * vault and a real key to a temporary folder and an in-memory mirror whose failures are switched
 * by flags. Tests act through the vault, then look at the folder, the mirror's entries and its
 * lookup count. Together they fix the order of sources on a read: deletion marker first, then the
 * secret's file, then the mirror. They also fix which error code a failed read, write or delete
 * gives, and that mirror failures stay hidden from the caller.
 */
#include "security/credential_vault.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::security {
namespace {

namespace fs = std::filesystem;
using platform::SecretStoreError;
using platform::SecretStoreFailure;

// The service name becomes the tail of the mirror's key: with account "user-1" this one gives
// "user-1.Pictova.Auth.RefreshToken". The tests spell such keys out in full, so a change here
// breaks them.
constexpr std::string_view kRefresh = "Pictova.Auth.RefreshToken";
constexpr std::string_view kPrimary = "Pictova.LockPin.Primary";

using support::read_text;
using support::write_text;

// Returns bare file names, without descending into subfolders. Iterating a folder that does not
// exist throws, so call this only once the vault has created its folder.
std::set<std::string> folder_entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The system credential facility in memory; each operation can be made to fail. Safe
// to call from several threads, as the real one is; the fields are read by the test
// only while nothing else runs.
class FakeMirror final : public platform::SecretStore {
 public:
  // The counter goes up before the failure switch is looked at, so refused lookups count too. That
  // is why a count of 0 shows the mirror was not asked at all.
  std::expected<std::string, SecretStoreError> get_password(std::string_view target) override {
    std::lock_guard lock(mutex_);
    ++gets;
    if (fail_get) return std::unexpected(SecretStoreError{SecretStoreFailure::kUnavailable, "locked"});
    auto found = entries.find(std::string(target));
    if (found == entries.end()) return std::unexpected(SecretStoreError{SecretStoreFailure::kNotFound, "none"});
    return found->second;
  }
  // A failing call returns before touching the map, so an earlier value under the same target
  // survives it.
  std::expected<void, SecretStoreError> set_password(std::string_view target, std::string_view password) override {
    std::lock_guard lock(mutex_);
    if (fail_set) return std::unexpected(SecretStoreError{SecretStoreFailure::kUnavailable, "locked"});
    entries[std::string(target)] = std::string(password);
    return {};
  }
  // With the switch on, the entry stays in place, which lets a test leave a stale copy behind
  // after a deletion.
  std::expected<void, SecretStoreError> delete_password(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (fail_delete) return std::unexpected(SecretStoreError{SecretStoreFailure::kFailed, "broken"});
    // Erasing by key returns how many entries went. Zero is reported as kNotFound, kept apart from
    // the kFailed of a broken store.
    if (entries.erase(std::string(target)) == 0) {
      return std::unexpected(SecretStoreError{SecretStoreFailure::kNotFound, "none"});
    }
    return {};
  }

  std::map<std::string, std::string> entries;
  int gets = 0;
  bool fail_get = false;
  bool fail_set = false;
  bool fail_delete = false;

 private:
  std::mutex mutex_;
};

class CredentialVaultTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order listed here. root() reads
  // data_, so data_ has to stay declared before vault_, and vault_ has to come after the two
  // objects it is given.
  CredentialVaultTest()
      : protection_(std::make_shared<const platform::DataProtection>(data_.root() / "keys" / "pictova")),
        mirror_(std::make_shared<FakeMirror>()),
        vault_(root(), protection_, mirror_) {}

  fs::path root() const { return data_.data_dir() / kCredentialVaultFolderName; }
  fs::path secret_file(std::string_view service, std::string_view account) const {
    return vault_secret_path(root(), service, account);
  }
  fs::path tombstone(std::string_view service, std::string_view account) const {
    return vault_tombstone_path(root(), service, account);
  }
  // For reads that must succeed. A failed read is recorded as a test failure and then also comes
  // back as nullopt, so tests that expect an error call read_secret directly.
  std::optional<std::string> read_ok(std::string_view service, std::string_view account) {
    auto read = vault_.read_secret(service, account);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::nullopt;
  }

  support::TempDataDir data_;
  std::shared_ptr<const platform::DataProtection> protection_;
  std::shared_ptr<FakeMirror> mirror_;
  CredentialVault vault_;
};

TEST(CredentialVaultNames, EntryHashCoversServiceZeroByteAndAccount) {
  // Swapping service and account gives a different hash, so the order of the two arguments matters
  // to callers.
  EXPECT_EQ(vault_entry_hash("a", "b"), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  EXPECT_EQ(vault_entry_hash("b", "a"), "397c5716bfd1b6d60c89561958a0a9772fdcb7222e8ccfc398ec364fb5f05496");
  // Without the separator "ab"+"" and "a"+"b" would share a file.
  EXPECT_NE(vault_entry_hash("ab", ""), vault_entry_hash("a", "b"));
  // The explicit length of 3 is needed: built from the plain literal, the string would end at the
  // zero byte and hold only "a".
  EXPECT_EQ(vault_entropy("a", "b"), std::string("a\0b", 3));
  // The secret and its deletion marker share one hash and differ only in extension, so both can be
  // found from the same service and account.
  EXPECT_EQ(vault_secret_path("/v", "a", "b"), fs::path("/v/59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138.dpapi"));
  EXPECT_EQ(vault_tombstone_path("/v", "a", "b"),
            fs::path("/v/59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138.deleted"));
  // The order is turned round here: the account comes first, then a dot, then the service.
  EXPECT_EQ(credential_manager_target(kPrimary, "device"), "device.Pictova.LockPin.Primary");
}

TEST_F(CredentialVaultTest, WrittenSecretIsStoredEncryptedPrivatelyAndMirrored) {
  // Constructing the vault leaves the disk alone; the folder appears with the first write.
  EXPECT_FALSE(fs::exists(root()));
  ASSERT_TRUE(vault_.write_secret(kRefresh, "user-1", "refresh-token-value"));

  EXPECT_EQ(read_ok(kRefresh, "user-1"), "refresh-token-value");
  const std::string blob = read_text(secret_file(kRefresh, "user-1"));
  EXPECT_EQ(blob.find("refresh-token-value"), std::string::npos);
  // Comparing the whole set also rules out a leftover temporary file or marker next to the secret.
  EXPECT_EQ(folder_entries(root()), std::set<std::string>{secret_file(kRefresh, "user-1").filename().string()});
  struct stat info {};
  ASSERT_EQ(::stat(root().c_str(), &info), 0);
  // The mask drops the file type bits that stat reports in the same field, leaving just the
  // permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(secret_file(kRefresh, "user-1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The mirror receives the secret itself, not the encrypted blob.
  EXPECT_EQ(mirror_->entries, (std::map<std::string, std::string>{{"user-1.Pictova.Auth.RefreshToken", "refresh-token-value"}}));
  // A file present: the mirror is not asked.
  EXPECT_EQ(mirror_->gets, 0);

  ASSERT_TRUE(vault_.write_secret(kRefresh, "user-1", "second"));
  EXPECT_EQ(read_ok(kRefresh, "user-1"), "second");
  // This account has no file, so the read goes on to the mirror. Its kNotFound turns into an empty
  // result, not an error.
  EXPECT_EQ(read_ok(kRefresh, "user-2"), std::nullopt);
}

TEST_F(CredentialVaultTest, DeletedEntryStaysDeletedWhateverTheMirrorHolds) {
  ASSERT_TRUE(vault_.write_secret(kPrimary, "device", "$argon2id$hash"));
  // The deletion still succeeds, but the old hash stays in the mirror. From here on only the
  // marker keeps it from coming back.
  mirror_->fail_delete = true;
  ASSERT_TRUE(vault_.delete_secret(kPrimary, "device"));

  EXPECT_EQ(read_text(tombstone(kPrimary, "device")), "deleted");
  EXPECT_FALSE(fs::exists(secret_file(kPrimary, "device")));
  ASSERT_EQ(mirror_->entries.count("device.Pictova.LockPin.Primary"), 1u);
  EXPECT_EQ(read_ok(kPrimary, "device"), std::nullopt);
  // The marker settles the read before the mirror is consulted, so the count is still 0.
  EXPECT_EQ(mirror_->gets, 0);

  // Writing again brings it back and lifts the marker.
  ASSERT_TRUE(vault_.write_secret(kPrimary, "device", "$argon2id$new"));
  EXPECT_FALSE(fs::exists(tombstone(kPrimary, "device")));
  EXPECT_EQ(read_ok(kPrimary, "device"), "$argon2id$new");
}

TEST_F(CredentialVaultTest, DeletingWhatNeverExistedLeavesAMarker) {
  // Deleting needs no earlier write: the folder is created for the marker, and the mirror's
  // kNotFound is no error.
  ASSERT_TRUE(vault_.delete_secret(kPrimary, "device"));
  EXPECT_TRUE(fs::is_regular_file(tombstone(kPrimary, "device")));
  // A copy that appears in the mirror later is still not read.
  mirror_->entries["device.Pictova.LockPin.Primary"] = "stale";
  EXPECT_EQ(read_ok(kPrimary, "device"), std::nullopt);
}

TEST_F(CredentialVaultTest, WithoutFilesTheMirrorAnswersAndIsNotCopied) {
  mirror_->entries["user-9.Pictova.Auth.RefreshToken"] = "from-mirror";
  EXPECT_EQ(read_ok(kRefresh, "user-9"), "from-mirror");
  // The value found in the mirror was handed back without being saved, so there is still no vault
  // folder.
  EXPECT_FALSE(fs::exists(root()));

  // Nothing there, or a mirror that fails: simply no secret.
  EXPECT_EQ(read_ok(kRefresh, "user-8"), std::nullopt);
  mirror_->fail_get = true;
  // The mirror does hold this account's token, yet its failure is reported as an absent secret and
  // not as a read error.
  EXPECT_EQ(read_ok(kRefresh, "user-9"), std::nullopt);
}

TEST_F(CredentialVaultTest, MirrorFailuresNeverFailTheVault) {
  mirror_->fail_set = true;
  mirror_->fail_delete = true;
  mirror_->fail_get = true;
  ASSERT_TRUE(vault_.write_secret(kRefresh, "u", "token"));
  EXPECT_EQ(read_ok(kRefresh, "u"), "token");
  // The mirror took nothing and refuses lookups as well, so the token just read can only have come
  // from the file.
  EXPECT_TRUE(mirror_->entries.empty());
  ASSERT_TRUE(vault_.delete_secret(kRefresh, "u"));
  EXPECT_EQ(read_ok(kRefresh, "u"), std::nullopt);

  // No mirror at all works the same.
  CredentialVault bare(root(), protection_, nullptr);
  ASSERT_TRUE(bare.write_secret(kRefresh, "v", "t2"));
  EXPECT_EQ(*bare.read_secret(kRefresh, "v"), "t2");
  // With neither a file nor a mirror to ask, the answer is an empty result.
  EXPECT_EQ(*bare.read_secret(kRefresh, "w"), std::nullopt);
}

TEST_F(CredentialVaultTest, BlobThatCannotBeOpenedIsAnErrorNotAFallback) {
  ASSERT_TRUE(vault_.write_secret(kRefresh, "user-1", "token-1"));
  const std::string blob = read_text(secret_file(kRefresh, "user-1"));

  // Another user's vault: same entry, another key. The mirror holds a copy, which must
  // not be used in place of the file.
  support::TempDataDir other_home;
  auto other_mirror = std::make_shared<FakeMirror>();
  other_mirror->entries["user-1.Pictova.Auth.RefreshToken"] = "mirror-copy";
  CredentialVault other(other_home.data_dir() / kCredentialVaultFolderName,
                        std::make_shared<const platform::DataProtection>(other_home.root() / "keys"), other_mirror);
  // Without a key of its own, the other vault would fail for lack of a key, and the wrong-key case
  // below would go untested.
  ASSERT_TRUE(other.write_secret(kPrimary, "device", "gives the other user a key"));
  write_text(vault_secret_path(other.root(), kRefresh, "user-1"), blob);

  // The same user's blob moved to another entry.
  write_text(secret_file(kRefresh, "user-2"), blob);
  // Damaged, and decrypting to something that is not text.
  write_text(secret_file(kRefresh, "user-3"), blob.substr(0, blob.size() - 3));
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The blob is sealed
  // with the right key and entropy, so decryption succeeds and only the text check can reject it.
  write_text(secret_file(kRefresh, "user-4"), *protection_->protect("\xC3\x28", vault_entropy(kRefresh, "user-4")));

  struct Case {
    const char* name;
    CredentialVault* vault;
    std::string account;
  };
  const Case cases[] = {
      {"other key", &other, "user-1"},
      {"moved to another entry", &vault_, "user-2"},
      {"damaged", &vault_, "user-3"},
      {"not UTF-8", &vault_, "user-4"},
  };
  // The four causes give the same error code, so a caller cannot tell a wrong key from a damaged
  // file.
  for (const auto& c : cases) {
    auto read = c.vault->read_secret(kRefresh, c.account);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), kCredentialStoreReadFailed) << c.name;
  }
  EXPECT_EQ(other_mirror->gets, 0);
  // The original entry still opens, so the failures next to it come from the altered files and not
  // from the key.
  EXPECT_EQ(read_ok(kRefresh, "user-1"), "token-1");
}

// What could never be read back is refused when written, and the stored secret stays.
TEST_F(CredentialVaultTest, SecretThatIsNotUtf8IsRefusedAtWrite) {
  ASSERT_TRUE(vault_.write_secret(kRefresh, "u", "token"));
  // Three ways to break UTF-8: a lead byte without its continuation, the byte 0xFF, which does not
  // occur in UTF-8, and an encoded surrogate (U+D800), which the standard forbids.
  for (std::string_view bad : {std::string_view("\xC3\x28"), std::string_view("ab\xFF"), std::string_view("\xED\xA0\x80")}) {
    auto written = vault_.write_secret(kRefresh, "u", bad);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kCredentialStoreWriteFailed);
  }
  EXPECT_EQ(read_ok(kRefresh, "u"), "token");
  // The mirror keeps the old token too, so the refusal comes before either store is changed.
  EXPECT_EQ(mirror_->entries["u.Pictova.Auth.RefreshToken"], "token");
}

TEST_F(CredentialVaultTest, RefusedKeyFailsReadsAndWrites) {
  ASSERT_TRUE(vault_.write_secret(kRefresh, "u", "token"));
  // Mode 0644 lets group and others read the key, and the protection object then refuses to use
  // it. The write below must fail as well instead of starting a new key.
  ASSERT_EQ(::chmod((data_.root() / "keys" / "pictova" / platform::kDataProtectionKeyFileName).c_str(), 0644), 0);
  auto read = vault_.read_secret(kRefresh, "u");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kCredentialStoreReadFailed);
  auto written = vault_.write_secret(kRefresh, "u", "other");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kCredentialStoreWriteFailed);
}

TEST_F(CredentialVaultTest, FolderLikeNamesAreNotFiles) {
  ASSERT_TRUE(vault_.write_secret(kPrimary, "device", "hash"));
  // A folder named like the marker is no marker...
  fs::create_directories(tombstone(kPrimary, "device") / "x");
  EXPECT_EQ(read_ok(kPrimary, "device"), "hash");
  // ...and cannot be removed by the next write.
  auto written = vault_.write_secret(kPrimary, "device", "hash2");
  // The child "x" keeps the folder from being empty, so a removal that is not recursive fails, and
  // the write reports that failure to the caller.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kCredentialStoreWriteFailed);

  // A folder where the secret file belongs: reading, replacing and deleting fail.
  fs::create_directories(secret_file(kRefresh, "u") / "x");
  auto read = vault_.read_secret(kRefresh, "u");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kCredentialStoreReadFailed);
  auto replaced = vault_.write_secret(kRefresh, "u", "t");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), kCredentialStoreWriteFailed);
  // Deleting has two steps, setting the marker and removing the secret. The first succeeds here
  // and the second fails on the folder, hence the delete code.
  auto deleted = vault_.delete_secret(kRefresh, "u");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), kCredentialStoreDeleteFailed);
  // The marker went down first, so the entry reads as deleted.
  EXPECT_EQ(read_ok(kRefresh, "u"), std::nullopt);

  // No temporary file is left behind by the failed replacement.
  for (const auto& name : folder_entries(root())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(CredentialVaultTest, VaultThatCannotBeCreatedFailsToWriteAndDelete) {
  fs::create_directories(data_.data_dir());
  // An ordinary file blocks the creation of the folder whatever the user's rights, so the test
  // also holds when run as root.
  write_text(root(), "a file where the vault folder belongs");
  auto written = vault_.write_secret(kRefresh, "u", "t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kCredentialStoreWriteFailed);
  auto deleted = vault_.delete_secret(kRefresh, "u");
  ASSERT_FALSE(deleted);
  // The code is the write one: deletion fails while placing its marker, before it gets to removing
  // anything.
  EXPECT_EQ(deleted.error(), kCredentialStoreWriteFailed);
  // The mirror is written only after the file, so a vault that cannot store the secret leaves no
  // copy there.
  EXPECT_TRUE(mirror_->entries.empty());
}

TEST_F(CredentialVaultTest, ConcurrentWritesOfOneEntryLeaveOneWholeSecret) {
  // Six threads each write their own value five times, 30 writes of one entry. Which value wins
  // depends on scheduling, so only the common prefix is checked.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) (void)vault_.write_secret(kPrimary, "device", "secret-" + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  auto read = read_ok(kPrimary, "device");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->starts_with("secret-")) << *read;
  // One name in the folder means that no temporary file outlived the race.
  EXPECT_EQ(folder_entries(root()).size(), 1u);
}

TEST(CredentialVaultOpen, OpensOnTheSecurityFolderWithoutTouchingIt) {
  support::TempDataDir data;
  auto store = open_credential_vault(data.data_dir());
  ASSERT_TRUE(store);
  auto* vault = dynamic_cast<CredentialVault*>(store.get());
  ASSERT_NE(vault, nullptr);
  EXPECT_EQ(vault->root(), data.data_dir() / "credential-vault");
  // Opening only works out the path; the folder is still absent afterwards.
  EXPECT_FALSE(fs::exists(vault->root()));
}

}  // namespace
}  // namespace pictova::security
