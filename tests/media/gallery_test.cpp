// The local gallery: listing an event's folder, serving a file, and cached thumbnails.
#include "media/gallery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "media/gallery_test_support.hpp"
#include "media/thumbnails.hpp"
#include "support/jpeg_fixture.hpp"

namespace pictova::media {
namespace {

using namespace gallery_test;

// The constructor creates the event's folder before each test body, so files can be written at
// once and an unfilled gallery is an existing but empty folder. Tests write files, list them
// through the command table and use the ids from that listing; since listing is what registers a
// file, ids must be fetched after the files are written.
class Gallery : public BoothWithEvent {
 protected:
  Gallery() { fs::create_directories(event_folder()); }

  // A file in the event's folder with the given last-write time.
  fs::path media_file(const std::string& name, std::int64_t modified, const std::string& bytes = "bytes") {
    // A name may hold a subfolder, such as "raw-captures/inner.jpg", but that folder must exist
    // already: nothing here creates it.
    const fs::path path = event_folder() / name;
    write_bytes(path, bytes);
    // The time is set last, because writing the bytes would move it to the present.
    set_mtime(path, modified);
    return path;
  }

  json list(const json& args) { return value("list_local_gallery", args); }

  static std::vector<std::string> names_of(const json& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item["filename"].get<std::string>());
    return names;
  }

  // Every listed file's id by name (the whole folder).
  std::map<std::string, std::string> ids() {
    std::map<std::string, std::string> out;
    // Limit 0 asks for the whole folder; without a limit the listing stops at 24 files, and later
    // names would have no id here.
    for (const auto& item : list({{"eventId", kPartyEvent}, {"limit", 0}}))
      out[item["filename"].get<std::string>()] = item["mediaId"].get<std::string>();
    return out;
  }

  // The names as the folder's listing yields them: files of equal time keep this order.
  std::vector<std::string> in_listing_order(std::vector<std::string> names) const {
    std::vector<std::string> order;
    // The order of a directory iteration is unspecified, so the expected order of files with equal
    // times has to be read from the folder itself and cannot be written into a test.
    for (const auto& entry : fs::directory_iterator(event_folder())) order.push_back(entry.path().filename().string());
    // The position is the index in the folder's own order: with anim.gif at 0 and IMG.JPG at 2,
    // anim.gif sorts first. A name that is not in the folder gets the list's length and so sorts
    // last.
    auto position = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return position(a) < position(b); });
    return names;
  }

  fs::path thumbnail_folder() const { return temp.data_dir() / kThumbnailFolderName; }
};

