// Times conversation threading and the contact aggregation on synthetic
// records held in memory, then both index services end to end over a
// synthetic archive (cold rebuild, then the cached path).
// Usage: threading_bench [messages] [archive-dir]
//   [all|memory|archive|read|read-contacts|build|digest|incremental|concurrent]
// "digest" prints a digest of each index built from the archive, to compare
// the results of two versions of the code. "incremental" adds batches of
// mail to one account of the archive (it changes the archive: give it a
// directory of its own), times the thread index's rebuild after each commit
// and compares the last index with a full build. "concurrent" does the same
// with a commit every 20 ms while two readers ask for the index without
// pause, as requests do during a sync, and prints how long they waited.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "support/args.h"
#include "analysis/contact_index_service.h"
#include "analysis/contacts.h"
#include "analysis/internal/contact_rows.h"
#include "analysis/internal/thread_rows.h"
#include "analysis/message_scope.h"
#include "analysis/thread_index_service.h"
#include "analysis/threading.h"
#include "storage/database.h"
#include "storage/writers.h"
#include "support/archive_fixture.h"
#include "support/memory.h"
#include "support/timing.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/time.h"

namespace {

using namespace brevant;
using namespace brevant::analysis;
using brevant::bench::Steady;
using brevant::bench::ms_since;

// CPU time of the calling thread: steadier than wall time on a shared machine.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are both brought to milliseconds: 2 s and 500,000,000 ns give 2500.
  // Work done on other threads is not in the figure, so it can be lower than the wall time of the
  // same step.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The two vectors run in parallel: index i describes the same message in both, with artifact id i
// + 1.
struct Synthetic {
  std::vector<ThreadRecord> threads;
  std::vector<ContactRecord> contacts;
};

// Conversations of 1 to 12 messages with References chains, some reply
// prefixes, a weekly report per hundred senders, mixed Chinese and English.
Synthetic synthesize(std::int64_t n) {
  static const char* kTopics[] = {"季度预算审批", "Project kickoff", "会议纪要 weekly sync", "Invoice",
                                  "合同修订意见", "Release notes", "采购申请", "Travel plans"};
  // The seed is fixed, so repeated runs of one build get the same records for the same n. Each
  // draw advances the generator, so adding, dropping or moving one changes the records that
  // follow.
  std::mt19937_64 rng(20240601);
  Synthetic out;
  out.threads.reserve(n);
  out.contacts.reserve(n);
  const UtcTime base = UtcTime(std::chrono::sys_days(std::chrono::year(2020) / 1 / 1));
  std::int64_t id = 0;
  int conversation = 0;
  // With n = 0 the loop is skipped and both vectors stay empty; main relies on that for the
  // sections that need no records in memory. The inner loop tests n as well, so the last
  // conversation is cut short rather than passing n.
  while (id < n) {
    ++conversation;
    const int length = 1 + static_cast<int>(rng() % 12);
    const bool weekly = conversation % 100 == 0;
    // The counter starts at 1 and its number in the topic wraps at 5000, so conversations 1 and
    // 5001 get the same subject when they also draw the same topic. Large runs thus hold unrelated
    // conversations with equal subjects.
    const std::string topic = std::string(kTopics[rng() % 8]) + " " + std::to_string(conversation % 5000);
    const std::string sender = "user" + std::to_string(rng() % 2000) + "@corp" + std::to_string(rng() % 50) + ".com";
    // A random hour within five years of 365 days. Since the start is drawn per conversation while
    // ids count upwards, id order is not date order across conversations.
    const UtcTime start = base + std::chrono::hours(rng() % (5 * 365 * 24));
    std::vector<std::string> refs;
    for (int k = 0; k < length && id < n; ++k) {
      ThreadRecord t;
      t.artifact_id = ++id;
      t.message_id = "<m" + std::to_string(id) + "@bench>";
      // A message copies the list before its own id joins it: the third one has the first two as
      // references and the second as reply_to. Weekly messages get neither, which leaves subject,
      // addresses and dates to relate them.
      if (!weekly) {
        t.references = refs;
        if (!refs.empty()) t.reply_to = refs.back();
        refs.push_back(*t.message_id);
      }
      t.subject = (k > 0 && !weekly) ? "Re: " + topic : topic;
      t.from_addresses = {k % 2 ? "me@home.com" : sender};
      t.to_addresses = {k % 2 ? sender : "me@home.com"};
      // Replies follow every 3 hours and weekly messages every 168, so a weekly conversation of 12
      // spans 11 weeks, or 77 days.
      t.sent_at = start + std::chrono::hours(weekly ? 24 * 7 * k : 3 * k);
      t.account = id % 3 ? "me@home.com" : "work@corp.com";
      ContactRecord c;
      c.artifact_id = id;
      c.sent_at = t.sent_at;
      c.subject = t.subject;
      // The name is cut from the address, so an address keeps one name throughout, while user1234
      // and user1256 at any domain both become "Name user12".
      c.from_entries = {ContactAddress{"Name " + t.from_addresses[0].substr(0, 6), t.from_addresses[0]}};
      c.to_entries = {ContactAddress{std::nullopt, t.to_addresses[0]},
                      ContactAddress{std::nullopt, "cc" + std::to_string(rng() % 300) + "@partner.org"}};
      // The moves come last because the contact record above copies its date, subject and
      // addresses out of t.
      out.threads.push_back(std::move(t));
      out.contacts.push_back(std::move(c));
    }
  }
  return out;
}

// A digest of everything an index holds, in order: two runs over the same
// archive print the same digest exactly when their results are identical.
std::string digest(const ThreadIndex& index) {
  crypto::Sha256 h;
  // A missing time is hashed as "-", so it still leaves a mark in the digest, and the bar keeps it
  // apart from the field after it.
  auto time = [&](const std::optional<UtcTime>& t) { h.update(t ? format_db_time(*t) : "-"); h.update("|"); };
  // Threads and their members are hashed in the order the index gives them, so the same
  // conversations in another order yield another digest.
  for (const ThreadInfo& t : index.threads()) {
    h.update(std::to_string(t.thread_id()) + "|" + std::string(t.account()) + "|" + std::string(t.normalized_subject()) + "|");
    for (std::size_t k = 0; k < t.member_ids().size(); ++k) {
      h.update(std::to_string(t.member_ids()[k]) + ",");
      time(t.member_sent(k));
    }
    h.update("\n");
  }
  // Sixteen hex digits keep 64 of the hash's 256 bits, short enough to compare by eye in the
  // printed line.
  return h.finish_hex().substr(0, 16);
}

// Contacts come first, then domains, both in index order, so a changed ranking shows up just as a
// changed count does. Absent names and subjects are hashed as "-". A new field of either entry
// type has to be added here, or differences in it go unnoticed.
std::string digest(const ContactIndex& index) {
  crypto::Sha256 h;
  auto time = [&](const std::optional<UtcTime>& t) { h.update(t ? format_db_time(*t) : "-"); h.update("|"); };
  for (const ContactEntry& e : index.entries()) {
    h.update(e.address + "|" + e.display_name.value_or("-") + "|" + std::to_string(e.from_count) + "|" +
             std::to_string(e.to_count) + "|" + (e.last_subject ? *e.last_subject : std::string("-")) + "|" +
             std::to_string(e.last_artifact_id) + "|");
    time(e.first_seen_at);
    time(e.last_seen_at);
    for (const auto& [name, count] : e.name_variants) h.update(name + "=" + std::to_string(count) + ",");
    h.update("|");
    for (const std::string& k : e.keywords) h.update(k + ",");
    h.update("\n");
  }
  for (const DomainEntry& d : index.domains()) {
    h.update(d.domain + "|" + std::to_string(d.contact_count) + "|" + std::to_string(d.message_count) + "|");
    time(d.first_seen_at);
    time(d.last_seen_at);
    h.update("\n");
  }
  return h.finish_hex().substr(0, 16);
}

}  // namespace

