/*
 * Checks both directions of the printing JSON, along with paper ids and the console line for a
 * failed print step. Requests are turned into text, parsed strictly and handed to the readers, so
 * the tests see the same errors as a caller of the command surface. Most reader tests start from
 * one complete request and change a single part of it. Replies are compared as dumped text, which
 * fixes key order and number format.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_value.hpp"
#include "printing/print_types.hpp"
#include "support/console_capture.hpp"

namespace pictova::printing {
namespace {

using nlohmann::json;

// The readers over a document read as the command surface reads one.
std::expected<PrintPhotoRequest, std::string> read_photo_text(std::string_view text) {
  // Parse errors and reader errors leave through the same string, so a test tells them apart by
  // their text.
  auto document = core::parse_json_strict(text);
  if (!document) return std::unexpected(document.error());
  return read_print_photo_request(*document, document->value);
}
// The value goes through text so that it meets the strict parser. A json object cannot hold a key
// twice, so tests of repeated keys call read_photo_text directly.
std::expected<PrintPhotoRequest, std::string> read_photo(const json& value) { return read_photo_text(value.dump()); }
std::expected<PrintTestRequest, std::string> read_test(const json& value) {
  auto document = core::parse_json_strict(value.dump());
  if (!document) return std::unexpected(document.error());
  return read_print_test_request(*document, document->value);
}

// Sets every field, optional ones included, so a test can remove or replace one and know that
// nothing else is missing.
json photo_request() {
  return json::parse(R"({"printerName":"Booth","imagePath":"id-1","paperSizeId":"driver:9","paperWidthMm":101.6,
                         "paperHeightMm":152.4,"orientation":"landscape","copies":2,"fitMode":"cover",
                         "autoRotate":true})");
}

TEST(PrintRequestReader, ReadsEveryFieldOfAnObjectAndIgnoresUnknownKeys) {
  json value = photo_request();
  value["somethingNew"] = {1, 2};
  auto r = read_photo(value);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->printer_name, "Booth");
  EXPECT_EQ(r->image_path, "id-1");
  EXPECT_EQ(r->paper_size_id, "driver:9");
  // The comparison is exact: 101.6 read from the text must become the same 32-bit float as the
  // literal 101.6f.
  EXPECT_EQ(r->paper_width_mm, 101.6f);
  EXPECT_EQ(r->paper_height_mm, 152.4f);
  EXPECT_EQ(r->orientation, Orientation::Landscape);
  EXPECT_EQ(r->copies, 2u);
  EXPECT_EQ(r->fit_mode, FitMode::Cover);
  EXPECT_TRUE(r->auto_rotate);
}

TEST(PrintRequestReader, PaperFieldsMissingOrNullAreAbsent) {
  // The first round removes the keys and the second sets them to null; both must read as empty
  // optionals.
  for (bool as_null : {false, true}) {
    json value = photo_request();
    for (const char* key : {"paperSizeId", "paperWidthMm", "paperHeightMm"}) {
      if (as_null) {
        value[key] = nullptr;
      } else {
        value.erase(key);
      }
    }
    auto r = read_photo(value);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->paper_size_id);
    EXPECT_FALSE(r->paper_width_mm);
    EXPECT_FALSE(r->paper_height_mm);
  }
}

TEST(PrintRequestReader, AcceptsAnArrayOfExactlyTheFieldsInOrder) {
  // The order is printer, paper id, width, height, orientation, copies, fit mode, auto-rotate.
  // Optional fields still need their place, here filled by null, and the integer 50 is accepted
  // for a float.
  auto r = read_test(json::parse(R"(["Booth", null, 50, 70.5, "portrait", 1, "stretch", false])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->printer_name, "Booth");
  EXPECT_FALSE(r->paper_size_id);
  EXPECT_EQ(r->paper_width_mm, 50.0f);
  EXPECT_EQ(r->paper_height_mm, 70.5f);
  EXPECT_EQ(r->fit_mode, FitMode::Stretch);

  // Without the last element, seven of eight remain. An array is refused for its length, not for a
  // missing field as an object would be.
  auto short_array = read_test(json::parse(R"(["Booth", null, 50, 70.5, "portrait", 1, "stretch"])"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 7, expected struct PrintTestRequest with 8 elements");
}

TEST(PrintRequestReader, CopiesAreAnyWholeNumberOfThirtyTwoBitsAndNothingElse) {
  struct Case {
    const char* copies;
    std::optional<std::uint32_t> read;
  };
  // The upper limit is 4294967295, or 2^32 - 1, and one more is refused. 2.0 and 1e3 are whole in
  // value but written as floating-point numbers, so they fail too. 0 and 40000 pass because the 1
  // to 32767 range of the invalid_copies message is not the reader's concern.
  const Case cases[] = {
      {"0", 0u},        {"40000", 40000u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"2.5", std::nullopt}, {"2.0", std::nullopt}, {"1e3", std::nullopt},
      {"\"2\"", std::nullopt},
  };
  for (const auto& c : cases) {
    json value = photo_request();
    // Parsing the text keeps its number type: 2.0 stays a float and is dumped as 2.0, and 1e3 as
    // 1000.0, so neither turns into an integer on the way.
    value["copies"] = json::parse(c.copies);
    auto r = read_photo(value);
    if (c.read) {
      ASSERT_TRUE(r) << c.copies << ": " << r.error();
      EXPECT_EQ(r->copies, *c.read) << c.copies;
    } else {
      EXPECT_FALSE(r) << c.copies;
    }
  }
}

TEST(PrintRequestReader, RefusesWrongTypesMissingFieldsAndUnknownEnumerationTexts) {
  struct Case {
    const char* key;
    json value;  // null together with `erase` means the key is removed
    bool erase;
    std::string error;
  };
  // Enumeration texts are case-sensitive. The last case leaves copies in place as null, which is a
  // type error, since null stands for absent only in the optional paper fields.
  const Case cases[] = {
      {"printerName", 5, false, "invalid type: integer `5`, expected a string"},
      {"printerName", nullptr, true, "missing field `printerName`"},
      {"imagePath", nullptr, true, "missing field `imagePath`"},
      {"orientation", "Portrait", false, "unknown variant `Portrait`, expected `portrait` or `landscape`"},
      {"fitMode", "Contain", false, "unknown variant `Contain`, expected one of `contain`, `cover`, `stretch`"},
      {"autoRotate", "yes", false, "invalid type: string \"yes\", expected a boolean"},
      {"paperWidthMm", "wide", false, "invalid type: string \"wide\", expected f32"},
      {"copies", nullptr, false, "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    json value = photo_request();
    if (c.erase) {
      value.erase(c.key);
    } else {
      value[c.key] = c.value;
    }
    auto r = read_photo(value);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), c.error) << c.key;
  }
  // A bare string is valid JSON, so it passes the parser and is refused by the reader as neither
  // an object nor an array.
  EXPECT_EQ(read_photo(json("text")).error(),
            "invalid type: string \"text\", expected struct PrintPhotoRequest");
}

TEST(PrintRequestReader, AFieldGivenTwiceIsRefusedAndRepeatsInUnknownKeysAreNot) {
  std::string text = photo_request().dump();
  // Dropping the closing brace lets each check below append further keys and close the object
  // again.
  text.pop_back();
  EXPECT_EQ(read_photo_text(text + R"(,"copies":40})").error(), "duplicate field `copies`");
  // The repeats sit inside an unknown key and in the unknown key x itself, so they are skipped.
  // The copies within extra do not count as the request's own, which stays 2.
  auto r = read_photo_text(text + R"(,"extra":{"copies":1,"copies":2},"x":0,"x":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->copies, 2u);
}

TEST(PrintReplyWriter, WritesKeysInOrderAndThirtyTwoBitFloatsShortest) {
  PrinterCapabilities caps{{{"driver:9", "A4", 210.0f, 297.0f, PaperSource::Driver}},
                           true, true, 99, {Orientation::Portrait, Orientation::Landscape}};
  caps.paper_sizes.push_back(fallback_paper_sizes().front());
  // Widened to a double, 101.6f would print as 101.5999984741211. The expected 101.6 is the
  // shortest text that gives the same 32-bit float back.
  EXPECT_EQ(to_json(caps).dump(),
            R"({"paperSizes":[{"id":"driver:9","name":"A4","widthMm":210.0,"heightMm":297.0,"source":"driver"},)"
            R"({"id":"fallback:4x6","name":"4 × 6 in","widthMm":101.6,"heightMm":152.4,"source":"fallback"}],)"
            R"("supportsColor":true,"supportsCopies":true,"maxCopies":99,"orientations":["portrait","landscape"]})");

  // An unknown maximum is written as null and the empty paper list as [], so both keys stay in the
  // reply.
  PrinterCapabilities single{{}, false, false, std::nullopt, {Orientation::Portrait}};
  EXPECT_EQ(to_json(single).dump(),
            R"({"paperSizes":[],"supportsColor":false,"supportsCopies":false,"maxCopies":null,)"
            R"("orientations":["portrait"]})");

  EXPECT_EQ(to_json(PrintResult{true, 42, "Booth", "Print job queued in the Windows spooler."}).dump(),
            R"({"success":true,"jobId":42,"printerName":"Booth","message":"Print job queued in the Windows spooler."})");
  EXPECT_EQ(to_json(PrintJobStatus{PrintJobState::PaperOut, std::nullopt}).dump(),
            R"({"status":"paper_out","message":null})");
  EXPECT_EQ(to_json(std::vector<PrinterInfo>{{"Booth", true, PrinterStatus::Paused}}).dump(),
            R"([{"name":"Booth","isDefault":true,"status":"paused"}])");
  EXPECT_EQ(to_json(PrintError(failure::kInvalidCopies)).dump(),
            R"({"code":"invalid_copies","message":"Print copies must be between 1 and 32767."})");

  EXPECT_EQ(f32_json(50.8f).dump(), "50.8");
  EXPECT_EQ(f32_json(177.8f).dump(), "177.8");
  EXPECT_EQ(f32_json(0.1f).dump(), "0.1");
  // JSON has no way to write infinity or NaN, so both become null.
  EXPECT_EQ(f32_json(std::numeric_limits<float>::infinity()).dump(), "null");
  EXPECT_EQ(f32_json(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
}

TEST(PaperIds, DriverIdGrammarIsSignedSixteenBit) {
  struct Case {
    const char* id;
    std::optional<std::int16_t> number;
  };
  // A sign and leading zeros are allowed, but at least one digit must follow and nothing may come
  // after the digits. The limits are those of int16: -32768 passes and -32769 does not. The prefix
  // must match in case, and a number too long for any integer type is refused like any other out
  // of range.
  const Case cases[] = {
      {"driver:70", 70},      {"driver:+9", 9},          {"driver:-32768", -32768}, {"driver:32767", 32767},
      {"driver:0009", 9},     {"driver:32768", std::nullopt}, {"driver:-32769", std::nullopt},
      {"driver:", std::nullopt}, {"driver:+", std::nullopt},  {"driver:-", std::nullopt},
      {"driver:12a", std::nullopt}, {"driver: 12", std::nullopt}, {"Driver:12", std::nullopt},
      {"driver:99999999999999999999", std::nullopt}, {"fallback:4x6", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_driver_paper_id(c.id), c.number) << c.id;
  EXPECT_EQ(driver_paper_id(40000), "driver:40000");
  // A lookup that finds nothing returns a null pointer, so this check has to stop the test before
  // the next line dereferences it.
  ASSERT_NE(find_fallback_paper("fallback:a4"), nullptr);
  EXPECT_EQ(find_fallback_paper("fallback:a4")->width_mm, 210.0f);
  EXPECT_EQ(find_fallback_paper("fallback:A4"), nullptr);
}

TEST(PrintErrorLine, NamesTheCodeTheSpoolerTextAndTheStatusInHex) {
  support::ConsoleCapture console;
  // The spooler's text and status go to the console alone; the returned error equals one built
  // from the failure by itself. The status is padded to eight hex digits, so 0x406 becomes
  // 0x00000406.
  auto e = new_print_error(failure::kCancelFailed, "Not Found", 0x406, console);
  EXPECT_EQ(e, PrintError(failure::kCancelFailed));
  EXPECT_EQ(console.err_lines(),
            std::vector<std::string>{"[Printing] cancel_print_job_failed: Not Found (0x00000406)"});
  // With no text to show, the status stands alone, without parentheses.
  EXPECT_EQ(spooler_error_text("", 0x500), "0x00000500");
}

}  // namespace
}  // namespace pictova::printing
