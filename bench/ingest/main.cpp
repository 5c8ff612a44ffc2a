// Ingests a corpus into a fresh archive and prints wall time, CPU time,
// messages per second, MB/s, peak resident memory and how long another writer
// had to wait for the write lock meanwhile (a probe takes it every 5 ms, as a
// user's "mark read" would). With batches it also prints the publishing
// thread's CPU time and how long it waited for a core (other work on a shared
// machine, or the store-and-parse workers). Figures only; nothing is asserted.
//
//   ingest_bench [--messages N=5000] [--shape mixed|small] [--seed S=1]
//                [--publish batch|single] [--batch B=50] [--threads T=8]
//                [--without-fts] [--fts-config KEY=N]... [--hold-ms M] [--hold-text-kb K]
//                [--root DIR | --into DIR] [EML_DIR]
//   ingest_bench --write-corpus DIR [--messages N] [--shape ...] [--seed S]
//
// --publish batch (the default) goes through ArchiveService::ingest_batch,
// B messages per call, stored and parsed on T threads, the next batch
// prepared while one is published (as a sync does); --publish single calls
// ingest_raw from T threads, one message at a time, as each sync did before.
// With EML_DIR, every regular file ending in ".eml" below it is ingested (in
// path order) instead of the generated corpus; --write-corpus writes the
// generated corpus there (so other programs can be timed on the same files).
// --without-fts drops the full-text triggers of the fresh archive first, to
// measure their share; --fts-config KEY=N sets one of the full-text table's
// own settings (pgsz, crisismerge, ...) in the fresh archive first, to weigh
// one against the defaults (batches switch automerge off while they run and
// merge the index themselves, so it changes single publishing only).
// --hold-ms and --hold-text-kb set the batch's limits on one hold of the
// write lock (its time, and the text it indexes) in place of the defaults, to
// weigh throughput against the waits another writer sees.
// Without --root the archive goes to a fresh folder under
// the system's temporary directory, removed at the end. --into DIR ingests
// into the archive already at DIR instead (an archive_fixture root, say), and
// keeps it: the cost per message there, beside that of a fresh archive, shows
// whether ingestion slows as the archive grows. Besides the totals it prints
// the cost per message of each tenth of the run.
//
//   ingest_bench --large-mb M [--large-shape NAME] [--without-fts]
//
// ingests one message of about M MB into a fresh archive, once through
// ingest_raw and once through ingest_batch, each in a child process, and
// prints the peak resident memory over what the process held before the
// message was made (the message itself included), that as a multiple of
// the message's size, the parts stored and the bytes of its text the search
// index holds. One message per shape, or only NAME: "plain" (8-bit
// text), "html-qp" (HTML in quoted-printable, partly Chinese), "utf8-b64" and
// "gbk-b64" (Chinese text in base64), "many-parts" (multipart of 20 KB text
// and HTML parts), "attachment" (a short text and one large base64
// attachment).
#include <iconv.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/memory.h"
#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "storage/database.h"
#include "support/corpus.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/tasks.h"

namespace fs = std::filesystem;
using brevant::Bytes;
using brevant::bench::base64_lines;
using brevant::bench::quoted_printable;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<fs::path> eml_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".eml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: ingest_bench [--messages N] [--shape mixed|small] [--seed S] [--publish batch|single]\n"
               "                    [--batch B] [--threads T] [--without-fts] [--fts-config KEY=N] [--hold-ms M]\n"
               "                    [--hold-text-kb K]\n"
               "                    [--root DIR | --into DIR] [EML_DIR]\n"
               "       ingest_bench --write-corpus DIR [--messages N] [--shape mixed|small] [--seed S]\n"
               "       ingest_bench --large-mb M [--large-shape NAME] [--without-fts]\n");
  std::exit(2);
}

// Seconds this thread has spent runnable but waiting for a core (Linux's
// scheduler statistics; 0 where there are none): on a shared machine, the
// part of the publishing thread's wall time that other work took.
double runqueue_seconds() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long running = 0, waiting = 0;
  if (!(in >> running >> waiting)) return 0;
  return static_cast<double>(waiting) / 1e9;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

