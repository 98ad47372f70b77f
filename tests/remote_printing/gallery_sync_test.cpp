// sync_print_server_gallery as the web UI calls it, against a fake print server.
#include <gtest/gtest.h>

#include "remote_printing/photo_fixture.hpp"
#include "remote_printing/gallery_upload.hpp"

namespace pictova::remote_printing::test {
namespace {

constexpr const char* kRequestId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// mtime is in seconds, while the manifest and the asset id use milliseconds, hence the factor of
// 1000. The id depends on name, time and length but not on the contents, so any string of the
// right length gives the right id.
struct Photo {
  std::string name;
  std::string bytes;
  std::int64_t mtime;
  std::string mime;
  std::string id() const {
    return gallery_asset_id("e1", name, mtime * 1000, bytes.size());
  }
};

class SyncGallery : public RemotePhotoTest {
 protected:
  // Newest first, as the gallery lists them.
  const Photo c_{"c.webp", "webp-bytes", 3000, "image/webp"};
  const Photo b_{"b.png", "png-bytes", 2000, "image/png"};
  const Photo a_{"a.jpg", "aaaaa", 1000, "image/jpeg"};

  void add(const Photo& p) { photo(p.name, p.bytes, p.mtime); }
  void add_all() {
    for (const Photo* p : {&a_, &b_, &c_}) add(*p);
  }

  // The extra note member also checks that unknown members in the answer are tolerated.
  void answer_missing(const std::vector<std::string>& ids) {
    server_.on("POST", "/v1/gallery/manifest",
                     support::FakeReply(200, nlohmann::json{{"missingAssetIds", ids}, {"note", 1}}.dump()));
  }

  shell::Reply sync(const std::string& request_id = kRequestId, const std::string& event_id = "e1") {
    return call("sync_print_server_gallery",
                       {{"serverId", "srv-1"}, {"requestId", request_id}, {"eventId", event_id}});
  }

  static std::string summary(int local, int missing, int uploaded, int failed) {
    return nlohmann::ordered_json{{"localCount", local},
                                  {"missingCount", missing},
                                  {"uploadedCount", uploaded},
                                  {"failedCount", failed}}
        .dump();
  }

  std::vector<std::string> uploaded_names() const {
    std::vector<std::string> names;
    for (const auto& r : posts("/v1/gallery/items"))
      names.push_back(r.parts.size() == 2 ? r.parts[1].filename : "?");
    return names;
  }

