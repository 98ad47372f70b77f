/*
 * Checks the rules of the AI output download without any server: which addresses it accepts, which
 * redirects it follows and how it tells an image type from the first bytes. Each rule is a plain
 * function that returns either a value or a fixed error text, and the tests compare both exactly.
 * The redirect policy keeps no state and judges by the chain of addresses handed to it, so the
 * tests build that chain themselves. The last test goes through the whole download with an address
 * that is refused before any connection.
 */
#include "ai/output_download.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pictova::ai {
namespace {

using namespace std::string_view_literals;

// One verdict for either entry point: without a base the input is a first address, with one it is
// a redirect target. The generated rows fill these fields by position, so their order must match
// the script that writes the table.
struct AddressRow {
  const char* input;
  const char* base;     // set: `input` is a redirect Location answered from this address
  const char* message;  // nullptr: accepted
  const char* href;     // what is requested when accepted
};

// Verdicts computed with node's URL and BlockList (ai_output_url_cases.js writes this table).
constexpr AddressRow kReferenceRows[] = {
#include "ai_output_url_cases.inc"
};

// Records a failure for a bad address in the table and goes on with an empty Url, so the caller
// never reads a missing value.
core::Url parsed(std::string_view text) {
  auto url = core::parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(core::Url{});
}

TEST(AiOutputAddressTest, RulesAgreeWithTheReference) {
  for (const auto& row : kReferenceRows) {
    // The brackets make an empty input or stray blanks visible in the failure text.
    SCOPED_TRACE(testing::Message() << "[" << row.input << "] from [" << (row.base ? row.base : "-") << "]");
    if (row.base == nullptr) {
      auto url = validate_ai_output_url(row.input);
      if (row.message != nullptr) {
        ASSERT_FALSE(url.has_value()) << url->serialize();
        EXPECT_EQ(url.error(), row.message);
      } else {
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->serialize(), row.href);
      }
      continue;
    }
    // A chain of one means that no redirect has been followed yet, so the hop limit cannot hide
    // the verdict on the target.
    const core::Url chain[] = {parsed(row.base)};
    auto decision = ai_output_redirect_policy(chain, row.input);
    if (row.message != nullptr) {
      // Fatal, because std::get on the next line throws when the decision holds another
      // alternative.
      ASSERT_TRUE(std::holds_alternative<RedirectRefuse>(decision));
      EXPECT_EQ(std::get<RedirectRefuse>(decision).message, row.message);
    } else {
      ASSERT_TRUE(std::holds_alternative<RedirectFollow>(decision));
      EXPECT_EQ(std::get<RedirectFollow>(decision).target.serialize(), row.href);
    }
  }
}

// Where the plain rules would let a local target through: an IPv4-mapped address connects
// to its IPv4 address, and a trailing dot names the same host.
TEST(AiOutputAddressTest, SafeFormsRefuseLocalTargetsInDisguise) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://[::ffff:127.0.0.1]/", "AI output URL must target a public address."},
      {"https://[::ffff:7f00:1]/", "AI output URL must target a public address."},
      {"https://[::ffff:10.0.0.7]/", "AI output URL must target a public address."},
      {"https://[::ffff:192.168.1.1]/", "AI output URL must target a public address."},
      {"https://[0:0:0:0:0:ffff:a9fe:101]/", "AI output URL must target a public address."},
      {"https://localhost./", "AI output URL cannot target localhost."},
      {"https://x.localhost./", "AI output URL cannot target localhost."},
      {"https://ｌｏｃａｌｈｏｓｔ%2e/", "AI output URL cannot target localhost."},
  };
  for (const auto& [input, message] : rows) {
    auto url = validate_ai_output_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), message) << input;
  }
  // Addresses that only carry an IPv4 address without reaching it stay public.
  for (const char* input : {"https://[::ffff:198.51.100.7]/", "https://[64:ff9b::a00:7]/", "https://[::127.0.0.1]/"})
    EXPECT_TRUE(validate_ai_output_url(input).has_value()) << input;
}