// Times fall from 3000 to -100 among the files that count, while most of the files to skip carry
// 4000, so one listed by mistake would turn up at the front. Names are compared as a whole list,
// which catches extra entries as well as missing ones.
TEST_F(Gallery, ListsMediaNewestFirstAndSkipsEverythingElse) {
  EXPECT_EQ(list({{"eventId", kPartyEvent}}), json::array()) << "an empty folder";

  media_file("old.jpg", 1000);
  media_file("IMG.JPG", 3000);
  media_file("anim.gif", 3000);
  media_file("clip.webm", 2000);
  media_file("broken.png", 1500, "not a png: the listing never opens a file");
  // The byte 0xff cannot occur in UTF-8, so this name cannot go into JSON as it is; the entry is
  // listed under the name "media" instead.
  media_file("\xff.jpg", 500);
  // A time before 1970 sorts last, and the reply gives it as 0 because `modified` is unsigned.
  media_file("pre1970.mp4", -100);
  // The link gets no time of its own here, yet it is expected next to old.jpg: the listing takes
  // the time of the target, 1000.
  fs::create_symlink(event_folder() / "old.jpg", event_folder() / "alias.jpg");
  // Not listed: other types, no extension, folders, links leading out of the folder or nowhere.
  media_file("notes.txt", 4000);
  // A leading dot starts a hidden name, not an extension, so ".jpg" has no media type, and neither
  // has "jpg" without a dot.
  media_file(".jpg", 4000);
  media_file("jpg", 4000);
  fs::create_directories(event_folder() / "raw-captures");
  media_file("raw-captures/inner.jpg", 4000);
  // A folder with a media extension shows that the name alone does not make an entry a media file.
  fs::create_directories(event_folder() / "folder.jpg");
  write_bytes(temp.root() / "elsewhere.jpg", "outside");
  fs::create_symlink(temp.root() / "elsewhere.jpg", event_folder() / "outside.jpg");
  fs::create_symlink(event_folder() / "missing.jpg", event_folder() / "dangling.jpg");

  const json items = list({{"eventId", kPartyEvent}});
  // Both files carry the time 3000, so only the folder's own order decides between them.
  std::vector<std::string> expected = in_listing_order({"IMG.JPG", "anim.gif"});
  expected.push_back("clip.webm");
  expected.push_back("broken.png");
  for (const auto& name : in_listing_order({"old.jpg", "alias.jpg"})) expected.push_back(name);
  expected.push_back("media");  // a name that is not UTF-8
  expected.push_back("pre1970.mp4");
  EXPECT_EQ(names_of(items), expected);

  std::map<std::string, std::pair<std::uint64_t, std::string>> facts;
  for (const auto& item : items)
    facts[item["filename"]] = {item["modified"].get<std::uint64_t>(), item["mime"].get<std::string>()};
  EXPECT_EQ(facts["IMG.JPG"], std::make_pair(std::uint64_t{3000}, std::string("image/jpeg")));
  EXPECT_EQ(facts["anim.gif"].second, "image/gif");
  EXPECT_EQ(facts["clip.webm"], std::make_pair(std::uint64_t{2000}, std::string("video/webm")));
  EXPECT_EQ(facts["broken.png"].second, "image/png");
  EXPECT_EQ(facts["pre1970.mp4"], std::make_pair(std::uint64_t{0}, std::string("video/mp4")));

  // The keys of an entry come in this order.
  const std::string body = call("list_local_gallery", {{"eventId", kPartyEvent}, {"limit", 1}}).body;
  // The raw text is searched, because a parsed `json` object sorts its keys and would hide the
  // order they were written in. With limit 1 the first closing brace ends the single entry.
  const std::string first_item = body.substr(0, body.find('}'));
  std::vector<std::size_t> at;
  for (const char* key : {"[{\"mediaId\":", ",\"filename\":", ",\"modified\":", ",\"mime\":"})
    at.push_back(first_item.find(key));
  EXPECT_EQ(at.front(), 0u) << body;
  // A key that is not found gives npos, the largest value. In a sorted list it could only stand at
  // the end, so checking the last position covers all four keys.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << body;

  // A link inside the folder is its target: same file, same id.
  const auto by_name = ids();
  EXPECT_EQ(by_name.at("alias.jpg"), by_name.at("old.jpg"));
}

TEST(GalleryReply, WrittenInOnePassLikeTheDocument) {
  // The entries cover what a writer can get wrong: UTF-8 bytes, quotes, a backslash, control
  // characters, empty strings and the largest 64-bit time. The expected text comes from the JSON
  // library, so the two must agree byte for byte.
  const std::vector<GalleryItem> items = {
      {"0b9e4c1e-6a43-4c55-9a54-2f5d1c0e7a11", "pictova_1704067200000.jpg", 1704067200, "image/jpeg"},
      {"id", "caf\xC3\xA9 \"quoted\" back\\slash \x01\t.png", 0, "image/png"},
      {"", "", 18446744073709551615ULL, "video/webm"},
  };
  EXPECT_EQ(gallery_items_json(items), nlohmann::ordered_json(items).dump());
  EXPECT_EQ(gallery_items_json({}), "[]");
}

