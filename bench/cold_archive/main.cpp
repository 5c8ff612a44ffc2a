// Exports a generated archive into a cold-archive pack, deletes the local
// copies and imports the pack back, printing for each step its wall time,
// MB/s over the message bytes and the peak resident memory of that step
// (the goal: streaming, so the peak does not grow with the pack). Figures
// only; nothing is asserted.
//
//   cold_archive_bench [--messages N=5000] [--shape mixed|small] [--seed S=1]
//                      [--scrypt-n N=131072] [--root DIR]
//
// Peak memory is the process's high-water mark, reset before each step
// (/proc/self/clear_refs) to the resident size the step starts from (shown
// too); it includes scrypt's 128·N·8 bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "archive/cold/cold_archive.h"
#include "core/config/settings.h"
#include "support/corpus.h"
#include "support/timing.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using namespace brevant;

// A field of /proc/self/status in MiB.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  double kib = 0;
  while (std::getline(status, line)) {
    // Callers pass the name with its colon, such as "VmRSS:", so only that exact field matches.
    // strtod skips the padding after it and stops at the unit: a line reading 2048 kB returns 2.0.
    // A field that is not found leaves 0.
    if (line.rfind(field, 0) == 0) kib = std::strtod(line.c_str() + std::strlen(field), nullptr);
  }
  return kib / 1024.0;
}

// The resident memory a step starts from; the high-water mark is reset to it.
double start_step() {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the reset has been written before the resident size is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mib("VmRSS:");
}

// Reads the high-water mark at the moment of the call, so it has to run before the next
// start_step() resets it. Rates use decimal megabytes and memory uses MiB: 50,000,000 bytes in 500
// ms is 50 / 0.5 = 100 MB/s.
void report(const char* step, double ms, std::int64_t bytes, double start_rss) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-8s %9.1f ms  %8.1f MB/s  peak %7.1f MiB (started at %.1f MiB)\n", step, ms, mb / (ms / 1000.0),
              status_mib("VmHWM:"), start_rss);
}

}  // namespace

