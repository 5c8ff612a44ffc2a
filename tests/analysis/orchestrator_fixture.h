#pragma once
// An orchestrator over a small archive and the fake model server, wired like
// the runtime wires it: getters that read the test's current settings, a
// fresh prompt client per operation, the real thread and contact indexes.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis_service.h"
#include "analysis/orchestrator.h"
#include "archive_fixture.h"
#include "support/fake_model_server.h"
#include "utils/json.h"

namespace brevant::analysis::test_support {

class OrchestratorHarness {
 public:
  OrchestratorHarness();

  // Replaces the settings the getters hand out (a reload).
  void set_output_language(const std::string& code);
  void set_translation_target(const std::string& code);
  void set_model(const std::string& model);

  // A mail placed in the inbox of me@home.com. `reply_to` threads it under
  // an earlier Message-ID.
  storage::Id mail(const std::string& mid, const std::string& subject, const std::string& from_json, int day,
                   const std::string& body = "正文", const std::string& reply_to = "");
  // A chain of `n` mails replying to each other, oldest first.
  std::vector<storage::Id> thread(const std::string& tag, int n, int first_day = 0);

  // Model calls made so far (chat completions).
  std::size_t calls() const { return server.request_count(); }
  // The user message of every request, in order.
  std::vector<std::string> user_prompts() const;
  // Analysis rows of the task (any task when empty) and status (any when empty).
  std::int64_t rows(const std::string& task, const std::string& status = "");

  Archive archive;
  AnalysisService analyses{archive.db()};
  std::mutex write_lock;
  test::FakeModelServer server;
  std::shared_ptr<const config::Settings> settings;
  std::set<std::string> own{"me@home.com"};
  std::shared_ptr<ThreadIndexService> threads;
  // When set, the getter hands out this index instead of the current one.
  std::shared_ptr<const ThreadIndex> pinned_index;
  std::shared_ptr<ContactIndexService> contacts;
  storage::Id inbox = 0;
  std::unique_ptr<AIOrchestrator> ai;

 private:
  void change(const std::function<void(config::Settings&)>& edit);
};

// A model answer that every summary-like task accepts.
std::string summary_answer(const std::string& summary = "摘要");

}  // namespace brevant::analysis::test_support
