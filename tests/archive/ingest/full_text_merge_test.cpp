// The full-text index's merging around batch publishing: the segments of a
// long run stay bounded, the idle merge settles the index in steps while every
// search finds its message, and a merge cut off by a stop or a kill leaves a
// whole index that the next start merges on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_service.h"
#include "archive/removal.h"
#include "storage/mail_list.h"
#include "storage/full_text_merge.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::archive {
namespace {

using storage::FullTextSegments;
using test::ArchiveBuilder;

// A word that only message `i` holds.
std::string marker(int i) {
  std::string word = "qz";
  for (int k = 0; k < 4; ++k, i /= 26) word += static_cast<char>('a' + i % 26);
  return word;
}

// Each with its marker in some kilobytes of text, so that its segment spans
// several pages and merging them takes many small steps.
std::vector<Bytes> messages(int n, int words = 400) {
  static const char* const kWords[] = {"archive", "mailbox", "quarterly", "report", "budget", "meeting", "draft",
                                       "invoice", "schedule", "review", "project", "summary", "travel", "notes",
                                       "contract", "deadline", "release", "feedback", "question", "answer"};
  std::vector<Bytes> out;
  std::uint32_t seed = 1;
  for (int i = 0; i < n; ++i) {
    test::MessageSpec spec;
    spec.subject = "merge " + std::to_string(i);
    spec.message_id = "<merge-" + std::to_string(i) + "@example.com>";
    spec.body = "The text of " + marker(i) + ":";
    for (int w = 0; w < words; ++w) {
      seed = seed * 1103515245u + 12345u;
      spec.body += std::string(" ") + kWords[(seed >> 16) % std::size(kWords)] + std::to_string((seed >> 8) % 1000);
    }
    out.push_back(test::to_rfc822(spec));
  }
  return out;
}

// One hold per message, so one new segment per message.
void publish(ArchiveBuilder& archive, const std::vector<Bytes>& raws, std::int64_t fan_in, std::int64_t step_pages) {
  std::vector<IngestItem> items;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    items.push_back({&raws[i], test::location(static_cast<std::int64_t>(i) + 1)});
  }
  (void)archive.service().ingest_batch(items, archive.write_lock(),
                                       {.hold_budget = std::chrono::milliseconds(0),
                                        .merge_fan_in = fan_in,
                                        .merge_step_pages = step_pages});
}

FullTextSegments segments(storage::ArchiveDatabase& database) {
  auto conn = database.session();
  return storage::full_text_segments(conn).value();
}

// What the idle merge leaves: no level SQLite would merge inside later
// writes, and no merge under way that it would go on with there.
void expect_settled(storage::ArchiveDatabase& database) {
  const FullTextSegments now = segments(database);
  EXPECT_LT(now.largest(), storage::kFullTextAutomerge);
  EXPECT_FALSE(now.merging());
}

// The markers of messages 0..n-1 a search does not find exactly once.
std::vector<std::string> not_found(storage::ArchiveDatabase& database, int n) {
  auto conn = database.session();
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const auto hits = conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?",
                                                "\"" + marker(i) + "\"");
    if (hits != 1) out.push_back(marker(i));
  }
  return out;
}

// How many messages a search for `phrase` finds.
std::int64_t found(storage::ArchiveDatabase& database, const std::string& phrase) {
  auto conn = database.session();
  return conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?", "\"" + phrase + "\"")
      .value_or(-1);
}

// SQLite's own check of the index against the rows it indexes.
void expect_index_whole(storage::ArchiveDatabase& database) {
  auto conn = database.session();
  EXPECT_NO_THROW(conn.exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
}

std::int64_t automerge(storage::ArchiveDatabase& database) {
  auto conn = database.session();
  return storage::full_text_automerge(conn);
}

// Counts the idle merge's steps; a test waits for a count with a generous bound.
struct StepCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int steps = 0;
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mutex);
      ++steps;
      changed.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return steps;
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return steps >= n; });
  }
};

IdleMergeOptions steps_of(std::int64_t pages, std::function<void()> after_step = {}) {
  return {.quiet = std::chrono::milliseconds(0),
          .pause = std::chrono::milliseconds(0),
          .step_pages = pages,
          .after_step = std::move(after_step)};
}

// A merge cut off half-way leaves a whole index in which every message is
// found, and the idle merge started again settles it.
void expect_cut_then_settled(ArchiveBuilder& archive, int messages) {
  const FullTextSegments cut = segments(archive.database());
  EXPECT_TRUE(cut.merging() || cut.largest() >= storage::kFullTextAutomerge) << "the merge had already ended";
  EXPECT_EQ(not_found(archive.database(), messages), std::vector<std::string>{});
  expect_index_whole(archive.database());

  archive.service().start_idle_merge(archive.write_lock(), steps_of(64));
  ASSERT_TRUE(archive.service().wait_idle_merge(std::chrono::minutes(2)));
  expect_settled(archive.database());
  EXPECT_EQ(not_found(archive.database(), messages), std::vector<std::string>{});
  expect_index_whole(archive.database());
}

