#include "storage/full_text_merge.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace brevant::storage {

namespace {

// SQLite's variable-length integer: 7 bits a byte, high bit set while more
// follow, all 8 bits of a ninth.
bool read_varint(const Bytes& data, std::size_t& at, std::int64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= data.size()) return false;
    const auto byte = static_cast<unsigned char>(data[at++]);
    if (i == 8) {
      value = (value << 8) | byte;
      break;
    }
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) break;
  }
  out = static_cast<std::int64_t>(value);
  return true;
}

// SQLite's own limit on the segments of one index.
constexpr std::int64_t kMaxSegments = 2000;

}  // namespace

std::int64_t FullTextSegments::total() const {
  std::int64_t n = 0;
  for (const auto& level : levels) n += level.segments;
  return n;
}

std::int64_t FullTextSegments::newest() const { return levels.empty() ? 0 : levels.front().segments; }

std::int64_t FullTextSegments::largest() const {
  std::int64_t n = 0;
  for (const auto& level : levels) n = std::max(n, level.segments);
  return n;
}

bool FullTextSegments::merging() const {
  return std::any_of(levels.begin(), levels.end(), [](const FullTextLevel& l) { return l.merging > 0; });
}

std::optional<FullTextSegments> full_text_segments(Connection& conn) {
  // Row 10 of the data table: a 4-byte cookie, then the number of levels,
  // the number of segments and a write counter, then per level the segments
  // a merge under way reads and the level's segment count, each segment
  // given by its id and its first and last page.
  auto stmt = conn.prepare_cached("SELECT block FROM message_fts_data WHERE id = 10");
  if (!stmt.step()) return FullTextSegments{};
  const Bytes block = stmt.row().get_blob(0);
  std::size_t at = 4;
  std::int64_t level_count = 0, segment_count = 0, counter = 0;
  if (block.size() < 4 || !read_varint(block, at, level_count) || !read_varint(block, at, segment_count) ||
      !read_varint(block, at, counter) || level_count < 0 || level_count > kMaxSegments || segment_count < 0 ||
      segment_count > kMaxSegments) {
    return std::nullopt;
  }
  FullTextSegments out;
  for (std::int64_t l = 0; l < level_count; ++l) {
    FullTextLevel level;
    if (!read_varint(block, at, level.merging) || !read_varint(block, at, level.segments) || level.segments < 0 ||
        level.merging < 0 || level.merging > level.segments) {
      return std::nullopt;
    }
    for (std::int64_t i = 0, v = 0; i < 3 * level.segments; ++i) {
      if (!read_varint(block, at, v)) return std::nullopt;
    }
    out.levels.push_back(level);
  }
  if (at != block.size() || out.total() != segment_count) return std::nullopt;
  return out;
}

namespace {

// Without a row the table uses SQLite's default.
std::int64_t setting(Connection& conn, SqlText key_query, std::int64_t default_value) {
  return conn.prepare_cached(key_query).first<std::int64_t>().value_or(default_value);
}

void write_setting(Connection& conn, std::string_view key, std::int64_t value) {
  conn.prepare_cached("INSERT INTO message_fts(message_fts, rank) VALUES (?, ?)", std::string(key), value).run();
}

std::int64_t usermerge(Connection& conn) {
  return setting(conn, "SELECT v FROM message_fts_config WHERE k = 'usermerge'", 4);
}

}  // namespace

void write_full_text_merge_settings(Connection& conn) {
  if (full_text_automerge(conn) != kFullTextAutomerge) write_setting(conn, "automerge", kFullTextAutomerge);
  if (setting(conn, "SELECT v FROM message_fts_config WHERE k = 'crisismerge'", 16) != kFullTextCrisismerge) {
    write_setting(conn, "crisismerge", kFullTextCrisismerge);
  }
  if (usermerge(conn) != kFullTextUsermerge) write_setting(conn, "usermerge", kFullTextUsermerge);
}

std::int64_t full_text_automerge(Connection& conn) {
  return setting(conn, "SELECT v FROM message_fts_config WHERE k = 'automerge'", 4);
}

void set_full_text_automerge(Connection& conn, std::int64_t segments_per_level) {
  write_setting(conn, "automerge", segments_per_level);
}

bool merge_full_text_step(Connection& conn, std::int64_t pages, std::int64_t min_segments) {
  min_segments = std::clamp<std::int64_t>(min_segments, 2, 16);
  if (usermerge(conn) != min_segments) write_setting(conn, "usermerge", min_segments);
  // The command itself counts as one change; a merge that wrote anything
  // adds the rows it wrote.
  const std::int64_t before = sqlite3_total_changes64(conn.handle());
  conn.prepare_cached("INSERT INTO message_fts(message_fts, rank) VALUES ('merge', ?)", pages).run();
  return sqlite3_total_changes64(conn.handle()) - before > 1;
}

}  // namespace brevant::storage
