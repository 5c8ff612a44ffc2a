#pragma once
// Conversation threading: a pure, deterministic grouping of messages by their
// References / In-Reply-To headers, then by normalised subject. Each account
// is threaded on its own; mail of different accounts never shares a
// conversation.
#include <cstddef>
#include <cstdint>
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

// One conversation.
struct ThreadInfo {
  std::int64_t thread_id = 0;            // first member in conversation order
  std::vector<std::int64_t> member_ids;  // conversation order
  std::string normalized_subject;
  std::vector<std::optional<UtcTime>> member_sents;  // parallel to member_ids
  std::string account;

  std::int64_t last_id() const { return member_ids.empty() ? 0 : member_ids.back(); }
  std::size_t count() const { return member_ids.size(); }
  // The send time of the last member that has one.
  std::optional<UtcTime> last_sent() const;
};

class ThreadIndex;
namespace internal {
struct ThreadIndexBuilder;
}  // namespace internal

// The result of build_threads. Immutable once built; lookups give pointers
// into threads(), valid for the index's lifetime.
class ThreadIndex {
 public:
  ThreadIndex() = default;

  const std::vector<ThreadInfo>& threads() const noexcept { return threads_; }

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
  // and the partition of the conversation at each place of threads(): lets a
  // walk over every conversation pick its partition without comparing text.
  std::size_t partition_count() const noexcept { return by_account_artifact_.size(); }
  const std::string& partition_name(std::size_t partition) const { return by_account_artifact_[partition].first; }
  std::size_t partition_of(std::size_t thread_position) const { return partition_of_[thread_position]; }
  // The member ids of the conversation at that place, from one array of all
  // of them in display order (the same as its member_ids).
  std::span<const std::int64_t> members_of(std::size_t thread_position) const {
    return {members_.data() + member_starts_[thread_position],
            members_.data() + member_starts_[thread_position + 1]};
  }

 private:
  friend struct internal::ThreadIndexBuilder;
  // Key -> position in threads_, sorted by key: built in one sort, searched
  // by bisection, no allocation per entry.
  using KeyIndex = std::vector<std::pair<std::int64_t, std::size_t>>;
  static const ThreadInfo* lookup(const KeyIndex& keys, std::int64_t key, const std::vector<ThreadInfo>& threads);

  std::vector<ThreadInfo> threads_;
  KeyIndex by_thread_id_;
  KeyIndex by_artifact_;
  // One index per account, accounts ascending.
  std::vector<std::pair<std::string, KeyIndex>> by_account_artifact_;
  std::vector<std::uint32_t> partition_of_;  // parallel to threads_
  std::vector<std::int64_t> members_;
  std::vector<std::size_t> member_starts_;  // threads_.size() + 1 offsets into members_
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
