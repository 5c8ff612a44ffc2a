#pragma once
// Threading input without a string or vector per record: each row's text
// is a view (into the caller's records, or into the rows' own arena when
// read from the archive) and its lists are ranges of one shared array. Rows
// of one message in several accounts share their text and lists.
#include <cstdint>
#include <memory>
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

// The index a full build would give when, for each partition in `patched`,
// `rows` hold every message of that partition's conversations flagged in
// `removed` (places in previous.threads()) together with its added mail and
// nothing else of it, those messages' conversations are closed under
// threading (see PartitionLinks), and every other partition is unchanged
// since `previous`, built with the same span: the partition keeps its other
// conversations as they are and gains the ones threaded from `rows`.
ThreadIndex patch_threads(const ThreadRows& rows, int subject_merge_max_span_days, const ThreadIndex& previous,
                          const std::vector<std::string>& patched, const std::vector<char>& removed);

// The same with the conversations given up named by the pointers previous's
// lookups give: a layered index over previous's whole one (see ThreadIndex),
// or a whole one again once what was threaded since has grown many.
ThreadIndex follow_threads(const ThreadRows& rows, int subject_merge_max_span_days,
                           const std::shared_ptr<const ThreadIndex>& previous, const std::vector<std::string>& patched,
                           const std::vector<const ThreadInfo*>& given_up);

// What threading added mail of one partition needs to know of the
// partition's earlier mail: which messages their ids join into one component
// (own id, References and In-Reply-To, in either direction) and which
// normalised subjects each component carries. Threading a partition
// decomposes along them: header links never leave a component (a container
// keeps its first parent, loops are refused, roots keep their order of
// creation, all among the component's own records), and the subject merge
// only ever compares groups of one subject. So the messages of the
// components that added mail touches, closed over the subjects they share
// with others, thread exactly as they do within the whole partition, and
// every other conversation stays as it was.
// A message that leaves the partition stays linked: its components then
// hold more messages than the partition's own, a closure of them is a union
// of true ones (closed over more subjects), and re-threading the messages
// of it that the partition still holds remains exact.
class PartitionLinks {
 public:
  PartitionLinks();
  ~PartitionLinks();
  PartitionLinks(PartitionLinks&&) noexcept;
  PartitionLinks& operator=(PartitionLinks&&) noexcept;

  // Adds the partition's rows; a message linked already is left as it is.
  void add(const ThreadRows& rows, const std::vector<const ThreadRow*>& partition_rows);
  // Every message (ascending) of the components holding `ids` (added
  // already), closed over shared subjects.
  std::vector<std::int64_t> closure(const std::vector<std::int64_t>& ids);
  std::size_t messages() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brevant::analysis::internal

namespace brevant::storage {
class ArchiveDatabase;
class Connection;
namespace list_cache {
struct Token;
}  // namespace list_cache
}  // namespace brevant::storage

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
  // Instead: the rows of these messages (ascending) in every account that
  // holds each, or with no account when none does.
  bool by_ids = false;
  std::vector<std::int64_t> ids;
};

// What read_thread_records reads, as rows; with a filter, only its rows.
ThreadRows read_thread_rows(storage::Connection& conn, const MessageScope& scope,
                            const ThreadRowsFilter* only = nullptr);
// The same rows (no filter) read by ranges of artifact ids side by side,
// `conn` reading one and connections of `database` the others, each in a
// read transaction of the state `token` names; `conn` must be in a read
// transaction that token_for named so. A connection that meets a later
// state reads its range there when the recorded commits since changed no
// message's rows, locations or sends (the full-text index's idle merge
// commits beside a first build); else `conn` reads its range instead. Ranges
// hold about `rows_per_part` rows each, one per core at most.
ThreadRows read_thread_rows(storage::ArchiveDatabase& database, storage::Connection& conn,
                            const storage::list_cache::Token& token, const MessageScope& scope,
                            std::size_t rows_per_part = 50'000);

}  // namespace brevant::analysis::internal
