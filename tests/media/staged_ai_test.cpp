// Staged AI results: kept per account and event until committed as an AI photo or discarded.
#include "media/staged_ai.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "media/gallery_test_support.hpp"

namespace pictova::media {
namespace {

using namespace gallery_test;

// Drives the staged-result commands by name with JSON arguments and compares their replies with
// the files on disk. A result is staged, then loaded or listed, and finally committed or
// discarded; the tests follow it through the file named after its recovery id. The reported
// creation time is that file's modification time, so tests that care about time or order set it by
// hand. The ordering function also has a test of its own that needs no files.
class StagedAi : public BoothWithEvent {
 protected:
  fs::path staged_folder(const std::string& user = kOwner) const {
    return temp.data_dir() / "ai-recovery" / user / kPartyEvent;
  }

  // The URL says PNG while the bytes come from jpeg_of(): staging goes by the content, not by the
  // declared type.
  static std::string image_url(int seed) {
    return "data:image/png;base64," + core::base64_encode(jpeg_of(24, 16, seed));
  }

  json stage(const std::string& recovery_id, int seed = 1) {
    return value("stage_ai_result",
                 {{"base64Data", image_url(seed)}, {"eventId", kPartyEvent}, {"recoveryId", recovery_id}});
  }

  static json ids(const std::string& recovery_id) { return {{"eventId", kPartyEvent}, {"recoveryId", recovery_id}}; }
  static json commit_args(const std::string& recovery_id, const std::string& media_key) {
    json args = ids(recovery_id);
    args["mediaKey"] = media_key;
    return args;
  }

  // Keeps the order of the reply, since the order is part of what the tests compare.
  std::vector<std::pair<std::string, std::uint64_t>> listed() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& r : value("list_staged_ai_results", {{"eventId", kPartyEvent}}))
      out.emplace_back(r["recoveryId"].get<std::string>(), r["createdAt"].get<std::uint64_t>());
    return out;
  }

  // Sorted because a directory is read in no fixed order. Hidden names are included, so a
  // temporary file left behind would make a comparison fail.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::uint64_t mtime_ms(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Whole milliseconds, the rest cut off: 1,600,000,000 s and 250,000,000 ns give
    // 1,600,000,000,250.
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
  }
};

