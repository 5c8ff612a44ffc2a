#pragma once
// Threading input without a string or vector per record: each row's text
// is a view (into the caller's records, or into the rows' own arena when
// read from the archive) and its lists are ranges of one shared array. Rows
// of one message in several accounts share their text and lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/internal/flat_map.h"
#include "analysis/threading.h"
#include "utils/time.h"

namespace brevant::analysis::internal {

struct ThreadRow {
  std::int64_t artifact_id = 0;
  std::optional<std::string_view> message_id;
  std::optional<std::string_view> reply_to;
  std::optional<std::string_view> subject;
  std::uint32_t references_begin = 0, references_end = 0;  // ranges of ThreadRows::items
  std::uint32_t from_begin = 0, from_end = 0;
  std::uint32_t to_begin = 0, to_end = 0;
  std::optional<UtcTime> sent_at;
  std::string_view account;
};

struct ThreadRows {
  std::vector<ThreadRow> rows;
  std::vector<std::string_view> items;  // the list items of every row
  TextArena text;                       // text the rows own

  std::span<const std::string_view> list(std::uint32_t begin, std::uint32_t end) const {
    return std::span<const std::string_view>(items).subspan(begin, end - begin);
  }
};

// build_threads over rows (in ascending artifact id order).
ThreadIndex build_threads(const ThreadRows& rows, int subject_merge_max_span_days);

// The index a full build would give when `rows` hold only the rows of the
// partitions in `rethreaded` (account names as in ThreadRow::account) and
// every other partition is unchanged since `previous`, built with the same
// span: those partitions' conversations are taken from `previous` as they
// are. Threading never joins partitions, so nothing else can change.
ThreadIndex rebuild_threads(const ThreadRows& rows, int subject_merge_max_span_days, const ThreadIndex& previous,
                            const std::vector<std::string>& rethreaded);

}  // namespace brevant::analysis::internal

namespace brevant::storage {
class Connection;
}

namespace brevant::analysis {
class MessageScope;
}

namespace brevant::analysis::internal {

// Which rows read_thread_rows reads: those of the accounts in `accounts`
// (normalised), and the rows with no account of `unheld_candidates` (any
// order) that no account holds.
struct ThreadRowsFilter {
  std::vector<std::string> accounts;
  std::vector<std::int64_t> unheld_candidates;
};

// What read_thread_records reads, as rows; with a filter, only its rows.
ThreadRows read_thread_rows(storage::Connection& conn, const MessageScope& scope,
                            const ThreadRowsFilter* only = nullptr);

}  // namespace brevant::analysis::internal
