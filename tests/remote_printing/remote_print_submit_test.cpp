// submit_remote_print as the web UI calls it, against a fake print server.
#include <gtest/gtest.h>

#include <optional>

#include "remote_printing/photo_fixture.hpp"

namespace pictova::remote_printing::test {
namespace {

constexpr const char* kSendFailed = "Unable to send photo to printer server: ";

// A job as a print server answers it, with a key of its own that the kiosk drops.
std::string job_reply() {
  return R"({"id":"job-7","state":"queued","message":"Waiting","profileName":"4x6","spoolerJobId":null,)"
         R"("createdAt":1700000000000,"updatedAt":-5,"queuePosition":3})";
}
// What job_reply() turns into: queuePosition is gone, the absent printerName appears as null, and
// the keys stand in the kiosk's own order.
std::string job_result() {
  return R"({"id":"job-7","state":"queued","message":"Waiting","printerName":null,"profileName":"4x6",)"
         R"("spoolerJobId":null,"createdAt":1700000000000,"updatedAt":-5})";
}

// SetUp saves IMG_1.JPG before asking for its media id, since the id is found by listing the
// gallery. The requests share that photo_id_. jobs() returns just the POSTs to /v1/jobs, so
// identity requests do not disturb the counts.
class SubmitRemotePrint : public RemotePhotoTest {
 protected:
  void SetUp() override {
    RemotePhotoTest::SetUp();
    photo("IMG_1.JPG", "jpeg-bytes");
    photo_id_ = media_id("IMG_1.JPG");
  }

  nlohmann::json request(const std::string& event_id = "e1") const {
    return {{"serverId", "srv-1"}, {"mediaId", photo_id_}, {"clientJobId", "job-1"}, {"eventId", event_id}};
  }
  shell::Reply submit(const nlohmann::json& request) { return call("submit_remote_print", {{"request", request}}); }
  std::vector<support::RecordedRequest> jobs() const { return posts("/v1/jobs"); }

  std::string photo_id_;
};

// Spells out the exact bytes, key order included. copies is raw JSON text, such as 2 or null, and
// goes in without quotes. The names are not escaped, so they must hold nothing that JSON would
// escape.
std::string metadata(const std::string& event_id, const std::string& event_name, const std::string& filename,
                     const std::string& copies) {
  return std::string(R"({"clientDeviceId":")") + kDeviceId + R"(","clientJobId":"job-1","clientName":")" + kKioskName +
         R"(","eventId":")" + event_id + R"(","eventName":")" + event_name + R"(","originalFilename":")" + filename +
         R"(","copies":)" + copies + "}";
}

TEST_F(SubmitRemotePrint, SendsTheTwoPartsAndReturnsTheJobWithItsOwnKeysOnly) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  auto copies = request();
  copies["copies"] = 2;
  auto reply = submit(copies);
  ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
  EXPECT_EQ(reply.body, job_result());

  auto sent = jobs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].header("Content-Type").starts_with("multipart/form-data; boundary=")) << sent[0].header("Content-Type");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // Part fields run name, filename, content type, bytes. The metadata part has neither filename
  // nor type.
  EXPECT_EQ(sent[0].parts, (std::vector<support::RecordedPart>{
                               {"metadata", "", "", metadata("e1", "Party", "IMG_1.JPG", "2")},
                               {"image", "IMG_1.JPG", "image/jpeg", "jpeg-bytes"}}));
}

// The name comes from the event the request names, even for a photo of another event.
TEST_F(SubmitRemotePrint, TheEventNameFallsBackToTheEventId) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  // In the settings, noname has no name, numname has the number 7 and blank has an empty string. A
  // missing or non-text name gives the event id, whereas an empty one is sent empty. With copies
  // left out of the request, the metadata says null.
  const struct {
    const char* event;
    const char* name;
  } cases[] = {{"e1", "Party"}, {"noname", "noname"}, {"numname", "numname"}, {"blank", ""}};
  for (const auto& c : cases) {
    server_.clear_requests();
    ASSERT_EQ(submit(request(c.event)).kind, shell::Reply::Kind::Json) << c.event;
    auto sent = jobs();
    ASSERT_EQ(sent.size(), 1u) << c.event;
    ASSERT_EQ(sent[0].parts.size(), 2u);
    EXPECT_EQ(sent[0].parts[0].bytes, metadata(c.event, c.name, "IMG_1.JPG", "null")) << c.event;
  }
}