TEST_F(StagedAi, StageAndLoadRoundTrip) {
  const shell::Reply reply =
      call("stage_ai_result", {{"base64Data", image_url(1)}, {"eventId", kPartyEvent}, {"recoveryId", " r-1 "}});
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  // Checked as raw text to fix the order of the keys and to show that the id comes back as it was
  // sent, spaces included.
  EXPECT_TRUE(reply.body.starts_with(R"({"recoveryId":" r-1 ","createdAt":)")) << reply.body;

  // Stored under the trimmed id, re-encoded as JPEG, and timed by the file.
  const fs::path file = staged_folder() / "r-1.jpg";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(json::parse(reply.body)["createdAt"].get<std::uint64_t>(), mtime_ms(file));
  const std::string staged = read_bytes(file);
  EXPECT_EQ(core::sniff_image_format(staged), core::ImageFormat::Jpeg);
  // A size that cannot be read becomes an empty one, so the comparison fails instead of the
  // access.
  EXPECT_EQ(core::read_image_size(staged, core::ImageFormat::Jpeg).value_or(core::ImageSize{}),
            (core::ImageSize{24, 16}));
  EXPECT_EQ(data_url_bytes(value("load_staged_ai_result", ids("r-1")), "image/jpeg"), staged);

  // Staging again under the id keeps the first image and reports its time.
  set_mtime(file, 1'600'000'000, 250'000'000);
  // The file was just given a time in the past, so this value can only come from the file, not
  // from the moment of the call.
  EXPECT_EQ(stage("r-1", 2), (json{{"recoveryId", "r-1"}, {"createdAt", 1'600'000'000'250ULL}}));
  EXPECT_EQ(read_bytes(file), staged);
  EXPECT_EQ(names_in(staged_folder()), std::vector<std::string>{"r-1.jpg"});
}

TEST_F(StagedAi, RecoveryIdsAreCheckedFirst) {
  // The longest id allowed is 160 characters; one more is refused.
  const std::string longest(160, 'a');
  const std::string too_long(161, 'a');
  // Undecodable data with a bad id fails on the id: it is checked before any decoding.
  for (const std::string& bad :
       {too_long, std::string(), std::string("a b"), std::string("../x"), std::string("x.jpg")}) {
    EXPECT_EQ(error("stage_ai_result", {{"base64Data", "!!"}, {"eventId", kPartyEvent}, {"recoveryId", bad}}),
              "invalid_media_key")
        << bad;
    EXPECT_EQ(error("load_staged_ai_result", ids(bad)), "invalid_media_key") << bad;
    EXPECT_EQ(error("discard_staged_ai_result", ids(bad)), "invalid_media_key") << bad;
    EXPECT_EQ(error("commit_staged_ai_result", commit_args(bad, "key")), "invalid_media_key") << bad;
  }
  // With a valid id the same command gets as far as decoding. Only the start of the message is
  // compared, as the rest depends on the decoder.
  EXPECT_TRUE(error("stage_ai_result", {{"base64Data", "abc"}, {"eventId", kPartyEvent}, {"recoveryId", "r"}})
                  .starts_with("Failed to decode AI result: "));
  EXPECT_EQ(stage(longest)["recoveryId"], longest);
  EXPECT_EQ(names_in(staged_folder()), std::vector<std::string>{longest + ".jpg"});
}

TEST_F(StagedAi, ListingNewestFirstFinalFirstAmongEquals) {
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::uint64_t>>{}));
  EXPECT_FALSE(fs::exists(temp.data_dir() / "ai-recovery")) << "listing creates no folder";

  fs::create_directories(staged_folder());
  // The time is set after the write, which would otherwise replace it with the present.
  auto put = [&](const std::string& name, std::int64_t secs, long nanos = 0) {
    write_bytes(staged_folder() / name, "jpeg");
    set_mtime(staged_folder() / name, secs, nanos);
  };
  put("older.jpg", 1000, 250'000'000);
  // Of equal times the final one comes first wherever the folder lists it.
  put("a-final.jpg", 2000);
  for (const char* name : {"b.jpg", "c.jpg", "d.jpg"}) put(name, 2000);
  put("newest.jpg", 3000);
  put("with space.jpg", 1500);  // put there by hand: listed, but no command can name it
  // A time before 1970 cannot be given as an unsigned number and is listed as 0.
  put("ancient.jpg", -5);
  // Even a folder is listed if its name fits: the listing goes by the name alone.
  fs::create_directories(staged_folder() / "sub.jpg");
  set_mtime(staged_folder() / "sub.jpg", 500);
  // Not staged results: other extensions, upper case, a bare ".jpg", a temporary file.
  put("UPPER.JPG", 4000);
  put("x.png", 4000);
  put(".jpg", 4000);
  put(".r-9.jpg.0b4a3c1e-2f5d-4c6b-9a8e-7d1f0e2c3b4a.part", 4000);

  std::vector<std::pair<std::string, std::uint64_t>> expected = {{"newest", 3'000'000}, {"a-final", 2'000'000}};
  // Plain results of equal times keep the folder's order.
  for (const auto& entry : fs::directory_iterator(staged_folder())) {
    const std::string name = entry.path().filename().string();
    if (name == "b.jpg" || name == "c.jpg" || name == "d.jpg") expected.emplace_back(name.substr(0, 1), 2'000'000);
  }
  // The rest follows by falling time; older.jpg, at 1000 s and 250 ms, becomes 1,000,250.
  for (const auto& rest : std::vector<std::pair<std::string, std::uint64_t>>{
           {"with space", 1'500'000}, {"older", 1'000'250}, {"sub", 500'000}, {"ancient", 0}})
    expected.push_back(rest);
  EXPECT_EQ(listed(), expected);
  // The listing does not check names against the id rules, but loading does, and a space inside an
  // id is refused.
  EXPECT_EQ(error("load_staged_ai_result", ids("with space")), "invalid_media_key");
}

TEST(StagedAiOrder, FinalWinsOnlyAmongEqualTimes) {
  const StagedAiResult newer{"x", 2}, older_final{"y-final", 1}, plain{"z", 1}, other_final{"w-final", 1};
  EXPECT_TRUE(order_staged_ai_results(newer, older_final));
  EXPECT_FALSE(order_staged_ai_results(older_final, newer));
  EXPECT_TRUE(order_staged_ai_results(older_final, plain));
  EXPECT_FALSE(order_staged_ai_results(plain, older_final));
  // Two final results of equal time must compare false both ways; sorting needs such a strict
  // order, and a true in both directions would break it.
  EXPECT_FALSE(order_staged_ai_results(older_final, other_final));
  EXPECT_FALSE(order_staged_ai_results(other_final, older_final));
}

TEST_F(StagedAi, CommitMakesARegisteredEventPhoto) {
  stage("r-2");
  // Read before the commit, because a successful commit removes the staged file.
  const std::string staged = read_bytes(staged_folder() / "r-2.jpg");

  const json saved = value("commit_staged_ai_result", commit_args("r-2", "ai-7"));
  // canonical() fails on a missing file, so the expected path can only be worked out after the
  // commit.
  const std::string path = fs::canonical(event_folder() / "pictova_ai_ai-7.jpg").string();
  EXPECT_EQ(saved["path"], path);
  EXPECT_EQ(saved["message"], "Saved photo to: " + path);
  EXPECT_EQ(read_bytes(path), staged) << "the staged bytes, unchanged";
  // Loading through the gallery by media id shows that the photo was registered, not just written.
  EXPECT_EQ(data_url_bytes(value("load_local_gallery_image", {{"mediaId", saved["mediaId"]}}), "image/jpeg"), staged);

  EXPECT_FALSE(fs::exists(staged_folder() / "r-2.jpg"));
  EXPECT_TRUE(listed().empty());
  // The missing staged file decides the outcome, although a photo for this key already exists.
  EXPECT_EQ(error("commit_staged_ai_result", commit_args("r-2", "ai-7")),
            "Failed to load staged AI result: No such file or directory");

  // A key that already names another photo keeps that photo, and the staged image is not lost.
  stage("r-6", 6);
  const std::string other = read_bytes(staged_folder() / "r-6.jpg");
  // The call succeeds and returns the earlier photo's id. Since the new image was not stored under
  // that key, its staged file has to stay.
  EXPECT_EQ(value("commit_staged_ai_result", commit_args("r-6", "ai-7"))["mediaId"], saved["mediaId"]);
  EXPECT_EQ(read_bytes(path), staged);
  EXPECT_EQ(read_bytes(staged_folder() / "r-6.jpg"), other);

  // A save that fails leaves the staged result where it was.
  stage("r-3");
  EXPECT_EQ(error("commit_staged_ai_result", commit_args("r-3", "bad/key")), "invalid_media_key");
  EXPECT_TRUE(fs::exists(staged_folder() / "r-3.jpg"));
}

TEST_F(StagedAi, Discard) {
  stage("r-4");
  stage("r-5");
  EXPECT_EQ(value("discard_staged_ai_result", ids("r-4")), json(nullptr));
  EXPECT_EQ(names_in(staged_folder()), std::vector<std::string>{"r-5.jpg"});
  // Discarding is repeatable: a missing result counts as success, unlike in loading and
  // committing.
  EXPECT_EQ(value("discard_staged_ai_result", ids("r-4")), json(nullptr)) << "nothing left to discard";
  EXPECT_EQ(error("load_staged_ai_result", ids("r-4")), "Failed to load staged AI result: No such file or directory");
}

TEST_F(StagedAi, AnotherAccountSeesNothing) {
  stage("r-1");
  const fs::path file = staged_folder() / "r-1.jpg";
  const std::string staged = read_bytes(file);
  // The arguments are built once, while the owner is signed in, and sent again under each later
  // sign-in state.
  const std::pair<const char*, json> every_command[] = {
      {"stage_ai_result", {{"base64Data", image_url(3)}, {"eventId", kPartyEvent}, {"recoveryId", "r-1"}}},
      {"load_staged_ai_result", ids("r-1")},
      {"list_staged_ai_results", {{"eventId", kPartyEvent}}},
      {"commit_staged_ai_result", commit_args("r-1", "k")},
      {"discard_staged_ai_result", ids("r-1")},
  };

  // The settings still belong to the first account: the event check refuses everything.
  sign_in("user-2");
  // Even listing and discarding are refused, so the check on the settings' owner comes before any
  // access to the files.
  for (const auto& [name, args] : every_command) EXPECT_EQ(error(name, args), "account_scope_mismatch") << name;

  // With its own settings and an event of the same id, the second account has its own folder.
  write_settings("user-2");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(error("load_staged_ai_result", ids("r-1")), "Failed to load staged AI result: No such file or directory");
  EXPECT_EQ(error("commit_staged_ai_result", commit_args("r-1", "k")),
            "Failed to load staged AI result: No such file or directory");
  // This succeeds because the second account's folder has no such result; the first account's file
  // of the same id must survive it, as checked below.
  EXPECT_EQ(value("discard_staged_ai_result", ids("r-1")), json(nullptr));

  sign_out();
  // Signed out, the commands give a different error from the one for foreign settings.
  for (const auto& [name, args] : every_command) EXPECT_EQ(error(name, args), "authentication_required") << name;

  EXPECT_EQ(read_bytes(file), staged) << "the first account's result is untouched";
  sign_in(kOwner);
  // The settings were last written for the second account, so signing in alone would give the
  // scope error again.
  write_settings(kOwner);
  EXPECT_EQ(listed().size(), 1u);
}

}  // namespace
}  // namespace pictova::media