TEST_F(Gallery, LimitsAndIdsThatStayTheSame) {
  // Names run from p10.jpg at time 1000 to p39.jpg at 1029. No two times are equal, so the order
  // is fixed without asking the folder.
  for (int i = 0; i < 30; ++i) media_file("p" + std::to_string(10 + i) + ".jpg", 1000 + i);
  auto newest = [](int n) {
    std::vector<std::string> names;
    // Counts down from the newest file: newest(5) gives p39.jpg to p35.jpg.
    for (int i = 29; i > 29 - n; --i) names.push_back("p" + std::to_string(10 + i) + ".jpg");
    return names;
  };

  const json five = list({{"eventId", kPartyEvent}, {"limit", 5}});
  EXPECT_EQ(names_of(five), newest(5));
  EXPECT_EQ(registry->size(), 30u) << "files beyond the limit are registered too";

  struct Case {
    const char* what;
    json args;
    int count;
  };
  // An absent limit and a null one both mean the default of 24, zero means no limit, and a limit
  // above the number of files gives them all.
  const Case cases[] = {
      {"absent", {{"eventId", kPartyEvent}}, 24},
      {"null", {{"eventId", kPartyEvent}, {"limit", nullptr}}, 24},
      {"zero", {{"eventId", kPartyEvent}, {"limit", 0}}, 30},
      {"more than there are", {{"eventId", kPartyEvent}, {"limit", 100}}, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(list(c.args)), newest(c.count)) << c.what;

  // Listing again hands out the ids of the first listing.
  const auto first = ids();
  for (const auto& item : five) EXPECT_EQ(first.at(item["filename"]), item["mediaId"]);
  EXPECT_EQ(ids(), first);
  // Repeated listings reuse the entries of known files, so the registry does not grow with each
  // call.
  EXPECT_EQ(registry->size(), 30u);
}

// A folder moved away while it is listed, and another put in its place: the listing is that
// of the folder now at the event's path, and every id it hands out is a file there, never a
// name of the folder that went.
TEST_F(Gallery, AFolderSwappedDuringTheListingIsListedAsItIsNow) {
  media_file("a.jpg", 1000);
  media_file("b.jpg", 2000);
  // The replacement lies under the same temporary root as the event's folder, so a plain rename
  // can put it in place.
  const fs::path replacement = temp.root() / "replacement";
  fs::create_directories(replacement);
  write_bytes(replacement / "c.jpg", "bytes");
  const fs::path moved = temp.root() / "moved";
  int asked = 0;
  const auto swap_on_first = [&](std::string_view) {
    // Only the first call swaps the folders; later ones just count. The old folder has to move
    // away first, since a rename onto a folder that still holds files fails.
    if (asked++ == 0) {
      fs::rename(event_folder(), moved);
      fs::rename(replacement, event_folder());
    }
    return true;
  };
  // The function is called directly rather than through the command table, because the callback
  // that makes the swap happen in mid-listing is one of its arguments.
  auto items = list_event_gallery(kPartyEvent, 0, *security, *registry, swap_on_first);
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].filename, "c.jpg");
  // Resolving the id shows that it leads to the file now under the event's path, not just that the
  // listed name is right.
  auto resolved = resolve_registered_media((*items)[0].media_id, *security, *registry);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->path, fs::canonical(event_folder() / "c.jpg"));
  EXPECT_GT(asked, 1) << "the folder now in place was listed";
}

// The order matters, as the signed-in user is shared state: the first three calls run as the
// owner, then another account asks for the same event, and last nobody is signed in. "other" is a
// well-formed id without an event in the settings, while "../party" is refused for its form.
TEST_F(Gallery, ListingFailures) {
  EXPECT_TRUE(error("list_local_gallery", {{"eventId", kPartyEvent}, {"limit", -1}})
                  .starts_with("invalid args `limit` for command `list_local_gallery`: "));
  EXPECT_EQ(error("list_local_gallery", {{"eventId", "other"}}), "event_scope_invalid");
  EXPECT_EQ(error("list_local_gallery", {{"eventId", "../party"}}), "invalid_event_id");
  sign_in("user-2");
  EXPECT_EQ(error("list_local_gallery", {{"eventId", kPartyEvent}}), "account_scope_mismatch");
  sign_out();
  EXPECT_EQ(error("list_local_gallery", {{"eventId", kPartyEvent}}), "authentication_required");
}

TEST_F(Gallery, FullFileAsADataUrl) {
  // These bytes are no playable video, which is enough here: the file is sent as it is, and its
  // type comes from the extension.
  const std::string video = "\x1a\x45\xdf\xa3 webm bytes";
  media_file("clip.webm", 2000, video);
  const std::string photo = jpeg_of(8, 8);
  media_file("photo.JPEG", 1000, photo);
  const auto by_name = ids();

  EXPECT_EQ(data_url_bytes(value("load_local_gallery_image", {{"mediaId", by_name.at("clip.webm")}}), "video/webm"),
            video);
  EXPECT_EQ(data_url_bytes(value("load_local_gallery_image", {{"mediaId", by_name.at("photo.JPEG")}}), "image/jpeg"),
            photo);

  // Only a file registered some other way can lack a media type.
  media_file("notes.txt", 1000);
  const std::string text_id =
      register_media(*registry, fs::canonical(event_folder() / "notes.txt"), kOwner, kPartyEvent).value();
  EXPECT_EQ(error("load_local_gallery_image", {{"mediaId", text_id}}), "Unsupported gallery media type");
  // The first id fails on its form; the next one is a well-formed UUID that no file was registered
  // under.
  EXPECT_EQ(error("load_local_gallery_image", {{"mediaId", "not-an-id"}}), "invalid_media_id");
  EXPECT_EQ(error("load_local_gallery_image", {{"mediaId", "0b4a3c1e-2f5d-4c6b-9a8e-7d1f0e2c3b4a"}}),
            "media_not_registered");
}