brevant::archive::RemoteMessageLocation location_of(std::int64_t i) {
  brevant::archive::RemoteMessageLocation loc;
  loc.account_email = "me@example.com";
  loc.mailbox_name = "INBOX";
  loc.uid_validity = "1";
  loc.imap_uid = i + 1;
  loc.mailbox_role = "inbox";
  loc.flags = {i % 3 ? "\\Seen" : "\\Flagged"};
  return loc;
}

// Takes the write lock every 5 ms and keeps the longest and the sorted waits.
class LockProbe {
 public:
  explicit LockProbe(std::mutex& lock)
      : thread_(brevant::tasks::spawn_thread("lock-probe", [this, &lock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto asked = Clock::now();
            { std::lock_guard guard(lock); }
            waits_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        })) {}
  // Stops the probe; returns {p99, max} in milliseconds.
  std::pair<double, double> finish() {
    thread_.request_stop();
    thread_.join();
    if (waits_.empty()) return {0, 0};
    std::sort(waits_.begin(), waits_.end());
    return {waits_[waits_.size() * 99 / 100], waits_.back()};
  }

 private:
  std::vector<double> waits_;
  std::jthread thread_;
};

// A plain-text message of about `bytes`, in lines of words.
std::string large_text_message(std::size_t bytes) {
  static const char* const kWords[] = {"archive", "message", "quarterly", "report", "meeting", "budget",
                                       "schedule", "review", "draft", "invoice", "project", "update"};
  std::mt19937_64 rng(7);
  std::string m = "From: a@example.com\r\nTo: b@example.org\r\nSubject: large\r\n"
                  "Date: Tue, 7 May 2024 09:08:07 +0800\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  m.reserve(bytes + 256);
  std::size_t line = 0;
  while (m.size() < bytes) {
    const char* word = kWords[rng() % std::size(kWords)];
    m += word;
    line += std::strlen(word) + 1;
    if (line > 72) {
      m += "\r\n";
      line = 0;
    } else {
      m += ' ';
    }
  }
  return m;
}

constexpr const char* kLargeShapes[] = {"plain", "html-qp", "utf8-b64", "gbk-b64", "many-parts", "attachment"};

