// The remote printing command fixture with photos: the media registry, events named in
// each way the settings may name them, and photos made in their folders.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/event_folders.hpp"
#include "media/gallery.hpp"
#include "media/registry.hpp"
#include "remote_printing/command_fixture.hpp"
#include "support/files.hpp"

namespace pictova::remote_printing::test {

namespace fs = std::filesystem;

inline constexpr const char* kKioskName = "PicTova Kiosk 9f3c2b1a";

class RemotePhotoTest : public RemotePrintCommandTest {
 protected:
  void SetUp() override {
    RemotePrintCommandTest::SetUp();
    states_.registry = registry_;
    // kEvent is named "Party"; the others fall back to their ids, or give an empty name.
    write_settings({{kEvent, event_with_name("Party")},
                    {"noname", event_without_name()},
                    {"numname", event_with_name(7)},
                    {"blank", event_with_name("")}});
  }

  fs::path folder(const std::string& event_id = kEvent) {
    auto resolved = media::resolve_event_media_folder(*states_.security, event_id);
    EXPECT_TRUE(resolved) << resolved.error();
    return resolved ? resolved->folder : fs::path();
  }

  // A photo in the event's folder, last written at `mtime` (whole seconds).
  fs::path photo(const std::string& name, const std::string& bytes, std::int64_t mtime = 1'700'000'000) {
    const fs::path path = folder() / name;
    support::write_text(path, bytes);
    set_mtime(path, mtime);
    return path;
  }

  // A file of `size` bytes that takes no room on disk: a few real bytes, then a hole.
  fs::path sparse_photo(const std::string& name, std::uint64_t size, std::int64_t mtime = 1'700'000'000) {
    const fs::path path = photo(name, "\xFF\xD8\xFF", mtime);
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    set_mtime(path, mtime);
    return path;
  }

  static void set_mtime(const fs::path& path, std::int64_t mtime) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // The media id under which the gallery lists the file.
  std::string media_id(const std::string& name) {
    auto items = media::list_event_gallery(kEvent, 0, *states_.security, *registry_);
    EXPECT_TRUE(items) << items.error();
    if (items) {
      for (const auto& item : *items)
        if (item.filename == name) return item.media_id;
    }
    ADD_FAILURE() << name << " is not in the gallery";
    return {};
  }

  // The POSTs that reached `path`.
  std::vector<support::RecordedRequest> posts(const std::string& path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == "POST" && r.path == path) out.push_back(std::move(r));
    return out;
  }

  // The error text a failed reply carries.
  static std::string error_text(const shell::Reply& reply) {
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Error) << reply.body;
    auto parsed = json::parse(reply.body, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : reply.body;
  }

  std::shared_ptr<media::PrintPathRegistry> registry_ = std::make_shared<media::PrintPathRegistry>();
};

}  // namespace pictova::remote_printing::test