TEST_F(Gallery, ThumbnailSizes) {
  struct Case {
    const char* name;
    std::string bytes;
    json max_edge;  // null: not sent
    core::ImageSize expected;
  };
  const std::string detailed = jpeg_of(300, 300);
  // The longer edge is scaled to the requested one, upwards too: 100x50 becomes 256x128 at the
  // default of 256. Requests are held between 64 and 512, so 10 gives 64x32 and 5000 gives
  // 512x256. Orientation 6 turns the picture by a quarter, so 100x50 counts as 50x100 and ends as
  // 128x256.
  const Case cases[] = {
      {"default.jpg", jpeg_of(100, 50), nullptr, {256, 128}},
      {"small_edge.jpg", jpeg_of(100, 50), 10, {64, 32}},
      {"large_edge.jpg", jpeg_of(100, 50), 5000, {512, 256}},
      {"portrait.jpg", jpeg_of(400, 600), 300, {200, 300}},
      {"shrunk_on_load.jpg", jpeg_of(1600, 1200), 100, {100, 75}},
      // Upright, as every viewer shows it.
      {"turned.jpg", support::jpeg_with_orientation(jpeg_of(100, 50), 6), nullptr, {128, 256}},
      // A cut file still shows what it has.
      {"cut_short.jpg", detailed.substr(0, detailed.size() * 3 / 4), 100, {100, 100}},
  };
  for (const auto& c : cases) media_file(c.name, 1000, c.bytes);
  // Index 6 is cut_short.jpg, so this line must follow any change in the table's order. The full
  // decoder refuses the file, which shows that the thumbnail is made by a more lenient way of
  // loading.
  ASSERT_FALSE(core::decode_image(cases[6].bytes).has_value());  // saving it would fail
  const auto by_name = ids();
  for (const auto& c : cases) {
    json args = {{"mediaId", by_name.at(c.name)}};
    if (!c.max_edge.is_null()) args["maxEdge"] = c.max_edge;
    const std::string jpeg = data_url_bytes(value("load_local_gallery_thumbnail", args), "image/jpeg");
    // A reply that is not a readable JPEG becomes the default size and fails the comparison, with
    // the file's name in the message.
    EXPECT_EQ(core::read_image_size(jpeg, core::ImageFormat::Jpeg).value_or(core::ImageSize{}), c.expected) << c.name;
  }
}

