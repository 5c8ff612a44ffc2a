// Creates a synthetic archive through the storage writers and prints how long
// creation, a full rebuild of the full-text index and full-text queries take.
// Usage: database_bench [messages] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/args.h"
#include "storage/database.h"
#include "support/archive_fixture.h"
#include "utils/files.h"

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Turns text into one quoted full-text string, doubling inner quotes, so that operators and
// punctuation in a term are not read as query syntax. The text say "hi" becomes "say ""hi""".
std::string fts_string(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

constexpr const char* kUsage = "database_bench [messages] [directory]";

int main(int argc, char** argv) {
  using namespace brevant;
  namespace fs = std::filesystem;
  const auto args = bench::positional_args(argc, argv, kUsage, 2);
  std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  // Without a second argument the run uses a random temporary folder and deletes it at the end; a
  // directory that was named is kept.
  bool own_dir = args.size() < 2;
  fs::path dir = own_dir ? fs::temp_directory_path() / ("brevant-db-bench-" + files::random_hex(6)) : fs::path(args[1]);
  fs::path db_path = dir / "archive.sqlite3";

  int status = 0;
  try {
    // Declared inside the try block so that the database is destroyed, on success or on an
    // exception, before the folder is removed.
    storage::ArchiveDatabase db(db_path.string());
    auto t0 = Steady::now();
    db.initialize();
    std::printf("initialize (new file):        %8.3f s\n", seconds_since(t0));

    auto t1 = Steady::now();
    auto summary = bench::build_synthetic_archive(db, {.messages = messages});
    double created = seconds_since(t1);
    std::printf("create %lld messages:      %8.3f s  (%.0f messages/s; %lld parts, %lld entries, %lld states)\n",
                static_cast<long long>(summary.messages), created, summary.messages / created,
                static_cast<long long>(summary.mime_parts), static_cast<long long>(summary.entries),
                static_cast<long long>(summary.local_states));

    // Closing first makes the next initialize() open a file that already holds the whole archive,
    // for comparison with the new-file figure above.
    db.close();
    auto t2 = Steady::now();
    db.initialize();
    std::printf("initialize (existing file):   %8.3f s\n", seconds_since(t2));

    auto t3 = Steady::now();
    // Runs on the filled archive, so the queries below search the index it has just rebuilt.
    db.rebuild_search_index();
    std::printf("rebuild_search_index:         %8.3f s\n", seconds_since(t3));

    auto conn = db.session();
    // The last term has two words; quoted by fts_string it is a phrase, matching only where they
    // stand next to each other in that order.
    for (const std::string& term : {std::string(bench::kFixtureChineseTerm), std::string(bench::kFixtureCcOnlyAddress),
                                   std::string("design review")}) {
      auto t4 = Steady::now();
      // The IN subquery counts each message once, even if the index returned its id more than
      // once.
      auto count = conn.scalar<std::int64_t>(
          "SELECT count(*) FROM message_artifacts WHERE id IN"
          " (SELECT artifact_id FROM message_fts WHERE message_fts MATCH ?)",
          fts_string(term));
      std::printf("fts query %-28s %8.3f s  (%lld matches)\n", ("\"" + term + "\":").c_str(), seconds_since(t4),
                  static_cast<long long>(count.value_or(0)));
    }
    auto t5 = Steady::now();
    // Unlike the counts above, this also has to order the matches by date, with the id settling
    // ties. The limit caps the result: 12 matches give 12 rows, 3000 give 50.
    auto newest = conn.scalar<std::int64_t>(
        "SELECT count(*) FROM (SELECT m.id FROM message_artifacts m WHERE m.id IN"
        " (SELECT artifact_id FROM message_fts WHERE message_fts MATCH ?) ORDER BY m.sent_at DESC, m.id DESC LIMIT 50)",
        fts_string(bench::kFixtureChineseTerm));
    std::printf("fts first page (50 newest):   %8.3f s  (%lld rows)\n", seconds_since(t5),
                static_cast<long long>(newest.value_or(0)));
    std::printf("database size:                %8.1f MiB\n", fs::file_size(db_path) / 1048576.0);
  } catch (const std::exception& e) {
    // Any exception ends the remaining measurements, but the temporary folder is still cleaned up.
    std::fprintf(stderr, "database_bench: %s\n", e.what());
    status = 1;
  }
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return status;
}
