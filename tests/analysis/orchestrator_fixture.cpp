/*
 * Builds a working orchestrator around a test archive, real thread and contact indexes and a
 * scripted model server. The constructor passes getters that capture the harness and read its
 * members when called, so settings, own addresses or a pinned index changed by a test take effect
 * on later operations. Mails are added through mail() or thread(); afterwards user_prompts() shows
 * what the model was asked and rows() what was stored.
 */
#include "orchestrator_fixture.h"

namespace brevant::analysis::test_support {

using json::Json;
using storage::Id;

OrchestratorHarness::OrchestratorHarness() {
  auto s = std::make_shared<config::Settings>();
  s->llm.base_url = server.base_url();
  s->llm.model = "test-model";
  // Without retries a single scripted error reply is enough to make a task fail.
  s->llm.retry_attempts = 0;
  s->llm.timeout = 30;
  settings = s;
  threads = std::make_shared<ThreadIndexService>(archive.db(), archive.scope());
  contacts = std::make_shared<ContactIndexService>(archive.db(), archive.scope(), [this] { return own; });
  inbox = archive.mailbox("me@home.com", "INBOX", "inbox");
  // Served whenever a test has pushed no reply of its own.
  server.set_default(test::FakeReply::chat(summary_answer()));
  ai = std::make_unique<AIOrchestrator>(OrchestratorDeps{
      .settings_getter = [this] { return settings; },
      .database = archive.db(),
      .analyses = analyses,
      .write_lock = write_lock,
      .llm_gateway = [] { return std::shared_ptr<llm::LLMGateway>(); },
      .prompt_client = [this] { return std::make_shared<llm::LMStudioClient>(settings->llm); },
      .thread_index = [this] { return pinned_index ? pinned_index : threads->get(); },
      .own_addresses = [this] { return own; },
      .contact_index = [this] { return contacts; },
  });
}

void OrchestratorHarness::change(const std::function<void(config::Settings&)>& edit) {
  // The current settings are copied, edited and swapped in, not altered in place. Whoever still
  // holds the old pointer keeps a consistent set.
  auto next = std::make_shared<config::Settings>(*settings);
  edit(*next);
  settings = next;
}

void OrchestratorHarness::set_output_language(const std::string& code) {
  change([&](config::Settings& s) { s.analysis.output_language = code; });
}
void OrchestratorHarness::set_translation_target(const std::string& code) {
  change([&](config::Settings& s) { s.analysis.translation_target_language = code; });
}
void OrchestratorHarness::set_model(const std::string& model) {
  change([&](config::Settings& s) { s.llm.model = model; });
}

Id OrchestratorHarness::mail(const std::string& mid, const std::string& subject, const std::string& from_json, int day,
                             const std::string& body, const std::string& reply_to) {
  storage::MessageArtifact m;
  m.rfc_message_id = mid;
  m.subject = subject;
  m.from_json = from_json;
  m.to_json = address_list({{"Me", "me@home.com"}});
  // Days count from midnight on 1 March 2024, so day 5 is 2024-03-06 00:00.
  m.sent_at = UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + std::chrono::days(day);
  m.body_text = body;
  // Without a parent both reply headers stay unset and the mail starts a conversation. The id is
  // pasted into JSON unescaped, so it must contain no quote or backslash.
  if (!reply_to.empty()) {
    m.reply_to = reply_to;
    m.references_json = "[\"" + reply_to + "\"]";
  }
  const Id id = archive.message(m);
  archive.place(inbox, id);
  return id;
}

std::vector<Id> OrchestratorHarness::thread(const std::string& tag, int n, int first_day) {
  std::vector<Id> ids;
  for (int i = 0; i < n; ++i) {
    // For tag Plan the ids run <Plan0@t>, <Plan1@t> and so on, one day apart, and each mail after
    // the first names its predecessor as parent.
    const std::string mid = "<" + tag + std::to_string(i) + "@t>";
    const std::string parent = i ? "<" + tag + std::to_string(i - 1) + "@t>" : "";
    ids.push_back(mail(mid, i ? "Re: " + tag : tag, address_list({{"Ann", "ann@x.com"}}), first_day + i,
                       "第" + std::to_string(i) + "封", parent));
  }
  return ids;
}

std::vector<std::string> OrchestratorHarness::user_prompts() const {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    auto body = json::parse(r.body);
    // A body that is not JSON is skipped, so positions here match request numbers only while all
    // bodies parse.
    if (!body) continue;
    for (const auto& m : (*body)["messages"])
      if (m["role"] == "user") out.push_back(m["content"].get<std::string>());
  }
  return out;
}

std::int64_t OrchestratorHarness::rows(const std::string& task, const std::string& status) {
  auto s = archive.db().session();
  // Both values are bound twice: once to switch the filter off when empty, once to compare.
  return *s.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM analysis_runs WHERE (? = '' OR task_type = ?) AND (? = '' OR status = ?)", task, task,
      status, status);
}

std::string summary_answer(const std::string& summary) {
  return Json{{"summary", summary},
              {"decisions", Json::array({"定了"})},
              {"open_items", Json::array()},
              {"next_action", "回复"},
              {"actions", Json::array()},
              {"commitments", Json::array()}}
      .dump();
}

}  // namespace brevant::analysis::test_support