constexpr const char* kUsage =
    "threading_bench [messages] [archive-dir] "
    "[all|memory|archive|read|read-contacts|build|digest|incremental|concurrent]";

// The in-memory rounds come first, then the archive is opened and the narrower sections each run
// their own branch and return. "all" and "archive" have no branch of their own and reach the
// service rounds at the end.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto args = bench::positional_args(argc, argv, kUsage, 3);
  const std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);

  // A third argument narrows the run to one half, for profiling.
  const std::string section = args.size() > 2 ? args[2] : "all";
  // These words have to match the ones in kUsage: a section missing here is refused with status 2
  // even if it has a branch below.
  static const std::set<std::string> kSections{"all",   "memory", "archive",    "read",
                                                   "read-contacts", "build",  "digest", "incremental",
                                                   "concurrent"};
  if (!kSections.count(section)) bench::exit_with_usage(kUsage, 2);

  auto t0 = Steady::now();
  const bool in_memory = section == "all" || section == "memory";
  Synthetic data = synthesize(in_memory ? messages : 0);
  std::printf("synthetic records: %zu in %.1f ms\n", data.threads.size(), ms_since(t0));

  // The same records are built three times, so a slow first round, with cold caches and a fresh
  // heap, can be told from the later ones.
  for (int round = 1; round <= 3 && in_memory; ++round) {
    auto start = Steady::now();
    double cpu = cpu_ms();
    ThreadIndex index = build_threads(data.threads);
    double threads_ms = ms_since(start), threads_cpu = cpu_ms() - cpu;
    start = Steady::now();
    cpu = cpu_ms();
    // The set holds the two account addresses that synthesize() hands out.
    ContactIndex contacts = build_contacts(data.contacts, {"me@home.com", "work@corp.com"});
    double contacts_ms = ms_since(start), contacts_cpu = cpu_ms() - cpu;
    std::printf("round %d: build_threads %.1f ms (cpu %.1f; %zu conversations), build_contacts %.1f ms (cpu %.1f; %zu "
                "contacts, %zu domains)\n",
                round, threads_ms, threads_cpu, index.threads().size(), contacts_ms, contacts_cpu,
                contacts.entries().size(), contacts.domains().size());
  }

  if (section == "memory") return 0;
  // With a path, the archive is kept there and reused by later runs (the
  // fixture takes far longer to write than the indexes take to build).
  const bool keep = args.size() > 1;
  // The random suffix keeps runs going on at the same time from sharing one archive.
  fs::path dir = keep ? fs::path(args[1]) : fs::temp_directory_path() / ("brevant-threading-bench-" + files::random_hex(6));
  fs::create_directories(dir);
  {
    const fs::path file = dir / "archive.sqlite3";
    // The database lives inside this block, so it is destroyed before the directory is removed at
    // the end of main.
    storage::ArchiveDatabase db(file.string());
    db.initialize();
    bench::fill_unless_filled(db, messages);

    // One scope serves the services and the direct reads below, so their row counts and times
    // refer to the same selection of messages.
    auto scope = list_filter_scope();
    // A timed step: wall and CPU milliseconds of the calling thread.
    auto timed = [](auto&& step) {
      // Returns wall time first, then CPU time. The step's own result is dropped, so a caller that
      // needs it assigns it to a variable outside the lambda.
      auto wall = Steady::now();
      double cpu = cpu_ms();
      step();
      return std::pair{ms_since(wall), cpu_ms() - cpu};
    };
    if (section == "read-contacts") {
      // Profiling aid: the contact read alone, repeated.
      for (int round = 1; round <= 5; ++round) {
        auto conn = db.session();
        // The stamp and the rows are read in one transaction, so the count passed to the read fits
        // the rows it finds. Opening the session is left out of the time; reading the stamp is in
        // it.
        auto tx = conn.begin_read();
        auto start_read = Steady::now();
        const auto count = static_cast<std::size_t>(read_archive_stamp(conn).artifact_count);
        auto rows = internal::read_contact_rows(conn, *scope, "", count);
        std::printf("read %zu contact records: %.1f ms\n", rows.rows.size(), ms_since(start_read));
      }
      return 0;
    }
    if (section == "read") {
      // Profiling aid: the thread read alone, repeated.
      for (int round = 1; round <= 5; ++round) {
        auto conn = db.session();
        auto tx = conn.begin_read();
        auto start_read = Steady::now();
        auto rows = internal::read_thread_rows(conn, *scope);
        std::printf("read %zu thread records: %.1f ms\n", rows.rows.size(), ms_since(start_read));
      }
      return 0;
    }
    if (section == "digest") {
      ThreadIndexService threads(db, scope);
      ContactIndexService contacts(db, scope, [] { return std::set<std::string>{"owner0@example.com"}; });
      // The shared pointers and strings made in the argument list live until printf returns, which
      // keeps the references and c_str() pointers valid.
      std::printf("thread index %s, contact index %s, one account %s\n", digest(*threads.get()).c_str(),
                  digest(*contacts.get()).c_str(), digest(*contacts.get("owner1@example.com")).c_str());
      return 0;
    }
    if (section == "incremental" || section == "concurrent") {
      // This one service stays alive through all the commits below. What it keeps between calls is
      // what the section measures; a new service per commit would build from nothing each time.
      ThreadIndexService threads(db, scope);
      auto [cold, cold_cpu] = timed([&] { threads.get(); });
      std::printf("full build: %.1f ms (cpu %.1f), %zu rows\n", cold, cold_cpu, threads.last_rows_read());
      // Declared outside the block because the batches need it, while the session and its write
      // transaction end before the next get().
      storage::Id epoch = 0;
      {
        auto conn = db.session();
        auto tx = conn.begin_write();
        // The random part lets the section run again on a kept archive with a new account.
        // Account, mailbox and epoch go in this order since each row needs the id of the one
        // before.
        const auto account = storage::insert_account(
            conn, storage::Account{.email_address = "newcomer" + files::random_hex(4) + "@example.com"});
        const auto mailbox =
            storage::insert_mailbox(conn, storage::Mailbox{.account_id = account, .remote_name = "INBOX", .role = "inbox"});
        epoch = storage::insert_epoch(conn, storage::MailboxEpoch{.mailbox_id = mailbox, .uid_validity = "1"});
        tx.commit();
      }
      threads.get();  // a new mailbox: a full build
      const UtcTime base = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 6 / 1));
      std::vector<double> walls;
      // Readers for "concurrent": each asks again as soon as it has its answer.
      const bool concurrent = section == "concurrent";
      // At 50 messages a batch this adds 2000 messages for "concurrent" and 500 for "incremental".
      const int batches = concurrent ? 40 : 10;
      std::atomic<bool> stop{false};
      std::atomic<int> committed{0};
      std::mutex samples_mutex;
      std::vector<double> asks;
      // Declared after the flag, counter, mutex and samples that the readers use by reference: on
      // leaving the scope the threads are joined before those are destroyed.
      std::vector<std::jthread> readers;
      for (int r = 0; concurrent && r < 2; ++r) {
        readers.emplace_back([&] {
          // The first ask after each commit: what a request then pays.
          std::vector<double> mine;
          int seen = 0;
          while (!stop.load()) {
            // The counter is read before the ask, so a commit that lands during get() counts for
            // the next one. Several commits during one ask give a single sample: from seen = 3 to
            // committed = 5 adds one time, not two. With 40 commits and two readers there are at
            // most 80 samples.
            const int now = committed.load();
            const auto start = Steady::now();
            threads.get();
            if (now != seen) {
              mine.push_back(ms_since(start));
              seen = now;
            }
          }
          // Each reader hands over its samples once, after its loop, so the lock does not disturb
          // the times.
          std::lock_guard lock(samples_mutex);
          asks.insert(asks.end(), mine.begin(), mine.end());
        });
      }
      for (int batch = 0; batch < batches; ++batch) {
        {
          auto conn = db.session();
          auto tx = conn.begin_write();
          // The epoch was inserted above, so the row exists and the value can be dereferenced in
          // the loop.
          const auto mailbox = conn.scalar<storage::Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", epoch);
          for (int i = 0; i < 50; ++i) {
            // Numbers run on across batches: batch 2, i = 7 gives 107. Message ids, subjects,
            // dates and UIDs all derive from n.
            const int n = batch * 50 + i;
            // A random tag gives new hashes on each run, so a kept archive does not meet the same
            // blob again.
            const std::string tag = files::random_hex(8);
            const auto blob = storage::insert_blob(
                conn, storage::Blob{.sha256 = crypto::sha256_hex(tag), .relative_key = "sha256/" + tag, .size = 100});
            storage::MessageArtifact m;
            m.raw_blob_id = blob;
            m.raw_sha256 = crypto::sha256_hex(tag);
            m.parser_version = "5";
            m.rfc_message_id = "<newcomer-" + std::to_string(n) + "@example.com>";
            // Conversations have three messages: 48 starts one, 49 and 50 refer to it. Batch 0
            // ends at 49, so 50 arrives one commit later and the index has to attach it to a
            // conversation it already holds.
            if (n % 3) m.references_json = "[\"<newcomer-" + std::to_string(n - n % 3) + "@example.com>\"]";
            // The std::string in the middle makes this a concatenation; without it the operands
            // would be two plain character pointers. For n = 7 the subject is "Re: Batch topic 2".
            m.subject = (n % 3 ? "Re: " : "") + std::string("Batch topic ") + std::to_string(n / 3);
            m.from_json = R"([{"name": "N", "address": "n@example.com"}])";
            m.to_json = "[]";
            m.sent_at = base + std::chrono::minutes(n);
            const auto artifact = storage::insert_artifact(conn, m);
            // UIDs start at 1, as IMAP does not allow 0, and rise through the epoch without
            // repeating.
            const auto uid = static_cast<std::int64_t>(n + 1);
            storage::insert_entry(conn, storage::MailboxEntry{.epoch_id = epoch, .imap_uid = uid, .artifact_id = artifact});
            storage::insert_location_event(
                conn, storage::LocationEvent{.artifact_id = artifact, .mailbox_id = *mailbox, .epoch_id = epoch,
                                             .imap_uid = uid, .kind = "appeared", .source = "sync"});
          }
          tx.commit();
        }
        if (concurrent) {
          // Raised after the commit, so a reader that sees the new number asks about an archive
          // that already holds the batch. The main thread skips its own get() here and leaves the
          // rebuilds to the readers.
          committed.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        auto [wall, cpu] = timed([&] { threads.get(); });
        walls.push_back(wall);
        std::printf("commit %d (+50 messages): rebuild %.1f ms (cpu %.1f), %zu rows read\n", batch + 1, wall, cpu,
                    threads.last_rows_read());
      }
      // The flag has to be set before clear(), which joins the threads: their loop watches this
      // flag and not the jthread's stop token, so clear() would wait forever. After the join the
      // samples can be read without the lock.
      stop = true;
      readers.clear();
      if (concurrent) {
        const auto f = bench::figures(asks);
        std::printf("%d commits of 50 messages, 20 ms apart, 2 readers, each one's first ask after a commit: "
                    "%zu asks, median %.2f ms, p99 %.2f ms, max %.2f ms; %llu asks waited for a rebuild running\n",
                    batches, asks.size(), f.median, f.p99, *std::max_element(asks.begin(), asks.end()),
                    static_cast<unsigned long long>(threads.waits()));
      }
      // A new service has no earlier index to build on, so its result is the reference for the one
      // that was carried through the commits.
      ThreadIndexService fresh(db, scope);
      const std::string a = digest(*threads.get()), b = digest(*fresh.get());
      std::printf("after the commits: incremental %s, full build %s (%s)\n", a.c_str(), b.c_str(),
                  a == b ? "identical" : "DIFFERENT");
      // A mismatch also shows in the exit status, so a script can catch it without reading the
      // output.
      return a == b ? 0 : 1;
    }
    if (section == "build") {
      // Profiling aid: building from the archive's rows, repeated.
      auto conn = db.session();
      auto tx = conn.begin_read();
      // The list filled below points into these rows, so they must stay in place and unchanged
      // while the links are built.
      auto rows = internal::read_thread_rows(conn, *scope);
      {
        // What the links of one account (kept once added mail reaches it) cost.
        std::vector<const internal::ThreadRow*> largest;
        for (const auto& row : rows.rows) {
          if (row.account == "owner0@example.com") largest.push_back(&row);
        }
        const std::size_t before = bench::status_bytes("VmRSS:");
        auto [wall, cpu] = timed([&] {
          internal::PartitionLinks links;
          links.add(rows, largest);
          // Printed inside the step because links is destroyed when the lambda returns, and the
          // resident size should include it. The time shown after it therefore covers this print
          // too.
          std::printf("links of owner0@example.com: %zu messages, resident +%.1f MiB", links.messages(),
                      static_cast<double>(bench::status_bytes("VmRSS:") - before) / (1024 * 1024));
        });
        std::printf(", built in %.1f ms (cpu %.1f)\n", wall, cpu);
      }
      auto contact_rows =
          internal::read_contact_rows(conn, *scope, "", static_cast<std::size_t>(read_archive_stamp(conn).artifact_count));
      for (int round = 1; round <= 3; ++round) {
        auto start_build = Steady::now();
        // The returned index is discarded at once, so the time includes freeing it as well as
        // building it. The contact build below is timed the same way.
        internal::build_threads(rows, kDefaultSubjectMergeMaxSpanDays);
        double threads_ms = ms_since(start_build);
        start_build = Steady::now();
        internal::build_contacts(contact_rows, {});
        std::printf("build_threads %.1f ms, build_contacts %.1f ms\n", threads_ms, ms_since(start_build));
      }
      return 0;
    }
    for (int round = 1; round <= 3; ++round) {
      // New services in each round make the first get() a cold one. The database stays open across
      // rounds, so cold refers to the index and not to pages SQLite has already read.
      ThreadIndexService threads(db, scope);
      std::shared_ptr<const ThreadIndex> index;
      auto [cold, cold_cpu] = timed([&] { index = threads.get(); });
      // Nothing is committed since the get() before, so this measures what an unchanged archive
      // costs a request.
      auto [cached, cached_cpu] = timed([&] { threads.get(); });
      std::printf("round %d: ThreadIndexService cold get %.1f ms (cpu %.1f; %zu conversations), cached get %.2f ms\n",
                  round, cold, cold_cpu, index->threads().size(), cached);

      ContactIndexService contacts(db, scope, [] { return std::set<std::string>{"owner0@example.com"}; });
      std::shared_ptr<const ContactIndex> all, one;
      auto [whole, whole_cpu] = timed([&] { all = contacts.get(); });
      auto [account, account_cpu] = timed([&] { one = contacts.get("owner1@example.com"); });
      // Asks for the whole index again after the one-account index was built, so the figure also
      // shows whether the first is still at hand.
      auto [again, again_cpu] = timed([&] { contacts.get(); });
      std::printf("round %d: ContactIndexService cold get %.1f ms (cpu %.1f; %zu contacts), one account %.1f ms "
                  "(cpu %.1f; %zu contacts), cached get %.2f ms\n",
                  round, whole, whole_cpu, all->entries().size(), account, account_cpu, one->entries().size(), again);
    }
    {
      // The two halves of a rebuild: reading the rows, then building.
      auto conn = db.session();
      // One read transaction covers the scans and both reads, so they all work on the same state
      // of the archive.
      auto tx = conn.begin_read();
      internal::ThreadRows rows;
      internal::ContactRows contact_rows;
      // The floor under both reads: SQLite stepping the scoped scan alone.
      std::size_t stepped = 0;
      // No column is fetched here, so the gap between this and the thread read below is roughly
      // the cost of turning rows into records.
      auto [step, step_cpu] = timed([&] {
        storage::Sql sql("SELECT m.id, m.rfc_message_id, m.reply_to, m.references_json, m.subject, m.from_json,"
                         " m.to_json, m.sent_at FROM message_artifacts AS m WHERE ");
        sql << scope->not_transient_only() << " ORDER BY m.id";
        auto stmt = conn.prepare(sql);
        while (stmt.step()) ++stepped;
      });
      // The same columns and order without the scope's condition: the difference from the scan
      // above is what the condition costs.
      auto [bare, bare_cpu] = timed([&] {
        auto stmt = conn.prepare("SELECT m.id, m.rfc_message_id, m.reply_to, m.references_json, m.subject, m.from_json,"
                                 " m.to_json, m.sent_at FROM message_artifacts AS m ORDER BY m.id");
        while (stmt.step()) {
        }
      });
      std::printf("  stepping the scoped scan: %zu rows %.1f ms (cpu %.1f); the same scan unscoped %.1f ms (cpu %.1f)\n",
                  stepped, step, step_cpu, bare, bare_cpu);
      // The service's own path: rows, not ThreadRecords.
      auto [read_threads, read_threads_cpu] = timed([&] { rows = internal::read_thread_rows(conn, *scope); });
      // Works on the rows the step before stored outside its lambda, so the two steps cannot
      // change places.
      auto [build, build_cpu] = timed([&] { internal::build_threads(rows, kDefaultSubjectMergeMaxSpanDays); });
      std::printf("  thread index: reading %zu records %.1f ms (cpu %.1f), build_threads %.1f ms (cpu %.1f)\n",
                  rows.rows.size(), read_threads, read_threads_cpu, build, build_cpu);
      // Read ahead of the timed step, so unlike in "read-contacts" the stamp is not part of the
      // reading time.
      const auto artifact_count = static_cast<std::size_t>(read_archive_stamp(conn).artifact_count);
      auto [read_contacts, read_contacts_cpu] =
          timed([&] { contact_rows = internal::read_contact_rows(conn, *scope, "", artifact_count); });
      auto [aggregate, aggregate_cpu] =
          timed([&] { internal::build_contacts(contact_rows, {"owner0@example.com"}); });
      std::printf("  contact index: reading %zu records %.1f ms (cpu %.1f), build_contacts %.1f ms (cpu %.1f)\n",
                  contact_rows.rows.size(), read_contacts, read_contacts_cpu, aggregate, aggregate_cpu);
    }
  }
  // A directory named on the command line is left in place for later runs.
  if (!keep) fs::remove_all(dir);
  return 0;
}
