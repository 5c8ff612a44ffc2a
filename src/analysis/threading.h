#pragma once
// Conversation threading: a pure, deterministic grouping of messages by their
// References / In-Reply-To headers, then by normalised subject. Each account
// is threaded on its own; mail of different accounts never shares a
// conversation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/time.h"

namespace brevant::analysis {

// One message in one account.
struct ThreadRecord {
  std::int64_t artifact_id = 0;
  std::optional<std::string> message_id;   // Message-ID header value
  std::optional<std::string> reply_to;     // first id of In-Reply-To
  std::vector<std::string> references;     // References ids, header order
  std::optional<std::string> subject;
  std::vector<std::string> from_addresses;  // lower-cased
  std::vector<std::string> to_addresses;    // lower-cased; Cc is not used
  std::optional<UtcTime> sent_at;
  std::string account;  // lower-cased; empty for no account
};

class ThreadIndex;
namespace internal {
struct ThreadIndexBuilder;
}  // namespace internal

// One conversation, as a view into the index that holds it: valid while that
// index lives. A copy kept beyond the call that found it keeps the index's
// shared_ptr with it.
struct ThreadInfo {
  std::int64_t thread_id = 0;                // first member in conversation order
  std::span<const std::int64_t> member_ids;  // conversation order
  std::string_view normalized_subject;
  std::string_view account;

  std::int64_t last_id() const { return member_ids.empty() ? 0 : member_ids.back(); }
  std::size_t count() const { return member_ids.size(); }
  // The send time of the member at place k of member_ids.
  std::optional<UtcTime> member_sent(std::size_t k) const;
  // The send time of the last member that has one.
  std::optional<UtcTime> last_sent() const;

 private:
  friend struct internal::ThreadIndexBuilder;
  const std::int64_t* sents_ = nullptr;  // parallel to member_ids: microseconds, the least value for none
};

// The result of build_threads. Immutable once built; lookups give pointers
// to conversations, valid for the index's lifetime. The conversations'
// members, send times and subjects live in shared arrays of the index, so it
// moves but never copies.
// An index patched after a change (internal::patch_threads) is layered: an
// earlier whole index, less the conversations the change gave up, and a
// small index of those it threaded anew; it copies nothing of the earlier
// one, and reads as a whole index would (lookups, the conversations in
// display order). Once the new ones grow many, a patch writes a whole index
// again.
class ThreadIndex {
 public:
  ThreadIndex();
  ThreadIndex(ThreadIndex&&) noexcept;
  ThreadIndex& operator=(ThreadIndex&&) noexcept;
  ThreadIndex(const ThreadIndex&) = delete;
  ThreadIndex& operator=(const ThreadIndex&) = delete;
  ~ThreadIndex();

  // The conversations in display order: size() of them, the k-th at(k).
  std::size_t size() const noexcept;
  const ThreadInfo& at(std::size_t k) const;
  // Every conversation in display order, as a vector: for a layered index a
  // copy made on the first call (the pointers then differ from those of the
  // lookups and of at()).
  const std::vector<ThreadInfo>& threads() const;
  // Distinct for every index made in this process (a move keeps it): what
  // results derived from one index are kept under.
  std::uint64_t serial() const noexcept { return serial_; }

  // by_thread_id: the conversation with this thread id, or null.
  const ThreadInfo* thread(std::int64_t thread_id) const;
  // by_artifact_id: the thread id of the message's conversation.
  std::optional<std::int64_t> thread_id_of(std::int64_t artifact_id) const;
  // With an account (trimmed and lower-cased here): that account's
  // conversation of the message (by_account_artifact). Without: the
  // conversation of the lowest account holding it (by_artifact_info).
  const ThreadInfo* thread_of(std::int64_t artifact_id,
                              std::optional<std::string_view> account = std::nullopt) const;

