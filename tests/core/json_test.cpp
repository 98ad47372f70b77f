#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_value.hpp"

namespace pictova::core {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Alternates objects and arrays: {"k":[{"k":[ ... ]}]}
std::string nested_mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close = "}" + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  return open + "1" + close;
}

// Runs the same check against both readers.
template <class Check>
void for_both_readers(std::string_view text, Check check) {
  {
    SCOPED_TRACE("sorted");
    auto result = parse_json_strict(text);
    check(result.has_value(), result ? std::string() : result.error());
  }
  {
    SCOPED_TRACE("ordered");
    auto result = parse_ordered_json_strict(text);
    check(result.has_value(), result ? std::string() : result.error());
  }
}

TEST(CoreJson, NestingUpTo128LevelsIsAcceptedAnd129Refused) {
  for (auto make : {nested_arrays, nested_mixed}) {
    for_both_readers(make(128), [](bool ok, const std::string& error) { EXPECT_TRUE(ok) << error; });
    for_both_readers(make(129), [](bool ok, const std::string& error) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("nested deeper than 128 levels"), std::string::npos) << error;
    });
  }
}

TEST(CoreJson, DepthLimitNamesTheByteWhereItWasCrossed) {
  // Brackets inside strings do not count.
  auto result = parse_json_strict(R"([ "[[[", [ [ ] ] ])", JsonReadOptions{.max_depth = 2});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("at byte 12:"), std::string::npos) << result.error();
  EXPECT_TRUE(parse_json_strict(R"([ "[[[", [ ] ])", JsonReadOptions{.max_depth = 2}));
}

TEST(CoreJson, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  for_both_readers(nested_arrays(1'000'000), [](bool ok, const std::string&) { EXPECT_FALSE(ok); });
  // An unterminated run of brackets must stop at the limit too, not at the end of input.
  for_both_readers(std::string(1'000'000, '['), [](bool ok, const std::string& error) {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
  });
}

TEST(CoreJson, LeadingByteOrderMarkIsRefused) {
  for_both_readers("\xEF\xBB\xBF{\"a\":1}", [](bool ok, const std::string& error) {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("byte-order mark"), std::string::npos) << error;
  });
  for_both_readers("{\"a\":1}", [](bool ok, const std::string& error) { EXPECT_TRUE(ok) << error; });
}

TEST(CoreJson, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"{} ", true},
      {" \t\r\n{}\n\t\r ", true},
      {"1", true},
      {"\"s\"\n", true},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"[1],", false},
      {std::string("{}\0", 3), false},
      {std::string("{} \0{}", 6), false},
      {std::string("[\"a\0\"]", 6), false},
      {"{}\v", false},    // not JSON white space
      {"{}\xC2\xA0", false},  // no-break space neither
      {"{} // note", false},  // no comments
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    for_both_readers(c.text, [&](bool ok, const std::string& error) { EXPECT_EQ(ok, c.accepted) << error; });
  }
}

TEST(CoreJson, InvalidUtf8IsRefused) {
  const std::string invalid[] = {
      "\"\xFF\"",              // never valid
      "\"\xC0\xAF\"",          // overlong "/"
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xE2\x82\"",          // cut short
      "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
      "\"\\ud800\"",           // lone surrogate escape
      "{\"\xFF\":1}",          // in a key
      "[1,\xC3\xA9]",          // outside a string
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(testing::PrintToString(text));
    for_both_readers(text, [](bool ok, const std::string&) { EXPECT_FALSE(ok); });
  }
  auto valid = parse_json_strict("[\"h\xC3\xA9\", \"\\ud83d\\ude00\"]");
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->value[0], "h\xC3\xA9");
  EXPECT_EQ(valid->value[1], "\xF0\x9F\x98\x80");
}

TEST(CoreJson, DuplicateKeysAreReportedAndTheLastValueWins) {
  const std::string text = R"({"b":1,"a":{"x":1},"b":{"y":[true]},"n":{"k":1,"k":2},"m":{"k":3},"a":null})";
  auto sorted = parse_json_strict(text);
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(sorted->value.dump(), R"({"a":null,"b":{"y":[true]},"m":{"k":3},"n":{"k":2}})");
  EXPECT_EQ(sorted->duplicate_keys, (std::vector<std::string>{"b", "k", "a"}));

  auto ordered = parse_ordered_json_strict(text);
  ASSERT_TRUE(ordered) << ordered.error();
  // A repeated key keeps its first place.
  EXPECT_EQ(ordered->value.dump(), R"({"b":{"y":[true]},"a":null,"n":{"k":2},"m":{"k":3}})");
  EXPECT_EQ(ordered->duplicate_keys, (std::vector<std::string>{"b", "k", "a"}));

  auto clean = parse_ordered_json_strict(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->duplicate_keys.empty());
}