// Exits 2 on an unknown argument, and 1 when export, delete or import throws or the import brings
// back a different number of messages than were deleted.
int main(int argc, char** argv) {
  std::int64_t messages = 5000;
  std::string shape = "mixed";
  std::uint64_t seed = 1;
  std::uint32_t scrypt_n = archive::SCRYPT_N;
  std::string root_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value it returns, so the loop does not take that value for an option. At
    // the end of the line it yields an empty string: a trailing --messages then means 0, and a
    // trailing --root falls back to the temporary folder.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--messages") messages = std::atoll(next().c_str());
    else if (a == "--shape") shape = next();
    else if (a == "--seed") seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--scrypt-n") scrypt_n = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--root") root_arg = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // The random suffix keeps runs apart. Only this generated folder is removed at the end; one
  // named with --root stays.
  const fs::path root = root_arg.empty() ? fs::temp_directory_path() / ("cold-bench-" + files::random_hex(4)) : fs::path(root_arg);
  fs::create_directories(root);
  int rc = 0;
  {
    // This scope destroys the services and the database before the folder beneath them is removed.
    config::Settings settings;
    settings.archive.data_root = root.string();
    storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
    database.initialize();
    archive::BlobStore blobs(root / "store" / "blobs");
    archive::ArchiveService archive(database, blobs);
    // One mutex for all writers: ingest, export and import are handed the mutex itself, while the
    // delete step locks it here and passes proof of that.
    std::mutex write_lock;

    // The fill time covers generating the messages as well as ingesting them.
    auto start = bench::Steady::now();
    std::int64_t total = 0;
    const auto corpus = bench::corpus_shape(shape);
    // The inner loop advances done, in batches of at most 200: 450 messages go in as 200, 200 and
    // 50.
    for (std::int64_t done = 0; done < messages;) {
      std::vector<Bytes> raws;
      std::vector<archive::IngestItem> items;
      for (int k = 0; k < 200 && done < messages; ++k, ++done) {
        raws.emplace_back(bench::corpus_message(corpus, seed, done));
        total += static_cast<std::int64_t>(raws.back().size());
      }
      // Items point into raws, so they are built only once raws is complete; a later emplace_back
      // could reallocate and leave the pointers dangling.
      for (std::size_t k = 0; k < raws.size(); ++k) {
        // By now done includes this batch, so its size is taken off again. In the second batch of
        // 200, done is 400 and k = 0 gives 400 - 200 + 0 + 1 = 201, following on from 200.
        const std::int64_t uid = done - static_cast<std::int64_t>(raws.size()) + static_cast<std::int64_t>(k) + 1;
        items.push_back({&raws[k], archive::RemoteMessageLocation{.account_email = "me@example.com",
                                                                  .mailbox_name = "INBOX",
                                                                  .uid_validity = "1",
                                                                  .imap_uid = uid,
                                                                  .mailbox_role = "inbox"}});
      }
      archive.ingest_batch(items, write_lock);
    }
    std::printf("archive: %lld messages, %.1f MB, filled in %.1f s (%s, scrypt N=%u)\n",
                static_cast<long long>(messages), static_cast<double>(total) / 1e6, bench::ms_since(start) / 1000.0,
                shape.c_str(), scrypt_n);
    auto host = std::make_shared<storage::MailQueryHost>(storage::MailQueryHost{database, settings});
    archive::ColdArchiveOptions options;
    options.scrypt_n = scrypt_n;
    // The lambda holds its own shared_ptr copy, so the host lives as long as the callback does.
    archive::ColdArchiveService cold(database, blobs, archive, root, [host] { return host; },
                                 archive::COLD_DEFAULT_MAX_BLOB_BYTES, std::int64_t{1} << 40, options);
    archive::ColdSelection all;
    // A cut-off far in the future is the only condition set on the selection.
    all.before = std::chrono::sys_days(std::chrono::year(2100) / 1 / 1);
    const std::string password = "bench password";
    try {
      // The peak is reset before the clock starts, so the /proc access is not timed.
      double rss = start_step();
      start = bench::Steady::now();
      const auto exported = cold.export_pack(all, password, std::nullopt, &write_lock);
      report("export", bench::ms_since(start), exported.blob_bytes, rss);
      std::printf("         pack %s: %lld messages, %.1f MB\n", exported.pack_name.c_str(),
                  static_cast<long long>(exported.artifact_count),
                  static_cast<double>(fs::file_size(exported.pack_path)) / 1e6);

      rss = start_step();
      start = bench::Steady::now();
      // The plan is read before write_lock is taken, so other writers would be held up only by the
      // deletion itself. The two parts are printed separately below.
      const auto plan = cold.read_delete_plan(exported.pack_name, password);
      const double plan_ms = bench::ms_since(start);
      archive::ColdDeleteResult deleted;
      {
        // The block releases the mutex before import_pack is given the same one.
        std::unique_lock lock(write_lock);
        deleted = cold.delete_planned(plan, storage::WriteLockHeld(lock));
      }
      // start was not reset after planning, so this figure covers plan and deletion together. The
      // rate is over the exported message bytes, as in the other two steps, which keeps the three
      // comparable.
      report("delete", bench::ms_since(start), exported.blob_bytes, rss);
      std::printf("         plan (decryption, checks) %.1f ms, then under write_lock %.1f ms\n", plan_ms,
                  bench::ms_since(start) - plan_ms);
      std::printf("         %lld messages and %lld files removed\n", static_cast<long long>(deleted.deleted_artifacts),
                  static_cast<long long>(deleted.deleted_blobs));

      rss = start_step();
      start = bench::Steady::now();
      const auto imported = cold.import_pack(password, exported.pack_name, std::nullopt, &write_lock);
      report("import", bench::ms_since(start), exported.blob_bytes, rss);
      std::printf("         %lld imported, %lld locations restored\n", static_cast<long long>(imported.imported),
                  static_cast<long long>(imported.entries_restored));
      // Round-trip check: 5000 messages deleted and 4990 imported gives exit code 1, though the
      // figures are still printed.
      if (imported.imported != deleted.deleted_artifacts) rc = 1;
    } catch (const std::exception& e) {
      // A failure skips the remaining steps but still reaches the cleanup below.
      std::fprintf(stderr, "failed: %s\n", e.what());
      rc = 1;
    }
  }
  if (root_arg.empty()) {
    // The error_code overload keeps a failed cleanup from throwing or changing the exit code.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
