/*
 * Builds, reads and patches an ordered key list that is cut into immutable runs held by shared
 * pointers. The constructor and patched() fill the run table and then call seal(), which derives
 * the start positions and the size that iterators need to turn an index into a run and an offset.
 * patched() leaves its source as it was: runs it does not touch are shared by pointer, the others
 * are merged anew. Iterators point at the KeyRuns object itself, so they must not outlive it or be
 * used after it is assigned to.
 */
#include "storage/key_runs.h"

#include <algorithm>

namespace brevant::storage {
namespace {

// Keys per run: a run is copied in microseconds and comes from the heap's
// free lists rather than from a fresh mapping, and the run table of a
// million keys stays a few hundred entries.
constexpr std::size_t kRunKeys = 4096;
// The least value makes a key without a time sort last under before(), which puts greater values
// first, with no extra test there.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

}  // namespace

bool list_precedes(const TimeKey& a, const TimeKey& b) {
  // Equal times fall back to the higher id: of ids 7 and 9 sent at the same moment, 9 comes first.
  // A key never precedes itself, as sorting and searching require.
  if (a.sent_at && b.sent_at) return *a.sent_at != *b.sent_at ? *a.sent_at > *b.sent_at : a.id > b.id;
  // Exactly one of the two has a time here, and that one comes first.
  if (a.sent_at.has_value() != b.sent_at.has_value()) return a.sent_at.has_value();
  return a.id > b.id;
}

KeyRuns::Packed KeyRuns::pack(const TimeKey& key) {
  return Packed{key.sent_at ? key.sent_at->time_since_epoch().count() : kNoTime, key.id};
}

TimeKey KeyRuns::unpack(const Packed& key) {
  // The mark has to be tested before a time is built, or a message without one would come back
  // with a date in the far past.
  if (key.micros == kNoTime) return TimeKey{std::nullopt, key.id};
  return TimeKey{UtcTime(std::chrono::microseconds(key.micros)), key.id};
}

std::shared_ptr<const KeyRuns::Run> KeyRuns::run_of(std::vector<TimeKey>::const_iterator from,
                                                    std::vector<TimeKey>::const_iterator to) {
  auto run = std::make_shared<Run>();
  run->reserve(static_cast<std::size_t>(to - from));
  for (; from != to; ++from) run->push_back(pack(*from));
  return run;
}

KeyRuns::KeyRuns(std::vector<TimeKey> keys) {
  // Room for a last, partly filled run: 10000 keys give 10000 / 4096 + 1 = 3 runs, of 4096, 4096
  // and 1808 keys.
  runs_.reserve(keys.size() / kRunKeys + 1);
  for (std::size_t at = 0; at < keys.size(); at += kRunKeys) {
    const std::size_t end = std::min(keys.size(), at + kRunKeys);
    runs_.push_back(run_of(keys.begin() + static_cast<std::ptrdiff_t>(at), keys.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  seal();
}

void KeyRuns::seal() {
  // Empty runs must go first: run_at() in patched() reads the last key of each run, and an
  // iterator that enters a run expects a key at offset 0.
  std::erase_if(runs_, [](const std::shared_ptr<const Run>& r) { return r->empty(); });
  starts_.clear();
  starts_.reserve(runs_.size() + 1);
  std::size_t at = 0;
  for (const auto& r : runs_) {
    starts_.push_back(at);
    at += r->size();
  }
  // The closing entry lets the end iterator, which stands one past the last run, compute its index
  // like any other. Runs of 4096, 4096 and 1808 keys give the starts 0, 4096, 8192, 10000.
  starts_.push_back(at);
  size_ = at;
}

// The position must be below size(); a greater one yields the end iterator, which has no key to
// read.
TimeKey KeyRuns::operator[](std::size_t i) const { return *const_iterator(this, i); }

std::vector<TimeKey> KeyRuns::to_vector() const { return std::vector<TimeKey>(begin(), end()); }

bool KeyRuns::operator==(const std::vector<TimeKey>& other) const {
  // The sizes are compared first because std::equal reads as many keys from the other list as this
  // one has.
  return size_ == other.size() && std::equal(begin(), end(), other.begin());
}

KeyRuns KeyRuns::patched(const std::vector<TimeKey>& in_keys, const std::vector<TimeKey>& out_keys,
                         const std::vector<std::int64_t>& absent) const {
  // With no runs there is nothing to take out and no run to place a key in, and the last-run
  // fallback below, count - 1, would wrap around.
  if (runs_.empty()) return in_keys.empty() ? *this : KeyRuns(in_keys);
  std::vector<Packed> in, out;
  in.reserve(in_keys.size());
  out.reserve(out_keys.size());
  for (const TimeKey& k : in_keys) in.push_back(pack(k));
  for (const TimeKey& k : out_keys) out.push_back(pack(k));
  const std::size_t count = runs_.size();
  // The run a key stands or belongs in: the first whose last key does not
  // come before it, the last run for a key after every one.
  auto run_at = [&](const Packed& k) {
    // Works because the runs' last keys are themselves in list order. With runs ending at times 50
    // and 20, a key at 30 goes to the second, one at 60 to the first and one at 10, after both, to
    // the last.
    const auto it = std::partition_point(runs_.begin(), runs_.end(),
                                         [&](const std::shared_ptr<const Run>& r) { return before(r->back(), k); });
    return it == runs_.end() ? count - 1 : static_cast<std::size_t>(it - runs_.begin());
  };
  std::vector<char> touched(count, 0);
  std::vector<std::size_t> in_run, out_run;
  in_run.reserve(in.size());
  out_run.reserve(out.size());
  // As the input is in list order, the run numbers noted here never decrease, which lets the merge
  // below walk each list once with a single forward position.
  for (const Packed& k : in) touched[in_run.emplace_back(run_at(k))] = 1;
  for (const Packed& k : out) touched[out_run.emplace_back(run_at(k))] = 1;
  if (!absent.empty()) {
    for (std::size_t r = 0; r < count; ++r) {
      // A run already marked needs no search, since the merge tests each of its keys against the
      // absent ids anyway.
      if (touched[r]) continue;
      touched[r] = std::any_of(runs_[r]->begin(), runs_[r]->end(), [&](const Packed& k) {
        // The absent ids carry no time, so they cannot be located by position and each key of the
        // run is looked up; the binary search needs them ascending.
        return std::binary_search(absent.begin(), absent.end(), k.id);
      });
    }
  }
  KeyRuns next;
  next.runs_.reserve(count + 1);
  std::size_t put = 0;
  std::size_t take = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (!touched[r]) {
      // Copies just the pointer. The run is const, so both lists can hold it without seeing a
      // change from the other.
      next.runs_.push_back(runs_[r]);
      continue;
    }
    Run merged;
    merged.reserve(runs_[r]->size() + in.size());
    for (const Packed& k : *runs_[r]) {
      while (put < in.size() && in_run[put] == r && before(in[put], k)) merged.push_back(in[put++]);
      while (take < out.size() && out_run[take] == r && before(out[take], k)) ++take;
      // Time and id must both match. A key given with another time than the stored one takes
      // nothing out and is passed over.
      if (take < out.size() && out_run[take] == r && out[take] == k) {
        ++take;
        continue;
      }
      // Applies to keys already standing here. Those of in_keys are put in without this test, even
      // when their id is in the absent list.
      if (!absent.empty() && std::binary_search(absent.begin(), absent.end(), k.id)) continue;
      merged.push_back(k);
    }
    while (put < in.size() && in_run[put] == r) merged.push_back(in[put++]);
    while (take < out.size() && out_run[take] == r) ++take;
    // A run may grow to twice the usual size before it is cut, so small additions do not split it
    // each time. 8192 keys stay together; 9000 become 4096, 4096 and 808. A run left empty is
    // added here too and dropped by seal().
    if (merged.size() <= 2 * kRunKeys) {
      next.runs_.push_back(std::make_shared<const Run>(std::move(merged)));
      continue;
    }
    for (std::size_t at = 0; at < merged.size(); at += kRunKeys) {
      const std::size_t end = std::min(merged.size(), at + kRunKeys);
      next.runs_.push_back(std::make_shared<const Run>(merged.begin() + static_cast<std::ptrdiff_t>(at),
                                                       merged.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  next.seal();
  return next;
}

KeyRuns::const_iterator::const_iterator(const KeyRuns* runs, std::size_t index) : runs_(runs) {
  // Positions past the last key become the end, and so does one moved below zero, which wraps to a
  // huge unsigned number.
  if (index >= runs->size_) {
    run_ = runs->runs_.size();
    return;
  }
  // The run is the one before the first start greater than the index; the closing size entry is
  // left out of the search. With starts 0, 4096, 8192 and index 5000, 8192 is found at place 2, so
  // the run is 1 and the offset 904.
  run_ = static_cast<std::size_t>(std::upper_bound(runs->starts_.begin(), runs->starts_.end() - 1, index) -
                                  runs->starts_.begin()) -
         1;
  offset_ = index - runs->starts_[run_];
}

KeyRuns::const_iterator& KeyRuns::const_iterator::operator++() {
  // Leaving the last run gives the run count and offset 0, the same state the constructor builds
  // for the end. The iterator must not be at the end already.
  if (++offset_ == runs_->runs_[run_]->size()) {
    ++run_;
    offset_ = 0;
  }
  return *this;
}

KeyRuns::const_iterator& KeyRuns::const_iterator::operator+=(difference_type n) {
  // Returning early also lets a default-made iterator, which has no list, be moved by zero.
  if (n == 0) return *this;
  // The end iterator stands in no run, so a step back from it goes through the index lookup below.
  if (run_ < runs_->runs_.size()) {
    const auto moved = static_cast<difference_type>(offset_) + n;
    // Short moves inside a run need no search. From offset 10, moving by -20 gives -10, which
    // leaves the run, so the position is rebuilt from the overall index.
    if (moved >= 0 && moved < static_cast<difference_type>(runs_->runs_[run_]->size())) {
      offset_ = static_cast<std::size_t>(moved);
      return *this;
    }
  }
  *this = const_iterator(runs_, static_cast<std::size_t>(static_cast<difference_type>(index()) + n));
  return *this;
}

}  // namespace brevant::storage