TEST(CoreJson, ValuesMatchTheLibrarysOwnParser) {
  const std::string text = R"({"z":[1,-2,18446744073709551615,-9223372036854775808,1.5e300,0.25],
    "s":"a\"b\\c\u00e9\n","t":true,"f":false,"n":null,"e":{},"ea":[],
    "deep":[[{"q":[{}]}],[]],"a":{"c":1,"b":2}})";
  auto sorted = parse_json_strict(text);
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(sorted->value, nlohmann::json::parse(text));
  EXPECT_TRUE(sorted->value["z"][2].is_number_unsigned());
  EXPECT_TRUE(sorted->value["z"][1].is_number_integer());

  auto ordered = parse_ordered_json_strict(text);
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ordered->value.dump(), nlohmann::ordered_json::parse(text).dump());
}

TEST(CoreJson, WritingReplacesInvalidUtf8InsteadOfThrowing) {
  nlohmann::ordered_json ordered;
  ordered["z"] = "ok \xFF\xC3";
  ordered["a\xFE"] = nullptr;
  ordered["m"] = {1, "\xF0\x9F\x98\x80"};
  EXPECT_EQ(write_json(ordered), "{\"z\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD\",\"a\xEF\xBF\xBD\":null,\"m\":[1,\"\xF0\x9F\x98\x80\"]}");

  nlohmann::json sorted;
  sorted["name"] = "k\x80";
  sorted["appVersion"] = "1";
  sorted["activeEventName"] = nullptr;
  EXPECT_EQ(write_json(sorted), "{\"activeEventName\":null,\"appVersion\":\"1\",\"name\":\"k\xEF\xBF\xBD\"}");
}

TEST(CoreJson, ErrorsNameTheByteAndDoNotEchoTheInput) {
  // A control character inside a string stops the lexer after reading the secret.
  auto result = parse_json_strict("{\"token\": \"s3cr3t-value\x01\"}");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("at byte "), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("s3cr3t"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("json.exception"), std::string::npos) << result.error();

  // The number-overflow text would quote the number.
  for_both_readers(R"({"pin": 48151623e333})", [](bool ok, const std::string& error) {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("number overflow"), std::string::npos) << error;
    EXPECT_EQ(error.find("48151623"), std::string::npos) << error;
  });
}

// Reads `text` with long strings taken in bulk (every value string from `bulk_from` bytes)
// and byte by byte; both readers must give the same value, repeated keys and error text.
void expect_bulk_read_like_byte_by_byte(const std::string& text, std::size_t bulk_from) {
  const JsonReadOptions bulk{.bulk_string_bytes = bulk_from};
  const JsonReadOptions bytewise{.bulk_string_bytes = SIZE_MAX};
  auto fast = parse_json_strict(text, bulk);
  auto slow = parse_json_strict(text, bytewise);
  ASSERT_EQ(fast.has_value(), slow.has_value()) << (fast ? slow.error() : fast.error());
  if (fast) {
    EXPECT_EQ(fast->value, slow->value);
    EXPECT_EQ(fast->duplicate_keys, slow->duplicate_keys);
  } else {
    EXPECT_EQ(fast.error(), slow.error());
  }
  auto fast_ordered = parse_ordered_json_strict(text, bulk);
  auto slow_ordered = parse_ordered_json_strict(text, bytewise);
  ASSERT_EQ(fast_ordered.has_value(), slow_ordered.has_value());
  if (fast_ordered) {
    EXPECT_EQ(fast_ordered->value.dump(), slow_ordered->value.dump());
    EXPECT_EQ(fast_ordered->duplicate_keys, slow_ordered->duplicate_keys);
  } else {
    EXPECT_EQ(fast_ordered.error(), slow_ordered.error());
  }
}

