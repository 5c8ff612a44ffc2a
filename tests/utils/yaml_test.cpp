/*
 * Checks the YAML reader and writer against each other and against fixed text. parse turns a
 * document into a Value tree, where plain scalars become null, boolean, integer, real or text;
 * emit writes such a tree back. What ties them together is the round trip: whatever emit writes,
 * parse must read as an equal tree. Input that is broken or grows too large ends in YamlError.
 */
#include "utils/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brevant::yaml {
namespace {

struct ScalarCase {
  const char* text;  // the scalar as it stands after "v: "
  Value expected;
};

TEST(YamlParse, ResolvesScalarsOnce) {
  // Only set spellings are special: "NULL" is null but "nULL" is text, and "yes" is a boolean but
  // "y" is text. Numbers are as strict: 0o17 is 1 * 8 + 7 = 15, while 007, 1_000 and 0b101 stay
  // text. Quotes or a !!str tag make any scalar text.
  const ScalarCase cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value("nULL")},
      {"true", Value(true)},
      {"True", Value(true)},
      {"TRUE", Value(true)},
      {"yes", Value(true)},
      {"Yes", Value(true)},
      {"ON", Value(true)},
      {"false", Value(false)},
      {"No", Value(false)},
      {"off", Value(false)},
      {"OFF", Value(false)},
      {"tRUE", Value("tRUE")},
      {"y", Value("y")},
      {"n", Value("n")},
      {"0", Value(0)},
      {"42", Value(42)},
      {"-17", Value(-17)},
      {"+8", Value(8)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"007", Value("007")},
      {"1_000", Value("1_000")},
      {"0b101", Value("0b101")},
      {"1.5", Value(1.5)},
      {"-0.25", Value(-0.25)},
      {".5", Value(0.5)},
      {"1.", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"2.5E-1", Value(0.25)},
      {".inf", Value(std::numeric_limits<double>::infinity())},
      {"-.Inf", Value(-std::numeric_limits<double>::infinity())},
      {"1.2.3", Value("1.2.3")},
      {"e5", Value("e5")},
      {"'123'", Value("123")},
      {"\"true\"", Value("true")},
      {"'null'", Value("null")},
      {"''", Value("")},
      {"!!str 12", Value("12")},
      {"中文", Value("中文")},
      {"a b # comment", Value("a b")},
  };
  for (const auto& c : cases) {
    Value doc = parse(std::string("v: ") + c.text + "\n");
    const Value* v = doc.find("v");
    // Stops the test before a missing key is dereferenced.
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(*v, c.expected) << "scalar: " << c.text << " got kind " << Value::kind_name(v->kind());
  }
  // Kept out of the table because NaN does not equal itself.
  EXPECT_TRUE(std::isnan(parse("v: .nan").find("v")->as_real()));
}

TEST(YamlParse, BlockScalarsAreText) {
  // A block scalar is never resolved to a number or boolean, and its final line break belongs to
  // the text.
  Value doc = parse("a: |\n  123\nb: >\n  true\n");
  EXPECT_EQ(*doc.find("a"), Value("123\n"));
  EXPECT_EQ(*doc.find("b"), Value("true\n"));
}

TEST(YamlParse, StructureKeepsKeyOrderAndKeyText) {
  // Keys and values are treated differently: "yes" and "10" stay text as keys, while the value
  // "on" becomes true.
  Value doc = parse(
      "zeta: 1\n"
      "alpha:\n"
      "  - x\n"
      "  - {k: v}\n"
      "yes: on\n"
      "10: ten\n"
      "zeta: 2\n");
  const Mapping& m = doc.as_mapping();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The repeated "zeta" keeps its first place and is listed once.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "yes", "10"}));
  EXPECT_EQ(*m.find("zeta"), Value(2));  // a repeated key takes the later value
  EXPECT_EQ(*m.find("yes"), Value(true));
  const List& alpha = m.find("alpha")->as_list();
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha[0], Value("x"));
  EXPECT_EQ(*alpha[1].find("k"), Value("v"));
}

TEST(YamlParse, EmptyDocumentIsNullAndAliasesExpand) {
  EXPECT_TRUE(parse("").is_null());
  EXPECT_TRUE(parse("# only a comment\n").is_null());
  Value doc = parse("base: &b {x: 1}\ncopy: *b\n");
  EXPECT_EQ(*doc.find("copy"), *doc.find("base"));
}

