// A booth with a signed-in staff account, a settings file that owns one event, and the
// media registry; plus image fixtures made in code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "core/image.hpp"
#include "media/registry.hpp"
#include "platform/data_protection.hpp"
#include "security/auth_test_support.hpp"
#include "security/credential_vault.hpp"
#include "security/security_state.hpp"
#include "support/console_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::media::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kUser = "user-1";
inline constexpr const char* kEvent = "party";
inline constexpr std::int64_t kNowMs = 1'704'067'200'123;  // 2024-01-01T00:00:00.123Z

class SignedInBooth : public ::testing::Test {
 protected:
  SignedInBooth() {
    security::SecurityStateOptions options;
    options.clock = &clock;
    options.console = &console;
    options.open_credential_store = [this](const fs::path& dir) -> std::shared_ptr<security::CredentialStore> {
      return std::make_shared<security::CredentialVault>(
          dir / security::kCredentialVaultFolderName, std::make_shared<platform::DataProtection>(temp.root() / "keys"),
          std::make_shared<security::test::MemoryMirror>());
    };
    // Nothing here signs in over the network: the session is put in place directly.
    auto built = security::new_security_state(temp.data_dir(), "https://auth.invalid", "pk-test", options);
    if (!built) throw std::runtime_error("security state: " + built.error());
    state = *built;
    states.security = state;
    states.registry = registry;
    fs::create_directories(media_root);
    sign_in(kUser);
    write_settings(kUser, {{kEvent, party_event()}});
    console.clear();
  }

  json party_event() const {
    return {{"id", kEvent},
            {"name", "Summer Party"},
            {"settings", {{"eventFolderSettings", {{"folderPath", media_root.string()}}}}}};
  }

  void sign_in(const std::string& user_id) {
    state->auth->set_session(security::AuthSession{"access-" + user_id, {user_id, std::nullopt}, 1'704'070'800});
  }
  void sign_out() { state->auth->take_session(); }

  void write_settings(const std::string& owner, const json& events) {
    json document = {{"_cloudOwnerUserId", owner}, {"events", events}};
    std::ofstream(temp.data_dir() / "booth_settings.json", std::ios::binary) << document.dump();
  }

  // The event's folder as the settings above name it.
  fs::path event_folder() const { return media_root / "Summer_Party"; }

  // One command through the command table, as the web UI sends it.
  shell::Reply call(const std::string& name, const json& args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    const bool handled = app::dispatch_command(states, {name, args.dump(), false},
                                               [promise](shell::Reply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  support::TempDataDir temp;
  support::FakeClock clock{kNowMs};
  support::ConsoleCapture console;
  std::shared_ptr<security::SecurityState> state;
  std::shared_ptr<PrintPathRegistry> registry = std::make_shared<PrintPathRegistry>();
  app::AppStates states;
  fs::path media_root = temp.root() / "media";
};

// The error text of a rejected call ("" and a failure when it was not rejected).
inline std::string error_of(const shell::Reply& reply) {
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << reply.body;
  if (reply.kind != shell::Reply::Kind::Error) return "";
  return json::parse(reply.body).get<std::string>();
}

inline json value_of(const shell::Reply& reply) {
  EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  if (reply.kind != shell::Reply::Kind::Json) return nullptr;
  return json::parse(reply.body);
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder (not recursive), sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A JPEG of the given size whose colours depend on `seed`.
inline std::string jpeg_fixture(std::uint32_t width, std::uint32_t height, int seed = 0) {
  core::RgbaImage image(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(x * 7 + seed * 40);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y * 5 + seed * 90);
      row[x * 4 + 2] = static_cast<std::uint8_t>((x + y) * 3);
      row[x * 4 + 3] = 255;
    }
  }
  auto jpeg = core::encode_jpeg(image, 90);
  if (!jpeg) throw std::runtime_error(jpeg.error());
  return *jpeg;
}

// ---- PNG written by hand (stored deflate blocks), so a test can state any header ----

inline std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

// An 8-bit RGBA PNG with the declared size and these raw rows (filter byte included);
// the rows may be fewer than the header claims.
inline std::string png_with_header(std::uint32_t width, std::uint32_t height, const std::string& raw_rows) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw_rows) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw_rows.size() - at, 65535);
    const bool last = at + n == raw_rows.size();
    z.push_back(last ? '\x01' : '\x00');
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw_rows, at, n);
    at += n;
  } while (at < raw_rows.size());
  z += be32((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// A 16 × 16 PNG: the left half opaque red, the right half fully transparent but stored green.
inline std::string transparent_png() {
  std::string rows;
  for (int y = 0; y < 16; ++y) {
    rows += '\0';
    for (int x = 0; x < 16; ++x)
      rows += x < 8 ? std::string("\xFF\x00\x00\xFF", 4) : std::string("\x00\xFF\x00\x00", 4);
  }
  return png_with_header(16, 16, rows);
}

}  // namespace pictova::media::test
