#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "booth/settings_assets.hpp"
#include "booth/settings_media_types.hpp"
#include "core/base64.hpp"
#include "support/files.hpp"
#include "support/resource_window.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

namespace fs = std::filesystem;

using support::read_text;
using support::write_text;

class SettingsAssets : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  fs::path dir = temp.data_dir();
  fs::path assets = dir / "booth_settings_assets";
  void SetUp() override { fs::create_directories(assets); }
};

TEST_F(SettingsAssets, RefusesReferencesThatDoNotNameOneAssetFile) {
  // A file that a bad name could reach if the checks were missing.
  write_text(dir / "secret.png", "outside");
  struct Case {
    std::string ref;
    const char* error;
  };
  const Case cases[] = {
      {"secret.png", "Invalid settings asset reference"},
      {"data:image/png;base64,AAAA", "Invalid settings asset reference"},
      {"ASSET://a.png", "Invalid settings asset reference"},
      {"asset://", "Invalid settings asset path"},
      {"asset://../secret.png", "Invalid settings asset path"},
      {"asset://a..b.png", "Invalid settings asset path"},
      {"asset://sub/a.png", "Invalid settings asset path"},
      {"asset://sub\\a.png", "Invalid settings asset path"},
      {std::string("asset://a.png\0.txt", 18), "Invalid settings asset path"},
      {std::string("asset://\0", 9), "Invalid settings asset path"},
      {"asset://a\n.png", "Invalid settings asset path"},
      {"asset://a\x7f.png", "Invalid settings asset path"},
      {"asset://a\xC2\x85.png", "Invalid settings asset path"},  // NEL, a C1 control
  };
  for (const auto& c : cases) {
    auto r = load_setting_asset_in(c.ref, dir);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error(), c.error) << c.ref;
  }
}

TEST_F(SettingsAssets, ServesTheFileAsADataUrlByItsExtension) {
  struct Case {
    std::string name;
    std::string mime;
  };
  const Case cases[] = {
      {"a.png", "image/png"},   {"b.PNG", "image/png"},   {"c.jpeg", "image/jpeg"}, {"d.JPG", "image/jpeg"},
      {"e.gif", "image/gif"},   {"f.webp", "image/webp"}, {"g.mp4", "video/mp4"},   {"h.WebM", "video/webm"},
      {"caf\xC3\xA9.png", "image/png"},
  };
  for (const auto& c : cases) {
    const std::string bytes = "content of " + c.name;
    write_text(assets / c.name, bytes);
    auto r = load_setting_asset_in("asset://" + c.name, dir);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, "data:" + c.mime + ";base64," + core::base64_encode(bytes)) << c.name;
  }
}

TEST_F(SettingsAssets, UnknownTypesAndMissingFiles) {
  write_text(assets / "x.bin", "stored but not servable");
  write_text(assets / ".png", "no extension");
  struct Case {
    std::string ref;
    std::string error;
  };
  const Case cases[] = {
      {"asset://x.bin", "Unsupported settings asset type"},
      {"asset://.png", "Unsupported settings asset type"},
      {"asset://noextension", "Unsupported settings asset type"},
      {"asset://missing.png", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = load_setting_asset_in(c.ref, dir);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error(), c.error) << c.ref;
  }
}

TEST(MediaTypes, ExtensionForMime) {
  EXPECT_EQ(media_extension_for_mime("image/png"), "png");
  EXPECT_EQ(media_extension_for_mime("image/jpeg"), "jpg");
  EXPECT_EQ(media_extension_for_mime("video/webm"), "webm");
  EXPECT_EQ(media_extension_for_mime("IMAGE/JPEG"), "bin");
  EXPECT_EQ(media_extension_for_mime("image/bmp"), "bin");
  EXPECT_EQ(media_mime_for_path("notes.txt"), std::nullopt);
  EXPECT_EQ(media_mime_for_path("dir.png/name"), std::nullopt);
}

