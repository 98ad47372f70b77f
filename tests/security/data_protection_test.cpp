/*
 * Exercises encryption with a key that lives in a file of its own and is created the first time
 * something is protected. A blob opens only with the same key file and the same entropy string,
 * and even a one-bit change makes it fail. The tests change the key file's mode, size, owner or
 * kind between calls on one object, which shows that the file is checked again on each use. A key
 * file that fails those checks is refused and left as it is, since replacing it would make older
 * blobs unreadable. A small helper swaps environment variables to test how the default folder is
 * chosen.
 */
#include "platform/data_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The s suffix keeps the zero byte and what follows it, 15 bytes in total. Taken as a C string,
// the literal would end after "service".
const std::string kEntropy = "service\0account"s;

using support::read_text;

// The mask keeps the setuid, setgid and sticky bits as well, so a match with 0600 also shows that
// none of them is set.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer be valid
    // after the change below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable was not set before. It is then removed again instead of being
  // left as an empty string, which is a different state.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name has to outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class DataProtectionTest : public ::testing::Test {
 protected:
  // Both levels below the root are absent at first, so protecting has to create "config" as well
  // as "pictova".
  fs::path key_folder() const { return data_.root() / "config" / "pictova"; }
  fs::path key_file() const { return key_folder() / kDataProtectionKeyFileName; }

  support::TempDataDir data_;
};

TEST_F(DataProtectionTest, ProtectedDataOpensOnlyWithTheSameKeyAndEntropy) {
  const DataProtection protection(key_folder());
  const std::string secret = "refresh-token-\x01\xff";
  auto blob = protection.protect(secret, kEntropy);
  ASSERT_TRUE(blob) << blob.error();
  // Protecting adds 28 bytes whatever the input: this 16-byte secret gives a blob of 12 + 16 + 16
  // = 44.
  EXPECT_EQ(blob->size(), 12 + secret.size() + 16);
  EXPECT_EQ(blob->find("refresh-token"), std::string::npos);
  // A fresh nonce every time.
  EXPECT_NE(*blob, *protection.protect(secret, kEntropy));

  auto opened = protection.unprotect(*blob, kEntropy);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->view(), secret);

  // A second object on the same folder uses the same key.
  auto again = DataProtection(key_folder()).unprotect(*blob, kEntropy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), secret);

  std::string tampered = *blob;
  // Flips the lowest bit of one byte past the first 12, so the length stays right and only the
  // content is wrong.
  tampered[14] = static_cast<char>(tampered[14] ^ 1);
  const DataProtection other_user(data_.root() / "other" / "pictova");
  ASSERT_TRUE(other_user.protect("x", "y"));  // gives that folder a key of its own
  struct Case {
    const char* name;
    const DataProtection* with;
    std::string blob;
    std::string entropy;
  };
  // Each case departs from the working call in one respect. The 20-byte blob is shorter than the
  // 28 bytes that even empty data takes up.
  const Case failing[] = {
      {"other entropy", &protection, *blob, "service\0other"s},
      {"entropy missing", &protection, *blob, ""},
      {"other key", &other_user, *blob, kEntropy},
      {"changed byte", &protection, tampered, kEntropy},
      {"cut short", &protection, blob->substr(0, blob->size() - 1), kEntropy},
      {"too short for a tag", &protection, blob->substr(0, 20), kEntropy},
  };
  for (const auto& c : failing) {
    auto result = c.with->unprotect(c.blob, c.entropy);
    EXPECT_FALSE(result) << c.name;
  }
}

TEST_F(DataProtectionTest, EmptyDataRoundTrips) {
  const DataProtection protection(key_folder());
  auto blob = protection.protect("", "e");
  ASSERT_TRUE(blob);
  auto opened = protection.unprotect(*blob, "e");
  ASSERT_TRUE(opened);
  // Empty data is a valid result of size 0, distinct from the error returned when opening fails.
  EXPECT_EQ(opened->size(), 0u);
}