TEST(AiOutputAddressTest, RedirectPolicyFollowsTwoThenStops) {
  // Starts with the address first asked for. The test appends each followed target, as the policy
  // expects to see every address visited so far.
  std::vector<core::Url> chain{parsed("https://ai-output.test/a.png")};
  auto first = ai_output_redirect_policy(chain, "/b.png");
  ASSERT_TRUE(std::holds_alternative<RedirectFollow>(first));
  chain.push_back(std::get<RedirectFollow>(first).target);
  auto second = ai_output_redirect_policy(chain, "https://cdn.ai-output.test/c.png");
  ASSERT_TRUE(std::holds_alternative<RedirectFollow>(second));
  chain.push_back(std::get<RedirectFollow>(second).target);
  EXPECT_EQ(chain[1].serialize(), "https://ai-output.test/b.png");
  // A third redirect is not taken, whatever its target.
  EXPECT_TRUE(std::holds_alternative<RedirectStop>(ai_output_redirect_policy(chain, "/d.png")));
  // Refusing this target would be a different alternative. Getting a stop shows that the hop count
  // is looked at before the target.
  EXPECT_TRUE(std::holds_alternative<RedirectStop>(ai_output_redirect_policy(chain, "http://127.0.0.1/")));
}

TEST(AiOutputMimeTest, SignaturesInOrder) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  // The second column is a MIME type, or one of two words that select the expected error. The sv
  // suffix keeps embedded NULs, which a plain pointer would end at. The ftyp rows are split into
  // two literals because f is a hex digit and would otherwise be swallowed by the \x1c escape.
  const std::pair<std::string_view, const char*> rows[] = {
      // supported
      {"\x89PNG\r\n\x1a\nrest"sv, "image/png"},
      {"\xff\xd8\xff\xe0"sv, "image/jpeg"},
      {"\xff\xd8\xff"sv, "image/jpeg"},
      {"GIF89a..."sv, "image/gif"},
      {"GIF87a"sv, "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "sv, "image/webp"},
      {"RIFFRIFFWEBP"sv, "image/webp"},
      // recognised, not supported
      {"MM\0*"sv, "unsupported"},
      {"II*\0"sv, "unsupported"},
      {"DDS |"sv, "unsupported"},
      {"BM\x36\x00"sv, "unsupported"},
      {"\0\0\x01\0"sv, "unsupported"},
      {"#?RADIANCE\n"sv, "unsupported"},
      {"\0\0\0\x1c" "ftypavif"sv, "unsupported"},
      {"v/1\x01"sv, "unsupported"},
      {"qoif"sv, "unsupported"},
      {"P1"sv, "unsupported"},
      {"P4\n"sv, "unsupported"},
      {"P7 "sv, "unsupported"},
      {"farbfeld"sv, "unsupported"},
      // first match decides: "BM" before anything that could follow it
      {"BM\x89PNG"sv, "unsupported"},
      // not images, and buffers shorter than every signature they start
      {"<!DOCTYPE html>"sv, "unknown"},
      {""sv, "unknown"},
      {"\x89PNG\r\n\x1a"sv, "unknown"},
      {"\xff\xd8"sv, "unknown"},
      {"GIF89"sv, "unknown"},
      {"GIF88a"sv, "unknown"},
      {"RIFF\0\0\0\0WEB"sv, "unknown"},
      {"RIFF\0\0\0\0WAVE"sv, "unknown"},
      {"\0\0\0\x1c" "ftypheic"sv, "unknown"},
      {"\0\0\0\x1c" "ftypavi"sv, "unknown"},
      {"P8"sv, "unknown"},
      {"P"sv, "unknown"},
      {"B"sv, "unknown"},
      {"farbfel"sv, "unknown"},
      {"#?RADIANC"sv, "unknown"},
  };
  for (const auto& [bytes, expected] : rows) {
    // PrintToString escapes control bytes, so the trace stays readable for binary rows.
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    auto mime = sniff_ai_output_mime(bytes);
    if (std::string_view(expected) == "unsupported") {
      ASSERT_FALSE(mime.has_value());
      EXPECT_EQ(mime.error(), "AI output uses an unsupported image format.");
    } else if (std::string_view(expected) == "unknown") {
      ASSERT_FALSE(mime.has_value());
      EXPECT_EQ(mime.error(), "AI output is not a recognized image.");
    } else {
      ASSERT_TRUE(mime.has_value()) << mime.error();
      EXPECT_EQ(*mime, expected);
    }
  }
}

TEST(AiOutputDownloadTest, RefusedAddressFailsAlone) {
  // No attempt is made, so no attempt count follows the rule's message.
  auto result = fetch_ai_output("http://example.com/a.png");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "AI output URL must use HTTPS.");
}

}  // namespace
}  // namespace pictova::ai
