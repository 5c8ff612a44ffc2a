// Times the plan of a layered mail-group summary over a synthetic archive:
// every summary read and every group-chat question rebuilds it, so it must
// stay cheap for groups of thousands of mails. No model is involved.
// Usage: group_summary_bench [messages] [archive-dir]
// With a directory the archive is kept there and reused by later runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/args.h"
#include "analysis/analysis_service.h"
#include "analysis/contact_index_service.h"
#include "analysis/message_scope.h"
#include "analysis/orchestrator.h"
#include "analysis/thread_index_service.h"
#include "support/archive_fixture.h"
#include "support/timing.h"
#include "utils/files.h"
#include "utils/json.h"

namespace {

using namespace brevant;
using brevant::bench::best_of;
using brevant::bench::ms_since;
using brevant::bench::Steady;

storage::MailGroup subject_group(const char* id, const char* term) {
  return storage::MailGroup{.group_id = id, .name = id,
                            .rules = {storage::GroupRuleSpec{.field = "subject", .patterns = {term}}}};
}

}  // namespace

constexpr const char* kUsage = "group_summary_bench [messages] [archive-dir]";

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto args = bench::positional_args(argc, argv, kUsage, 2);
  const std::int64_t messages = bench::count_arg(args, 0, 100000, kUsage);
  const bool keep = args.size() > 1;
  const fs::path dir =
      keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("brevant-group-summary-bench-" + files::random_hex(6));
  fs::create_directories(dir);
  {
    const fs::path file = dir / "archive.sqlite3";
    storage::ArchiveDatabase db(file.string());
    db.initialize();
    bench::fill_unless_filled(db, messages);
    auto start = Steady::now();

    auto scope = analysis::list_filter_scope();
    analysis::AnalysisService analyses(db);
    std::mutex write_lock;
    auto settings = std::make_shared<const config::Settings>();
    auto threads = std::make_shared<analysis::ThreadIndexService>(db, scope);
    start = Steady::now();
    threads->get();
    std::printf("thread index (cold): %.1f ms\n", ms_since(start));
    analysis::AIOrchestrator ai(analysis::OrchestratorDeps{
        .settings_getter = [&] { return settings; },
        .database = db,
        .analyses = analyses,
        .write_lock = write_lock,
        .llm_gateway = [] { return std::shared_ptr<llm::LLMGateway>(); },
        .prompt_client = [] { return std::shared_ptr<llm::LMStudioClient>(); },
        .thread_index = [&] { return threads->get(); },
        .own_addresses = [] { return std::set<std::string>{}; },
        .contact_index = [] { return std::shared_ptr<analysis::ContactIndexService>(); },
    });

    // A large group (a common subject word, on the full-text index), a short
    // term (substring form) and a group of a few mails.
    for (const auto& group : {subject_group("budget", "季度预算"), subject_group("short", "发票"),
                              subject_group("few", "#424")}) {
      std::optional<analysis::GroupLayerPlan> plan;
      start = Steady::now();
      plan = ai._plan_mail_group_layers(group);
      const double first = ms_since(start);
      const double plan_ms = best_of(5, [&] { plan = ai._plan_mail_group_layers(group); });
      const double read_ms = best_of(5, [&] { ai.get_mail_group_summary(group); });
      std::printf("group %-6s: %lld mails, %zu batches, %lld covered, %lld conversations; plan first %.1f ms, "
                  "best %.1f ms; read (no summary yet) best %.1f ms\n",
                  group.group_id.c_str(), plan ? static_cast<long long>(plan->total) : 0LL,
                  plan ? plan->batches.size() : 0u, plan ? static_cast<long long>(plan->covered_count) : 0LL,
                  plan ? static_cast<long long>(plan->thread_count) : 0LL, first, plan_ms, read_ms);
    }
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
