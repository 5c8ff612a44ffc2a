// Builds a synthetic archive and prints how long the message list takes:
// first pages (default view, inbox, a 3-character search), a deep page, a
// locate and a page jump, each with its total count; then the conversation
// form: matched sets per account partition, first and deep pages, a jump, a
// locate and the attachment conversations.
// Usage: list_bench [messages] [directory]
// A directory that already holds a filled archive is reused as it is, so
// repeated runs skip the fixture build (an archive_fixture root, with its
// database at data/brevant.db, is used where it lies); BREVANT_BENCH_SQL=1 prints each
// statement's SQL text for EXPLAIN QUERY PLAN by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/args.h"
#include "analysis/conversation_pages.h"
#include "analysis/thread_index_service.h"
#include "core/config/settings.h"
#include "storage/database.h"
#include "storage/flat_pages.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"
#include "support/archive_fixture.h"
#include "support/timing.h"
#include "utils/env.h"
#include "utils/files.h"

namespace {

using brevant::bench::Steady;
using brevant::bench::ms_since;
using brevant::bench::best_of;

// The statement with its parameters written in as literals, for pasting into
// the sqlite3 shell (our fragments hold no "?" inside literals).
std::string inlined(const std::string& text, const std::vector<brevant::storage::SqlValue>& params) {
  std::string out;
  std::size_t next = 0;
  for (char c : text) {
    if (c != '?' || next >= params.size()) {
      out.push_back(c);
      continue;
    }
    const auto& v = params[next++];
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*i);
    } else if (auto* t = std::get_if<std::string>(&v)) {
      out.push_back('\'');
      for (char ch : *t) {
        if (ch == '\'') out.push_back('\'');
        out.push_back(ch);
      }
      out.push_back('\'');
    } else {
      out += "NULL";
    }
  }
  return out;
}

}  // namespace

constexpr const char* kUsage = "list_bench [messages] [directory]";