// With the session taken away, a malformed event id is still reported as such, and a good one gets
// as far as the session check. The bad ones are 81 characters, a dot, a space and an empty id.
TEST_F(SubmitRemotePrint, TheEventIdFormIsCheckedBeforeTheSession) {
  states_.security->auth->take_session();
  const std::string long_id(81, 'a');
  for (const std::string& bad : {long_id, std::string("a.b"), std::string("a b"), std::string()}) {
    EXPECT_EQ(error_text(submit(request(bad))), "invalid_event_id") << bad;
  }
  EXPECT_EQ(error_text(submit(request())), "authentication_required");
  EXPECT_EQ(server_.request_count(), 0u);
}

// The limits are probed on both sides: 180 bytes pass and 181 fail, 99 copies pass and 100 fail,
// and an empty id and 0 copies fail too. A refusal happens before the print server is contacted at
// all.
TEST_F(SubmitRemotePrint, RequestLimits) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  const struct {
    const char* what;
    std::string job_id;
    nlohmann::json copies;  // discarded: no copies key
    std::optional<std::string> sent_copies;  // none: refused
  } cases[] = {
      {"180 bytes", std::string(180, 'j'), nlohmann::json::value_t::discarded, "null"},
      {"181 bytes", std::string(181, 'j'), nlohmann::json::value_t::discarded, std::nullopt},
      {"empty id", "", nlohmann::json::value_t::discarded, std::nullopt},
      {"copies 0", "job-1", 0, std::nullopt},
      {"copies 99", "job-1", 99, "99"},
      {"copies 100", "job-1", 100, std::nullopt},
      {"copies null", "job-1", nullptr, "null"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto body = request();
    body["clientJobId"] = c.job_id;
    // A discarded value is distinct from JSON null, so the table can tell an absent key from one
    // that is null. Both reach the server as null.
    if (!c.copies.is_discarded()) body["copies"] = c.copies;
    auto reply = submit(body);
    if (!c.sent_copies) {
      EXPECT_EQ(error_text(reply), "invalid_print_request") << c.what;
      EXPECT_EQ(server_.request_count(), 0u) << c.what;
      continue;
    }
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << c.what << reply.body;
    auto sent = jobs();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    auto fields = nlohmann::json::parse(sent[0].parts.at(0).bytes);
    EXPECT_EQ(fields["copies"].dump(), *c.sent_copies) << c.what;
    EXPECT_EQ(fields["clientJobId"], c.job_id) << c.what;
  }
}

TEST_F(SubmitRemotePrint, TheRequestReaderRefusesWhatItDoesNotKnow) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  // Takes the ordinary request and sets one key, so such a row differs from an accepted request in
  // that key alone.
  const auto with = [this](const char* key, nlohmann::json value) {
    auto body = request();
    body[key] = std::move(value);
    return body;
  };
  // In array form the values are read by position and copies may not be left out: four values
  // fail, while five with a null at the end pass. The object form may omit the key.
  const struct {
    const char* what;
    nlohmann::json request;
    const char* named;  // empty: accepted
  } cases[] = {
      {"extra key", with("paperSizeId", "a4"), "paperSizeId"},
      {"copies negative", with("copies", -1), "copies"},
      {"media id a number", with("mediaId", 5), "mediaId"},
      {"four values", nlohmann::json::array({"srv-1", photo_id_, "job-1", "e1"}), "RemotePrintSubmission"},
      {"five values", nlohmann::json::array({"srv-1", photo_id_, "job-1", "e1", nullptr}), ""},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto reply = submit(c.request);
    if (std::string(c.named).empty()) {
      EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << c.what << reply.body;
      EXPECT_EQ(jobs().size(), 1u) << c.what;
      continue;
    }
    const std::string error = error_text(reply);
    EXPECT_NE(error.find("submit_remote_print"), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(server_.request_count(), 0u) << c.what;
  }
}

