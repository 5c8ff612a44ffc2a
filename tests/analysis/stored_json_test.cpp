/*
 * Holds the two specialised list readers to the results of the general JSON reader, which serves
 * as the reference. expect_same runs both pairs on one text and compares refusals as well as
 * contents. One test feeds it hand-picked edge cases, the other random edits of valid lists, so no
 * expected value is written down by hand.
 */
#include "analysis/internal/stored_json.h"

#include <gtest/gtest.h>

#include <random>

#include "utils/json.h"

namespace brevant::analysis::internal {
namespace {

// What the general JSON reader makes of the same text.
std::optional<std::vector<std::string>> general_strings(std::string_view text) {
  auto doc = json::parse(text);
  // Text that does not parse and a top level that is no array both count as refusals. An empty
  // array is not one: it yields an empty list.
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *doc) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<NameAddress>> general_objects(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<NameAddress> out;
  for (const auto& item : *doc) {
    // Other elements are dropped, but an object lacking both fields still adds an entry, so the
    // list length counts objects.
    if (!item.is_object()) continue;
    NameAddress na;
    // A value of the wrong type is treated like a missing key: for {"name": null} the field keeps
    // its default.
    if (auto it = item.find("name"); it != item.end() && it->is_string()) na.name = it->get<std::string>();
    if (auto it = item.find("address"); it != item.end() && it->is_string()) na.address = it->get<std::string>();
    out.push_back(std::move(na));
  }
  return out;
}

void expect_same(std::string_view text) {
  // PrintToString escapes control characters, which keeps the failing text readable in the log.
  SCOPED_TRACE(::testing::PrintToString(std::string(text)));
  auto strings = json_string_list(text);
  auto want_strings = general_strings(text);
  // Must be an ASSERT: the code below dereferences both results after testing only one of them.
  ASSERT_EQ(strings.has_value(), want_strings.has_value());
  if (strings) {
    EXPECT_EQ(*strings, *want_strings);
  }
  auto objects = json_name_address_list(text);
  auto want_objects = general_objects(text);
  ASSERT_EQ(objects.has_value(), want_objects.has_value());
  if (!objects) return;
  // Stops before the loop could index past the shorter list.
  ASSERT_EQ(objects->size(), want_objects->size());
  for (std::size_t i = 0; i < objects->size(); ++i) {
    EXPECT_EQ((*objects)[i].name, (*want_objects)[i].name);
    EXPECT_EQ((*objects)[i].address, (*want_objects)[i].address);
  }
}

const char* const kCases[] = {
    R"([{"name": "Ann", "address": "ann@x.com"}, {"name": "张伟", "address": "zw@x.cn"}])",
    R"(["<a@x>", "", "<b@x>"])",
    "[]",
    " [ ] ",
    "\xEF\xBB\xBF[\"bom\"]",
    "\xEF\xBB[\"half bom\"]",
    " \xEF\xBB\xBF[\"late bom\"]",
    "",
    "   ",
    "{\"address\": \"a@x\"}",
    "\"a@x\"",
    "null",
    "[1, 2.5, -0, 1e10, -1.5E-3, true, false, null, [], {}, [[[\"deep\"]]], {\"a\": {\"b\": []}}]",
    "[01]",
    "[1.]",
    "[.5]",
    "[-]",
    "[1e]",
    "[+1]",
    "[1,]",
    "[,1]",
    "[1 2]",
    "[\"a\"] x",
    "[\"a\"]]",
    "[\"a\"",
    "[\"unterminated]",
    "[{\"address\": \"a@x\",}]",
    "[{\"address\" \"a@x\"}]",
    "[{address: \"a@x\"}]",
    "[{\"address\": \"first@x\", \"address\": \"last@x\"}]",
    "[{\"address\": \"first@x\", \"address\": 5}]",
    "[{\"name\": null, \"address\": [\"a@x\"]}, {\"name\": \"N\"}]",
    "[{\"other\": {\"address\": \"nested@x\"}, \"address\": \"top@x\"}]",
    R"(["esc \" \\ \/ \b \f \n \r \t", "\u00e9\u4e2d\uD83D\uDE00", "\u0000nul"])",
    R"(["\uD83D"])",
    R"(["\uDE00"])",
    R"(["\uD83D\u0041"])",
    R"(["\x41"])",
    R"(["\u12G4"])",
    "[\"raw\ttab\"]",
    "[\"raw\nnewline\"]",
    "[\"\xC3\xA9 ok\"]",
    "[\"\xC3 cut\"]",
    "[\"\xC0\xAF overlong\"]",
    "[\"\xED\xA0\x80 surrogate\"]",
    "[\"\xF4\x90\x80\x80 beyond\"]",
    "[\"\xF0\x9F\x98\x80 emoji\"]",
    "[\"\xFF\"]",
    "[\"a\"]\n\t\r ",
    "[tru]",
    "[nulll]",
    "[\"a\" /* comment */]",
};

TEST(StoredJson, AgreesWithTheGeneralReader) {
  for (const char* text : kCases) expect_same(text);
}

TEST(StoredJson, AgreesOnMutatedLists) {
  // Small random edits of real-looking lists: the two readers must agree on
  // every result, refusals included.
  const std::string seeds[] = {
      R"([{"name": "Ann \"A\"", "address": "ann@x.com"}, {"name": "李娜", "address": "\u674e@x.cn"}])",
      R"(["<m1@x>", "<m2@x>", 3, {"k": [1, 2]}])",
  };
  // Mostly structural characters, escape parts and UTF-8 lead or continuation bytes, so that a
  // small edit is likely to break syntax or encoding.
  const char alphabet[] = "[]{}\",:\\u0aE-. \xC3\xA9\xED\xF0";
  // The fixed seed gives the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // Deletions can shorten the text, and the emptiness check keeps the modulo below from
      // dividing by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text.erase(at, 1); break;
          // The -1 leaves out the terminating NUL of the alphabet.
          case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
          default: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        }
      }
      expect_same(text);
    }
  }
}

}  // namespace
}  // namespace brevant::analysis::internal
