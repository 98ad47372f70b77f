#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "booth/settings_commands.hpp"
#include "booth/settings_store.hpp"
#include "core/base64.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using support::read_text;
using support::write_text;

json event(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"settings", json::object()}};
}

json document_with_events(std::initializer_list<std::string> ids) {
  json document = {{"activeEventId", *ids.begin()}, {"events", json::object()}};
  for (const auto& id : ids) document["events"][id] = event(id, "Event " + id);
  return document;
}

json with_folder(json document, const std::string& event_id, const std::string& folder) {
  document["events"][event_id]["settings"]["eventFolderSettings"] = {{"folderPath", folder}};
  return document;
}

class SettingsCommands : public ::testing::Test {
 protected:
  support::TempDataDir temp;
  fs::path dir = temp.data_dir();
  fs::path settings = dir / "booth_settings.json";
  fs::path registry = dir / "booth_event_registry.json";

  // The folders the operator "picked"; every check is recorded.
  std::vector<fs::path> picked;
  std::vector<fs::path> checked;
  NativeMediaRootCheck check = [this](const fs::path& folder) -> std::expected<void, std::string> {
    checked.push_back(folder);
    for (const auto& p : picked)
      if (p == folder) return {};
    return std::unexpected(std::string("media_root_not_selected_natively"));
  };

  std::expected<std::string, std::string> save(const json& document, const std::string& user = "u1") {
    return save_settings(document.dump(), user, dir, check);
  }
};

TEST_F(SettingsCommands, SaveThenLoadRoundTripsWithTheOwnerSet) {
  auto stored = save(document_with_events({"a", "b"}));
  ASSERT_TRUE(stored) << stored.error();
  const json expected = [] {
    json d = document_with_events({"a", "b"});
    d["_cloudOwnerUserId"] = "u1";
    return d;
  }();
  EXPECT_EQ(*stored, expected.dump());
  EXPECT_EQ(read_text(settings), *stored);

  auto loaded = load_settings("u1", dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *stored);

  auto events = load_event_registry("u1", dir);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(*events, json::parse(R"({"activeEventId":"a","events":[{"id":"a","name":"Event a"},)"
                                 R"({"id":"b","name":"Event b"}],"schemaVersion":1})"));

  // The registry follows the next save.
  ASSERT_TRUE(save(document_with_events({"c"})));
  events = load_event_registry("u1", dir);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)["events"], json::parse(R"([{"id":"c","name":"Event c"}])"));
  EXPECT_EQ((*events)["activeEventId"], "c");
}

TEST_F(SettingsCommands, OwnerOfTheDocument) {
  json numeric = document_with_events({"a"});
  numeric["_cloudOwnerUserId"] = 12;
  auto stored = save(numeric);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(json::parse(*stored)["_cloudOwnerUserId"], "u1");

  json foreign = document_with_events({"a"});
  foreign["_cloudOwnerUserId"] = "u2";
  const std::string before = read_text(settings);
  auto refused = save(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "account_scope_mismatch");
  EXPECT_EQ(read_text(settings), before);

  // Another account may take the kiosk over by saving its own document.
  auto taken = save(document_with_events({"z"}), "u2");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(json::parse(*taken)["_cloudOwnerUserId"], "u2");
}

TEST_F(SettingsCommands, SaveRefusesBadDocumentsAndStoresNothing) {
  json secret = document_with_events({"a"});
  secret["events"]["a"]["settings"]["sharingSettings"] = {{"emailPass", "hunter2"}};
  json lock = document_with_events({"a"});
  lock["events"]["a"]["settings"]["lockSettings"] = {{"pin", "1234"}};
  json deep_lock = document_with_events({"a"});
  deep_lock["events"]["a"]["settings"]["uiSettings"] = {{"lockSettings", nullptr}};

  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a prefix for the reader's own message
  };
  const Case cases[] = {
      {"not JSON", "{", "invalid JSON"},
      {"two values", "{} {}", "invalid JSON"},
      {"schema", R"({"activeEventId":"a"})", "settings_schema_invalid"},
      {"secret in sharing settings", secret.dump(), "sensitive_settings_rejected"},
      {"lockSettings in settings", lock.dump(), "settings_field_unsupported"},
      {"lockSettings deeper", deep_lock.dump(), "sensitive_settings_rejected"},
  };
  for (const auto& c : cases) {
    auto r = save_settings(c.text, "u1", dir, check);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    EXPECT_FALSE(fs::exists(settings)) << c.what;
    EXPECT_FALSE(fs::exists(registry)) << c.what;
  }
}

TEST_F(SettingsCommands, SettingsTextSizeLimit) {
  const std::string text(kMaxSettingsJsonBytes + 1, ' ');
  const std::string_view past_limit = text;
  EXPECT_TRUE(check_settings_json_size(past_limit.substr(0, kMaxSettingsJsonBytes)));
  auto r = check_settings_json_size(past_limit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "settings_too_large");

  auto saved = save_settings(past_limit, "u1", dir, check);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "settings_too_large");
}

