#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "booth/logs.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"

namespace pictova::booth {
namespace {

namespace fs = std::filesystem;

using support::read_text;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- the redactor ----

TEST(RedactSecrets, HidesMarkerValuesDataUrlsAndSecretJsonMembers) {
  struct Case {
    std::string input;
    std::string expected;
    // Secrets are written in the letters Q, V, X and Z, which appear nowhere else in the
    // table: any of them in the output is a piece of a secret that got through.
    std::string secret;
  };
  const std::vector<Case> cases = {
      // The markers: the value ends at white space, "," or ";".
      {"auth failed: Bearer QXZ.VX, retrying", "auth failed: [REDACTED], retrying", "QXZ.VX"},
      {"x bearer QXZ;y", "x [REDACTED];y", "QXZ"},
      {"apikey=QX;apikey=ZV", "[REDACTED];[REDACTED]", "QXZV"},
      {"GET /cb?access_token=QXZ&state=1 HTTP", "GET /cb?[REDACTED] HTTP", "QXZ"},
      {"refresh_token=QX1\tnext", "[REDACTED]\tnext", "QX1"},
      {"authorization=Q api_key=X credential=Z", "[REDACTED] [REDACTED] [REDACTED]", "QXZ"},
      {"ends with refresh_token=", "ends with [REDACTED]", ""},
      {"Bearer QX\u00a0tail and Bearer ZV\u3000tail", "[REDACTED]\u00a0tail and [REDACTED]\u3000tail", "QXZV"},
      // White space and a repeated marker after a marker do not end its value.
      {"Bearer  QXZ-after-second-space", "[REDACTED]", "QXZ-after-second-space"},
      {"Bearer Bearer eyQXZ.VQX", "[REDACTED]", "eyQXZ.VQX"},
      {"api_key=Q bearer  XZV2", "[REDACTED] [REDACTED]", "QXZV"},
      {"Bearer \t BEARER bearer QXZ rest", "[REDACTED] rest", "QXZ"},
      {"apikey= \u2003QXZ;next", "[REDACTED];next", "QXZ"},
      {"only a marker: Bearer ,next", "only a marker: [REDACTED],next", ""},
      // Other letter cases and bare "token=" are no markers.
      {"BEARER abc ACCESS_TOKEN=x token=y", "BEARER abc ACCESS_TOKEN=x token=y", ""},
      // Data URLs up to white space, commas and semicolons included.
      {"img data:image/png;base64,QXZ,QV;ZX next", "img [REDACTED_MEDIA] next", "QXZV"},
      {"the metadata:QXZ stays", "the meta[REDACTED_MEDIA] stays", "QXZ"},
      {"data:Q data:X", "[REDACTED_MEDIA] [REDACTED_MEDIA]", "QX"},
      // JSON forms of the same secrets keep their shape.
      {R"({"access_token":"QXZ","user":"u1"})", R"({"access_token":"[REDACTED]","user":"u1"})", "QXZ"},
      {R"({"refresh_token" : "Q\"X,Z", "n":1})", R"({"refresh_token" : "[REDACTED]", "n":1})", "QXZ"},
      {R"({"Password":"Q X;Z"})", R"({"Password":"[REDACTED]"})", "QXZ"},
      {R"({"apikey":12345,"pin":null})", R"({"apikey":[REDACTED],"pin":null})", "12345"},
      {R"({"password":null})", R"({"password":null})", ""},
      {R"({"authorization":"Bearer QXZ","a":1})", R"({"authorization":"[REDACTED]","a":1})", "QXZ"},
      {R"(cut {"credential":"QXZ)", R"(cut {"credential":"[REDACTED])", "QXZ"},
      // A value that is not JSON is hidden whole, up to a delimiter or the end of its line.
      {R"({"Authorization": Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig})", R"({"Authorization": [REDACTED]})",
       "eyJhbGciOiJIUzI1NiJ9.e30.sig"},
      {R"({"password": QX ZV Q , "n":1})", R"({"password": [REDACTED] , "n":1})", "QXZV"},
      {"{\"apikey\": QX ZV\n  \"n\": 1}", "{\"apikey\": [REDACTED]\n  \"n\": 1}", "QXZV"},
      {R"(body {\"authorization\": bearer QXZ.V})", R"(body {\"authorization\": [REDACTED]})", "QXZ.V"},
      {R"({"credential": 'QXZ'})", R"({"credential": [REDACTED]})", "QXZ"},
      {R"({"user_password_hint":"x","tokens":"y"})", R"({"user_password_hint":"x","tokens":"y"})", ""},
      // JSON carried inside a JSON string, once and twice: the whole value is hidden,
      // escaped quotes and backslashes included.
      {R"(body {\"api_key\":\"QX\",\"x\":2})", R"(body {\"api_key\":\"[REDACTED]\",\"x\":2})", "QX"},
      {R"({"body":"{\"password\":\"QX\\\"ZV Q,X\"}"})", R"({"body":"{\"password\":\"[REDACTED]\"}"})", "QXZV"},
      {R"({"body":"{\"password\":\"QX\\\\\"}"})", R"({"body":"{\"password\":\"[REDACTED]\"}"})", "QX"},
      {R"({"body":"{\n  \"apikey\":\n\t\"QXZ\"\n}"})", R"({"body":"{\n  \"apikey\":\n\t\"[REDACTED]\"\n}"})", "QXZ"},
      {R"({"log":"{\"body\":\"{\\\"api_key\\\":\\\"QXZ\\\",\\\"n\\\":1}\"}"})",
       R"({"log":"{\"body\":\"{\\\"api_key\\\":\\\"[REDACTED]\\\",\\\"n\\\":1}\"}"})", "QXZ"},
      {R"(x {\\\"password\\\":\\\"QX\\\\\\\"Z\\\"} y)", R"(x {\\\"password\\\":\\\"[REDACTED]\\\"} y)", "QXZ"},
      {R"(cut {\"credential\":\"QX\\\"Z)", R"(cut {\"credential\":\"[REDACTED])", "QXZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string redacted = redact_secrets(c.input);
    EXPECT_EQ(redacted, c.expected);
    for (char letter : std::string_view("QVXZ")) {
      if (c.secret.find(letter) != std::string::npos) {
        EXPECT_EQ(redacted.find(letter), std::string::npos) << "secret letter " << letter << " left in " << redacted;
      }
    }
    if (c.secret.size() > 2) {
      EXPECT_EQ(redacted.find(c.secret), std::string::npos);
    }
  }
}

TEST(RedactSecrets, KeepsTheFirstTwelveThousandCharactersBeforeRedacting) {
  // Characters, not bytes: "é" is two bytes in UTF-8.
  std::string long_text;
  for (int i = 0; i < 20'000; ++i) long_text += "\xC3\xA9";
  EXPECT_EQ(redact_secrets(long_text), long_text.substr(0, 24'000));

  // A marker cut by the limit is no marker; the result may grow past the limit.
  const std::string filler(11'995, 'x');
  EXPECT_EQ(redact_secrets(filler + "Bearer abc"), filler + "Beare");
  const std::string near_end(11'990, 'y');
  EXPECT_EQ(redact_secrets(near_end + "apikey=1234567890"), near_end + "[REDACTED]");
}

// ---- reading a record ----

nlohmann::json full_record_json() {
  return nlohmann::json::parse(R"({
    "occurredAt": "2024-05-01T10:00:00Z", "code": "print_failed", "source": "printing",
    "eventId": "ev-1", "eventName": "Gala", "transactionId": "t-9", "mediaKind": "photo",
    "failureCategory": "spooler", "httpStatus": 503, "retryable": true,
    "message": "Bearer abc failed", "stack": "at x", "extra": {"ignored": true}})");
}

TEST(DiagnosticErrorRecord, ReadsObjectsAndTwelveValueArrays) {
  auto from_object = read_diagnostic_error_record(full_record_json());
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->code, "print_failed");
  EXPECT_EQ(from_object->http_status, 503);
  EXPECT_EQ(from_object->retryable, true);
  EXPECT_EQ(from_object->stack, "at x");

  auto from_array = read_diagnostic_error_record(nlohmann::json::parse(
      R"(["2024", "c", "s", null, null, "t", null, null, 0, false, "m", null])"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->occurred_at, "2024");
  EXPECT_EQ(from_array->transaction_id, "t");
  EXPECT_EQ(from_array->event_id, std::nullopt);
  EXPECT_EQ(from_array->http_status, 0);
  EXPECT_EQ(from_array->retryable, false);
  EXPECT_EQ(from_array->message, "m");

  auto minimal = read_diagnostic_error_record(
      nlohmann::json::parse(R"({"occurredAt":"a","code":"b","source":"c","message":"d","stack":null})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->stack, std::nullopt);
  EXPECT_EQ(minimal->http_status, std::nullopt);
}

TEST(DiagnosticErrorRecord, RefusesMissingAndMistypedFieldsNamingThem) {
  struct Case {
    const char* key;
    const char* value;  // JSON; nullptr removes the key
    const char* error;
  };
  const Case cases[] = {
      {"code", nullptr, "missing field `code`"},
      {"message", nullptr, "missing field `message`"},
      {"source", "null", "field `source`: invalid type: null, expected a string"},
      {"eventName", "5", "field `eventName`: invalid type: integer `5`, expected a string"},
      {"httpStatus", "70000", "field `httpStatus`: invalid value: integer `70000`, expected u16"},
      {"httpStatus", "-1", "field `httpStatus`: invalid value: integer `-1`, expected u16"},
      {"httpStatus", "200.5", "field `httpStatus`: invalid type: floating point `200.5`, expected u16"},
      {"httpStatus", "\"404\"", "field `httpStatus`: invalid type: string \"404\", expected u16"},
      {"retryable", "1", "field `retryable`: invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    nlohmann::json record = full_record_json();
    if (c.value == nullptr) {
      record.erase(c.key);
    } else {
      record[c.key] = nlohmann::json::parse(c.value);
    }
    auto r = read_diagnostic_error_record(record);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
  auto short_array = read_diagnostic_error_record(nlohmann::json::parse(R"(["a","b"])"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 2, expected 12 elements");
}

// ---- the diagnostic log ----

TEST(DiagnosticLog, WritesOneCompactLineInFieldOrderWithTextsRedacted) {
  support::TempDataDir temp;
  DiagnosticErrorRecord record;
  record.occurred_at = "Bearer not-a-secret-field";  // kept as sent
  record.code = "c\"o\\de";
  record.source = "ui";
  record.event_name = "Fête\nBearer tok";
  record.http_status = 502;
  record.message = std::string("ctl\x01\b\f\r\t") + " data:image/png;base64,AAAA end";
  ASSERT_TRUE(append_diagnostic_error(record));
  record.message = "second";
  ASSERT_TRUE(append_diagnostic_error(record));

  const auto lines = lines_of(temp.data_dir() / "logs" / "kiomatic-errors.ndjson");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"occurredAt":"Bearer not-a-secret-field","code":"c\"o\\de","source":"ui","eventId":null,)"
            R"("eventName":"Fête\n[REDACTED]","transactionId":null,"mediaKind":null,"failureCategory":null,)"
            R"("httpStatus":502,"retryable":null,"message":"ctl\u0001\b\f\r\t [REDACTED_MEDIA] end","stack":null})");
  EXPECT_NE(lines[1].find(R"("message":"second")"), std::string::npos);
}

TEST(DiagnosticLog, LongMessagesAreCutToTwelveThousandCharacters) {
  support::TempDataDir temp;
  DiagnosticErrorRecord record;
  record.message = std::string(20'000, 'm');
  ASSERT_TRUE(append_diagnostic_error(record));
  const auto line = nlohmann::json::parse(lines_of(temp.data_dir() / "logs" / "kiomatic-errors.ndjson").at(0));
  EXPECT_EQ(line["message"].get<std::string>().size(), 12'000u);
}

// A current file of the given size, made sparse so that nothing is written.
void make_sparse(const fs::path& file, std::uintmax_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  fs::resize_file(file, size);
}

TEST(DiagnosticLog, RotatesOnlyAFileLargerThanTheLimit) {
  support::TempDataDir temp;
  const fs::path current = temp.root() / "logs" / "kiomatic-errors.ndjson";
  const fs::path rotated = temp.root() / "logs" / "kiomatic-errors.1.ndjson";
  DiagnosticErrorRecord record;
  record.message = "m";

  make_sparse(current, kLogRotateBytes);  // exactly at the limit: appended to
  ASSERT_TRUE(append_diagnostic_error_to(current, record));
  EXPECT_GT(fs::file_size(current), kLogRotateBytes);
  EXPECT_FALSE(fs::exists(rotated));

  std::ofstream(rotated) << "older rotation\n";
  const auto before = fs::file_size(current);  // now one past the limit or more: rotated first
  ASSERT_TRUE(append_diagnostic_error_to(current, record));
  EXPECT_EQ(fs::file_size(rotated), before);
  EXPECT_EQ(lines_of(current).size(), 1u);
}

TEST(DiagnosticLog, FolderProblemsAreReported) {
  support::TempDataDir temp;
  DiagnosticErrorRecord record;
  auto bare = append_diagnostic_error_to("kiomatic-errors.ndjson", record);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Missing diagnostic log directory");

  std::ofstream(temp.root() / "blocker") << "a file where the folder should be";
  auto blocked = append_diagnostic_error_to(temp.root() / "blocker" / "logs" / "kiomatic-errors.ndjson", record);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create diagnostic log directory: ")) << blocked.error();

  fs::create_directories(temp.root() / "logs" / "kiomatic-errors.ndjson");  // a folder in the file's place
  auto unopenable = append_diagnostic_error_to(temp.root() / "logs" / "kiomatic-errors.ndjson", record);
  ASSERT_FALSE(unopenable);
  EXPECT_TRUE(unopenable.error().starts_with("Failed to open diagnostic log: ")) << unopenable.error();
}

// ---- the performance log ----

TEST(PerformanceLog, WritesTheRecordWithKeysInByteOrder) {
  support::TempDataDir temp;
  support::FakeClock clock(1'714'557'600'123);
  const GifStats stats{3, 640, 480, 125, 10};
  const fs::path file = temp.root() / "logs" / "kiomatic-performance.ndjson";
  ASSERT_TRUE(append_performance_log_to(file, stats, 842, 123'456, clock));
  EXPECT_EQ(read_text(file),
            R"({"elapsedMs":842,"frameCount":3,"frameDurationMs":125,"height":480,"operation":"gif_encode",)"
            R"("outputBytes":123456,"quantizationSpeed":10,"timestampUnixMs":1714557600123,"width":640})"
            "\n");

  ASSERT_TRUE(append_performance_log(stats, 1, 2));
  EXPECT_EQ(lines_of(temp.data_dir() / "logs" / "kiomatic-performance.ndjson").size(), 1u);

  clock.set_unix_ms(-1);
  auto before_epoch = append_performance_log_to(file, stats, 1, 1, clock);
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error(), "System clock is before Unix epoch: second time provided was later than self");
  auto bare = append_performance_log_to("kiomatic-performance.ndjson", stats, 1, 1, clock);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Missing performance log directory");
}

TEST(PerformanceLog, ParallelAppendsRotateOnceAndKeepEveryLineWhole) {
  support::TempDataDir temp;
  support::FakeClock clock;
  const fs::path file = temp.root() / "logs" / "kiomatic-performance.ndjson";
  const fs::path rotated = temp.root() / "logs" / "kiomatic-performance.1.ndjson";
  make_sparse(file, kLogRotateBytes + 1);

  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::latch start(kThreads);  // all begin at once, at the moment the file must rotate
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          const GifStats stats{static_cast<std::uint64_t>(t), 1, 1, static_cast<std::uint32_t>(i), 10};
          EXPECT_TRUE(append_performance_log_to(file, stats, 0, 0, clock));
        }
      });
    }
  }
  // The big file was rotated exactly once: it was not replaced by a fresh small one.
  EXPECT_EQ(fs::file_size(rotated), kLogRotateBytes + 1);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

}  // namespace
}  // namespace pictova::booth