TEST_F(SubmitRemotePrint, AKeyGivenTwiceIsRefusedWhereTheCommandReadsIt) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  // Written as text because a JSON object built in code holds a key once.
  const std::string fields = R"("serverId":"srv-1","mediaId":")" + photo_id_ + R"(","clientJobId":"job-1","eventId":"e1")";
  const std::string record = "{" + fields + "}";
  const std::string prefix = "invalid args `request` for command `submit_remote_print`: ";
  // A repeat is refused inside the record and at the top level, even when both copies are the
  // same. Inside other, an argument that is not request, it passes.
  const struct {
    std::string body;
    std::string error;  // empty: the job is sent
  } cases[] = {
      {R"({"request":{)" + fields + R"(,"clientJobId":"job-2"}})", prefix + "duplicate field `clientJobId`"},
      {R"({"request":{"copies":1,)" + fields + R"(,"copies":2}})", prefix + "duplicate field `copies`"},
      {R"({"request":)" + record + R"(,"request":)" + record + "}", prefix + "duplicate field `request`"},
      {R"({"request":)" + record + R"(,"other":{"serverId":"a","serverId":"b"}})", ""},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto reply = call_with_body("submit_remote_print", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(reply.kind, shell::Reply::Kind::Json) << c.body << reply.body;
      EXPECT_EQ(jobs().size(), 1u) << c.body;
      continue;
    }
    EXPECT_EQ(error_text(reply), c.error) << c.body;
    EXPECT_EQ(server_.request_count(), 0u) << c.body;
  }
}

TEST_F(SubmitRemotePrint, ANameThatIsNotUtf8GoesOutAsTheNeutralName) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  // The gallery does not list such a file; the booth registered it when it saved it.
  const auto path = photo("caf\xE9.jpg", "jpeg-bytes");
  // Registering by hand gives an id that media_id() could not find. After byte E9, UTF-8 needs
  // continuation bytes, and the dot is not one, so the name is invalid and both the metadata and
  // the image part use the neutral name.
  auto id = media::register_media(*registry_, std::filesystem::canonical(path), kUser, kEvent);
  ASSERT_TRUE(id) << id.error();
  auto body = request();
  body["mediaId"] = *id;
  ASSERT_EQ(submit(body).kind, shell::Reply::Kind::Json);
  auto sent = jobs();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].parts[0].bytes)["originalFilename"], "pictova-photo.jpg");
  EXPECT_EQ(sent[0].parts[1].filename, "pictova-photo.jpg");
  EXPECT_EQ(sent[0].parts[1].content_type, "image/jpeg");
}

// The files hold the same few letters, so the type can come from the name alone, with upper and
// lower case treated alike. The name itself is sent with its case unchanged.
TEST_F(SubmitRemotePrint, TheContentTypeFollowsTheExtension) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  const struct {
    const char* name;
    const char* type;
  } cases[] = {{"IMG_1.PNG", "image/png"}, {"IMG_2.jpeg", "image/jpeg"}, {"IMG_3.JPG", "image/jpeg"}};
  for (const auto& c : cases) {
    photo(c.name, "bytes");
    auto body = request();
    body["mediaId"] = media_id(c.name);
    server_.clear_requests();
    ASSERT_EQ(submit(body).kind, shell::Reply::Kind::Json) << c.name;
    auto sent = jobs();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].parts.size(), 2u);
    EXPECT_EQ(sent[0].parts[1].filename, c.name);
    EXPECT_EQ(sent[0].parts[1].content_type, c.type) << c.name;
    EXPECT_EQ(nlohmann::json::parse(sent[0].parts[0].bytes)["originalFilename"], c.name);
  }
}

