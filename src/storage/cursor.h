#pragma once
// Keyset cursors of the message lists. A cursor names the sort key of the
// last row of the previous page, never an offset, so pages stay right while
// mail arrives. Encoding: compact ASCII JSON {"s": sent time or null, "i": id
// [, "a": account]} as URL-safe Base64 without padding.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/condition.h"
#include "utils/time.h"

namespace brevant::storage {

inline constexpr std::int64_t SQLITE_INTEGER_MAX = 9223372036854775807LL;
inline constexpr int MAX_PAGE_NUMBER = 10000;

class ArchiveDatabase;

// The full-text sets a row form tests (a search's), for a page that tests
// only their matches among the rows it looks at: the MATCH expressions, and
// the row form with each set's test given those matches instead (in the order
// of `expressions`). For rows among the given ones it selects exactly the
// rows of the row form; a whole set of matches is never collected per query.
struct MatchWindowForm {
  std::vector<std::string> expressions;
  std::function<Condition(const std::vector<std::vector<std::int64_t>>& matches)> where;
};

// The flags of a message's local state (local_message_states) as bits, for
// Selection::state_flags.
enum StateFlag : unsigned { kStateRead = 1, kStateStarred = 2, kStateHidden = 4, kEveryStateFlag = 7 };

// A set of rows the pages range over: our own FROM text (aliases `m` for the
// message, `p` for a MIME part) and a condition over it. It carries no order
// and no limit.
struct Selection {
  SqlText from;
  // Shaped for reading a few rows in list order (a page stops early).
  Condition where;
  // The same rows shaped for evaluating the whole set (totals, locate, page
  // jumps, id sets): each subquery runs once per statement instead of once
  // per message. None: `where` serves both.
  std::optional<Condition> whole_set = std::nullopt;
  // The archive the condition was built for; when set, whole-set results may
  // be kept and reused until the archive changes (list_cache.h).
  ArchiveDatabase* database = nullptr;
  // The same rows shaped for counting them: the whole-set form led by a
  // plain "m.id IN (set)" of one of its own sets (or a set holding every row
  // it selects), so the count visits only that set's members instead of
  // testing every message. None: the whole-set form counts.
  std::optional<Condition> count_set = std::nullopt;
  // The row form with its full-text sets restricted to given rows (pages
  // only; see MatchWindowForm). None: the row form has no such sets.
  std::shared_ptr<const MatchWindowForm> match_window = nullptr;
  // For a selection that keeps most of the archive: one SELECT of our own
  // yielding the ids of exactly the messages it does not select, each once,
  // each an existing message (taken from rows whose foreign keys name one).
  // The total is then the count of all messages less the count of those ids,
  // without testing every message. Only for FROM message_artifacts m; none:
  // count as above.
  std::optional<Condition> left_out = std::nullopt;
  // Whether each message's membership depends only on its own rows (its
  // message row, locations, local state, send attempts, parts, full-text
  // row), and on account, mailbox and epoch rows only through its
  // locations: then a commit that only added messages left every other
  // message's membership as it was, and a kept total is carried across it
  // (list_cache.h). Only for FROM message_artifacts m.
  bool per_message = false;
  // The local state flags (StateFlag bits) the condition reads, each only as
  // "the message has a state row with this flag set" (no row reads as every
  // flag clear); it never reads the rows' other columns. A commit that only
  // changed other flags of existing messages left every message's membership
  // as it was, and kept results are carried across it (list_cache.h).
  unsigned state_flags = kEveryStateFlag;

  // The FROM text (the same alias, the same rows) that reads of the whole
  // set (the count, the ordered list, id sets) go through, where that is
  // cheaper than `from`: a condition that tests each message by probing
  // sets with its id reads the narrow sent-time index, and the wide message
  // rows only for the few that the probes leave to a column test. Only with
  // no count_set, whose driving set leads by the table's key. None: `from`.
  std::optional<SqlText> count_from = std::nullopt;

  const Condition& whole_set_where() const { return whole_set ? *whole_set : where; }
  const Condition& count_where() const { return count_set ? *count_set : whole_set_where(); }
  SqlText count_source() const { return count_from ? *count_from : from; }
};

// All messages satisfying `where` (FROM message_artifacts m).
Selection message_selection(Condition where);
// The same with a whole-set form of the condition and the archive it reads.
Selection message_selection(Condition where, Condition whole_set, ArchiveDatabase* database);

// The sort key of a flat row: the message's sent time (none sorts last) and
// the row's id (the message id, or the MIME part id for attachments).
struct TimeKey {
  std::optional<UtcTime> sent_at;
  std::int64_t id = 0;
  bool operator==(const TimeKey&) const = default;
};

struct ThreadKey {
  std::optional<UtcTime> sent_at;  // the thread index's naive UTC time
  std::int64_t id = 0;
  std::optional<std::string> account;  // none when the cursor had no text "a"
  bool operator==(const ThreadKey&) const = default;
};

// Flat cursors write the time with "+00:00"; thread cursors write it naive.
std::string encode_time_cursor(const std::optional<UtcTime>& sent_at, std::int64_t id);
std::string encode_time_cursor(const TimeKey& key);
std::string encode_thread_cursor(const std::optional<UtcTime>& sent_at, std::int64_t id, std::string_view account);
// The compact JSON array [account, thread id], encoded like a cursor.
std::string encode_thread_key(std::string_view account, std::int64_t thread_id);

// (none, 0) for an absent or empty text. Anything undecodable raises
// MailQueryError 400 pagination.cursorInvalid.
TimeKey decode_time_cursor(const std::optional<std::string>& cursor);
// none for an absent or empty text (the first page), else the key.
std::optional<TimeKey> keyset_before(const std::optional<std::string>& cursor);
std::optional<ThreadKey> thread_keyset_before(const std::optional<std::string>& cursor);

// The rows after `key` in the flat order (sent time descending, none last,
// then id descending). `sent_column` and `id_column` name the sort columns.
Condition time_keyset_condition(SqlText sent_column, SqlText id_column, const TimeKey& key);
Selection time_keyset(const Selection& selection, SqlText sent_column, SqlText id_column, const TimeKey& key);

}  // namespace brevant::storage