TEST(DefaultStrip, FirstExistingCandidateWins) {
  support::TempDataDir temp;
  const fs::path resources = temp.root() / "resources";
  const fs::path dev = temp.root() / "dev";
  fs::create_directories(resources);
  fs::create_directories(dev);
  write_text(dev / "default_strip.png", "dev strip");

  auto from_dev = load_builtin_default_strip_from({resources / "default_strip.png", dev / "default_strip.png"});
  ASSERT_TRUE(from_dev) << from_dev.error();
  EXPECT_EQ(*from_dev, "data:image/png;base64," + core::base64_encode("dev strip"));

  write_text(resources / "default_strip.png", "shipped strip");
  auto shipped = load_builtin_default_strip_from({resources / "default_strip.png", dev / "default_strip.png"});
  ASSERT_TRUE(shipped);
  EXPECT_EQ(*shipped, "data:image/png;base64," + core::base64_encode("shipped strip"));

  auto none = load_builtin_default_strip_from({temp.root() / "no" / "default_strip.png"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Built-in default photo strip is missing from this installation.");
  EXPECT_FALSE(load_builtin_default_strip_from({}));

  // It exists but cannot be read.
  fs::create_directories(temp.root() / "odd" / "default_strip.png");
  auto unreadable = load_builtin_default_strip_from({temp.root() / "odd" / "default_strip.png"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Failed to read built-in photo strip: Is a directory");
}

TEST(DefaultStrip, ResourceFolderComesFirst) {
  const auto candidates = default_strip_candidates(fs::path("/opt/pictova"));
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), fs::path("/opt/pictova/default_strip.png"));
  for (const auto& c : default_strip_candidates(fs::path()))
    EXPECT_NE(c, fs::path("default_strip.png")) << "an empty resource folder is no folder";
}

TEST(DefaultStrip, ShippedFileIsAStripShapedPng) {
  const std::string png = read_text(fs::path(PICTOVA_SOURCE_DIR) / "resources" / "default_strip.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 600u);
  EXPECT_EQ(be32(20), 1800u);
}

// ---- through the command table ------------------------------------------------------

shell::Reply call(const app::AppStates& states, const std::string& name, const std::string& body) {
  shell::Reply reply;
  bool answered = false;
  EXPECT_TRUE(app::dispatch_command(states, {name, body, false}, [&](shell::Reply r) {
    reply = std::move(r);
    answered = true;
  }));
  EXPECT_TRUE(answered) << name << " is synchronous";
  return reply;
}

TEST(SettingsAssetCommands, AnswerWithinTheCall) {
  support::TempDataDir temp;
  fs::create_directories(temp.data_dir() / "booth_settings_assets");
  write_text(temp.data_dir() / "booth_settings_assets" / "a.png", "bytes");
  write_text(temp.root() / "default_strip.png", "strip");
  support::ResourceWindow window(temp.root());
  app::AppStates states;
  states.app = &window;

  auto asset = call(states, "load_setting_asset", R"({"assetRef":"asset://a.png"})");
  EXPECT_EQ(asset.kind, shell::Reply::Kind::Json);
  EXPECT_EQ(asset.body, nlohmann::json("data:image/png;base64," + core::base64_encode("bytes")).dump());

  auto bad = call(states, "load_setting_asset", R"({"assetRef":"asset://../a.png"})");
  EXPECT_EQ(bad.kind, shell::Reply::Kind::Error);
  EXPECT_EQ(bad.body, "\"Invalid settings asset path\"");

  auto missing_arg = call(states, "load_setting_asset", "{}");
  EXPECT_EQ(missing_arg.kind, shell::Reply::Kind::Error);
  EXPECT_NE(missing_arg.body.find("invalid args `assetRef` for command `load_setting_asset`"), std::string::npos)
      << missing_arg.body;

  auto strip = call(states, "load_builtin_default_strip", "{}");
  EXPECT_EQ(strip.kind, shell::Reply::Kind::Json);
  EXPECT_EQ(strip.body, nlohmann::json("data:image/png;base64," + core::base64_encode("strip")).dump());
}

}  // namespace
}  // namespace pictova::booth
