/*
 * Pins down a strict base64 codec: which texts decode, the exact words and offset of each refusal,
 * and agreement between one-shot and streamed encoding. Fixed tables cover the small cases, and
 * round trips cover each length up to 256 bytes and one large random input.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "core/ids.hpp"

namespace pictova::core {
namespace {

// Each case runs both ways, so the text is also the one form the encoder may produce. "+/+/" uses
// the last two symbols of the alphabet: values 62, 63, 62, 63 pack into the bytes FB FF BF.
TEST(CoreBase64, DecodesCanonicalInput) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
  }
}

// A bad symbol is reported before a bad length: "Zm9v\n" has five characters, yet the newline at
// offset 4 is named. Lengths leave padding out, so "Z===" counts as 1. In "Zh==" the h is 33,
// binary 100001, and its low four bits belong to no byte; they must be zero, so the symbol is
// refused. Symbols are named by byte value, 104 for h.
TEST(CoreBase64, RefusesAnythingNotCanonicalWithTheDecodersWords) {
  const std::pair<std::string, std::string> invalid[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm9\xC3\xA9", "Invalid symbol 195, offset 3."},
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid input length: 1"},
      {"====", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {std::string("Zm9\0", 4), "Invalid symbol 0, offset 3."},
  };
  for (const auto& [text, error] : invalid) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << testing::PrintToString(*decoded);
    EXPECT_EQ(decoded.error(), error);
  }
}

// Dropping removes the text up to and including the first comma, and text without a comma is
// decoded as it is. In the last case "Zm9v,Zm9v" remains, and its comma is not a valid symbol.
TEST(CoreBase64, DataUrlPrefixIsDroppedOnlyWhenAsked) {
  EXPECT_EQ(base64_decode("data:image/png;base64,Zm9v", DataUrlPrefix::Drop).value_or("?"), "foo");
  EXPECT_EQ(base64_decode("Zm9v", DataUrlPrefix::Drop).value_or("?"), "foo");
  EXPECT_EQ(base64_decode("data:,", DataUrlPrefix::Drop).value_or("?"), "");
  EXPECT_FALSE(base64_decode("data:image/png;base64,Zm9v", DataUrlPrefix::Keep));
  // Only up to the first comma.
  EXPECT_FALSE(base64_decode("a,Zm9v,Zm9v", DataUrlPrefix::Drop));
}

TEST(CoreBase64, EveryLengthAndByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= all.size(); length += 1) {
    // Takes the last bytes of the table, so lengths 0 to 256 pass through each remainder modulo 3,
    // and the longest holds each byte value once.
    const std::string bytes = all.substr(all.size() - length);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << length;
    ASSERT_EQ(*decoded, bytes) << length;
  }
  // The two extra bytes make the large input end in a partial group, so its text needs padding.
  const std::string large = random_bytes(3 * 1024 * 1024 + 2);
  const std::string text = base64_encode(large);
  EXPECT_EQ(base64_decode(text).value_or(""), large);

  // A bad character deep inside a large input is still found.
  std::string damaged = text;
  // A dot is outside the alphabet, and the error must name this very offset.
  damaged[damaged.size() / 2] = '.';
  auto refused = base64_decode(damaged);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(std::to_string(damaged.size() / 2)), std::string::npos) << refused.error();
}

// The encoder writes onto the end of a string that already has content, so the prefix must
// survive. With pieces of 2 and a length of 3, two bytes wait until the third completes the group.
TEST(CoreBase64, StreamedPiecesEncodeLikeTheWhole) {
  const std::string bytes = random_bytes(10'000);
  // Piece sizes that leave every carry (0, 1 and 2 bytes) between pieces, and empty pieces.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                            std::size_t{7}, std::size_t{4096}, std::size_t{10'000}}) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{9'998},
                               std::size_t{10'000}}) {
      std::string out = "data:image/png;base64,";
      Base64StreamEncoder encoder(out);
      for (std::size_t at = 0; at < length; at += piece) {
        encoder.append(std::string_view(bytes).substr(at, std::min(piece, length - at)));
        // An empty piece must not flush or pad the waiting bytes.
        encoder.append({});
      }
      // Writes out the one or two bytes still waiting, with padding. For length 0 it is the only
      // call made and must add nothing.
      encoder.finish();
      ASSERT_EQ(out, "data:image/png;base64," + base64_encode(bytes.substr(0, length))) << piece << " " << length;
    }
  }
}

}  // namespace
}  // namespace pictova::core
