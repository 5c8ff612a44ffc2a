/*
 * Checks the JSON writers against exact text and the readers against accepted values, failure
 * kinds and byte offsets. The stored form keeps insertion order, spaces and UTF-8; the compact
 * form keeps the order but drops the spaces and escapes non-ASCII; the canonical form also sorts
 * keys. parse answers an empty result on failure and fills a ParseFailure when the caller passes
 * one.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

namespace brevant::json {
namespace {

TEST(JsonWriters, ThreeFormsOfOneValue) {
  Json v = Json::object();
  v["name"] = "张三 \"Q\"";
  v["address"] = "a@x.test";
  v["ctl"] = std::string("\x01\n\t\x1f", 4);
  v["emoji"] = "\xF0\x9F\x98\x80";
  v["list"] = Json::array({1, true, nullptr, 2.5});
  EXPECT_EQ(dump_stored(v),
            "{\"name\": \"张三 \\\"Q\\\"\", \"address\": \"a@x.test\", \"ctl\": \"\\u0001\\n\\t\\u001f\", "
            "\"emoji\": \"\xF0\x9F\x98\x80\", \"list\": [1, true, null, 2.5]}");
  EXPECT_EQ(dump_compact_ascii(v),
            "{\"name\":\"\\u5f20\\u4e09 \\\"Q\\\"\",\"address\":\"a@x.test\",\"ctl\":\"\\u0001\\n\\t\\u001f\","
            "\"emoji\":\"\\ud83d\\ude00\",\"list\":[1,true,null,2.5]}");
  EXPECT_EQ(dump_canonical(v),
            "{\"address\":\"a@x.test\",\"ctl\":\"\\u0001\\n\\t\\u001f\",\"emoji\":\"\\ud83d\\ude00\","
            "\"list\":[1,true,null,2.5],\"name\":\"\\u5f20\\u4e09 \\\"Q\\\"\"}");
  EXPECT_EQ(dump_stored(Json::array()), "[]");
}

TEST(JsonWriters, CanonicalStringInPiecesIsTheCanonicalTextLessItsQuotes) {
  const std::string long_plain(5000, 'a');
  // The long runs put characters that need escaping far from the start and from each other. The
  // control-character case gives its length because it begins with a NUL, which would end a C
  // string.
  const std::string cases[] = {
      "",
      "plain text",
      long_plain + "\"" + long_plain + "\\" + long_plain,
      std::string("\x00\x01\x08\x0C\x1F \x7F", 7),
      "\xE5\xBC\xA0\xF0\x9F\x98\x80" + long_plain + "\xC3\xA9",
  };
  for (const auto& text : cases) {
    const std::string whole = dump_canonical(Json(text));
    // The existing content shows that the function appends and does not overwrite.
    std::string out = "kept";
    append_canonical_string(out, text);
    EXPECT_EQ(out, "kept" + whole.substr(1, whole.size() - 2)) << text.substr(0, 40);
  }
  std::string out;
  append_canonical_string(out, "ab\"c\x01");
  EXPECT_EQ(out, "ab\\\"c\\u0001");
}

TEST(JsonWriters, CanonicalSortsNestedKeysByCodePoint) {
  Json v = Json::object();
  // "é" is U+00E9 and sorts after "z" (U+007A). Sorting the escaped text instead would put it
  // first, since a backslash comes before "a".
  v["b"] = Json::object({{"z", 1}, {"é", 2}, {"a", 3}});
  v["a"] = 0;
  EXPECT_EQ(dump_canonical(v), "{\"a\":0,\"b\":{\"a\":3,\"z\":1,\"\\u00e9\":2}}");
}

TEST(JsonReaders, StrictIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"5", 5},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"5.0", std::nullopt},
      {"true", std::nullopt},
      {"\"5\"", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // Every text here is valid JSON, so a refusal must come from strict_int64. The assertion also
    // guards the dereference below.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(strict_int64(*v), c.expected) << c.text;
  }
  EXPECT_FALSE(parse("{not json"));
}


std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReaders, NestingIsBoundedWhileParsing) {
  EXPECT_TRUE(parse(nested(MAX_DEPTH)));
  struct Case {
    const char* name;
    std::string text;
    ParseFailure::Kind kind;
    std::size_t offset;
  };
  // Builds MAX_DEPTH + 1 objects. Each opening is five bytes, so the brace that is one too many
  // stands at offset MAX_DEPTH * 5.
  const std::string deep_objects = [] {
    std::string s;
    for (std::size_t i = 0; i <= MAX_DEPTH; ++i) s += "{\"k\":";
    return s + "1" + std::string(MAX_DEPTH + 1, '}');
  }();
  // Offsets count bytes from zero and point at the offending one. In the string case the prefix is
  // 11 bytes long and its outer bracket already uses one level, so the bracket at 11 + MAX_DEPTH -
  // 1 exceeds the bound.
  const Case cases[] = {
      {"one past the bound", nested(MAX_DEPTH + 1), ParseFailure::Kind::too_deep, MAX_DEPTH},
      {"100,000 deep, never closed", std::string(100000, '['), ParseFailure::Kind::too_deep, MAX_DEPTH},
      {"objects", deep_objects, ParseFailure::Kind::too_deep, MAX_DEPTH * 5},
      // Brackets inside strings are text, not nesting.
      {"brackets in a string", "[\"[[[\\\"{{\"," + nested(MAX_DEPTH) + "]", ParseFailure::Kind::too_deep, 11 + MAX_DEPTH - 1},
      {"syntax", "[1, 2,, 3]", ParseFailure::Kind::syntax, 6},
      {"trailing text", "{} x", ParseFailure::Kind::syntax, 3},
      // The parser's own end-of-input mark is no end here.
      {"NUL, then garbage", std::string("{\"a\":1}") + '\0' + "garbage", ParseFailure::Kind::syntax, 7},
      {"NUL inside a string", std::string("[\"a") + '\0' + "b\"]", ParseFailure::Kind::syntax, 3},
      {"NUL alone", std::string(1, '\0'), ParseFailure::Kind::syntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseFailure failure;
    EXPECT_FALSE(parse(c.text, &failure));
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.offset, c.offset);
  }
  // Without the failure asked for, still nothing.
  EXPECT_FALSE(parse(nested(200000)));
  // Ordered keys survive the bounded builder.
  EXPECT_EQ(dump_compact_ascii(*parse(R"({"b":1,"a":[true,null,"x"]})")), R"({"b":1,"a":[true,null,"x"]})");
}

}  // namespace
}  // namespace brevant::json
