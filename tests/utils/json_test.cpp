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

TEST(JsonWriters, CanonicalSortsNestedKeysByCodePoint) {
  Json v = Json::object();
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
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(strict_int64(*v), c.expected) << c.text;
  }
  EXPECT_FALSE(parse("{not json"));
}

}  // namespace
}  // namespace brevant::json