  // The account partitions ("" for mail of no account), accounts ascending,
  // and the partition of the k-th conversation in display order: lets a walk
  // over every conversation pick its partition without comparing text.
  std::size_t partition_count() const noexcept;
  const std::string& partition_name(std::size_t partition) const;
  std::size_t partition_of(std::size_t k) const;
  // The member ids of the k-th conversation (its member_ids).
  std::span<const std::int64_t> members_of(std::size_t k) const { return at(k).member_ids; }
  // Whether the index is layered (figures and tests).
  bool layered() const noexcept { return base_ != nullptr; }
  // Of a layered index: the whole index underneath, the places in its
  // display order of the conversations this one gave up (ascending), and
  // the whole index of those threaded since; null and empty for a whole
  // index. Lets a result over one index be carried to the next patch of the
  // same base.
  const ThreadIndex* base() const noexcept { return base_.get(); }
  std::span<const std::uint32_t> given_up_places() const noexcept { return given_up_; }
  const ThreadIndex* fresh() const noexcept { return fresh_.get(); }

 private:
  friend struct internal::ThreadIndexBuilder;
  // Key -> position in threads_, sorted by key and searched by bisection: no
  // allocation per entry.
  using KeyIndex = std::vector<std::pair<std::int64_t, std::size_t>>;
  static const ThreadInfo* lookup(const KeyIndex& keys, std::int64_t key, const std::vector<ThreadInfo>& threads);
  // A whole index's lookups (the layered ones combine them).
  const ThreadInfo* flat_thread_of(std::int64_t artifact_id, std::string_view account) const;
  const ThreadInfo* flat_thread(std::int64_t thread_id, std::string_view account) const;
  // Of a layered index: whether a conversation of base_ was given up.
  bool given_up(const ThreadInfo* t) const;
  // Of a layered index: its conversations in display order with their
  // partitions, made on first use.
  struct Order;
  const Order& order() const;

  static std::uint64_t next_serial() noexcept;
  std::uint64_t serial_ = next_serial();
  // A whole index reading as this one: itself, or for a layered one a copy
  // made on first use.
  const ThreadIndex& whole() const;

  // Layered: the whole index underneath, the places in its threads_ that
  // were given up (ascending), the whole index of what was threaded since,
  // and the partitions of both merged (this index's own arrays stay empty).
  std::shared_ptr<const ThreadIndex> base_;
  std::shared_ptr<const ThreadIndex> fresh_;
  std::vector<std::uint32_t> given_up_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> base_partition_, fresh_partition_;  // into names_
  struct Lazy;
  std::unique_ptr<Lazy> lazy_;
  std::vector<ThreadInfo> threads_;
  // One index per account, accounts ascending: artifact -> its
  // conversation (a thread id is a member's id, so it serves those lookups
  // too). The lookups without an account take the first partition that has
  // the key, so no merged copy is kept: a rebuild that keeps a partition
  // only moves its places.
  std::vector<std::pair<std::string, KeyIndex>> by_account_artifact_;
  std::vector<std::uint32_t> partition_of_;  // parallel to threads_
  // What the conversations view: all members in display order, their send
  // times, and the distinct subjects.
  std::vector<std::int64_t> members_;
  std::vector<std::int64_t> sents_;
  std::vector<char> subjects_;
};

inline constexpr int kDefaultSubjectMergeMaxSpanDays = 90;

// Threads `records` (pass them in ascending artifact id order: the capped
// subject merge can depend on it). A span of 0 or less disables the cap.
ThreadIndex build_threads(const std::vector<ThreadRecord>& records,
                          int subject_merge_max_span_days = kDefaultSubjectMergeMaxSpanDays);

// NFKC, full case folding, every leading reply/forward prefix removed,
// whitespace runs collapsed to one space, trimmed.
std::string normalize_subject(std::optional<std::string_view> subject);
// Whether the subject (NFKC, any case) begins with a reply/forward prefix.
bool has_reply_prefix(std::optional<std::string_view> subject);

}  // namespace brevant::analysis
