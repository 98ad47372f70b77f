/*
 * Runs the booth settings store in throwaway folders and checks both what its functions return and
 * what they leave on disk. Writing moves base64 images out of the document into asset files and
 * stores compact settings text plus an event registry derived from the same document. Reading
 * hands back the stored text as it is, unless it holds embedded media; then the text goes through
 * the same extraction and is stored again. Tests plant marker text in files to see which ones a
 * later call overwrites.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "booth/settings_store.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using support::read_text;
using support::write_text;

// The bytes of a tiny image; the store never looks inside.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny-image";
const std::string kPngDataUrl = "data:image/png;base64," + core::base64_encode(kPngBytes);
// An asset is named after the SHA-256 of the decoded bytes, not of the base64 text. This constant
// and the one above read kPngBytes during static initialisation, so they must stay below it.
const std::string kPngAssetName = core::sha256_hex(kPngBytes) + ".png";

// directory_iterator throws on a missing folder, so call this only once the store has created it.
// Subfolders count as one entry each.
std::size_t file_count(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so no files carry over. Members initialise in
// declaration order: temp must come first because dir asks it for the folder, and the paths below
// are built from dir.
class SettingsStore : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  fs::path dir = temp.data_dir();
  fs::path settings = dir / "booth_settings.json";
  fs::path registry = dir / "booth_event_registry.json";
  fs::path backup = dir / "booth_settings.legacy-backup.json";
  fs::path assets = dir / "booth_settings_assets";
};

TEST_F(SettingsStore, NoFileReadsAsAnEmptyDocumentAndCreatesNothing) {
  auto text = read_booth_settings(dir);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{}");
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(registry));
}

TEST_F(SettingsStore, TextThatIsNotJsonIsHandedBackUntouched) {
  write_text(settings, "not json {");
  auto text = read_booth_settings(dir);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "not json {");
  EXPECT_FALSE(fs::exists(registry));
}

TEST_F(SettingsStore, TextThatIsNotUtf8IsAnError) {
  // The byte 0xFF never occurs in valid UTF-8. Broken JSON is still returned to the caller, but
  // this fails the read.
  write_text(settings, "{\"a\":\"\xff\"}");
  auto text = read_booth_settings(dir);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
}

TEST_F(SettingsStore, FirstReadCreatesTheRegistryAndLaterReadsLeaveItAlone) {
  // Not compact, not sorted: the read hands back the text as stored.
  const std::string stored =
      R"({ "events": {"b": {"id": 7}, "a": {"id": "a", "name": ""}} })";
  write_text(settings, stored);
  auto first = read_booth_settings(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, stored);
  // Shows the fallbacks: the id of "b" is a number, so its key is used, and its missing name
  // becomes "Untitled Event". The empty name of "a" is a string and is kept. Entries follow key
  // order, hence a before b although b is stored first.
  EXPECT_EQ(read_text(registry),
            R"({"activeEventId":"default","events":[{"id":"a","name":""},{"id":"b","name":"Untitled Event"}],)"
            R"("schemaVersion":1})");

  // The marker is not valid JSON, so a read that rebuilt or repaired an existing registry would
  // replace it.
  write_text(registry, "stale");
  auto second = read_booth_settings(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_text(registry), "stale");
}

// Needs no files, as the registry is built from the document alone. Values of the wrong type raise
// no error but fall back to a default, and "events" that is not an object gives an empty list.
TEST(EventRegistry, FollowsTheDocument) {
  struct Case {
    const char* what;
    json document;
    json registry;
  };
  const Case cases[] = {
      {"active id and names",
       {{"activeEventId", "b"}, {"events", {{"b", {{"id", "b"}}}, {"a", {{"id", "a"}, {"name", "First"}}}}}},
       {{"activeEventId", "b"},
        {"events", json::array({{{"id", "a"}, {"name", "First"}}, {{"id", "b"}, {"name", "Untitled Event"}}})},
        {"schemaVersion", 1}}},
      {"id of another type and an event that is not an object",
       {{"activeEventId", 5}, {"events", {{"x", {{"id", 1}, {"name", "N"}}}, {"y", "text"}}}},
       {{"activeEventId", "default"},
        {"events", json::array({{{"id", "x"}, {"name", "N"}}, {{"id", "y"}, {"name", "Untitled Event"}}})},
        {"schemaVersion", 1}}},
      {"events an array", {{"events", json::array({1})}},
       {{"activeEventId", "default"}, {"events", json::array()}, {"schemaVersion", 1}}},
      {"not an object", json::array({1, 2}),
       {{"activeEventId", "default"}, {"events", json::array()}, {"schemaVersion", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_event_registry(c.document), c.registry) << c.what;
}

TEST_F(SettingsStore, WriteStoresCompactSortedTextAndTheRegistry) {
  json document = json::parse(R"({"events":{"a":{"name":"A","id":"a"}},"activeEventId":"a","_x":"\u00e9"})");
  auto text = write_booth_settings(document, dir);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"_x\":\"\xC3\xA9\",\"activeEventId\":\"a\",\"events\":{\"a\":{\"id\":\"a\",\"name\":\"A\"}}}");
  EXPECT_EQ(read_text(settings), *text);
  EXPECT_EQ(read_text(registry), R"({"activeEventId":"a","events":[{"id":"a","name":"A"}],"schemaVersion":1})");
}

TEST_F(SettingsStore, IdenticalImagesShareOneAssetFileThatIsNeverRewritten) {
  // write_booth_settings changes the document it is given: both data URLs turn into the same
  // reference, because equal bytes give an equal hash and so one file name.
  json document = {{"events", {{"a", {{"logo", kPngDataUrl}, {"frames", json::array({kPngDataUrl, 3})}}}}}};
  auto text = write_booth_settings(document, dir);
  ASSERT_TRUE(text) << text.error();
  const std::string reference = "asset://" + kPngAssetName;
  EXPECT_EQ(document["events"]["a"]["logo"], reference);
  EXPECT_EQ(document["events"]["a"]["frames"][0], reference);
  EXPECT_EQ(file_count(assets), 1u);
  EXPECT_EQ(read_text(assets / kPngAssetName), kPngBytes);

  // Same content again: the file of that name is kept as it is.
  write_text(assets / kPngAssetName, "already here");
  json again = {{"logo", kPngDataUrl}};
  ASSERT_TRUE(write_booth_settings(again, dir));
  EXPECT_EQ(again["logo"], reference);
  EXPECT_EQ(read_text(assets / kPngAssetName), "already here");
}

TEST_F(SettingsStore, EmbeddedMediaForms) {
  struct Case {
    const char* what;
    std::string value;
    std::string expected;  // the value afterwards, or the error
    bool ok;
  };
  const std::string jpeg = "data:image/jpeg;base64," + core::base64_encode("jpeg bytes");
  const std::string video = "data:video/quicktime;base64," + core::base64_encode("mov bytes");
  // Image and video URLs marked base64 are extracted, with .bin for a type that has no extension
  // of its own here. Other strings pass through unchanged, but a base64 media URL without a comma
  // is an error. In "eB==" the letter B has the value 1, so bits that the padding leaves unused
  // are not zero, and the decoder refuses it.
  const Case cases[] = {
      {"jpeg", jpeg, "asset://" + core::sha256_hex("jpeg bytes") + ".jpg", true},
      {"unknown type", video, "asset://" + core::sha256_hex("mov bytes") + ".bin", true},
      {"not base64", "data:image/svg+xml,<svg/>", "data:image/svg+xml,<svg/>", true},
      {"other data url", "data:text/plain;base64,eA==", "data:text/plain;base64,eA==", true},
      {"too short to be media", "data:image", "data:image", true},
      {"no comma", "data:image/png;base64", "Invalid embedded asset data", false},
      {"bad base64", "data:image/png;base64,abc", "Failed to decode embedded asset: ", false},
      {"non-canonical padding", "data:image/png;base64,eB==", "Failed to decode embedded asset: ", false},
  };
  for (const auto& c : cases) {
    json document = {{"x", c.value}};
    auto r = extract_embedded_assets(document, assets);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(document["x"], c.expected) << c.what;
    } else {
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.what << ": " << r.error();
    }
  }
}

TEST_F(SettingsStore, SizeLimitIsCheckedOnTheCompactText) {
  // {"x":"..."} is 8 bytes around the padding.
  json at_limit = {{"x", std::string(kMaxStoredSettingsBytes - 8, 'p')}};
  auto stored = write_booth_settings(at_limit, dir);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size(), kMaxStoredSettingsBytes);

  // Puts markers in both files, so a refused write that touched either one before checking the
  // size would show below.
  write_text(settings, "old settings");
  write_text(registry, "old registry");
  // The limit minus 7, plus 8 bytes of wrapping, is one byte over. The exact limit was accepted
  // above, so the bound is inclusive.
  json past_limit = {{"x", std::string(kMaxStoredSettingsBytes - 7, 'p')}};
  auto refused = write_booth_settings(past_limit, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "settings_too_large");
  EXPECT_EQ(read_text(settings), "old settings");
  EXPECT_EQ(read_text(registry), "old registry");
}

TEST_F(SettingsStore, LegacyDocumentIsBackedUpOnceAndStoredWithReferences) {
  const std::string legacy = R"({"activeEventId":"a", "events":{"a":{"logo":")" + kPngDataUrl + R"("}}})";
  write_text(settings, legacy);
  auto text = read_booth_settings(dir);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"activeEventId":"a","events":{"a":{"logo":"asset://)" + kPngAssetName + R"("}}})");
  EXPECT_EQ(read_text(settings), *text);
  EXPECT_EQ(read_text(backup), legacy);
  EXPECT_EQ(read_text(assets / kPngAssetName), kPngBytes);
  EXPECT_EQ(read_text(registry), R"({"activeEventId":"a","events":[{"id":"a","name":"Untitled Event"}],"schemaVersion":1})");

  // A later legacy document is migrated too, but the first backup stays.
  const std::string second = R"({"other":")" + kPngDataUrl + R"("})";
  write_text(settings, second);
  ASSERT_TRUE(read_booth_settings(dir));
  EXPECT_EQ(read_text(backup), legacy);
}

// On reading, an SVG URL without base64 still sends the text down the migration path, but
// extraction leaves the URL in place. The document therefore keeps qualifying, and every read
// stores it in compact form, unlike a document without media, which comes back as stored.
TEST_F(SettingsStore, DataUrlThatIsNotBase64IsStoredAgainByEveryRead) {
  const std::string svg = "data:image/svg+xml,<svg/>";
  write_text(settings, R"({ "art": ")" + svg + R"(" })");
  auto first = read_booth_settings(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, R"({"art":"data:image/svg+xml,<svg/>"})");
  EXPECT_EQ(read_text(settings), *first);

  // Reformatted by hand: the next read stores the compact form again.
  write_text(settings, R"({   "art" : ")" + svg + R"(", "b": 1 })");
  auto second = read_booth_settings(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"art":"data:image/svg+xml,<svg/>","b":1})");
  EXPECT_EQ(read_text(settings), *second);
}

TEST_F(SettingsStore, LegacyMigrationFailureLeavesTheFileAsItWas) {
  // The character ! is outside the base64 alphabet, so decoding fails before the settings file is
  // replaced, and the legacy text is still there for the next read.
  const std::string legacy = R"({"logo":"data:image/png;base64,!!!!"})";
  write_text(settings, legacy);
  auto text = read_booth_settings(dir);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("Failed to decode embedded asset: ", 0), 0u) << text.error();
  EXPECT_EQ(read_text(settings), legacy);
}

TEST(SettingsPaths, LiveInTheDataDirectory) {
  // The path functions take no folder argument, so temp has to exist before they are called for
  // them to resolve inside it.
  support::TempDataDir temp;
  auto settings = booth_settings_path();
  auto registry = event_registry_path();
  ASSERT_TRUE(settings && registry);
  EXPECT_EQ(*settings, temp.data_dir() / "booth_settings.json");
  EXPECT_EQ(*registry, temp.data_dir() / "booth_event_registry.json");
}

}  // namespace
}  // namespace pictova::booth