// Every position of a 34-byte string, so that each odd byte also lands on the edges of
// the 16-byte blocks the bulk check reads.
std::vector<std::string> with_piece_at_every_offset(std::string_view piece) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; at <= 34; ++at) {
    std::string value = std::string(at, 'a') + std::string(piece) + std::string(34 - at, 'b');
    texts.push_back("{\"k\":\"" + value + "\",\"n\":[\"" + value + "\",1]}");
  }
  return texts;
}

TEST(CoreJson, LongStringsReadInBulkGiveTheSameResultsAndErrors) {
  std::vector<std::string> texts;
  const std::string_view pieces[] = {
      // well-formed: taken in bulk
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F", "/",
      // escapes: read by the parser
      "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\ud800", "\\x", "\\u12",
      // ill-formed UTF-8
      "\xFF", "\x80", "\xC0\xAF", "\xC1\xBF", "\xED\xA0\x80", "\xE2\x82", "\xF0\x9F\x98",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE0\x80\x80", "\xC3",
      // control bytes, and a NUL
      "\x01", "\x1F", "\t", "\n", std::string_view("\0", 1),
  };
  for (auto piece : pieces) {
    for (const auto& text : with_piece_at_every_offset(piece)) {
      SCOPED_TRACE(testing::PrintToString(text));
      expect_bulk_read_like_byte_by_byte(text, 0);
    }
  }

  const std::string long_text(5000, 'Q');
  texts.insert(texts.end(), {
      "{\"a\":\"" + long_text + "\"}",
      "[\"" + long_text + "\", \"" + long_text + "x\" ,\"\", \"s\"]",
      // long keys, repeated: they stay keys
      "{\"" + long_text + "\":1,\"" + long_text + "\" : \"" + long_text + "\"}",
      "{\"a\" :\t\"" + long_text + "\"\r\n}",
      // a string where a key belongs, and a value followed by a colon
      "{\"" + long_text + "\"}",
      "[\"" + long_text + "\" : 1]",
      "{\"a\":\"" + long_text + "\":1}",
      // strings that are not closed, or closed by an escaped quote only
      "{\"a\":\"" + long_text,
      "{\"a\":\"" + long_text + "\\\"}",
      "[\"" + long_text + "\\",
      // what comes around the strings still decides
      "{\"a\":\"" + long_text + "\"} x",
      "{\"a\":\"" + long_text + "\",}",
      "{\"a\":\"" + long_text + "\"}{}",
      "\"" + long_text + "\"",
      "\"" + long_text + "\" \"" + long_text + "\"",
      "[1e999999, \"" + long_text + "\"]",
      "{\"a\":\"" + long_text + "\",\"a\":\"" + long_text + "y\",\"b\":{\"a\":1,\"a\":\"" + long_text + "\"}}",
      std::string(130, '[') + "\"" + long_text + "\"" + std::string(130, ']'),
      std::string(128, '[') + "\"" + long_text + "\"" + std::string(128, ']'),
      "\xEF\xBB\xBF[\"" + long_text + "\"]",
  });
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 120)));
    expect_bulk_read_like_byte_by_byte(text, 0);
    expect_bulk_read_like_byte_by_byte(text, 16);
  }
}

TEST(CoreJson, CutOrDamagedDocumentsReadInBulkFailAlike) {
  const std::string body = "{\"base64Data\":\"data:image/jpeg;base64," + std::string(70, 'A') +
                           "==\",\"eventId\":\"ev\\u00e9nt \xE2\x82\xAC\",\"mediaKey\":null,"
                           "\"list\":[\"" + std::string(30, 'z') + "\",-1.5e3,true,{\"k\":[]}],\"k\":\"x\"}";
  ASSERT_TRUE(parse_json_strict(body));
  // A body cut short at every byte.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    expect_bulk_read_like_byte_by_byte(body.substr(0, cut), 8);
  }
  // A byte replaced by one that means something to JSON or to UTF-8, everywhere.
  const char replacements[] = {'"', '\\', ':', '}', '\x01', '\xC3'};
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (char c : replacements) {
      std::string damaged = body;
      damaged[at] = c;
      SCOPED_TRACE(testing::PrintToString(damaged));
      expect_bulk_read_like_byte_by_byte(damaged, 8);
    }
  }
}

}  // namespace
}  // namespace pictova::core
