/*
 * Checks UUID text, SHA-256 digests and random bytes. Generated UUIDs go through the same text
 * check that the table of good and bad strings pins down, so the first test is only as strict as
 * the second.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ids.hpp"

namespace pictova::core {
namespace {

TEST(CoreIds, NewUuidsAreVersion4TextAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid_v4_text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(CoreIds, UuidTextCheck) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The version digit after the second hyphen must be 4, and the digit after the third is accepted
  // here as 8, a or b and refused as c or 7.
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"00000000-0000-4000-8000-000000000000", true},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
      {"123E4567-E89B-42D3-A456-426614174000", false},  // upper case
      {"123e4567-e89b-12d3-a456-426614174000", false},  // version 1
      {"123e4567-e89b-42d3-c456-426614174000", false},  // other variant
      {"123e4567-e89b-42d3-7456-426614174000", false},
      {"123e4567e89b42d3a456426614174000", false},       // no hyphens
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567+e89b-42d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4_text(c.text), c.valid) << c.text;
}

TEST(CoreIds, Sha256OfKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 3 keeps the NUL inside the input; a plain literal would end at "a".
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  const std::string raw = sha256_raw("abc");
  ASSERT_EQ(raw.size(), 32u);
  // char may be signed, and 0xBA would then compare as a negative number without the cast.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xBA);
  EXPECT_EQ(static_cast<unsigned char>(raw[31]), 0xAD);
}

TEST(CoreIds, RandomBytesHaveTheAskedLength) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const std::string a = random_bytes(32);
  const std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws practically never match, so equal strings mean a repeating source.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pictova::core
