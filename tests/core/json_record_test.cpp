#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_value.hpp"

namespace pictova::core {
namespace {

constexpr std::string_view kNames[] = {"available", "connected", "inner"};
constexpr std::string_view kInnerNames[] = {"x", "y"};

// What opening the record (and its sub-record `inner` when it is there) gives: "ok", or the
// error's kind and key.
std::string open_both(std::string_view text, RecordRules rules = {}, JsonReadOptions read = {}) {
  auto parsed = parse_json_strict(text, read);
  if (!parsed) return "unreadable";
  auto describe = [](const RecordShapeError& e) {
    switch (e.kind) {
      case RecordShapeError::Kind::NotARecord: return std::string("not a record");
      case RecordShapeError::Kind::WrongLength: return "length " + std::to_string(e.length);
      case RecordShapeError::Kind::RepeatedKey: return "repeated " + e.key;
      case RecordShapeError::Kind::UnknownKey: return "unknown " + e.key;
    }
    return std::string("?");
  };
  auto outer = JsonRecord::open(*parsed, parsed->value, kNames, rules);
  if (!outer) return describe(outer.error());
  if (const nlohmann::json* inner = outer->field(2); inner != nullptr && !inner->is_null()) {
    auto opened = JsonRecord::open(outer->document(), *inner, kInnerNames);
    if (!opened) return "inner " + describe(opened.error());
  }
  return "ok";
}

TEST(JsonRecord, OwnKeysRepeatedInTheirOwnObjectRefuseTheRecordAndNothingElseDoes) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"available":true,"connected":true})", "ok"},
      // top level
      {R"({"available":true,"available":true,"connected":true})", "repeated available"},
      {R"({"available":"long text","available":true,"inner":{"x":"long text","x":2}})", "repeated available"},
      {R"({"available":"long text","inner":{"x":"long text","x":2}})", "inner repeated x"},
      {R"({"connected":true,"other":1,"other":2})", "ok"},
      // inside a member the record ignores, however deep
      {R"({"available":true,"connected":true,"extra":{"message":"a","message":"b"}})", "ok"},
      {R"({"available":true,"extra":[{"available":1,"available":2}]})", "ok"},
      {R"({"available":true,"extra":{"deeper":{"connected":1,"connected":2}}})", "ok"},
      // a sub-record: its own keys count, in its own object only
      {R"({"inner":{"x":1,"x":2}})", "inner repeated x"},
      {R"({"inner":{"x":1,"z":2,"z":3}})", "ok"},
      {R"({"inner":{"x":{"y":1,"y":2}}})", "ok"},
      {R"({"inner":[1,2],"extra":{"x":1,"x":2}})", "ok"},
      // a repeated key of the record whose first value held repeats of its own: the last value counts
      {R"({"extra":{"x":1,"x":2},"extra":0,"inner":{"x":1}})", "ok"},
      {R"({"inner":{"x":1,"x":2},"inner":{"x":1}})", "repeated inner"},
      // arrays hold the values in field order
      {R"([true,false,null])", "ok"},
      {R"([true,false])", "length 2"},
      {R"("text")", "not a record"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_both(c.text), c.outcome) << c.text;
    // Long strings are read in bulk by another path; the repeats it reports must be the same.
    EXPECT_EQ(open_both(c.text, {}, {.bulk_string_bytes = 4}), c.outcome) << "in bulk: " << c.text;
  }

  EXPECT_EQ(open_both(R"({"available":true,"zz":1,"aa":2})", {.refuse_unknown_keys = true}), "unknown aa");
  EXPECT_EQ(open_both(R"([true,false,null])", {.accept_array = false}), "not a record");
}

TEST(JsonRecord, RepeatsAreKnownPerObjectAfterTheDocumentMoves) {
  auto parsed = parse_json_strict(R"({"a":{"k":1,"k":2},"b":{"k":1},"c":[{"k":1},{"k":1,"k":2}]})");
  ASSERT_TRUE(parsed);
  StrictJson moved = std::move(*parsed);
  const auto& v = moved.value;
  EXPECT_TRUE(moved.repeats(v["a"], "k"));
  EXPECT_FALSE(moved.repeats(v["b"], "k"));
  EXPECT_FALSE(moved.repeats(v["c"][0], "k"));
  EXPECT_TRUE(moved.repeats(v["c"][1], "k"));
  EXPECT_FALSE(moved.repeats(v, "k"));
  EXPECT_EQ(moved.duplicate_keys, (std::vector<std::string>{"k"}));
}

TEST(JsonRecord, ShapeErrorsReadAsTheArgumentReaderWordsThem) {
  constexpr std::string_view names[] = {"a", "b", "c"};
  const std::string expected = "struct R";
  EXPECT_EQ(describe_record_shape({RecordShapeError::Kind::RepeatedKey, "b", 0}, expected, names, ""),
            "duplicate field `b`");
  EXPECT_EQ(describe_record_shape({RecordShapeError::Kind::UnknownKey, "z", 0}, expected, names, ""),
            "unknown field `z`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(describe_record_shape({RecordShapeError::Kind::WrongLength, {}, 2}, expected, names, ""),
            "invalid length 2, expected struct R with 3 elements");
  EXPECT_EQ(describe_record_shape({RecordShapeError::Kind::NotARecord, {}, 0}, expected, names, "integer `1`"),
            "invalid type: integer `1`, expected struct R");
}

}  // namespace
}  // namespace pictova::core
