// Builds a synthetic archive and prints how long the message list takes:
// first pages (default view, inbox, a 3-character search), a deep page, a
// locate and a page jump, each with its total count.
// Usage: list_bench [messages] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/config/settings.h"
#include "storage/database.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"
#include "support/archive_fixture.h"
#include "utils/files.h"

namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Best of a few runs, in milliseconds.
double best_of(int runs, const std::function<void()>& work) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto start = Steady::now();
    work();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brevant;
  using namespace brevant::storage;
  namespace fs = std::filesystem;
  std::int64_t messages = argc > 1 ? std::atoll(argv[1]) : 100000;
  bool own_dir = argc <= 2;
  fs::path dir = own_dir ? fs::temp_directory_path() / ("brevant-list-bench-" + files::random_hex(6)) : fs::path(argv[2]);
  fs::create_directories(dir);
  {
    ArchiveDatabase db((dir / "archive.sqlite3").string());
    db.initialize();
    auto start = Steady::now();
    bench::ArchiveFixtureOptions options;
    options.messages = messages;
    bench::build_synthetic_archive(db, options);
    std::printf("fixture: %lld messages in %.1f s\n", static_cast<long long>(messages), ms_since(start) / 1000);

    config::Settings settings;
    settings.mail_groups.path = (dir / "mail-groups.yaml").string();
    MailQueryHost host{db, settings};
    Session session = db.session();
    constexpr int limit = 50;

    auto page_and_total = [&](const char* name, const MailListParams& params) {
      std::int64_t total = 0;
      double page_ms = best_of(3, [&] {
        auto sel = mail_list_statement(host, params);
        (void)flat_mail_page(session, sel, std::nullopt, limit);
      });
      double total_ms = best_of(3, [&] { total = statement_total(session, mail_list_statement(host, params)); });
      std::printf("%-28s first page %8.2f ms   total %8.2f ms   (%lld rows)\n", name, page_ms, total_ms,
                  static_cast<long long>(total));
    };
    MailListParams all;
    page_and_total("default view", all);
    MailListParams inbox;
    inbox.direction = "incoming";
    page_and_total("inbox", inbox);
    MailListParams search;
    search.q = bench::kFixtureChineseTerm;
    page_and_total("search (3 characters)", search);
    MailListParams two;
    two.q = "季度";
    page_and_total("search (2 characters)", two);

    auto sel = mail_list_statement(host, all);
    std::vector<std::optional<std::string>> chain;
    double jump_ms = best_of(3, [&] { chain = flat_page_cursors(session, sel, "m.sent_at", "m.id", limit, 1000); });
    double deep_ms = best_of(3, [&] { (void)flat_mail_page(session, sel, keyset_before(chain.back()), limit); });
    std::printf("%-28s %8.2f ms (chain of %zu)\n", "page jump to 1000", jump_ms, chain.size());
    std::printf("%-28s %8.2f ms\n", "deep page (1000)", deep_ms);
    auto deep = flat_mail_page(session, sel, keyset_before(chain.back()), limit);
    if (!deep.rows.empty()) {
      std::int64_t target = deep.rows.back().id;
      std::optional<LocateResult> found;
      double locate_ms = best_of(3, [&] { found = flat_locate(session, sel, target, limit); });
      std::printf("%-28s %8.2f ms (page %lld)\n", "locate", locate_ms, found ? static_cast<long long>(found->page) : -1LL);
    }
  }
  if (own_dir) fs::remove_all(dir);
  return 0;
}
