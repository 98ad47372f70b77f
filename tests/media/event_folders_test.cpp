/*
 * Checks how an event's settings become a folder on disk. A name is first made into a single path
 * component, then joined to the configured root or, when that is blank, to the default one, and
 * the folder is created. The fixture tests go through the signed-in state and a settings file,
 * while the last test calls the folder-making step directly with plain values. Failures are
 * compared by their exact text, so changing a message breaks these tests.
 */
#include "media/event_folders.hpp"

#include <gtest/gtest.h>

#include "media/media_test_support.hpp"
#include "platform/paths.hpp"

namespace pictova::media {
namespace {

using namespace test;

// Outer spaces are trimmed, but a tab is replaced, and nothing left gives "Default". Each
// character outside the kept set becomes one "_", however many bytes it has: the four-byte emoji
// and the space after it give "__". Dots are replaced too, so ".." cannot climb out of the root.
TEST(SanitizePathComponent, Table) {
  struct Case {
    // A std::string rather than a char pointer, because one input has a zero byte in the middle
    // and needs its length of 3 kept.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"  My Event  ", "My_Event"},
      {"a/b\\c:d", "a_b_c_d"},
      {"Caf\xC3\xA9", "Caf_"},
      {"\tX", "_X"},
      {"", "Default"},
      {"    ", "Default"},
      {"---", "---"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "__"},
      {"..", "__"},
      {"a.b c", "a_b_c"},
      {"\xF0\x9F\x93\xB7 photo", "__photo"},
      {std::string("a\0b", 3), "a_b"},
      {"\xFF\xFE", "__"},  // bytes that are no UTF-8 still become one "_" each
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;
}

// Writes settings holding the given event under kEvent, then resolves that id, so each case runs
// the whole way from file to folder.
class EventFolders : public SignedInBooth {
 protected:
  std::expected<EventMediaFolder, std::string> folder_for(const json& event) {
    write_settings(kUser, {{kEvent, event}});
    return resolve_event_media_folder(*state, kEvent);
  }
};

TEST_F(EventFolders, ChosenFromTheEventsSettings) {
  const std::string root = media_root.string();
  struct Case {
    const char* what;
    json event;
    fs::path folder;
  };
  // The order of choice is sharing folder, then name, then event id. Only the chosen name is
  // cleaned; the root is not, so " sub" keeps its leading space.
  const Case cases[] = {
      {"configured root and name",
       {{"name", "Summer Party"}, {"settings", {{"eventFolderSettings", {{"folderPath", root}}}}}},
       media_root / "Summer_Party"},
      {"sharing folder beats the name",
       {{"name", "Summer Party"},
        {"settings",
         {{"eventFolderSettings", {{"folderPath", root}}}, {"sharingSettings", {{"eventFolder", "Shared 1"}}}}}},
       media_root / "Shared_1"},
      {"blank sharing folder is ignored",
       {{"name", "Summer Party"},
        {"settings", {{"eventFolderSettings", {{"folderPath", root}}}, {"sharingSettings", {{"eventFolder", " \t"}}}}}},
       media_root / "Summer_Party"},
      {"empty name gives the event id",
       {{"name", ""}, {"settings", {{"eventFolderSettings", {{"folderPath", root}}}}}},
       media_root / kEvent},
      {"no name gives the event id",
       {{"settings", {{"eventFolderSettings", {{"folderPath", root}}}}}},
       media_root / kEvent},
      {"a name that is no string gives the event id",
       {{"name", 7}, {"settings", {{"eventFolderSettings", {{"folderPath", root}}}}}},
       media_root / kEvent},
      {"a root given untrimmed is used as written",
       {{"name", "X"}, {"settings", {{"eventFolderSettings", {{"folderPath", root + "/ sub"}}}}}},
       media_root / " sub" / "X"},
  };
  for (const auto& c : cases) {
    auto got = folder_for(c.event);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    EXPECT_EQ(got->user_id, kUser);
    EXPECT_EQ(got->folder, c.folder) << c.what;
    // Resolving also creates the folder, including a missing level of the root such as " sub".
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.what;
  }
}

TEST_F(EventFolders, ABlankRootMeansTheDefaultRootBesideTheProgram) {
  auto app_dir = platform::resolve_app_dir();
  ASSERT_TRUE(app_dir.has_value());
#ifndef PICTOVA_DEV_LAYOUT
  EXPECT_EQ(default_media_root_for(*app_dir), *app_dir / "Event_Photos");
  EXPECT_EQ(default_media_root_for("/opt/target/booth"), fs::path("/opt/target/booth/Event_Photos"));
#endif
  // A name of its own so that the shared default root is not disturbed.
  const std::string name = "media-test-" + std::to_string(::getpid());
  // Three spaces count as blank, just as they would in a name.
  auto got = folder_for({{"name", name}, {"settings", {{"eventFolderSettings", {{"folderPath", "   "}}}}}});
  ASSERT_TRUE(got.has_value()) << got.error();
  // The name can be joined as it is, since letters, digits and hyphens pass through cleaning
  // unchanged.
  const fs::path expected = default_media_root_for(*app_dir) / name;
  EXPECT_EQ(got->folder, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // remove deletes a folder only when it is empty, and the default root above it stays.
  fs::remove(expected);
}

// The session is checked before the event id: signed out, even a valid id gives
// authentication_required. The user must be signed in again before the id errors can show.
TEST_F(EventFolders, FailuresPassThroughUnchanged) {
  sign_out();
  EXPECT_EQ(resolve_event_media_folder(*state, kEvent).error(), "authentication_required");
  sign_in(kUser);
  EXPECT_EQ(resolve_event_media_folder(*state, "bad id").error(), "invalid_event_id");
  EXPECT_EQ(resolve_event_media_folder(*state, "missing").error(), "event_scope_invalid");

  // A file where the event's folder should go.
  write_bytes(temp.root() / "blocker", "x");
  // Here the root itself is a file, so nothing can be created beneath it.
  auto blocked = folder_for(
      {{"name", "X"}, {"settings", {{"eventFolderSettings", {{"folderPath", (temp.root() / "blocker").string()}}}}}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Failed to create event media folder: Not a directory");
  // Here the root is fine, but a file already has the cleaned name ("File Here" becomes
  // "File_Here"). The message is the same, and the file must keep its content.
  write_bytes(media_root / "File_Here", "x");
  auto occupied = folder_for(
      {{"name", "File Here"}, {"settings", {{"eventFolderSettings", {{"folderPath", media_root.string()}}}}}});
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error(), "Failed to create event media folder: Not a directory");
  EXPECT_EQ(read_bytes(media_root / "File_Here"), "x");
}

// A blank name counts as missing and gives way to the id; a blank or absent id then gives
// "Default". A usable name wins over the id.
TEST(EnsureEventMediaFolder, NameFallsBackToTheEventIdThenDefault) {
  support::TempDataDir temp;
  const std::string root = temp.root().string();
  EXPECT_EQ(ensure_event_media_folder(root, "ev-1", "  ").value(), temp.root() / "ev-1");
  EXPECT_EQ(ensure_event_media_folder(root, " ", std::nullopt).value(), temp.root() / "Default");
  EXPECT_EQ(ensure_event_media_folder(root, std::nullopt, std::nullopt).value(), temp.root() / "Default");
  EXPECT_EQ(ensure_event_media_folder(root, "ev-1", "Gala Night").value(), temp.root() / "Gala_Night");
}

}  // namespace
}  // namespace pictova::media
