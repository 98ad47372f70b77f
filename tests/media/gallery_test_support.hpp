// A booth for the gallery and staged-result tests: a signed-in account whose settings
// file owns the event "party" (media folder under the test's own folder), the media
// registry, and the command table to drive.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "core/base64.hpp"
#include "core/image.hpp"
#include "media/registry.hpp"
#include "support/fake_clock.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/signed_in_state.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::media::gallery_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kOwner = "user-1";
inline constexpr const char* kPartyEvent = "party";

class BoothWithEvent : public ::testing::Test {
 protected:
  BoothWithEvent() {
    security = support::signed_in_security_state(temp.data_dir(), kOwner);
    states.security = security;
    states.registry = registry;
    write_settings(kOwner);
  }

  // The settings file: `owner` owns the party, whose photos lie under media_root.
  void write_settings(const std::string& owner) {
    json event = {{"id", kPartyEvent},
                  {"name", "Summer Party"},
                  {"settings", {{"eventFolderSettings", {{"folderPath", media_root.string()}}}}}};
    json document = {{"_cloudOwnerUserId", owner}, {"events", {{kPartyEvent, event}}}};
    std::ofstream(temp.data_dir() / "booth_settings.json", std::ios::binary) << document.dump();
  }

  void sign_in(const std::string& user_id) { support::sign_in_test_user(*security, user_id); }
  void sign_out() { security->auth->take_session(); }

  fs::path event_folder() const { return media_root / "Summer_Party"; }

  // One command through the command table, as the web UI sends it.
  shell::Reply call(const std::string& name, const json& args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(states, {name, args.dump(), false}, [promise](shell::Reply r) {
      promise->set_value(std::move(r));
    })) << name;
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  // The reply's JSON value; a rejected call fails the test and gives null.
  json value(const std::string& name, const json& args) {
    const shell::Reply reply = call(name, args);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << name << ": " << reply.body;
    return reply.kind == shell::Reply::Kind::Json ? json::parse(reply.body) : json();
  }

  // The error text of a rejected call.
  std::string error(const std::string& name, const json& args) {
    const shell::Reply reply = call(name, args);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << name << ": " << reply.body;
    return reply.kind == shell::Reply::Kind::Error ? json::parse(reply.body).get<std::string>() : "";
  }

  support::TempDataDir temp;
  fs::path media_root = temp.root() / "media";
  std::shared_ptr<security::SecurityState> security;
  std::shared_ptr<PrintPathRegistry> registry = std::make_shared<PrintPathRegistry>();
  app::AppStates states;
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a file's (or folder's) last-write time without following a link.
inline void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A JPEG of the given size whose colours depend on `seed`.
inline std::string jpeg_of(std::uint32_t width, std::uint32_t height, int seed = 0) {
  return core::encode_jpeg(support::gradient_image(width, height, seed), 90).value();
}

// The bytes of a "data:<mime>;base64," URL, after checking its type.
inline std::string data_url_bytes(const json& reply, const std::string& mime) {
  const std::string prefix = "data:" + mime + ";base64,";
  const std::string text = reply.is_string() ? reply.get<std::string>() : "";
  EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
  if (!text.starts_with(prefix)) return "";
  return core::base64_decode(std::string_view(text).substr(prefix.size())).value();
}

}  // namespace pictova::media::gallery_test