TEST(YamlParse, RefusesBrokenInput) {
  const char* bad[] = {
      "a: [1, 2\n",                     // unclosed flow sequence
      "a: b: c\n",                      // a mapping inside a plain value
      "a: {x: 1\n",                     // unclosed flow mapping
      "a: 99999999999999999999\n",      // integer out of range
      "a: \xff\xfe\n",                  // not UTF-8
      "? [1, 2]\n: v\n",                // a key that is not a scalar
  };
  // An integer that does not fit is refused; it does not turn into text or a real.
  for (const char* text : bad) EXPECT_THROW(parse(text), YamlError) << text;
}

TEST(YamlParse, BoundsAliasExpansion) {
  // Each level doubles the size: a tree copy would not fit in memory.
  std::string doc = "a0: &a0 [x, x]\n";
  // a0 holds two leaves and each level twice as many, so a39 would hold 2^40, from a text of less
  // than a kilobyte.
  for (int i = 1; i < 40; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
           std::to_string(i - 1) + "]\n";
  }
  EXPECT_THROW(parse(doc), YamlError);
}

TEST(YamlEmit, AwkwardStringsRoundTrip) {
  // Written plain, many of these would come back as another type or as YAML syntax, such as a
  // comment, an alias, a tag or a nested mapping. The writer has to quote or escape them.
  const std::vector<std::string> texts = {
      "123",   "true",  "null", "~",     "yes",   "a: b",  " x",    "x ",     "#c",    "中文",
      "",      "No",    "y",    "007",   "0x10",  "1.5",   "1e3",   "-",      "- x",   "[a]",
      "{a}",   "a #b",  "a:",   "@x",    "`x`",   "'q'",   "\"dq\"", "back\\slash", "line\nbreak",
      "tab\there", "cr\rx", "%x",  "*x",    "&x",    "!x",    "|x",    ">x",    "?x",    ",x",
      ".inf",  "<<",    "=",    "1:30",  "普通 文本",
  };
  // The round trip must hold both when the writer decides where quotes are needed and when it
  // quotes every string.
  for (bool quote_all : {false, true}) {
    Mapping m;
    List items;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Each text is tried as a mapping value and again as a list item.
      m.set("k" + std::to_string(i), Value(texts[i]));
      items.push_back(Value(texts[i]));
    }
    m.set("list", Value(items));
    Value doc{m};
    std::string out = emit(doc, {.quote_all_strings = quote_all});
    EXPECT_EQ(parse(out), doc) << out;
    EXPECT_NE(out.find("中文"), std::string::npos) << "non-ASCII must be written as is";
  }
}

TEST(YamlEmit, TypedValuesAndLayout) {
  Value doc{Mapping{
      {"version", Value(1)},
      {"size", Value(std::size_t{4096})},
      {"name", Value("alice")},
      {"ratio", Value(0.1)},
      {"whole", Value(5.0)},
      {"on", Value(true)},
      {"none", Value()},
      {"empty_list", Value(List{})},
      {"nested", Value(Mapping{{"b", Value(2)}, {"a", Value(List{Value(1), Value("two")})}})},
  }};
  // The key "on" is quoted because the plain word would read as a boolean elsewhere in YAML. The
  // real 5.0 keeps its fraction, since "5" would come back as an integer and break the comparison
  // below.
  std::string out = emit(doc);
  EXPECT_EQ(out,
            "version: 1\n"
            "size: 4096\n"
            "name: alice\n"
            "ratio: 0.1\n"
            "whole: 5.0\n"
            "\"on\": true\n"
            "none: null\n"
            "empty_list: []\n"
            "nested:\n"
            "  b: 2\n"
            "  a:\n"
            "    - 1\n"
            "    - two\n");
  EXPECT_EQ(parse(out), doc);
  std::string quoted =
      emit(Value(Mapping{{"name", Value("alice")}, {"count", Value(3)}}), {.quote_all_strings = true});
  // Only string values gain quotes. The keys stay plain, and so does the number, which would turn
  // into text if quoted.
  EXPECT_EQ(quoted, "name: \"alice\"\ncount: 3\n");
}

}  // namespace
}  // namespace brevant::yaml
