#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "storage/fts_trigram.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "storage/writers.h"
#include "support/temp_dir.h"
#include "utils/unicode.h"

namespace brevant::storage {
namespace {

using namespace test_support;

std::string utf8(std::uint32_t c) {
  std::string out;
  unicode::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

// Text from scripts that fold, scripts that do not, characters past U+FFFF
// and, with `broken`, bytes that are not UTF-8 and NULs.
std::string random_text(std::mt19937& rng, std::size_t chars, bool broken) {
  static constexpr std::pair<std::uint32_t, std::uint32_t> kRanges[] = {
      {0x20, 0x7E},       {0x41, 0x5A},       {0xC0, 0x24F},      {0x370, 0x3FF},   {0x400, 0x52F},
      {0x530, 0x58F},     {0x10A0, 0x10FF},   {0x13A0, 0x13FF},   {0x1E00, 0x1FFF}, {0x2C00, 0x2C7F},
      {0x4E00, 0x9FFF},   {0xAC00, 0xD7A3},   {0xFF21, 0xFF5A},   {0xFFFD, 0xFFFF}, {0x10400, 0x1044F},
      {0x104B0, 0x104FF}, {0x1D400, 0x1D7FF}, {0x1E900, 0x1E95F}, {0x1F300, 0x1F64F}};
  static const std::string kBroken[] = {"\x80", "\xC0\xAF", "\xE4\xBD", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                        "\xFF", std::string("\0", 1), "\xC3"};
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) {
    if (broken && rng() % 40 == 0) {
      out += kBroken[rng() % std::size(kBroken)];
      continue;
    }
    const auto& [low, high] = kRanges[rng() % std::size(kRanges)];
    out += utf8(low + static_cast<std::uint32_t>(rng() % (high - low + 1)));
  }
  return out;
}

// The archive's full-text rows filled with `texts` on a connection with the
// tokenizer installed (or not), then some changed and some removed.
class FullTextArchive {
 public:
  FullTextArchive(const std::filesystem::path& path, bool installed) : conn_(Connection::open(path)) {
    if (installed) {
      install_trigram_tokenizer(conn_);
      install_trigram_tokenizer(conn_);  // a second time changes nothing
    }
    conn_.exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF");
    auto tx = conn_.begin_write();
    schema::create_all(conn_);
    schema::setup_full_text(conn_, DEFAULT_MAX_INDEXED_TEXT_BYTES);
    tx.commit();
  }

  void fill(const std::vector<std::string>& texts) {
    int seed = 0;
    // A few messages per transaction, so segments are written and merged.
    for (std::size_t first = 0; first < texts.size(); first += 3) {
      auto tx = conn_.begin_write();
      for (std::size_t i = first; i < std::min(texts.size(), first + 3); ++i) {
        MessageArtifact fields;
        fields.subject = texts[i];
        fields.from_json = texts[(i + 1) % texts.size()];
        fields.to_json = texts[i];
        fields.body_text = texts[i] + "\n" + texts[(i + 7) % texts.size()];
        add_artifact(conn_, ++seed, fields);
      }
      tx.commit();
    }
    auto tx = conn_.begin_write();
    conn_.execute("UPDATE message_artifacts SET subject = upper(subject) || ? WHERE id % 5 = 0", texts.back());
    conn_.exec("DELETE FROM message_artifacts WHERE id % 7 = 3");
    tx.commit();
  }

  // Every row of the index's own tables, in a fixed order.
  std::vector<std::string> index_rows() {
    std::vector<std::string> out;
    for (SqlText sql : {SqlText("SELECT id || ' ' || hex(block) FROM message_fts_data ORDER BY id"),
                        SqlText("SELECT segid || ' ' || hex(term) || ' ' || pgno FROM message_fts_idx "
                                "ORDER BY segid, term"),
                        SqlText("SELECT id || ' ' || hex(sz) FROM message_fts_docsize ORDER BY id")}) {
      auto stmt = conn_.prepare(sql);
      for (const auto& row : stmt.rows()) out.push_back(row.get<std::string>(0));
    }
    return out;
  }