TEST_F(DataProtectionTest, KeyIsCreatedPrivateAndOnlyByProtecting) {
  const DataProtection protection(key_folder());
  // Opening never creates a key: with none, nothing can be opened.
  EXPECT_FALSE(protection.unprotect(std::string(40, 'x'), "e"));
  EXPECT_FALSE(fs::exists(key_file()));

  ASSERT_TRUE(protection.protect("data", "e"));
  ASSERT_TRUE(fs::is_regular_file(key_file()));
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_folder()), 0700u);
  // The parent folder was created on the way and gets the same closed mode as the key's own
  // folder.
  EXPECT_EQ(mode_of(key_folder().parent_path()), 0700u);
  // Only the key: the file it was written through is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_folder()), fs::directory_iterator()), 1);

  // An existing folder that others could enter is closed again.
  ::chmod(key_folder().c_str(), 0755);
  ASSERT_TRUE(protection.protect("data", "e"));
  EXPECT_EQ(mode_of(key_folder()), 0700u);
}

TEST_F(DataProtectionTest, KeyFileOthersCanReachIsRefusedAndKept) {
  const DataProtection protection(key_folder());
  auto blob = protection.protect("secret", "e");
  ASSERT_TRUE(blob);
  const std::string key = read_text(key_file());

  // Each mode adds at least one right for group or others to the owner's 0600: 0640 lets the group
  // read, 0602 lets others write. One such bit is enough for a refusal.
  for (mode_t mode : {0640, 0604, 0644, 0620, 0602, 0666}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(key_file().c_str(), mode), 0);
    auto opened = protection.unprotect(*blob, "e");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("Refusing data protection key"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("mode"), std::string::npos) << opened.error();
    auto sealed = protection.protect("more", "e");
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("Refusing"), std::string::npos);
    // Never replaced: that would lose every secret protected with it.
    EXPECT_EQ(read_text(key_file()), key);
  }
  ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
  // The same object works again once the mode is right, so a refusal is not remembered.
  EXPECT_TRUE(protection.unprotect(*blob, "e"));
}

TEST_F(DataProtectionTest, KeyFileOfAnotherUserOrDamagedIsRefused) {
  const DataProtection protection(key_folder());
  auto blob = protection.protect("secret", "e");
  ASSERT_TRUE(blob);

  {
    // The temporary stream closes at the end of the statement, so the 33rd byte is on disk before
    // the key is read. Cutting the file back to 32 bytes restores the original key.
    std::ofstream(key_file(), std::ios::binary | std::ios::app) << "x";
    auto opened = protection.unprotect(*blob, "e");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("damaged"), std::string::npos) << opened.error();
    fs::resize_file(key_file(), 32);
  }
  ASSERT_TRUE(protection.unprotect(*blob, "e"));

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // A group of -1 tells chown to leave the group alone, so the owner is the only thing that
  // changes.
  ASSERT_EQ(::chown(key_file().c_str(), 4242, static_cast<gid_t>(-1)), 0);
  auto opened = protection.unprotect(*blob, "e");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("belongs to user 4242"), std::string::npos) << opened.error();
}

TEST_F(DataProtectionTest, SymlinkedKeyFileIsNotFollowed) {
  const DataProtection protection(key_folder());
  ASSERT_TRUE(protection.protect("secret", "e"));
  const fs::path elsewhere = data_.root() / "elsewhere.key";
  // Renaming keeps the key's bytes, owner and mode, so the link itself is the only reason left to
  // refuse it.
  fs::rename(key_file(), elsewhere);
  fs::create_symlink(elsewhere, key_file());
  EXPECT_FALSE(protection.protect("secret", "e"));
}

TEST_F(DataProtectionTest, DefaultFolderFollowsXdgConfigHomeThenHome) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg/place");
    EXPECT_EQ(default_data_protection_folder(), fs::path("/cfg/place/pictova"));
  }
  ScopedEnv home("HOME", "/home/kiosk");
  // Unset, empty and relative values fall back to HOME alike. The cast gives the list one element
  // type, which a bare nullptr next to string literals would not.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
    ScopedEnv config("XDG_CONFIG_HOME", value);
    EXPECT_EQ(default_data_protection_folder(), fs::path("/home/kiosk/.config/pictova")) << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace pictova::platform