// Text of about `bytes` in lines of words; every third word Chinese when
// `chinese`.
std::string words_text(std::size_t bytes, bool chinese, std::uint64_t seed) {
  static const char* const kWords[] = {"archive", "message", "quarterly", "report", "meeting", "budget",
                                       "schedule", "review", "draft", "invoice", "project", "update"};
  static const char* const kChinese[] = {"预算", "会议", "报告", "项目", "审批", "合同", "季度", "安排"};
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(bytes + 128);
  std::size_t line = 0;
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    const char* word = chinese && n % 3 == 0 ? kChinese[rng() % std::size(kChinese)] : kWords[rng() % std::size(kWords)];
    out += word;
    line += std::strlen(word) + 1;
    if (line > 72) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GBK converter");
  std::string out(utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("GBK conversion failed");
  out.resize(out.size() - out_left);
  return out;
}

// A message of the named shape and about `bytes` in all.
std::string large_message(const std::string& shape, std::size_t bytes) {
  if (shape == "plain") return large_text_message(bytes);
  const std::string head =
      "From: a@example.com\r\nTo: b@example.org\r\nSubject: large " + shape +
      "\r\nDate: Tue, 7 May 2024 09:08:07 +0800\r\nMIME-Version: 1.0\r\n";
  if (shape == "html-qp") {
    std::string html = "<html><body>\r\n<p style=\"margin:0\">";
    for (char c : words_text(bytes / 2, true, 11)) {
      if (c == '\r') continue;
      html += c == '\n' ? std::string("</p>\r\n<p style=\"margin:0\">") : std::string(1, c);
    }
    html += "</p>\r\n";
    html += "</body></html>\r\n";
    return head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quoted_printable(html);
  }
  if (shape == "utf8-b64" || shape == "gbk-b64") {
    const bool gbk = shape == "gbk-b64";
    std::string text = words_text(bytes * 3 / 4, true, 13);
    if (gbk) text = to_gbk(text);
    return head + "Content-Type: text/plain; charset=" + (gbk ? "gbk" : "utf-8") +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(text);
  }
  const std::string boundary = "=-large-boundary-=";
  std::string m = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  if (shape == "many-parts") {
    for (int part = 0; m.size() < bytes; ++part) {
      const bool html = part % 2 == 1;
      const std::string text = words_text(20 * 1000, part % 3 == 0, 100 + part);
      m += "--" + boundary + "\r\nContent-Type: " + (html ? "text/html" : "text/plain") +
           "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           (html ? "<div>" + text + "</div>" : text) + "\r\n";
    }
  } else if (shape == "attachment") {
    std::mt19937_64 rng(17);
    std::string data(bytes * 3 / 4, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe file is attached.\r\n";
    m += "--" + boundary +
         "\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Disposition: attachment; "
         "filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(data);
  } else {
    throw std::invalid_argument("unknown shape: " + shape);
  }
  return m + "--" + boundary + "--\r\n";
}

// One message of `megabytes` ingested by each publishing path in a fresh
// archive, in a child process each so that every run starts from a clean heap.
void measure_large(std::size_t megabytes, const std::string& shape, bool without_fts) {
  for (const bool batch : {false, true}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      const fs::path root = fs::temp_directory_path() / ("ingest-bench-" + brevant::files::random_hex(8));
      int code = 0;
      {
        brevant::storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
        brevant::archive::BlobStore blobs(root / "store" / "blobs");
        brevant::archive::ArchiveService service(database, blobs);
        service.set_batch_workers(1);
        database.initialize();
        if (without_fts) {
          auto conn = database.session();
          conn.exec("DROP TRIGGER message_fts_insert; DROP TRIGGER message_fts_update; DROP TRIGGER message_fts_delete");
        }
        std::mutex write_lock;
        // Converters, tables and the worker loaded before the baseline.
        const Bytes warm(std::string("Subject: warm\r\n\r\nx"));
        std::vector<brevant::archive::IngestItem> warm_items{{&warm, location_of(1000000)}};
        (void)service.ingest_batch(warm_items, write_lock);
        malloc_trim(0);
        const std::size_t before = brevant::bench::status_bytes("VmRSS:");
        const Bytes raw(large_message(shape, megabytes * 1000 * 1000));
        malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak restarts here
        const std::size_t with_message = brevant::bench::status_bytes("VmRSS:");
        const auto start = Clock::now();
        try {
          if (batch) {
            std::vector<brevant::archive::IngestItem> items{{&raw, location_of(0)}};
            (void)service.ingest_batch(items, write_lock);
          } else {
            (void)service.ingest_raw(raw, location_of(0), std::nullopt, write_lock);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "ingestion failed: %s\n", e.what());
          code = 1;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        const std::size_t peak = std::max(brevant::bench::status_bytes("VmHWM:"), with_message);
        const double size = static_cast<double>(raw.size());
        // What was taken, so a shape cut short by a parser limit shows, and
        // the text the index holds for it (none without the index).
        std::int64_t parts = 0, indexed = 0;
        {
          auto conn = database.session();
          parts = conn.scalar<std::int64_t>(
                      "SELECT count(*) FROM mime_parts WHERE artifact_id = (SELECT max(artifact_id) FROM mime_parts)")
                      .value_or(0);
          indexed = conn.scalar<std::int64_t>(
                            "SELECT length(CAST(body_text AS BLOB)) FROM message_fts"
                            " WHERE rowid = (SELECT max(id) FROM message_artifacts)")
                        .value_or(0);
        }
        std::printf(
            "large message %-10s %6.1f MB, %-6s: peak %7.1f MB = %4.1fx its size, %.2f s, %lld parts, %.2f MB "
            "indexed%s\n",
            shape.c_str(), size / 1e6, batch ? "batch" : "single", static_cast<double>(peak - before) / 1e6,
            static_cast<double>(peak - before) / size, secs, static_cast<long long>(parts),
            static_cast<double>(indexed) / 1e6, without_fts ? ", without FTS" : "");
        std::fflush(stdout);
      }
      std::error_code ec;
      fs::remove_all(root, ec);
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t messages = 5000;
  std::size_t threads = 8;
  std::int64_t batch = 50;
  std::uint64_t seed = 1;
  bool single = false, without_fts = false;
  brevant::archive::BatchOptions options;
  brevant::bench::CorpusShape shape = brevant::bench::CorpusShape::mixed;
  std::string root_arg, into_arg, eml_dir, write_corpus;
  std::size_t large_mb = 0;
  std::string large_shape;
  std::vector<std::pair<std::string, std::int64_t>> fts_config;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (!std::strcmp(argv[i], "--messages")) {
      messages = std::stoll(value());
    } else if (!std::strcmp(argv[i], "--threads")) {
      threads = std::max<std::size_t>(1, std::stoul(value()));
    } else if (!std::strcmp(argv[i], "--batch")) {
      batch = std::max<std::int64_t>(1, std::stoll(value()));
    } else if (!std::strcmp(argv[i], "--seed")) {
      seed = std::stoull(value());
    } else if (!std::strcmp(argv[i], "--shape")) {
      try {
        shape = brevant::bench::corpus_shape(value());
      } catch (const std::exception&) {
        usage();
      }
    } else if (!std::strcmp(argv[i], "--publish")) {
      const std::string mode = value();
      if (mode != "batch" && mode != "single") usage();
      single = mode == "single";
    } else if (!std::strcmp(argv[i], "--hold-ms")) {
      options.hold_budget = std::chrono::milliseconds(std::max<std::int64_t>(1, std::stoll(value())));
    } else if (!std::strcmp(argv[i], "--hold-text-kb")) {
      options.index_text_budget = std::max<std::size_t>(1, std::stoul(value())) * 1024;
    } else if (!std::strcmp(argv[i], "--fts-config")) {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos) usage();
      fts_config.emplace_back(kv.substr(0, eq), std::stoll(kv.substr(eq + 1)));
    } else if (!std::strcmp(argv[i], "--without-fts")) {
      without_fts = true;
    } else if (!std::strcmp(argv[i], "--root")) {
      root_arg = value();
    } else if (!std::strcmp(argv[i], "--into")) {
      into_arg = value();
    } else if (!std::strcmp(argv[i], "--write-corpus")) {
      write_corpus = value();
    } else if (!std::strcmp(argv[i], "--large-mb")) {
      try {
        large_mb = std::stoull(value());
      } catch (const std::exception&) {
        usage();
      }
    } else if (!std::strcmp(argv[i], "--large-shape")) {
      large_shape = value();
      if (std::find(std::begin(kLargeShapes), std::end(kLargeShapes), large_shape) == std::end(kLargeShapes)) usage();
    } else if (argv[i][0] == '-') {
      usage();
    } else {
      eml_dir = argv[i];
    }
  }

  if (large_mb > 0) {
    for (const char* name : kLargeShapes) {
      if (large_shape.empty() || large_shape == name) measure_large(large_mb, name, without_fts);
    }
    return 0;
  }

  if (!write_corpus.empty()) {
    fs::create_directories(write_corpus);
    double bytes = 0;
    for (std::int64_t i = 0; i < messages; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%06lld.eml", static_cast<long long>(i));
      const std::string raw = brevant::bench::corpus_message(shape, seed, i);
      bytes += static_cast<double>(raw.size());
      brevant::files::atomic_write(fs::path(write_corpus) / name, raw, {.sync = false});
    }
    std::printf("wrote %lld messages, %.1f MB, to %s\n", static_cast<long long>(messages), bytes / 1e6,
                write_corpus.c_str());
    return 0;
  }

  std::vector<fs::path> files;
  if (!eml_dir.empty()) {
    files = eml_files(eml_dir);
    messages = static_cast<std::int64_t>(files.size());
  }
  auto load = [&](std::int64_t i) {
    return files.empty() ? Bytes(brevant::bench::corpus_message(shape, seed, i)) : brevant::files::read_bytes(files[i]);
  };

  if (!root_arg.empty() && !into_arg.empty()) usage();
  const bool into = !into_arg.empty();
  const bool temporary = root_arg.empty() && !into;
  const fs::path root = temporary ? fs::temp_directory_path() / ("ingest-bench-" + brevant::files::random_hex(8))
                                  : fs::path(into ? into_arg : root_arg);
  if (into && !fs::exists(root / "data" / "brevant.db")) {
    std::fprintf(stderr, "%s holds no archive (data/brevant.db)\n", root.c_str());
    return 2;
  }
  if (into && without_fts) {
    std::fprintf(stderr, "--without-fts only drops the triggers of a fresh archive\n");
    return 2;
  }
  if (into && !fts_config.empty()) {
    std::fprintf(stderr, "--fts-config only changes a fresh archive\n");
    return 2;
  }
  if (!into && fs::exists(root) && !fs::is_empty(root)) {
    std::fprintf(stderr, "%s is not empty: the benchmark needs a fresh archive (or --into)\n", root.c_str());
    return 2;
  }
  int rc = 0;
  {
    brevant::storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
    brevant::archive::BlobStore blobs(root / "store" / "blobs");
    brevant::archive::ArchiveService service(database, blobs);
    service.set_batch_workers(threads);
    database.initialize();
    std::int64_t held_before = 0;
    {
      auto conn = database.session();
      held_before = conn.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts").value_or(0);
    }
    if (without_fts) {
      auto conn = database.session();
      conn.exec("DROP TRIGGER message_fts_insert; DROP TRIGGER message_fts_update; DROP TRIGGER message_fts_delete");
    }
    for (const auto& [key, v] : fts_config) {
      auto conn = database.session();
      conn.execute("INSERT INTO message_fts(message_fts, rank) VALUES (?, ?)", key, v);
    }
    std::mutex write_lock;

    std::atomic<std::int64_t> bytes{0}, created{0}, failed_parse{0};
    // The cost per message of each tenth (or a little more: whole batches)
    // of the run, as it is published.
    const std::int64_t tenth = std::max<std::int64_t>(1, messages / 10);
    std::vector<double> tenths;  // microseconds per message
    std::int64_t tenth_from = 0;
    auto tenth_start = Clock::now();
    auto published = [&](std::int64_t done) {
      if (done - tenth_from < tenth && done != messages) return;
      const auto now = Clock::now();
      tenths.push_back(std::chrono::duration<double, std::micro>(now - tenth_start).count() /
                       static_cast<double>(done - tenth_from));
      tenth_from = done;
      tenth_start = now;
    };
    rusage before{}, publisher_before{};
    const double runqueue_before = runqueue_seconds();
    getrusage(RUSAGE_SELF, &before);
    getrusage(RUSAGE_THREAD, &publisher_before);
    const auto start = Clock::now();
    LockProbe probe(write_lock);
    try {
      if (single) {
        std::atomic<std::int64_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex tenth_mutex;
        std::int64_t ingested = 0;
        brevant::tasks::WorkerPool pool(threads, "ingest-bench");
        std::vector<std::future<void>> workers;
        for (std::size_t t = 0; t < threads; ++t) {
          workers.push_back(pool.submit([&] {
            for (std::int64_t i = next++; i < messages && !failed; i = next++) {
              const Bytes raw = load(i);
              try {
                auto result = service.ingest_raw(raw, location_of(i), std::nullopt, write_lock);
                bytes += static_cast<std::int64_t>(raw.size());
                if (result.artifact_created) ++created;
                if (result.parse_status != "parsed") ++failed_parse;
                std::lock_guard lock(tenth_mutex);
                published(++ingested);
              } catch (...) {
                failed = true;
                throw;
              }
            }
          }));
        }
        for (auto& w : workers) w.get();
      } else {
        // As the synchroniser does: the next batch is read and handed to the
        // archive's workers (stored and parsed) while this one is published.
        struct ReadBatch {
          std::unique_ptr<std::vector<Bytes>> raws;  // apart, so the items' pointers survive moves
          std::vector<brevant::archive::IngestItem> items;
          brevant::archive::PreparingBatch preparing;
        };
        brevant::tasks::SerialExecutor reader("corpus-reader");
        auto read_batch = [&](std::int64_t from) {
          return reader.submit([&, from] {
            ReadBatch b;
            b.raws = std::make_unique<std::vector<Bytes>>();
            for (std::int64_t i = from; i < std::min(messages, from + batch); ++i) b.raws->push_back(load(i));
            for (std::size_t k = 0; k < b.raws->size(); ++k) {
              b.items.push_back({&(*b.raws)[k], location_of(from + static_cast<std::int64_t>(k))});
            }
            b.preparing = service.prepare_batch(b.items, write_lock, options);
            return b;
          });
        };
        auto pending = read_batch(0);
        for (std::int64_t from = 0; from < messages; from += batch) {
          ReadBatch b = pending.get();
          if (from + batch < messages) pending = read_batch(from + batch);
          for (const auto& raw : *b.raws) bytes += static_cast<std::int64_t>(raw.size());
          for (const auto& result : service.ingest_batch(b.items, b.preparing, write_lock, options)) {
            if (result.artifact_created) ++created;
            if (result.parse_status != "parsed") ++failed_parse;
          }
          published(from + static_cast<std::int64_t>(b.items.size()));
        }
        if (pending.valid()) pending.wait();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ingestion failed: %s\n", e.what());
      rc = 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [wait_p99, wait_max] = probe.finish();
    rusage after{}, publisher_after{};
    getrusage(RUSAGE_SELF, &after);
    getrusage(RUSAGE_THREAD, &publisher_after);
    const double runqueue = runqueue_seconds() - runqueue_before;
    const double mb = static_cast<double>(bytes.load()) / 1e6;
    std::printf("corpus            %s\n",
                files.empty() ? (shape == brevant::bench::CorpusShape::mixed ? "generated, mixed" : "generated, small")
                              : eml_dir.c_str());
    std::printf("messages          %lld (%lld artifacts, %lld unparseable)\n", static_cast<long long>(messages),
                static_cast<long long>(created.load()), static_cast<long long>(failed_parse.load()));
    std::printf("publish           %s, %zu threads%s%s\n", single ? "single" : "batch", threads,
                single ? ""
                       : (", batch " + std::to_string(batch) + ", holds of " +
                          std::to_string(options.hold_budget.count()) + " ms / " +
                          std::to_string(options.index_text_budget / 1024) + " KB of text")
                             .c_str(),
                without_fts ? ", without FTS" : "");
    std::printf("raw size          %.1f MB\n", mb);
    std::printf("wall time         %.2f s\n", seconds);
    std::printf("CPU time          %.2f s\n", cpu_seconds(after) - cpu_seconds(before));
    // With batches, this thread publishes every one: the part of the work
    // that runs on one core, under the write lock.
    if (!single) {
      std::printf("publishing thread %.2f s CPU, %.2f s waiting for a core\n",
                  cpu_seconds(publisher_after) - cpu_seconds(publisher_before), runqueue);
    }
    std::printf("messages/s        %.0f\n", static_cast<double>(messages) / seconds);
    std::printf("MB/s              %.2f\n", mb / seconds);
    std::printf("write-lock wait   p99 %.1f ms, max %.1f ms\n", wait_p99, wait_max);
    std::printf("peak memory       %.1f MB\n", static_cast<double>(after.ru_maxrss) / 1024.0);
    if (messages > 0) {
      const double cpu = cpu_seconds(after) - cpu_seconds(before);
      std::printf("per message       %.0f us wall, %.0f us CPU, into an archive of %lld messages\n",
                  seconds * 1e6 / static_cast<double>(messages), cpu * 1e6 / static_cast<double>(messages),
                  static_cast<long long>(held_before));
      std::printf("by tenths        ");
      for (double us : tenths) std::printf(" %.0f", us);
      std::printf(" us wall per message\n");
    }
  }
  if (temporary) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