// The most segments the index held, in all and on one level, while the
// messages were published one per hold, seen from another connection.
struct Most {
  std::int64_t total = 0;
  std::int64_t on_a_level = 0;
  bool merging_switched_off = false;
};
Most publish_watched(ArchiveBuilder& archive, const std::vector<Bytes>& raws, std::int64_t fan_in) {
  Most most;
  std::atomic<bool> done{false};
  std::atomic<bool> watching{false};
  std::thread watcher([&] {
    storage::ArchiveDatabase database(archive.database().db_path().string());
    database.initialize();
    auto conn = database.session();
    for (;;) {
      const bool last = done.load();  // a last sample after the run
      if (const auto s = storage::full_text_segments(conn)) {
        most.total = std::max(most.total, s->total());
        most.on_a_level = std::max(most.on_a_level, s->largest());
      }
      if (storage::full_text_automerge(conn) == 0) most.merging_switched_off = true;
      watching = true;
      if (last) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a sample per hold or so
    }
  });
  // The run starts once the watcher samples: on a busy machine its start
  // could otherwise come after the run's end.
  while (!watching.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  publish(archive, raws, fan_in, 8);
  done = true;
  watcher.join();
  return most;
}

TEST(FullTextMerge, ALongRunKeepsItsSegmentsBoundedAndSwitchesMergingBackOn) {
  constexpr int kMessages = 100;  // fewer than SQLite's own merge of a whole level needs
  constexpr std::int64_t kFanIn = 4;
  const auto raws = messages(kMessages, 20);

  // Without merging of its own, a run leaves a segment per hold.
  {
    test::TempDir dir;
    ArchiveBuilder archive(dir.path());
    EXPECT_GE(publish_watched(archive, raws, 1'000'000).total, kMessages);
  }

  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  const Most most = publish_watched(archive, raws, kFanIn);
  // Each level near the fan-in (a level waits while a larger one merges),
  // and a handful of levels.
  EXPECT_LE(most.on_a_level, 4 * kFanIn);
  EXPECT_LE(most.total, 8 * kFanIn);
  EXPECT_TRUE(most.merging_switched_off) << "SQLite's own merging stayed on during the run";
  EXPECT_EQ(automerge(archive.database()), storage::kFullTextAutomerge);
  EXPECT_EQ(not_found(archive.database(), kMessages), std::vector<std::string>{});
  expect_index_whole(archive.database());
}

TEST(FullTextMerge, AFailedBatchSwitchesMergingBackOn) {
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  auto raws = messages(6, 20);
  raws[4] = Bytes(std::string(raws[4].view()) + std::string(4096, 'x'));  // past the limit below
  std::vector<IngestItem> items;
  for (std::size_t i = 0; i < raws.size(); ++i) items.push_back({&raws[i], test::location(static_cast<std::int64_t>(i) + 1)});
  EXPECT_ANY_THROW((void)archive.service().ingest_batch(
      items, archive.write_lock(),
      {.max_bytes = static_cast<std::int64_t>(raws[0].size()) + 100, .hold_budget = std::chrono::milliseconds(0)}));
  EXPECT_EQ(automerge(archive.database()), storage::kFullTextAutomerge);
  EXPECT_EQ(not_found(archive.database(), 4), std::vector<std::string>{});
}

TEST(FullTextMerge, ABatchPublishesBesideATableThatCannotServe) {
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  {
    auto conn = archive.database().session();
    conn.exec("DROP TABLE message_fts_data");
  }
  archive.database().close();
  archive.database().initialize();
  ASSERT_TRUE(archive.database().full_text_problem());
  const auto raws = messages(4, 20);
  std::vector<IngestItem> items;
  for (std::size_t i = 0; i < raws.size(); ++i) items.push_back({&raws[i], test::location(static_cast<std::int64_t>(i) + 1)});
  EXPECT_EQ(archive.service().ingest_batch(items, archive.write_lock(), {.hold_budget = std::chrono::milliseconds(0)})
                .size(),
            4u);
  EXPECT_EQ(archive.count("message_artifacts"), 4);
  // Made anew, the index holds them all.
  archive.database().rebuild_search_index();
  EXPECT_EQ(not_found(archive.database(), 4), std::vector<std::string>{});
  EXPECT_EQ(automerge(archive.database()), storage::kFullTextAutomerge);
}

TEST(FullTextMerge, TheIdleMergeSettlesTheIndexInStepsWhileEverySearchFindsItsMessage) {
  constexpr int kMessages = 36;
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  // Left unmerged by the run: more than SQLite's own merging would allow.
  publish(archive, messages(kMessages), 1'000'000, 8);
  ASSERT_GE(segments(archive.database()).largest(), storage::kFullTextAutomerge);

  // After every step: the words all messages share find them all, and one
  // message's own word (another each step) finds it.
  int steps = 0;
  std::vector<std::string> missed;
  archive.service().start_idle_merge(archive.write_lock(), steps_of(2, [&] {
                                       const std::string own = marker(steps++ % kMessages);
                                       if (found(archive.database(), "The text of") != kMessages) missed.push_back("all");
                                       if (found(archive.database(), own) != 1) missed.push_back(own);
                                     }));
  ASSERT_TRUE(archive.service().wait_idle_merge(std::chrono::minutes(2)));
  archive.service().stop_idle_merge();

  EXPECT_GT(steps, 4);
  EXPECT_EQ(missed, std::vector<std::string>{});
  expect_settled(archive.database());
  EXPECT_EQ(not_found(archive.database(), kMessages), std::vector<std::string>{});
  expect_index_whole(archive.database());
}

TEST(FullTextMerge, TheIdleMergeFinishesAMergeABatchLeftUnderWay) {
  constexpr int kMessages = 20;  // fewer than SQLite's own merging waits for
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  publish(archive, messages(kMessages), 1'000'000, 8);
  {
    // As a batch's last step between its holds may leave it.
    auto conn = archive.database().session();
    auto tx = conn.begin_write();
    ASSERT_TRUE(storage::merge_full_text_step(conn, 2));
    tx.commit();
  }
  ASSERT_TRUE(segments(archive.database()).merging());

  archive.service().start_idle_merge(archive.write_lock(), steps_of(2));
  ASSERT_TRUE(archive.service().wait_idle_merge(std::chrono::minutes(2)));
  archive.service().stop_idle_merge();
  expect_settled(archive.database());
  EXPECT_EQ(not_found(archive.database(), kMessages), std::vector<std::string>{});
  expect_index_whole(archive.database());
}

TEST(FullTextMerge, TheIdleMergeTakesNoStepWhileAWriterWaitsAndGoesOnAfterIt) {
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  publish(archive, messages(36), 1'000'000, 8);

  std::atomic<bool> writer_waits{false};
  StepCounter counter;
  IdleMergeOptions options = steps_of(2, counter.hook());
  options.writer_waiting = [&] { return writer_waits.load(); };
  archive.service().start_idle_merge(archive.write_lock(), std::move(options));
  ASSERT_TRUE(counter.wait_for(1));
  writer_waits = true;
  const int at_wait = counter.count();
  // Long enough for many steps of a merge that did not look.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(counter.count(), at_wait + 1) << "steps while a writer waited";  // the step under way may end
  writer_waits = false;
  EXPECT_TRUE(counter.wait_for(counter.count() + 2)) << "the merge did not go on after the writer";
  archive.service().stop_idle_merge();
}

TEST(FullTextMerge, AMergeStoppedHalfWayLeavesAWholeIndexAndGoesOnAtTheNextStart) {
  constexpr int kMessages = 36;
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  publish(archive, messages(kMessages), 1'000'000, 8);

  StepCounter counter;
  archive.service().start_idle_merge(archive.write_lock(), steps_of(2, counter.hook()));
  ASSERT_TRUE(counter.wait_for(2));
  archive.service().stop_idle_merge();  // as the service's stop does, after the step under way
  expect_cut_then_settled(archive, kMessages);
}

TEST(FullTextMerge, AMergeKilledHalfWayLeavesAWholeIndexAndGoesOnAtTheNextStart) {
  constexpr int kMessages = 36;
  test::TempDir dir;
  {
    ArchiveBuilder archive(dir.path());
    publish(archive, messages(kMessages), 1'000'000, 8);
  }
  // No connection of this process is open across the fork.
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    ArchiveBuilder archive(dir.path());
    archive.service().start_idle_merge(archive.write_lock(), steps_of(2, [&] {
                                         if (::write(said[1], "s", 1) != 1) ::_exit(2);
                                       }));
    (void)archive.service().wait_idle_merge(std::chrono::minutes(2));
    ::_exit(3);  // the merge ended before the kill: the test cannot show anything
  }
  ::close(said[1]);
  char step = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::read(said[0], &step, 1), 1) << "the merge in the child took no step";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(said[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  ArchiveBuilder archive(dir.path());
  expect_cut_then_settled(archive, kMessages);
}

// What breaks the full-text table from outside, and whether while the
// archive is open or before it opens.
struct IndexBreakage {
  const char* what;
  storage::SqlText breaks;
  bool at_start;
  // Not so when a start makes a missing table anew.
  bool leaves_it_broken = true;
};

class ABrokenIndex : public ::testing::TestWithParam<IndexBreakage> {};

TEST_P(ABrokenIndex, NeverKeepsMailOutOfTheArchiveAndARebuildMakesItWhole) {
  const IndexBreakage& breakage = GetParam();
  constexpr int kBefore = 12, kSingles = 3, kBatch = 30;
  const auto raws = messages(kBefore + kSingles + kBatch, 60);
  test::TempDir dir;
  ArchiveBuilder archive(dir.path());
  std::vector<IngestItem> items;
  for (int i = 0; i < kBefore; ++i) items.push_back({&raws[i], test::location(i + 1)});
  (void)archive.service().ingest_batch(items, archive.write_lock(), {.hold_budget = std::chrono::milliseconds(0)});
  {
    auto conn = archive.database().open_connection();
    conn.exec(breakage.breaks);
  }
  if (breakage.at_start) {
    archive.database().close();
    archive.database().initialize();
  }

  // One by one, then as a sync publishes (merging after every message).
  for (int i = kBefore; i < kBefore + kSingles; ++i) {
    ASSERT_NO_THROW((void)archive.service().ingest_raw(raws[i], test::location(i + 1), std::nullopt,
                                                        archive.write_lock()))
        << breakage.what;
  }
  items.clear();
  for (int i = kBefore + kSingles; i < kBefore + kSingles + kBatch; ++i) {
    items.push_back({&raws[i], test::location(i + 1)});
  }
  ASSERT_NO_THROW((void)archive.service().ingest_batch(
      items, archive.write_lock(),
      {.hold_budget = std::chrono::milliseconds(0), .merge_fan_in = 2, .merge_step_pages = 4}))
      << breakage.what;
  EXPECT_EQ(archive.count("message_artifacts"), kBefore + kSingles + kBatch) << breakage.what;
  // And a message goes again.
  {
    std::unique_lock lock(archive.write_lock());
    auto conn = archive.database().session();
    auto tx = conn.begin_write();
    const std::vector<storage::Id> first{1};
    ASSERT_NO_THROW(EXPECT_EQ(delete_artifacts_rows(conn, first).deleted_artifacts, 1)) << breakage.what;
    tx.commit();
  }
  EXPECT_EQ(storage::fts_ready(archive.database()), !breakage.leaves_it_broken) << breakage.what;
  EXPECT_EQ(archive.database().full_text_problem().has_value(), breakage.leaves_it_broken) << breakage.what;

  archive.database().rebuild_search_index();
  EXPECT_FALSE(archive.database().full_text_problem());
  EXPECT_TRUE(storage::fts_ready(archive.database()));
  const int all = kBefore + kSingles + kBatch;
  EXPECT_EQ(not_found(archive.database(), all), std::vector<std::string>{marker(0)}) << breakage.what;
  expect_index_whole(archive.database());
  // Sound at the next start too, and in step with new mail.
  archive.database().close();
  archive.database().initialize();
  EXPECT_FALSE(archive.database().full_text_problem());
  (void)archive.add(raws[0], test::location(1000));
  EXPECT_EQ(not_found(archive.database(), all), std::vector<std::string>{}) << breakage.what;
  expect_index_whole(archive.database());
}

// Past the averages (1) and structure (10) records, every block of the index.
constexpr storage::SqlText kGarbleBlocks = "UPDATE message_fts_data SET block = randomblob(length(block)) WHERE id > 10";

INSTANTIATE_TEST_SUITE_P(
    Breakages, ABrokenIndex,
    ::testing::Values(IndexBreakage{"table dropped while open", "DROP TABLE message_fts", false},
                      IndexBreakage{"table dropped before a start", "DROP TABLE message_fts", true, false},
                      IndexBreakage{"data dropped while open", "DROP TABLE message_fts_data", false},
                      IndexBreakage{"data dropped before a start", "DROP TABLE message_fts_data", true},
                      IndexBreakage{"index dropped while open", "DROP TABLE message_fts_idx", false},
                      IndexBreakage{"index dropped before a start", "DROP TABLE message_fts_idx", true},
                      IndexBreakage{"blocks garbled while open", kGarbleBlocks, false},
                      IndexBreakage{"blocks garbled before a start", kGarbleBlocks, true}));

}  // namespace
}  // namespace brevant::archive
