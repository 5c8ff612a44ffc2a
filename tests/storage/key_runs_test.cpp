// A list order held in shared runs reads and patches exactly as one vector
// of its keys would, across run boundaries, splits of grown runs, emptied
// runs and keys without a send time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "storage/key_runs.h"

namespace brevant::storage {
namespace {

// Sent times drawn from few values, so equal times (ordered by id) are
// common, and about one key in twenty without any.
TimeKey key(std::mt19937& rng, std::int64_t id) {
  if (rng() % 20 == 0) return TimeKey{std::nullopt, id};
  return TimeKey{UtcTime(std::chrono::seconds(1'700'000'000 + static_cast<long>(rng() % 5000) * 60)), id};
}

std::vector<TimeKey> sorted(std::vector<TimeKey> keys) {
  std::sort(keys.begin(), keys.end(), list_precedes);
  return keys;
}

// What a patch means, on a plain vector.
std::vector<TimeKey> reference(std::vector<TimeKey> kept, const std::vector<TimeKey>& in,
                               const std::vector<TimeKey>& out, const std::vector<std::int64_t>& absent) {
  const std::set<std::pair<std::optional<UtcTime>, std::int64_t>> taken = [&] {
    std::set<std::pair<std::optional<UtcTime>, std::int64_t>> s;
    for (const TimeKey& k : out) s.emplace(k.sent_at, k.id);
    return s;
  }();
  std::erase_if(kept, [&](const TimeKey& k) {
    return taken.contains({k.sent_at, k.id}) || std::binary_search(absent.begin(), absent.end(), k.id);
  });
  kept.insert(kept.end(), in.begin(), in.end());
  return sorted(std::move(kept));
}

TEST(KeyRuns, PatchedEqualsTheSameChangeOnOneVector) {
  struct Case {
    const char* name;
    std::size_t kept;
    std::size_t changed;   // existing keys taken out (some put back)
    std::size_t added;     // new keys put in
    std::size_t absent;    // ids taken out wherever they stand
    bool clustered;        // the added keys all at one place (a run grows past its split)
    bool contiguous = false;  // the changed keys side by side (whole runs emptied)
  };
  const Case cases[] = {
      {"empty order, keys put in", 0, 0, 50, 0, false},
      {"one run", 300, 10, 10, 2, false},
      {"many runs, few changes", 30'000, 5, 5, 0, false},
      {"many runs, changes everywhere", 30'000, 400, 400, 30, false},
      {"a run grows past twice its size", 20'000, 0, 9'000, 0, true},
      {"whole runs emptied", 12'000, 6'000, 0, 0, false, true},
      {"absent ids alone", 20'000, 0, 0, 40, false},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TimeKey> kept;
    for (std::size_t i = 0; i < c.kept; ++i) kept.push_back(key(rng, static_cast<std::int64_t>(i + 1)));
    kept = sorted(kept);
    const KeyRuns runs(kept);
    ASSERT_EQ(runs.size(), kept.size());

    std::vector<TimeKey> out, in;
    std::set<std::size_t> picked;
    if (c.contiguous) {
      for (std::size_t at = 0; at < c.changed; ++at) picked.insert(1000 + at);
    }
    while (picked.size() < std::min(c.changed, kept.size())) picked.insert(rng() % kept.size());
    for (std::size_t at : picked) {
      out.push_back(kept[at]);
      if (!c.contiguous && rng() % 2) in.push_back(kept[at]);  // still a member: put back at its place
    }
    const TimeKey anchor = key(rng, 0);
    for (std::size_t i = 0; i < c.added; ++i) {
      const auto id = static_cast<std::int64_t>(c.kept + 100 + i);
      TimeKey k = c.clustered ? TimeKey{anchor.sent_at, id} : key(rng, id);
      out.push_back(k);  // an added key is tested like a changed one
      in.push_back(k);
    }
    std::vector<std::int64_t> absent;
    for (std::size_t i = 0; i < c.absent && !kept.empty(); ++i) absent.push_back(kept[rng() % kept.size()].id);
    std::sort(absent.begin(), absent.end());
    absent.erase(std::unique(absent.begin(), absent.end()), absent.end());
    out = sorted(out);
    in = sorted(in);

    const KeyRuns next = runs.patched(in, out, absent);
    const std::vector<TimeKey> want = reference(kept, in, out, absent);
    EXPECT_EQ(next.to_vector(), want);
    EXPECT_TRUE(next == want);
    // The order patched from is unchanged.
    EXPECT_TRUE(runs == kept);
    // Every way of reading it agrees with the vector.
    ASSERT_EQ(next.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i += 97) EXPECT_EQ(next[i], want[i]);
    std::vector<std::int64_t> ids, want_ids;
    next.for_each_id([&](std::int64_t id) { ids.push_back(id); });
    for (const TimeKey& k : want) want_ids.push_back(k.id);
    EXPECT_EQ(ids, want_ids);
    if (!want.empty()) {
      EXPECT_EQ(next[want.size() - 1], want.back());
      EXPECT_EQ(*(next.end() - 1), want.back());
      const TimeKey probe = want[want.size() / 3];
      const auto at = std::partition_point(next.begin(), next.end(),
                                           [&](const TimeKey& k) { return list_precedes(k, probe); });
      EXPECT_EQ(at - next.begin(), std::partition_point(want.begin(), want.end(), [&](const TimeKey& k) {
                                     return list_precedes(k, probe);
                                   }) - want.begin());
      auto it = next.begin() + static_cast<std::ptrdiff_t>(want.size() / 2);
      it -= static_cast<std::ptrdiff_t>(want.size() / 4);
      EXPECT_EQ(*it, want[want.size() / 2 - want.size() / 4]);
    }
    EXPECT_EQ(next.end() - next.begin(), static_cast<std::ptrdiff_t>(want.size()));
  }
}

TEST(KeyRuns, EmptyOrderReadsAsEmpty) {
  const KeyRuns none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_TRUE(none == std::vector<TimeKey>{});
  EXPECT_TRUE(none.patched({}, {}, {}).empty());
}

}  // namespace
}  // namespace brevant::storage
