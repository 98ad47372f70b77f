#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "core/ids.hpp"

namespace pictova::core {
namespace {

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

TEST(CoreBase64, RefusesAnythingNotCanonical) {
  const std::string invalid[] = {
      "Zg",          // no padding
      "Zg=",         // short padding
      "Zm9vY",       // length
      "Zh==",        // unused bits set
      "Zm9=",        // unused bits set
      "Zm9v\n",      // white space
      "Zm 9v",
      " Zm9v",
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "Zm9\xC3\xA9",  // not ASCII
      "=Zm9",        // padding first
      "Zg==Zg==",    // padding inside
      "Z===",
      "====",
      "Zm9v====",
      "Zm=v",
      std::string("Zm9\0", 4),
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded) << testing::PrintToString(*decoded);
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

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
    const std::string bytes = all.substr(all.size() - length);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << length;
    ASSERT_EQ(*decoded, bytes) << length;
  }
  const std::string large = random_bytes(3 * 1024 * 1024 + 2);
  const std::string text = base64_encode(large);
  EXPECT_EQ(base64_decode(text).value_or(""), large);

  // A bad character deep inside a large input is still found.
  std::string damaged = text;
  damaged[damaged.size() / 2] = '.';
  auto refused = base64_decode(damaged);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(std::to_string(damaged.size() / 2)), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace pictova::core
