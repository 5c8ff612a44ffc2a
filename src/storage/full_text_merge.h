#pragma once
// The full-text index's segments and their merging. Every write transaction
// that indexes mail leaves the index one new segment on its newest level, and
// merging a level writes its segments again as one segment of the next level.
// A search looks up each of its terms in every segment, and SQLite refuses
// any write to the index once it holds 2,000 segments (SQLITE_FULL).
//
// Outside batch publishing SQLite merges by itself (automerge: once a level
// holds kFullTextAutomerge segments, each later write merges a slice of it).
// Batch publishing switches that off for its run and merges the newest level
// itself in bounded steps; what it leaves above that is merged after the run
// (archive/archive_service.h).
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/sqlite.h"

namespace brevant::storage {

// The table's own settings outside batch publishing, written by every
// initialisation. 32 segments per level before a merge (instead of SQLite's
// four) means fewer levels, so the same postings are written again fewer
// times; a level is merged at once, inside one write, only past 128. The
// explicit merge steps below merge only levels of at least 16 segments.
inline constexpr std::int64_t kFullTextAutomerge = 32;
inline constexpr std::int64_t kFullTextCrisismerge = 128;
inline constexpr std::int64_t kFullTextUsermerge = 16;

struct FullTextLevel {
  std::int64_t segments = 0;
  // The oldest segments of the level that a merge under way reads (0: none).
  std::int64_t merging = 0;
  friend bool operator==(const FullTextLevel&, const FullTextLevel&) = default;
};

struct FullTextSegments {
  std::vector<FullTextLevel> levels;  // the newest level first
  std::int64_t total() const;
  std::int64_t newest() const;   // segments on the newest level
  std::int64_t largest() const;  // the most segments on any one level
  bool merging() const;          // a merge under way on some level
};

// Read from the index's structure record: empty when nothing was indexed
// yet, nullopt when the record is in a form not known here.
std::optional<FullTextSegments> full_text_segments(Connection& conn);

// The settings are the table's configuration, so they hold for every
// connection; written inside the caller's transaction.
// The three settings above, written where they differ.
void write_full_text_merge_settings(Connection& conn);
// SQLite's own merging: kFullTextAutomerge, or 0 while a batch publishes.
std::int64_t full_text_automerge(Connection& conn);
void set_full_text_automerge(Connection& conn, std::int64_t segments_per_level);

// One bounded merge step inside the caller's write transaction: the merge
// under way, or the level with the most segments if it holds `min_segments`
// (2 to 16) or more, for about `pages` pages of the index. A term's postings
// are never split, so a step can run past `pages` by one term, and a step that
// ends a merge goes on with the next level of `min_segments` or more. True
// when it merged anything.
bool merge_full_text_step(Connection& conn, std::int64_t pages, std::int64_t min_segments = kFullTextUsermerge);

}  // namespace brevant::storage
