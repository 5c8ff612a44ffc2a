#pragma once
// Flat pages of a message set: one row per message (or per attachment),
// newest first, paged by keyset cursors; totals, locate and page jumps; the
// list item of a message and the readers of its JSON columns. Everything
// here only reads, on a unit of work the caller opened.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cursor.h"
#include "storage/sqlite.h"

namespace brevant::storage {

// The columns of a message that its list item needs.
struct MessageRow {
  std::int64_t id = 0;
  std::string raw_sha256;
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> subject;
  std::string from_json = "[]";
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::optional<UtcTime> sent_at;
  std::optional<std::string> body_text;  // may hold only the start: previews need no more
  std::string parse_status;
};
// SELECT list matching read_message_row, over the alias m.
inline constexpr SqlText kMessageRowColumns =
    "m.id, m.raw_sha256, m.rfc_message_id, m.subject, m.from_json, m.to_json, m.cc_json, m.sent_at, "
    "substr(m.body_text, 1, 240), m.parse_status";
MessageRow read_message_row(const Row& row, int first_column = 0);

struct AddressValue {
  std::optional<std::string> name;
  std::optional<std::string> address;
  bool operator==(const AddressValue&) const = default;
};

struct Classification {
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::string> match_type;
  bool operator==(const Classification&) const = default;
};

struct MessageStateFlags {
  bool is_read = false;
  bool is_starred = false;
  bool is_hidden = false;
  bool operator==(const MessageStateFlags&) const = default;
};

inline constexpr std::string_view kNoSubject = "(无主题)";
inline constexpr std::size_t kPreviewChars = 240;

// The list item of one message (flat lists, conversation pages and the
// conversation view share it).
struct MessageSummary {
  std::int64_t id = 0;
  std::string raw_sha256;
  std::optional<std::string> message_id;
  std::string subject;  // "(无主题)" when missing or empty
  std::vector<AddressValue> from, to, cc;
  std::optional<std::string> sent_at;  // ISO 8601 with "+00:00"
  std::string preview;                 // the first 240 code points of the body
  std::string parse_status;
  std::int64_t attachment_count = 0;
  std::optional<Classification> classification;
  MessageStateFlags state;
};

// Rows of the selection, before any cursor or limit. For a selection that
// names its archive, the whole ordered list of its rows is read (it answers
// the count, pages, locate and page jumps) and kept, and later commits carry
// it by testing only the messages they changed (list_cache.h).
std::int64_t statement_total(Session& session, const Selection& selection);

struct FlatMailPage {
  std::vector<MessageRow> rows;
  std::vector<MessageSummary> items;
  std::optional<std::string> next_cursor;
};
// The total and the page in one read snapshot (the caller's, or one of its
// own), both served from what is kept for the state that snapshot reads.
// `selection` must range over messages (message_selection). With a kept
// ordered list of its rows, the page is cut from it. Otherwise, with a
// whole-set form, the page first tests the next messages in list order one by
// one (up to a window of 1000) and reads the whole-set form only when too few
// of them match.
// With full-text sets (Selection::match_window), the window's own rows are
// read and only their matches are tested, from the matches kept for the
// archive's state (list_cache.h) or read once for the page.
struct FlatListPage {
  std::int64_t total = 0;
  FlatMailPage page;
};
FlatListPage flat_list_page(Session& session, const Selection& selection, const std::optional<TimeKey>& before,
                            int limit);

// The sizes at which list reads change strategy: the per-row window of a
// page, and how many rows before a locate target (or up to a page-jump
// boundary) are read alone instead of the whole ordered list. Tests shrink
// them to reach every strategy with a small archive.
struct ListTuning {
  std::int64_t row_form_window = 1000;
  std::int64_t shallow_rows = 5000;
};
void set_list_tuning(const ListTuning& tuning);

struct LocateResult {
  bool found = true;
  std::int64_t page = 1;
  std::int64_t index_in_page = 0;
  // cursors[k] opens page k + 1; cursors[0] is none.
  std::vector<std::optional<std::string>> cursors;
};
// nullopt when the message is not in the selection.
std::optional<LocateResult> flat_locate(Session& session, const Selection& selection, std::int64_t artifact_id,
                                        int limit);

// The chain of cursors that opens `page` (or the last page with rows when
// `page` lies beyond); its first entry is none.
std::vector<std::optional<std::string>> flat_page_cursors(Session& session, const Selection& selection,
                                                          SqlText sent_column, SqlText id_column, int limit,
                                                          std::int64_t page);

std::set<std::int64_t> matching_ids(Session& session, const Selection& selection);

// The ids of a message selection that later commits may carry
// (Selection::per_message, naming its archive), ascending: those of its kept
// order, carried across the commits since (list_cache.h), or read afresh and
// kept. None for any other selection, or when nothing may be kept for the
// session's state.
std::shared_ptr<const std::vector<std::int64_t>> kept_member_ids(Session& session, const Selection& selection);

// Three queries for any number of messages; the order of `rows` is kept.
std::vector<MessageSummary> message_summaries(Session& session, const std::vector<MessageRow>& rows);
std::map<std::int64_t, Classification> latest_classifications(Session& session, const std::vector<std::int64_t>& ids);

// Attachment search: parts that are attachments with a file name and no
// Content-ID, optionally whose file name contains `q` (trimmed, ASCII case
// ignored).
std::vector<Condition> attachment_part_conditions(const std::optional<std::string>& q);
// (part p, message m) rows where both the message and the part conditions hold.
Selection attachment_flat_statement(const Condition& message_condition, const std::vector<Condition>& part_conditions);

struct AttachmentRow {
  std::int64_t part_id = 0;
  std::string part_path;
  std::string content_type;
  std::optional<std::string> filename;
  std::optional<std::int64_t> decoded_size;
  std::optional<std::string> decoded_sha256;
  MessageRow message;
};
struct AttachmentPage {
  std::vector<AttachmentRow> rows;
  std::optional<std::string> next_cursor;
};
AttachmentPage attachment_flat_page(Session& session, const Selection& selection, const std::optional<TimeKey>& before,
                                    int limit);

// Readers of JSON columns that never fail: bad data gives empty values.
std::vector<std::string> reference_ids(const std::optional<std::string>& text);
std::vector<std::string> address_values(std::string_view text);
std::vector<AddressValue> address_list(std::string_view text);

}  // namespace brevant::storage