int main(int argc, char** argv) {
  using namespace brevant;
  using namespace brevant::storage;
  namespace fs = std::filesystem;
  const auto args = bench::positional_args(argc, argv, kUsage, 2);
  std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  bool own_dir = args.size() < 2;
  fs::path dir = own_dir ? fs::temp_directory_path() / ("brevant-list-bench-" + files::random_hex(6)) : fs::path(args[1]);
  fs::create_directories(dir);
  {
    const fs::path fixture_db = dir / "data" / "brevant.db";
    ArchiveDatabase db((fs::exists(fixture_db) ? fixture_db : dir / "archive.sqlite3").string());
    db.initialize();
    bench::fill_unless_filled(db, messages);
    const bool print_sql = env::get("BREVANT_BENCH_SQL").value_or("") == "1";

    config::Settings settings;
    settings.mail_groups.path = (dir / "mail-groups.yaml").string();
    MailQueryHost host{db, settings};
    Session session = db.session();
    constexpr int limit = 50;

    // "cold": the result cache emptied before each run, as after any
    // commit to the archive; "warm": answered from it.
    auto cold = [&](const std::function<void()>& work) {
      return best_of(3, [&] {
        list_cache::clear();
        work();
      });
    };
    auto page_and_total = [&](const char* name, const MailListParams& params) {
      std::int64_t total = 0;
      double page_ms = best_of(3, [&] {
        auto sel = mail_list_statement(host, params);
        (void)flat_list_page(session, sel, std::nullopt, limit);
      });
      double whole_ms = best_of(3, [&] {
        auto sel = mail_list_statement(host, params);
        (void)flat_list_page(session, Selection{sel.from, sel.whole_set_where()}, std::nullopt, limit);
      });
      double cold_ms = cold([&] { total = statement_total(session, mail_list_statement(host, params)); });
      double warm_ms = best_of(3, [&] { total = statement_total(session, mail_list_statement(host, params)); });
      // The same count in the whole-set form, as before the counting shapes.
      double whole_total_ms = cold([&] {
        auto sel = mail_list_statement(host, params);
        sel.count_set.reset();
        sel.left_out.reset();
        (void)statement_total(session, sel);
      });
      if (print_sql) {
        auto sel = mail_list_statement(host, params);
        std::printf("-- %s (page form)\nSELECT count(*) FROM %s WHERE %s;\n", name, std::string(sel.from.view()).c_str(),
                    inlined(sel.where.text(), sel.where.params()).c_str());
        std::printf("-- %s (whole-set form)\nSELECT count(*) FROM %s WHERE %s;\n", name,
                    std::string(sel.from.view()).c_str(),
                    inlined(sel.whole_set_where().text(), sel.whole_set_where().params()).c_str());
      }
      std::printf(
          "%-24s first page %7.2f ms (whole-set form %7.2f)   total cold %7.2f ms (whole-set form %7.2f)  warm %6.2f ms   "
          "(%lld rows)\n",
          name, page_ms, whole_ms, cold_ms, whole_total_ms, warm_ms, static_cast<long long>(total));
    };
    MailListParams all;
    page_and_total("default view", all);
    // A whole warm first page as a request reads it (its own unit of work,
    // total from the cache), on a new connection each time and on one from
    // the pool.
    {
      auto request = [&](bool pooled) {
        Session unit = pooled ? db.session() : db.open_connection();
        auto snapshot = unit.begin_read();
        const auto sel = mail_list_statement(host, all);
        (void)flat_list_page(unit, sel, std::nullopt, limit);
        snapshot.commit();
      };
      constexpr int kRequests = 200;
      auto per_request = [&](bool pooled) {
        return best_of(3, [&] {
                 for (int i = 0; i < kRequests; ++i) request(pooled);
               }) /
               kRequests;
      };
      const double fresh = per_request(false);
      const double pooled = per_request(true);
      std::printf("%-24s new connection %7.3f ms   pooled connection %7.3f ms\n", "warm first page unit", fresh,
                  pooled);
    }
    MailListParams inbox;
    inbox.direction = "incoming";
    page_and_total("inbox", inbox);
    MailListParams sent;
    sent.direction = "sent";
    page_and_total("sent view", sent);
    MailListParams account;
    account.account = "owner1@example.com";
    page_and_total("one account", account);
    MailListParams unread;
    unread.group = std::string(UNREAD_GROUP_ID);
    page_and_total("unread group", unread);
    MailListParams drafts;
    drafts.mailbox_role = "drafts";  // no such mailbox: nothing matches
    page_and_total("drafts (empty)", drafts);
    MailListParams rare;
    rare.contact = bench::kFixtureCcOnlyAddress;
    page_and_total("contact (1 in 97)", rare);
    MailListParams search;
    search.q = bench::kFixtureChineseTerm;
    page_and_total("search (3 characters)", search);
    MailListParams two;
    two.q = "季度";
    page_and_total("search (2 characters)", two);

    auto sel = mail_list_statement(host, all);
    std::vector<std::optional<std::string>> chain;
    double jump_cold = cold([&] { chain = flat_page_cursors(session, sel, "m.sent_at", "m.id", limit, 1000); });
    double jump_warm = best_of(3, [&] { chain = flat_page_cursors(session, sel, "m.sent_at", "m.id", limit, 1000); });
    double deep_ms = best_of(3, [&] { (void)flat_list_page(session, sel, keyset_before(chain.back()), limit); });
    std::printf("%-24s cold %7.2f ms  warm %6.2f ms (chain of %zu)\n", "page jump to 1000", jump_cold, jump_warm,
                chain.size());
    std::printf("%-24s %7.2f ms\n", "deep page (1000)", deep_ms);
    auto deep = flat_list_page(session, sel, keyset_before(chain.back()), limit).page;
    if (!deep.rows.empty()) {
      std::int64_t target = deep.rows.back().id;
      std::optional<LocateResult> found;
      double locate_cold = cold([&] { found = flat_locate(session, sel, target, limit); });
      double locate_warm = best_of(3, [&] { found = flat_locate(session, sel, target, limit); });
      std::printf("%-24s cold %7.2f ms  warm %6.2f ms (page %lld)\n", "locate", locate_cold, locate_warm,
                  found ? static_cast<long long>(found->page) : -1LL);
      // A message near the top, as after a notification, and a short jump.
      auto first = flat_list_page(session, sel, std::nullopt, limit).page;
      const std::int64_t recent = first.rows.back().id;
      double near_cold = cold([&] { found = flat_locate(session, sel, recent, limit); });
      std::printf("%-24s cold %7.2f ms (page %lld)\n", "locate near the top", near_cold,
                  found ? static_cast<long long>(found->page) : -1LL);
      double short_jump = cold([&] { chain = flat_page_cursors(session, sel, "m.sent_at", "m.id", limit, 5); });
      std::printf("%-24s cold %7.2f ms (chain of %zu)\n", "page jump to 5", short_jump, chain.size());
      // A state change commits, so the next total is counted afresh.
      (void)statement_total(session, mail_list_statement(host, all));
      // An even number of runs leaves the state as it was.
      double after_write = best_of(4, [&] {
        {
          Session writer = db.session();
          auto tx = writer.begin_write();
          writer.execute(
              "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1) "
              "ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1 - is_hidden",
              target);
          tx.commit();
        }
        (void)statement_total(session, mail_list_statement(host, all));
      });
      std::printf("%-24s %7.2f ms (including the write)\n", "total after a write", after_write);
    }
    // Conversation pages over all accounts: one id set per partition, then
    // the walk over the prebuilt index.
    {
      analysis::ThreadIndexService threads(db, analysis::list_filter_scope());
      auto build_start = Steady::now();
      auto index = threads.get();
      std::printf("%-24s %7.2f ms (%zu conversations)\n", "thread index build", ms_since(build_start),
                  index->threads().size());
      auto statement_for = [&](const MailListParams& base) {
        return [&host, base](const std::string& account) {
          MailListParams p = base;
          p.account.emplace(account);
          return mail_list_statement(host, p);
        };
      };
      auto conversation = [&](const char* name, const MailListParams& params) {
        auto sets = [&] {
          return analysis::thread_matching_ids_by_account(session, *threads.get(), mail_list_statement(host, params),
                                                          std::nullopt, statement_for(params));
        };
        auto clear_all = [] {
          list_cache::clear();
          analysis::clear_conversation_cache();
        };
        analysis::ConversationPage page;
        double cold_ms = best_of(3, [&] {
          clear_all();
          page = analysis::thread_page(session, *threads.get(), sets(), std::nullopt, limit);
        });
        double warm_ms = best_of(3, [&] { page = analysis::thread_page(session, *threads.get(), sets(), std::nullopt, limit); });
        std::vector<std::optional<std::string>> chain;
        double jump_ms = best_of(3, [&] { chain = analysis::thread_page_cursors(*threads.get(), sets(), limit, 100); });
        double deep_ms = best_of(3, [&] {
          (void)analysis::thread_page(session, *threads.get(), sets(), thread_keyset_before(chain.back()), limit);
        });
        std::printf("%-24s first page cold %7.2f ms  warm %6.2f ms   jump to 100 %6.2f ms   deep page %6.2f ms"
                    "   (%lld conversations)\n",
                    name, cold_ms, warm_ms, jump_ms, deep_ms, static_cast<long long>(page.total));
        auto deep = analysis::thread_page(session, *threads.get(), sets(), thread_keyset_before(chain.back()), limit);
        if (!deep.items.empty()) {
          std::optional<analysis::ThreadLocateResult> found;
          double locate_ms = best_of(3, [&] {
            found = analysis::thread_locate(*threads.get(), sets(), deep.items.back().latest.id,
                                            deep.items.back().account.value_or(""), limit);
          });
          std::printf("%-24s locate %7.2f ms (page %lld)\n", name, locate_ms,
                      found ? static_cast<long long>(found->page) : -1LL);
        }
      };
      conversation("conversations (all)", all);
      conversation("conversations (inbox)", inbox);

      auto parts = attachment_part_conditions(std::nullopt);
      auto attachment_statement = [&](const std::optional<std::string>& account) {
        return analysis::with_attachment_presence(mail_list_statement(host, MailListParams{.account = account}), parts);
      };
      auto attachment_sets = [&] {
        return analysis::thread_matching_ids_by_account(
            session, *threads.get(), attachment_statement(std::nullopt), std::nullopt,
            [&](const std::string& a) { return attachment_statement(a); });
      };
      analysis::AttachmentConversationPage apage;
      double a_cold = best_of(3, [&] {
        list_cache::clear();
        analysis::clear_conversation_cache();
        apage = analysis::attachment_thread_page(session, *threads.get(), attachment_sets(), parts, std::nullopt, limit);
      });
      double a_warm = best_of(3, [&] {
        apage = analysis::attachment_thread_page(session, *threads.get(), attachment_sets(), parts, std::nullopt, limit);
      });
      std::printf("%-24s first page cold %7.2f ms  warm %6.2f ms   (%lld conversations)\n", "attachment conversations",
                  a_cold, a_warm, static_cast<long long>(apage.total));
    }
  }
  if (own_dir) fs::remove_all(dir);
  return 0;
}
