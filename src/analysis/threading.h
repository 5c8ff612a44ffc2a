#pragma once
// Conversation threading: a pure, deterministic grouping of messages by their
// References / In-Reply-To headers, then by normalised subject. Each account
// is threaded on its own; mail of different accounts never shares a
// conversation.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
struct ThreadStore;
}  // namespace internal

// A conversation's member ids: a view of the index's shared array, which
// holds them in 32 bits when every id of the index fits, else in 64.
class MemberIds {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::int64_t;
    iterator() = default;
    std::int64_t operator*() const { return narrow_ ? narrow_[at_] : wide_[at_]; }
    std::int64_t operator[](difference_type n) const { return *(*this + n); }
    iterator& operator++() { ++at_; return *this; }
    iterator operator++(int) { iterator old = *this; ++at_; return old; }
    iterator& operator--() { --at_; return *this; }
    iterator operator--(int) { iterator old = *this; --at_; return old; }
    iterator& operator+=(difference_type n) { at_ += n; return *this; }
    iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend iterator operator+(iterator i, difference_type n) { return i += n; }
    friend iterator operator+(difference_type n, iterator i) { return i += n; }
    friend iterator operator-(iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class MemberIds;
    iterator(const std::uint32_t* narrow, const std::int64_t* wide, difference_type at)
        : narrow_(narrow), wide_(wide), at_(at) {}
    const std::uint32_t* narrow_ = nullptr;
    const std::int64_t* wide_ = nullptr;
    difference_type at_ = 0;
  };
  using reverse_iterator = std::reverse_iterator<iterator>;

  MemberIds() = default;
  MemberIds(const std::uint32_t* narrow, const std::int64_t* wide, std::size_t size)
      : narrow_(narrow), wide_(wide), size_(size) {}
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::int64_t operator[](std::size_t k) const { return narrow_ ? narrow_[k] : wide_[k]; }
  std::int64_t front() const { return (*this)[0]; }
  std::int64_t back() const { return (*this)[size_ - 1]; }
  iterator begin() const { return iterator(narrow_, wide_, 0); }
  iterator end() const { return iterator(narrow_, wide_, static_cast<std::ptrdiff_t>(size_)); }
  reverse_iterator rbegin() const { return reverse_iterator(end()); }
  reverse_iterator rend() const { return reverse_iterator(begin()); }

 private:
  const std::uint32_t* narrow_ = nullptr;
  const std::int64_t* wide_ = nullptr;
  std::size_t size_ = 0;
};

// One conversation, as a view into the index that holds it: valid while that
// index lives. A copy kept beyond the call that found it keeps the index's
// shared_ptr with it. Small (the index holds one per conversation): its
// members, send times, subject and account are read from the index's
// shared arrays.
class ThreadInfo {
 public:
  // The first member in conversation order.
  std::int64_t thread_id() const { return member_ids().front(); }
  // Conversation order.
  MemberIds member_ids() const;
  std::string_view normalized_subject() const;
  // The account partition ("" for mail of no account).
  const std::string& account() const;

  std::int64_t last_id() const { return member_ids().back(); }
  std::size_t count() const { return count_; }
  // The send time of the member at place k of member_ids.
  std::optional<UtcTime> member_sent(std::size_t k) const;
  // The send time of the last member that has one.
  std::optional<UtcTime> last_sent() const;

 private:
  friend struct internal::ThreadIndexBuilder;
  friend class ThreadIndex;
  const internal::ThreadStore* store_ = nullptr;
  std::uint32_t begin_ = 0;      // of the members and send times in the store
  std::uint32_t count_ = 0;
  std::uint32_t subject_ = 0;    // the store's subject number, 0 for none
  std::uint32_t partition_ = 0;  // the store's partition number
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
  MemberIds members_of(std::size_t k) const { return at(k).member_ids(); }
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
  // Artifact id -> place in threads_ for one partition: a dense array of
  // places where the ids are dense, else the ids sorted (in 32 bits when
  // they fit) with their places beside.
  struct KeyIndex {
    std::int64_t first = 0;              // dense: the id of dense[0]
    std::vector<std::uint32_t> dense;    // kNoPlace where the id is not a key
    std::vector<std::uint32_t> narrow;   // sorted keys, or
    std::vector<std::int64_t> wide;      // when some key does not fit
    std::vector<std::uint32_t> places;   // parallel to narrow or wide
    std::size_t size = 0;
    std::optional<std::uint32_t> find(std::int64_t key) const;
    // Every (key, place), keys ascending.
    template <class F>
    void for_each(F&& f) const;
  };
  // A whole index's lookups (the layered ones combine them).
  const ThreadInfo* flat_thread_of(std::int64_t artifact_id, std::string_view account) const;
  const ThreadInfo* flat_thread(std::int64_t thread_id, std::string_view account) const;
  // Of a layered index: whether a conversation of base_ was given up.
  bool given_up(const ThreadInfo* t) const;
  // Of a layered index: its conversations in display order with their
  // partitions, merged from base_ and fresh_ as far as they are read (at
  // least the first `n`).
  struct Order;
  const Order& order(std::size_t n) const;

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
  // Whole: the conversations in display order, and per account partition
  // (accounts ascending, named in the store) its key index: artifact -> its
  // conversation (a thread id is a member's id, so it serves those lookups
  // too). The lookups without an account take the first partition that has
  // the key, so no merged copy is kept.
  std::vector<ThreadInfo> threads_;
  std::vector<KeyIndex> keys_;
  // What the conversations view: partition names, all members in display
  // order, their send times, and the distinct subjects (on the heap, so a
  // move keeps the views valid).
  std::unique_ptr<internal::ThreadStore> store_;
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