TEST_F(SubmitRemotePrint, OnlyPhotosOfOneByteToThirtyMebibytesAreSent) {
  server_.on("POST", "/v1/jobs", support::FakeReply(201, job_reply()));
  // A 30 MiB upload under the sanitizers on a loaded machine takes longer than the fixture's short limit.
  states_.discovery->network.total_timeout = 35000ms;
  // 30 MiB is 30 * 1024 * 1024 = 31457280 bytes, the largest size accepted; one more byte is
  // refused. An empty file gets the same message, although it is not too large.
  const struct {
    const char* name;
    std::uint64_t size;
    bool sent;
  } cases[] = {{"max.jpg", 31'457'280, true}, {"over.jpg", 31'457'281, false}, {"empty.jpg", 0, false}};
  for (const auto& c : cases) {
    // The file has to exist before media_id() looks it up. It is sparse, so the big cases use
    // hardly any disk.
    sparse_photo(c.name, c.size);
    auto body = request();
    body["mediaId"] = media_id(c.name);
    server_.clear_requests();
    auto reply = submit(body);
    if (!c.sent) {
      EXPECT_EQ(error_text(reply), "Printable images must be no larger than 30 MB.") << c.name;
      EXPECT_EQ(server_.request_count(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << reply.body;
    auto sent = jobs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].parts.at(1).bytes.size(), c.size);
  }
}

// The media id was issued in SetUp for a regular file. Putting a link at the same path shows that
// the file is checked again on submit; otherwise the bytes of the link's target would be sent.
TEST_F(SubmitRemotePrint, AFileSwappedForALinkAfterListingIsNotSent) {
  const fs::path path = folder() / "IMG_1.JPG";
  const fs::path elsewhere = temp_.root() / "secret.jpg";
  support::write_text(elsewhere, "not a guest photo");
  fs::remove(path);
  fs::create_symlink(elsewhere, path);
  EXPECT_EQ(error_text(submit(request())), "The selected media is not available for this account and event.");
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- the second attempt ----

TEST_F(SubmitRemotePrint, ALostAnswerIsSentOnceMoreAfterThePause) {
  // Two attempts of 600 ms each make 1.2 seconds plus the pause. Ending under 3 seconds therefore
  // shows that the call did not wait for either late answer.
  states_.discovery->network.total_timeout = 600ms;
  // Both answers come after the client gave up on them.
  server_.queue("POST", "/v1/jobs", support::FakeReply(201, job_reply()).after(3s));
  server_.queue("POST", "/v1/jobs", support::FakeReply(201, job_reply()).after(3s));
  const auto started = std::chrono::steady_clock::now();
  const std::string error = error_text(submit(request()));
  EXPECT_TRUE(error.starts_with(kSendFailed)) << error;
  EXPECT_GT(error.size(), std::string(kSendFailed).size());
  auto sent = jobs();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1].arrived - sent[0].arrived, 350ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Both attempts carry the same clientJobId and bytes, so a server that did receive the first has
  // what it needs to recognise the second.
  EXPECT_EQ(sent[0].parts, sent[1].parts);
}

// A 2xx whose body cannot be read as a job leaves the outcome unknown, so the request is sent a
// second time. The other statuses here are definite answers and are returned after one attempt,
// even an empty 500. The answers are queued in the order listed.
TEST_F(SubmitRemotePrint, WhichAnswersLeadToASecondAttempt) {
  const struct {
    const char* what;
    std::vector<support::FakeReply> answers;
    std::size_t attempts;
    std::optional<std::string> error;  // none: the job of the last answer
  } cases[] = {
      {"2xx not json, then a job", {support::FakeReply(201, "<html>"), support::FakeReply(200, job_reply())}, 2, {}},
      {"2xx cut short twice",
       {support::FakeReply(201, job_reply()).cut(), support::FakeReply(201, "{\"id\":1}")},
       2,
       "Invalid printer server response: "},
      {"503 with a message", {support::FakeReply(503, R"({"message":"Printer is out of paper"})")}, 1,
       "Printer is out of paper"},
      {"500 empty", {support::FakeReply(500, "", "text/plain")}, 1, ""},
      {"404 text", {support::FakeReply(404, "no such route", "text/plain")}, 1, "no such route"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    for (const auto& answer : c.answers) server_.queue("POST", "/v1/jobs", answer);
    auto reply = submit(request());
    auto sent = jobs();
    EXPECT_EQ(sent.size(), c.attempts) << c.what;
    // These fail at once, so only the pause keeps the attempts apart.
    if (sent.size() == 2) {
      EXPECT_GE(sent[1].arrived - sent[0].arrived, 350ms) << c.what;
    }
    if (!c.error) {
      EXPECT_EQ(reply.body, job_result()) << c.what;
      continue;
    }
    const std::string error = error_text(reply);
    // Three ways to compare: an empty error must be exactly empty, one ending in a colon and a
    // space is a prefix, and the rest must match in full.
    if (c.error->empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else if (c.error->ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(*c.error)) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, *c.error) << c.what;
    }
  }
}

// The server is looked up by id, and without a record there is no address to send to.
TEST_F(SubmitRemotePrint, AnUnknownServerFailsBeforeSending) {
  auto body = request();
  body["serverId"] = "nobody";
  EXPECT_EQ(error_text(submit(body)), "The selected printer server is offline or no longer configured.");
  EXPECT_TRUE(jobs().empty());
}

}  // namespace
}  // namespace pictova::remote_printing::test
