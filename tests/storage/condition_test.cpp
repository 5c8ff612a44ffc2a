#include <gtest/gtest.h>

#include <numeric>

#include "storage/condition.h"
#include "storage/sqlite.h"

namespace brevant::storage {
namespace {

class Conditions : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.exec(
        "CREATE TABLE m (id INTEGER PRIMARY KEY, subject TEXT, n INTEGER);"
        "CREATE TABLE s (artifact_id INTEGER, starred INTEGER);"
        "INSERT INTO m (id, subject, n) VALUES"
        " (1, 'Save 50% now', 1), (2, 'Save 500 now', 2), (3, 'axb', 3), (4, 'a_b', 4),"
        " (5, 'ABC news', 5), (6, NULL, 6), (7, 'back\\slash', 7), (8, '季度预算', NULL);"
        "INSERT INTO s VALUES (1, 1), (3, 0);");
  }
  // Ids of the rows of m matching the condition, in order.
  std::vector<std::int64_t> ids(const Condition& where) {
    Sql sql("SELECT id FROM m WHERE ");
    sql << where << " ORDER BY id";
    auto stmt = conn.prepare(sql);
    std::vector<std::int64_t> out;
    for (const auto& row : stmt.rows()) out.push_back(row.get<std::int64_t>(0));
    return out;
  }
  Connection conn = Connection::open(":memory:");
};

using Ids = std::vector<std::int64_t>;

TEST(EscapeLike, EscapesBackslashesFirstThenWildcards) {
  EXPECT_EQ(escape_like("100%_off\\x"), "100\\%\\_off\\\\x");
  EXPECT_EQ(escape_like(""), "");
  EXPECT_EQ(escape_like("plain 文本"), "plain 文本");
}

TEST_F(Conditions, EscapedLikeMatchesLiteralSubstringsIgnoringAsciiCase) {
  struct Case {
    const char* pattern;
    Ids expected;
  };
  const Case cases[] = {
      {"50%", {1}},          // the percent sign is literal
      {"a_b", {4}},          // so is the underscore: axb does not match
      {"ABC", {5}},          // case-insensitive
      {"abc NEWS", {5}},
      {"back\\slash", {7}},  // a literal backslash
      {"\\", {7}},
      {"预算", {8}},
      {"", {1, 2, 3, 4, 5, 7, 8}},  // empty pattern: every non-null value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(escaped_like("subject", c.pattern)), c.expected) << c.pattern;
  }
  EXPECT_EQ(escaped_like("subject", "x").text(), "subject LIKE ? ESCAPE '\\'");
}

TEST_F(Conditions, CombinatorsAndNullHandling) {
  auto save = escaped_like("subject", "save");
  auto small = Condition::compare("n", Compare::le, std::int64_t{2});
  EXPECT_EQ(ids(save && small), (Ids{1, 2}));
  EXPECT_EQ(ids(Condition::eq("n", std::int64_t{3}) || Condition::eq("n", std::int64_t{5})), (Ids{3, 5}));
  // Plain NOT of a NULL result stays unknown: row 6 (NULL subject) is left out.
  EXPECT_EQ(ids(!save), (Ids{3, 4, 5, 7, 8}));
  // With NULL counted as false first, the negation includes it.
  EXPECT_EQ(ids(!save.null_as_false()), (Ids{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ids(Condition::all_of({})), (Ids{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ids(Condition::any_of({})), Ids{});
  EXPECT_EQ(ids(Condition::is_null("n")), (Ids{8}));
  // Parameters keep their order across nesting.
  auto nested = Condition::any_of({Condition::eq("n", std::int64_t{1}) && escaped_like("subject", "50%"),
                                   !(Condition::compare("n", Compare::ne, std::int64_t{4}))});
  EXPECT_EQ(ids(nested), (Ids{1, 4}));
}

TEST_F(Conditions, ExistsAndInSelectCorrelateWithTheOuterRow) {
  auto starred = Condition::exists("SELECT 1 FROM s", Condition::sql("s.artifact_id = m.id AND s.starred = ?", {std::int64_t{1}}));
  EXPECT_EQ(ids(starred), (Ids{1}));
  EXPECT_EQ(ids(Condition::in_select("m.id", "SELECT artifact_id FROM s", Condition::always_true())), (Ids{1, 3}));
  EXPECT_EQ(ids(!starred && Condition::compare("n", Compare::lt, std::int64_t{4})), (Ids{2, 3}));
}

TEST_F(Conditions, InListTakesAnyLengthAsOneParameter) {
  // Far beyond SQLite's limit on host parameters.
  std::vector<std::int64_t> many(50000);
  std::iota(many.begin(), many.end(), 100);
  many.push_back(3);
  many.push_back(5);
  auto cond = Condition::in_list("id", many);
  EXPECT_EQ(cond.params().size(), 1u);
  EXPECT_EQ(ids(cond), (Ids{3, 5}));
  EXPECT_EQ(ids(Condition::in_list("id", std::span<const std::int64_t>{})), Ids{});
  std::vector<std::string> subjects{"axb", "季度预算", "quote\"d"};
  EXPECT_EQ(ids(Condition::in_list("subject", subjects)), (Ids{3, 8}));
}

TEST_F(Conditions, PlaceholderCountsMustMatch) {
  EXPECT_THROW(Condition::sql("n = ? OR n = ?", {std::int64_t{1}}), DatabaseError);
  EXPECT_THROW(Sql("SELECT ?", {}), DatabaseError);
  // A question mark inside a literal is not a placeholder.
  EXPECT_EQ(ids(Condition::sql("subject != '?' AND n = ?", {std::int64_t{2}})), (Ids{2}));
}

TEST_F(Conditions, OutsideTextStaysAParameter) {
  // Text that would break out of a literal is matched, not run.
  const std::string hostile = "x'); DROP TABLE m; --";
  EXPECT_EQ(ids(Condition::eq("subject", hostile)), Ids{});
  EXPECT_EQ(ids(escaped_like("subject", hostile)), Ids{});
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM m"), 8);
}

}  // namespace
}  // namespace brevant::storage