TEST_F(SettingsCommands, NewEventFoldersMustBePickedNatively) {
  const fs::path folder = temp.root() / "photos";
  fs::create_directories(folder);
  const fs::path file = temp.root() / "a-file";
  write_text(file, "x");

  struct Case {
    const char* what;
    std::string folder_path;
    const char* error;
  };
  const Case cases[] = {
      {"not picked", folder.string(), "media_root_not_selected_natively"},
      {"missing", (temp.root() / "nowhere").string(), "media_root_invalid"},
      {"a file", file.string(), "media_root_invalid"},
      {"a NUL inside", folder.string() + std::string(1, '\0') + "x", "media_root_invalid"},
  };
  for (const auto& c : cases) {
    auto r = save(with_folder(document_with_events({"a"}), "a", c.folder_path));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(settings)) << c.what;
  }

  // Picked: the check sees the canonical folder, however the document spells it.
  picked.push_back(fs::canonical(folder));
  checked.clear();
  auto stored = save(with_folder(document_with_events({"a"}), "a", (folder / "." / "").string()));
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0], fs::canonical(folder));
}

TEST_F(SettingsCommands, UnchangedAndBlankFoldersAreNotChecked) {
  const fs::path folder = temp.root() / "photos";
  fs::create_directories(folder);
  picked.push_back(fs::canonical(folder));
  ASSERT_TRUE(save(with_folder(document_with_events({"a", "b"}), "a", folder.string())));

  // The folder is gone and no longer counts as picked, but the path is unchanged.
  fs::remove(folder);
  picked.clear();
  checked.clear();
  json again = with_folder(document_with_events({"a", "b"}), "a", folder.string());
  again = with_folder(again, "b", "   \xE3\x80\x80");  // spaces and an ideographic space: blank
  auto stored = save(again);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(checked.empty());

  // The same folder under another event is new for that event.
  auto moved = save(with_folder(document_with_events({"a", "b"}), "b", folder.string()));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "media_root_invalid");
}

TEST(EventMediaRoots, KeepsNonBlankStringsUntrimmed) {
  json document = json::parse(R"({"events":{
    "a":{"settings":{"eventFolderSettings":{"folderPath":" /x "}}},
    "b":{"settings":{"eventFolderSettings":{"folderPath":" \t\n"}}},
    "c":{"settings":{"eventFolderSettings":{"folderPath":5}}},
    "d":{"settings":{"eventFolderSettings":{}}},
    "e":{"settings":[]},
    "f":"text"}})");
  const std::map<std::string, std::string> expected = {{"a", " /x "}};
  EXPECT_EQ(event_media_roots(document), expected);
  EXPECT_TRUE(event_media_roots(json::parse(R"({"events":[1]})")).empty());
}

TEST_F(SettingsCommands, LoadSettings) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::string reply;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, "{}", true},
      {"not JSON", "garbage", "garbage", true},
      {"no owner", R"({"events":{}})", R"({"events":{}})", true},
      {"numeric owner", R"({"_cloudOwnerUserId":3})", R"({"_cloudOwnerUserId":3})", true},
      {"own document", R"({"_cloudOwnerUserId":"u1"})", R"({"_cloudOwnerUserId":"u1"})", true},
      {"another account", R"({"_cloudOwnerUserId":"u2"})", "account_scope_mismatch", false},
  };
  for (const auto& c : cases) {
    fs::remove(settings);
    if (c.stored) write_text(settings, *c.stored);
    auto r = load_settings("u1", dir);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *r : r.error(), c.reply) << c.what;
  }
}

TEST_F(SettingsCommands, LoadEventRegistry) {
  // Neither file: the default registry, nothing created.
  auto none = load_event_registry("u1", dir);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, json::parse(R"({"activeEventId":"default","events":[],"schemaVersion":1})"));
  EXPECT_FALSE(fs::exists(registry));
  EXPECT_FALSE(fs::exists(settings));

  // Only settings: the registry is made from them.
  write_text(settings, R"({"activeEventId":"x","events":{"x":{"name":"X"}}})");
  auto made = load_event_registry("u1", dir);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, json::parse(R"({"activeEventId":"x","events":[{"id":"x","name":"X"}],"schemaVersion":1})"));
  EXPECT_TRUE(fs::exists(registry));

  // A registry of any shape is handed back as it is; one that is not JSON is an error.
  write_text(registry, R"([1,2])");
  auto odd = load_event_registry("u1", dir);
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, json::parse("[1,2]"));
  write_text(registry, "{nope");
  auto broken = load_event_registry("u1", dir);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("invalid JSON", 0), 0u) << broken.error();
}

TEST_F(SettingsCommands, LoadEventRegistryRefusesAnotherAccountsEvents) {
  ASSERT_TRUE(save(document_with_events({"secret-party"}), "u2"));
  auto r = load_event_registry("u1", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "account_scope_mismatch");
  auto own = load_event_registry("u2", dir);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ((*own)["events"][0]["id"], "secret-party");
}

TEST_F(SettingsCommands, SaveMovesEmbeddedImagesIntoAssets) {
  json document = document_with_events({"a"});
  document["events"]["a"]["settings"]["printSetup"] = {
      {"frame", "data:image/png;base64," + core::base64_encode("png bytes")}};
  auto stored = save(document);
  ASSERT_TRUE(stored) << stored.error();
  const std::string reference = json::parse(*stored)["events"]["a"]["settings"]["printSetup"]["frame"];
  ASSERT_EQ(reference.rfind("asset://", 0), 0u) << reference;
  EXPECT_EQ(read_text(dir / "booth_settings_assets" / reference.substr(8)), "png bytes");
}

}  // namespace
}  // namespace pictova::booth