  // The string stops before the closing brace so that callers can append their own members. Bodies
  // are compared as text, which makes member order part of the check.
  static std::string identity_json(const std::string& request_id = kRequestId) {
    return std::string(R"({"requestId":")") + request_id + R"(","clientDeviceId":")" + kDeviceId +
           R"(","clientName":")" + kKioskName + R"(","eventId":"e1","eventName":"Party")";
  }

};

TEST_F(SyncGallery, TheManifestOffersOnlyPhotosOfOneByteToThirtyMebibytes) {
  add_all();
  photo("d.gif", "gif", 4000);
  photo("e.mp4", "video", 5000);
  photo("empty.jpg", "", 6000);
  sparse_photo("over.jpg", 31'457'281, 7000);
  // The limit is 30 x 1024 x 1024 = 31,457,280 bytes, and over.jpg exceeds it by one. max.jpg is
  // written last but has the oldest time, so it must close the manifest. The gif, the video, the
  // empty file and over.jpg are left out, which leaves 4 local photos.
  const Photo max{"max.jpg", std::string(31'457'280, 'x'), 500, "image/jpeg"};  // for its id only
  sparse_photo("max.jpg", 31'457'280, 500);
  answer_missing({});

  EXPECT_EQ(sync().body, summary(4, 0, 0, 0));
  auto manifests = posts("/v1/gallery/manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].header("Content-Type"), "application/json");
  std::string items;
  for (const Photo* p : {&c_, &b_, &a_, &max}) {
    if (!items.empty()) items += ",";
    items += R"({"assetId":")" + p->id() + R"(","filename":")" + p->name + R"(","modifiedAt":)" +
             std::to_string(p->mtime * 1000) + R"(,"byteSize":)" + std::to_string(p->bytes.size()) +
             R"(,"mime":")" + p->mime + R"("})";
  }
  EXPECT_EQ(manifests[0].body, identity_json() + R"(,"items":[)" + items + "]}");
  EXPECT_TRUE(posts("/v1/gallery/items").empty());
}

TEST_F(SyncGallery, AnEmptyGalleryStillSendsItsManifest) {
  // The missing count comes from the server's answer, not from what the kiosk holds. With no local
  // photo to try, neither id counts as failed.
  answer_missing({"0000000000000001", "0000000000000002"});
  EXPECT_EQ(sync().body, summary(0, 2, 0, 0));
  auto manifests = posts("/v1/gallery/manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].body, identity_json() + R"(,"items":[]})");
}

TEST_F(SyncGallery, UploadsTheMissingOnesInLocalOrder) {
  add_all();
  // A repeated id counts once; an id the kiosk does not have counts but sends nothing.
  answer_missing({a_.id(), c_.id(), a_.id(), "ffffffffffffffff"});
  server_.on("POST", "/v1/gallery/items", support::FakeReply(201, "{}"));
  EXPECT_EQ(sync().body, summary(3, 3, 2, 0));
  auto uploads = posts("/v1/gallery/items");
  ASSERT_EQ(uploads.size(), 2u);
  const std::string c_metadata = identity_json() + R"(,"assetId":")" + c_.id() +
                                 R"(","originalFilename":"c.webp","modifiedAt":3000000,"byteSize":10,)"
                                 R"("mime":"image/webp"})";
  EXPECT_EQ(uploads[0].parts, (std::vector<support::RecordedPart>{{"metadata", "", "", c_metadata},
                                                                   {"media", "c.webp", "image/webp", "webp-bytes"}}));
  EXPECT_EQ(uploads[1].parts.at(1), (support::RecordedPart{"media", "a.jpg", "image/jpeg", "aaaaa"}));
  // The kiosk is signed in here, but its upload to the print server carries no Authorization
  // header.
  EXPECT_FALSE(uploads[0].has_header("Authorization"));
}

TEST_F(SyncGallery, UploadStatusesAreCountedAndAConflictStops) {
  add_all();
  // After a 500 the next photo is still tried, giving 2 uploaded and 1 failed. A 409 also counts
  // as failed but ends the run: a.jpg is not sent and shows only in the missing count, so uploaded
  // and failed add up to 2 of 3.
  const struct {
    const char* what;
    std::vector<int> statuses;
    std::string result;
    std::vector<std::string> sent;
  } cases[] = {
      {"201 500 201", {201, 500, 201}, summary(3, 3, 2, 1), {"c.webp", "b.png", "a.jpg"}},
      {"201 409 201", {201, 409, 201}, summary(3, 3, 1, 1), {"c.webp", "b.png"}},
  };
  answer_missing({a_.id(), b_.id(), c_.id()});
  for (const auto& c : cases) {
    // The cases share one server, so earlier requests must be cleared before uploaded_names()
    // reads them again.
    server_.clear_requests();
    for (int status : c.statuses)
      server_.queue("POST", "/v1/gallery/items", support::FakeReply(status, R"({"message":"x"})"));
    EXPECT_EQ(sync().body, c.result) << c.what;
    EXPECT_EQ(uploaded_names(), c.sent) << c.what;
  }
}

// What the scan saw may be gone or swapped by the time the file is sent.
TEST_F(SyncGallery, AFileGoneOrSwappedAfterTheScanCountsAsFailed) {
  add_all();
  const fs::path dir = folder();
  const fs::path elsewhere = temp_.root() / "secret.png";
  support::write_text(elsewhere, "not a guest photo");
  const std::string missing = nlohmann::json{{"missingAssetIds", {c_.id(), b_.id(), a_.id()}}}.dump();
  // The manifest goes out after the scan and before the first upload, so its handler can change
  // the folder between the two. It captures locals by reference, so no manifest request may arrive
  // once the test body has ended.
  server_.on("POST", "/v1/gallery/manifest", [&](const support::RecordedRequest&) {
    fs::remove(dir / c_.name);
    fs::remove(dir / b_.name);
    fs::create_symlink(elsewhere, dir / b_.name);
    return support::FakeReply(200, missing);
  });
  server_.on("POST", "/v1/gallery/items", support::FakeReply(201, ""));
  // c.webp is gone and b.png is now a link out of the event folder. Both fail before a request is
  // made, and the run still goes on to a.jpg.
  EXPECT_EQ(sync().body, summary(3, 3, 1, 2));
  EXPECT_EQ(uploaded_names(), std::vector<std::string>{"a.jpg"});
}