TEST_F(Gallery, ThumbnailIsCachedPerVersionOfTheFile) {
  const fs::path photo = media_file("photo.jpg", 1'700'000'000, jpeg_of(120, 80, 1));
  const std::string id = ids().at("photo.jpg");
  const json args = {{"mediaId", id}};

  const std::string first = data_url_bytes(value("load_local_gallery_thumbnail", args), "image/jpeg");
  // The cache name depends on the canonical path, the size in bytes and the time in seconds, so
  // the test can work it out without asking the gallery.
  const std::string key_name =
      thumbnail_cache_file_name(thumbnail_cache_key(fs::canonical(photo), fs::file_size(photo), 1'700'000'000));
  ASSERT_TRUE(fs::exists(thumbnail_folder() / key_name));
  EXPECT_EQ(read_bytes(thumbnail_folder() / key_name), first);

  // A second request, whatever its size, is served from the cache without decoding anything.
  const std::string marker = jpeg_of(9, 9, 2);
  // The cached file is replaced by a 9x9 picture that no request could produce, as the smallest
  // edge is 64. Getting it back proves that the reply came from the cache, and that the requested
  // size is not part of the key.
  write_bytes(thumbnail_folder() / key_name, marker);
  EXPECT_EQ(data_url_bytes(value("load_local_gallery_thumbnail", {{"mediaId", id}, {"maxEdge", 64}}), "image/jpeg"),
            marker);

  // A changed file is a new version: a new thumbnail beside the old one.
  write_bytes(photo, jpeg_of(80, 120, 3));
  set_mtime(photo, 1'700'000'060);
  const std::string changed = data_url_bytes(value("load_local_gallery_thumbnail", args), "image/jpeg");
  // The 80x120 picture is scaled to a height of 256, and 80 × 256 / 120 = 170.67 is rounded to
  // 171.
  EXPECT_NE(changed, marker);
  EXPECT_EQ(core::read_image_size(changed, core::ImageFormat::Jpeg).value_or(core::ImageSize{}),
            (core::ImageSize{171, 256}));
  // The count also shows that no temporary file stays behind in the cache folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(thumbnail_folder()), fs::directory_iterator()), 2);
  EXPECT_EQ(read_bytes(thumbnail_folder() / key_name), marker);

  // The same second and a new size is a new version too.
  write_bytes(photo, jpeg_of(60, 60, 4));
  // Putting back the same time leaves the size in bytes as the only part of the key that differs.
  set_mtime(photo, 1'700'000'060);
  EXPECT_EQ(core::read_image_size(data_url_bytes(value("load_local_gallery_thumbnail", args), "image/jpeg"),
                                  core::ImageFormat::Jpeg)
                .value_or(core::ImageSize{}),
            (core::ImageSize{256, 256}));
}

TEST_F(Gallery, ThumbnailFailuresCacheNothing) {
  media_file("clip.mp4", 1000, "not decodable as an image");
  media_file("broken.jpg", 1000, "not a jpeg");
  const auto by_name = ids();

  EXPECT_EQ(error("load_local_gallery_thumbnail", {{"mediaId", by_name.at("clip.mp4")}}),
            "Cannot create thumbnail: The file extension .mp4 was not recognized as an image format");
  EXPECT_TRUE(error("load_local_gallery_thumbnail", {{"mediaId", by_name.at("broken.jpg")}})
                  .starts_with("Cannot create thumbnail: "));
  // The cache folder may or may not have been created by a failed request; what counts is that it
  // holds no file.
  EXPECT_TRUE(!fs::exists(thumbnail_folder()) || fs::is_empty(thumbnail_folder()));
  // The video itself is still served whole.
  EXPECT_EQ(data_url_bytes(value("load_local_gallery_image", {{"mediaId", by_name.at("clip.mp4")}}), "video/mp4"),
            "not decodable as an image");
  EXPECT_EQ(error("load_local_gallery_thumbnail", {{"mediaId", "{bad}"}}), "invalid_media_id");
}

// Reference outputs of SipHash-1-3 with the all-zero key over the bytes 0, 1, ..., n-1.
TEST(SipHash13, MatchesTheReferenceVectors) {
  // SipHash reads its input in words of 8 bytes, so the lengths lie around those borders: 7 is all
  // remainder, 8 is one full word, 15 and 16 repeat this one word later, and 33 leaves a single
  // byte after four words.
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {33, 0x7fb71d24dfa4c9f6ULL},
  };
  for (const auto& [length, expected] : vectors) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash13(message), expected) << length;
  }
}

// Cache file names must not change between versions of the program: the cache outlives it.
TEST(SipHash13, ThumbnailKeyFeedsPathSizeAndTimeLittleEndian) {
  EXPECT_EQ(
      thumbnail_cache_key("/srv/booth/Event_Photos/Summer_Party/pictova_1704067200123.jpg", 2'493'817, 1'704'067'200),
      0x5050c72eea315d05ULL);
  EXPECT_EQ(thumbnail_cache_key("/a", 0, 0), 0xdad0c6390f87ac6cULL);
  EXPECT_EQ(thumbnail_cache_file_name(0x5050c72eea315d05ULL), "5050c72eea315d05.jpg");
  // The name is the key in lower-case hex without leading zeros, so its length varies; key 0 still
  // gives one digit.
  EXPECT_EQ(thumbnail_cache_file_name(0x0abcULL), "abc.jpg");
  EXPECT_EQ(thumbnail_cache_file_name(0), "0.jpg");
}

}  // namespace
}  // namespace pictova::media
