#pragma once
// The sort keys of a whole list in list order (sent time descending, none
// last, then id descending), 16 bytes each, held in runs of a few thousand
// keys. Lists
// carried across a commit share every run the commit's messages do not fall
// in with the list they came from: carrying a million-row order copies a
// few runs and the run table, not every key (nor maps the fresh memory a
// copy of that size would need).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "storage/cursor.h"

namespace brevant::storage {

// Whether `a` comes before `b` in list order.
bool list_precedes(const TimeKey& a, const TimeKey& b);

class KeyRuns {
 public:
  KeyRuns() = default;
  // `keys` in list order (not checked).
  explicit KeyRuns(std::vector<TimeKey> keys);
  KeyRuns(std::initializer_list<TimeKey> keys) : KeyRuns(std::vector<TimeKey>(keys)) {}

  std::size_t size() const noexcept { return size_; }
  // What one key takes (the runs' own bookkeeping aside).
  static constexpr std::size_t bytes_per_key() { return sizeof(Packed); }
  bool empty() const noexcept { return size_ == 0; }
  TimeKey operator[](std::size_t i) const;
  std::vector<TimeKey> to_vector() const;
  bool operator==(const std::vector<TimeKey>& other) const;

  // A copy with the keys of `out` taken out where they stand, the keys of
  // `in` put in where they belong, and every key whose id is in `absent`
  // taken out wherever it stands. `in` and `out` in list order, `absent`
  // ascending. Only the runs they touch are copied (`absent` alone reads
  // every key to find its runs).
  KeyRuns patched(const std::vector<TimeKey>& in, const std::vector<TimeKey>& out,
                  const std::vector<std::int64_t>& absent) const;

  // Random access in list order; stepping through a run costs what stepping
  // through a vector does.
  class const_iterator {
   public:
    // Keys are unpacked as they are read.
    struct Arrow {
      TimeKey key;
      const TimeKey* operator->() const { return &key; }
    };
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TimeKey;
    using difference_type = std::ptrdiff_t;
    using pointer = Arrow;
    using reference = TimeKey;

    const_iterator() = default;
    reference operator*() const { return unpack((*runs_->runs_[run_])[offset_]); }
    pointer operator->() const { return Arrow{**this}; }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
      auto was = *this;
      --*this;
      return was;
    }
    const_iterator& operator+=(difference_type n);
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index()) - static_cast<difference_type>(b.index());
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index() == b.index(); }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index() <=> b.index(); }

   private:
    friend class KeyRuns;
    const_iterator(const KeyRuns* runs, std::size_t index);
    std::size_t index() const { return runs_ ? runs_->starts_[run_] + offset_ : 0; }
    const KeyRuns* runs_ = nullptr;
    std::size_t run_ = 0;     // the end: run_ == the number of runs, offset_ 0
    std::size_t offset_ = 0;
  };

  // Calls `f` with each key's id in list order: a pass over the runs that
  // unpacks no time and steps no iterator.
  template <class F>
  void for_each_id(F&& f) const {
    for (const auto& run : runs_) {
      for (const Packed& key : *run) f(key.id);
    }
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  // The send time's microseconds (the least value for none, which then
  // sorts last as none does) and the id: list order is both descending.
  struct Packed {
    std::int64_t micros = 0;
    std::int64_t id = 0;
    bool operator==(const Packed&) const = default;
  };
  static Packed pack(const TimeKey& key);
  static TimeKey unpack(const Packed& key);
  static bool before(const Packed& a, const Packed& b) {
    return a.micros != b.micros ? a.micros > b.micros : a.id > b.id;
  }
  using Run = std::vector<Packed>;
  static std::shared_ptr<const Run> run_of(std::vector<TimeKey>::const_iterator from,
                                           std::vector<TimeKey>::const_iterator to);
  void seal();  // drops empty runs, recounts the starts
  std::vector<std::shared_ptr<const Run>> runs_;
  std::vector<std::size_t> starts_{0};  // of each run, then the size
  std::size_t size_ = 0;
};

}  // namespace brevant::storage