  std::vector<std::int64_t> matches(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    std::vector<std::int64_t> out;
    auto stmt = conn_.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid");
    stmt.bind_all(quoted);
    for (const auto& row : stmt.rows()) out.push_back(row.get<std::int64_t>(0));
    return out;
  }

 private:
  Connection conn_;
};

TEST(TrigramTokenizer, IndexIsSQLitesOwnByteForByte) {
  std::mt19937 rng(20240507);
  std::vector<std::string> texts = {
      "",
      "a",
      "ab",
      "abc",
      "ABC",
      "Quarterly Report: MEETING at 10:00",
      "lower case ascii only, as most mail is",
      R"([{"name": "Zhang Wei", "address": "Zhang.Wei@Example.COM"}])",
      "\xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A Q3 \xE6\x9C\x83\xE8\xAD\xB0",  // CJK with ASCII
      "\xC3\x80\xC3\x89\xC3\x8E\xC3\xB5 \xCE\xA3\xCE\x91\xCE\xA3 \xCF\x83\xCF\x82",      // ÀÉÎõ ΣΑΣ σς
      "\xC4\xB0stanbul \xC7\x85 \xC3\x9F \xE1\xBA\x9E \xE2\x84\xAA",                     // İ ǅ ß ẞ K (Kelvin)
      "\xF0\x90\x90\x80\xF0\x90\x90\x81\xF0\x90\x90\xA8 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",  // Deseret, emoji
      "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD" "abc",                                     // U+FFFE U+FFFF U+FFFD
      "ab\xC0\xAF" "cd\x80" "ef",
      "\xED\xA0\x80\xED\xB0\x80xyz",
      "ab\xF4\x90\x80\x80" "cdef",
      std::string("abc\0DEF", 7),
      "trailing \xE4\xBD",
  };
  // Every code point of the first plane but the surrogates, in one text.
  std::string plane;
  for (std::uint32_t c = 1; c < 0x10000; ++c) {
    if (c < 0xD800 || c >= 0xE000) plane += utf8(c);
  }
  texts.push_back(plane);
  for (int i = 0; i < 120; ++i) texts.push_back(random_text(rng, rng() % 300, i % 3 == 0));
  // Long texts whose folded form passes the tokenizer's window many times.
  texts.push_back(random_text(rng, 60000, false));
  std::string upper_ascii;
  while (upper_ascii.size() < 100000) upper_ascii += "The QUICK Brown FOX; ";
  texts.push_back(upper_ascii);

  brevant::test::TempDir dir;
  FullTextArchive sqlite_own(dir.path() / "own.sqlite3", false);
  FullTextArchive ours(dir.path() / "ours.sqlite3", true);
  sqlite_own.fill(texts);
  ours.fill(texts);
  const auto expected = sqlite_own.index_rows();
  ASSERT_GT(expected.size(), 100u);
  EXPECT_TRUE(ours.index_rows() == expected) << "the index differs from the one SQLite's tokenizer writes";

  // Searches on the connection with the tokenizer find what SQLite's finds.
  std::size_t found = 0;
  for (const std::string& query :
       {std::string("quarterly"), std::string("MEETING"), std::string("zhang.wei@example"),
        std::string("\xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5"), std::string("\xC3\xA0\xC3\xA9\xC3\xAE"),
        std::string("\xF0\x90\x90\xA8\xF0\x90\x90\xA9\xF0\x90\x90\xB0"), std::string("quick brown"),
        texts[30].substr(0, 12), texts[61].substr(0, 9)}) {
    const auto rows = sqlite_own.matches(query);
    EXPECT_EQ(ours.matches(query), rows) << query;
    found += rows.size();
  }
  EXPECT_GT(found, 10u);
}

}  // namespace
}  // namespace brevant::storage