TEST_F(SyncGallery, StepsAreCheckedInOrderBeforeAnyRequest) {
  const std::string bad_id(35, 'a');
  // Cases also carry faults that later steps would report, so the error shows which check ran
  // first: the signed-out case has a bad event id and a 35-character request id too. The last case
  // shows that ids are not trimmed.
  const struct {
    const char* what;
    bool signed_in;
    std::string event;
    std::string request_id;
    const char* error;
  } cases[] = {
      {"signed out", false, "a b", bad_id, "authentication_required"},
      {"bad event", true, "a b", bad_id, "invalid_event_id"},
      {"unknown event", true, "ghost", bad_id, "event_scope_invalid"},
      {"35 characters", true, "e1", bad_id, "invalid_remote_id"},
      {"blank around", true, "e1", std::string(" ") + kRequestId, "invalid_remote_id"},
  };
  for (const auto& c : cases) {
    // The first case takes the session away, so the later ones need a new sign-in.
    if (c.signed_in)
      support::sign_in_test_user(*states_.security, "user-1");
    else
      states_.security->auth->take_session();
    EXPECT_EQ(error_text(sync(c.request_id, c.event)), c.error) << c.what;
  }
  // This count includes the identity checks on /v1/info, so not even those may go out.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SyncGallery, ARequestIdOfThirtyTwoDigitsIsSentAsItIs) {
  answer_missing({});
  // An id without hyphens is accepted, and neither its form nor its upper case is changed on the
  // way to the manifest.
  const std::string plain = "6F9619FF8B86D011B42D00C04FC964FF";
  EXPECT_EQ(sync(plain).body, summary(0, 0, 0, 0));
  auto manifests = posts("/v1/gallery/manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(manifests[0].body)["requestId"], plain);
}

TEST_F(SyncGallery, ManifestAnswers) {
  add(a_);
  // An array is read by position, so the inner list of the first case is the missing ids: x counts
  // once and is unknown locally, giving 1 missing and 0 uploaded. A refusal passes on the server's
  // message, while a list of the wrong type or a doubled key makes the whole answer invalid.
  const struct {
    const char* what;
    support::FakeReply answer;
    std::string result;  // a summary, or the error's start
  } cases[] = {
      {"one-element array", support::FakeReply(200, R"([["x","x"]])"), summary(1, 1, 0, 0)},
      {"refused with a message", support::FakeReply(410, R"({"message":"Request expired"})"), "Request expired"},
      {"null list", support::FakeReply(200, R"({"missingAssetIds":null})"), "Invalid printer server response: "},
      {"a number in the list", support::FakeReply(200, R"({"missingAssetIds":[1]})"),
       "Invalid printer server response: "},
      {"key twice", support::FakeReply(200, R"({"missingAssetIds":[],"missingAssetIds":[]})"),
       "Invalid printer server response: "},
  };
  for (const auto& c : cases) {
    server_.on("POST", "/v1/gallery/manifest", c.answer);
    auto reply = sync();
    if (c.result.starts_with("{")) {
      EXPECT_EQ(reply.body, c.result) << c.what;
    } else {
      const std::string error = error_text(reply);
      EXPECT_TRUE(error.starts_with(c.result)) << c.what << ": " << error;
    }
  }
  EXPECT_TRUE(posts("/v1/gallery/items").empty());
}

TEST_F(SyncGallery, AManifestWithoutAnswerNamesTheCause) {
  // The reply is held back for 3 s, six times this limit, and the error still arrives well within
  // the 20 s that the fixture waits.
  states_.discovery->network.total_timeout = 500ms;
  server_.on("POST", "/v1/gallery/manifest", support::FakeReply(200, "{}").after(3s));
  const std::string error = error_text(sync());
  EXPECT_TRUE(error.starts_with("Unable to send gallery manifest: ")) << error;
  EXPECT_GT(error.size(), std::string("Unable to send gallery manifest: ").size());
}

}  // namespace
}  // namespace pictova::remote_printing::test
