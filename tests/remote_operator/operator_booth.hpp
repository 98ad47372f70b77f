// A kiosk for operator-page tests: a signed-in account whose settings own the active
// event "party" (and "other"), the media registry, and photos made in code.
#pragma once

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/image.hpp"
#include "media/registry.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::remote_operator::test {

namespace fs = std::filesystem;

inline constexpr const char* kOwner = "user-1";
inline constexpr const char* kOperatorPassword = "blue-heron-42";

// A cheap Argon2id hash of the operator password in its encoded form: tests need no real cost.
inline std::string argon2id_hash(const std::string& password) {
  const std::string salt = "0123456789abcdef";
  char encoded[256];
  if (argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(), salt.size(), 32, encoded,
                            sizeof encoded) != ARGON2_OK)
    return "";
  return encoded;
}

inline const std::string& operator_password_hash() {
  static const std::string hash = argon2id_hash(kOperatorPassword);
  return hash;
}

// An image whose colours vary across it.
inline core::RgbaImage test_image(std::uint32_t width, std::uint32_t height, int seed = 0) {
  return support::gradient_image(width, height, seed);
}

inline std::string jpeg_of(std::uint32_t width, std::uint32_t height, int seed = 0) {
  return core::encode_jpeg(test_image(width, height, seed), 85).value();
}

struct OperatorBooth {
  OperatorBooth() {
    fs::create_directories(media_root);
    write_settings("party");
  }

  // The settings file: the account owns "party" (folder Summer_Party) and "other" (folder
  // Other), with `active` as the active event when given.
  void write_settings(const std::optional<std::string>& active, const std::string& owner = kOwner) {
    const auto event = [this](const char* id, const char* name) {
      return nlohmann::json{{"id", id},
                            {"name", name},
                            {"settings", {{"eventFolderSettings", {{"folderPath", media_root.string()}}}}}};
    };
    nlohmann::json document = {{"_cloudOwnerUserId", owner},
                               {"events", {{"party", event("party", "Summer Party")}, {"other", event("other", "Other")}}}};
    if (active) document["activeEventId"] = *active;
    write_file(temp.data_dir() / "booth_settings.json", document.dump());
  }

  fs::path party_folder() const { return media_root / "Summer_Party"; }
  fs::path other_folder() const { return media_root / "Other"; }

  // A file in `folder` with its last-write time set to `mtime`.
  fs::path photo(const fs::path& folder, const std::string& name, const std::string& bytes, std::int64_t mtime) {
    fs::create_directories(folder);
    const fs::path path = folder / name;
    write_file(path, bytes);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  void sign_out() { security->auth->take_session(); }

  support::TempDataDir temp;
  fs::path media_root = temp.root() / "media";
  std::shared_ptr<security::SecurityState> security = support::signed_in_security_state(temp.data_dir(), kOwner);
  std::shared_ptr<media::PrintPathRegistry> registry = std::make_shared<media::PrintPathRegistry>();
};

}  // namespace pictova::remote_operator::test
