#pragma once
// Conversation pages: a message set of the list filter grouped by the
// conversations of the thread index, one row per conversation that has at
// least one matching message, shown through its newest matching message.
// The message list and the attachment search use them in their
// conversation grouping, together with page jumps and locate.
//
// Matching is evaluated per account partition (a message in account A's
// inbox and B's Sent folder shows under an inbox filter only in A's
// conversation). The id sets of a selection are kept until the archive
// changes (the same validity as storage/list_cache.h: the database's
// data_version, its instance and its generation), so that a page costs a
// walk over the prebuilt index and a few queries for its own rows.
// Everything here only reads, on a unit of work the caller opened.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/threading.h"
#include "storage/cursor.h"
#include "storage/flat_pages.h"
#include "storage/sqlite.h"

namespace brevant::analysis {

// Artifact ids, ascending.
using IdSet = std::vector<std::int64_t>;
bool contains(const IdSet& set, std::int64_t id);

// Account partition ("" for mail of no account) to the ids the filter
// matches there.
using MatchedSets = std::map<std::string, std::shared_ptr<const IdSet>>;

// The caller's builder of the same list filter for one account.
using StatementForAccount = std::function<storage::Selection(const std::string& account)>;

inline constexpr const char* kMissingAccountStatementMessage = "全部账户会话查询缺少账户化语句构造器";

// The ids of a selection, from the kept copy while the archive is unchanged.
std::shared_ptr<const IdSet> selection_ids(storage::Session& session, const storage::Selection& selection);

// With an account: that account (trimmed, lower-cased) mapped to the ids of
// `statement`, which the caller built for it. Without: every partition of
// the index, "" through `statement` and the others through
// `statement_for_account` (a RuntimeError when it is missing).
MatchedSets thread_matching_ids_by_account(storage::Session& session, const ThreadIndex& index,
                                           const storage::Selection& statement,
                                           const std::optional<std::string>& account,
                                           const StatementForAccount& statement_for_account = {});

struct ThreadEntry {
  const ThreadInfo* thread = nullptr;
  const IdSet* matched = nullptr;  // of its partition, owned by the MatchedSets it came from
};
// The conversations with a matching member, in display order.
std::vector<ThreadEntry> matching_thread_entries(const ThreadIndex& index, const MatchedSets& matched);

// The newest matching member with a sent time, else the last matching one
// without (the highest id). Requires a matching member (RuntimeError).
std::int64_t latest_matching_member(const ThreadInfo& thread, const IdSet& matched);

// Whether the conversation comes after the cursor key in display order.
bool thread_after(const ThreadInfo& thread, const storage::ThreadKey& key);

std::string thread_cursor_of(const ThreadInfo& thread);

struct ConversationRow {
  std::int64_t thread_id = 0;
  std::string thread_key;
  std::optional<std::string> account;  // none for ""
  std::string subject;                 // the representative's list subject
  std::int64_t count = 0;
  std::int64_t view_count = 0;
  bool has_unread = false;  // any member, matching or not
  storage::MessageSummary latest;
  std::vector<std::int64_t> message_ids;
};

template <class Row>
struct ThreadPageResult {
  std::vector<Row> items;
  std::optional<std::string> next_cursor;
  std::int64_t total = 0;  // all matching conversations, whatever the cursor
};
using ConversationPage = ThreadPageResult<ConversationRow>;

ConversationPage thread_page(storage::Session& session, const ThreadIndex& index, const MatchedSets& matched,
                             const std::optional<storage::ThreadKey>& before, int limit);

// The selection restricted to messages with a part meeting `part_conditions`
// (alias p), in both forms.
storage::Selection with_attachment_presence(const storage::Selection& selection,
                                            const std::vector<storage::Condition>& part_conditions);

struct ThreadAttachment {
  std::int64_t id = 0;  // part id
  std::string part_path;
  std::optional<std::string> filename;
  std::string content_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
};
struct ThreadAttachmentMessage {
  std::int64_t id = 0;
  std::optional<std::string> subject;  // as stored
  std::vector<storage::AddressValue> from;
  std::optional<std::string> sent_at;  // ISO 8601
  std::vector<ThreadAttachment> attachments;  // ascending part id
};
struct AttachmentConversationRow {
  std::int64_t thread_id = 0;
  std::string thread_key;
  std::optional<std::string> account;
  std::string subject;
  std::int64_t count = 0;
  std::int64_t view_count = 0;
  std::int64_t attachment_count = 0;
  std::int64_t attachment_bytes = 0;
  storage::MessageSummary latest;
  // Matching members with a listed attachment: newest first, then the ones
  // without a sent time by descending id.
  std::vector<ThreadAttachmentMessage> messages;
};
using AttachmentConversationPage = ThreadPageResult<AttachmentConversationRow>;

AttachmentConversationPage attachment_thread_page(storage::Session& session, const ThreadIndex& index,
                                                  const MatchedSets& matched,
                                                  const std::vector<storage::Condition>& part_conditions,
                                                  const std::optional<storage::ThreadKey>& before, int limit);

// The chain of cursors that opens `page` (or the last page with rows); its
// first entry is none.
std::vector<std::optional<std::string>> thread_page_cursors(const ThreadIndex& index, const MatchedSets& matched,
                                                            int limit, std::int64_t page);

struct ThreadLocateResult {
  std::int64_t page = 1;
  std::int64_t index_in_page = 0;
  std::vector<std::optional<std::string>> cursors;
  std::int64_t thread_id = 0;
  std::string account;
  std::int64_t representative = 0;
};
// The page of the visible conversation that has `artifact_id` as a member
// (in `account`'s partition when given, else the first in display order);
// none when no visible conversation holds it.
std::optional<ThreadLocateResult> thread_locate(const ThreadIndex& index, const MatchedSets& matched,
                                                std::int64_t artifact_id, const std::optional<std::string>& account,
                                                int limit);

inline constexpr const char* kTransientMailboxUnsupportedCode = "thread.transientMailboxUnsupported";
inline constexpr const char* kTransientMailboxUnsupportedMessage =
    "草稿、垃圾箱与已删除邮箱不参与会话聚合，请使用平铺视图";
// Drafts, trash and junk have no conversation form: grouping "thread" with
// one of those roles raises MailQueryError 422
// thread.transientMailboxUnsupported.
void reject_unthreaded_mailbox(std::string_view grouping, const std::optional<std::string>& mailbox_role);

// Drops the kept id sets (tests).
void clear_conversation_cache();

}  // namespace brevant::analysis
