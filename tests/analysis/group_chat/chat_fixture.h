/*
 * Builds an archive that tests fill with mails, attachments and hidden flags, and hands a chat
 * service its dependencies as callbacks reading this object's own members. A test can therefore
 * change the language, summary, model settings or ready thread texts after the service exists, and
 * the next callback sees the new value. The thread index service is created on demand and then
 * reused.
 */
#pragma once
// A small archive, a group over it and a chat service with the getters the
// tests steer.
#include <map>
#include <mutex>

#include "../archive_fixture.h"
#include "analysis/group_chat/group_chat_service.h"
#include "analysis/thread_index_service.h"
#include "storage/writers.h"

namespace brevant::analysis::group_chat::test_support {

inline UtcTime day(int y, unsigned m, unsigned d) {
  return UtcTime(std::chrono::sys_days(std::chrono::year(y) / m / d));
}

// Mails from "@corp.test" senders form the group "corp".
class ChatArchive {
 public:
  ChatArchive() : clock_(day(2026, 3, 1)) {
    group_.group_id = "corp";
    group_.name = "Corp";
    group_.rules = {storage::GroupRuleSpec{"sender", "contains", {"@corp.test"}}};
  }

  // The result holds raw pointers into this object and lambdas that capture `this`, so the fixture
  // must outlive every service built from it.
  GroupChatDeps deps() {
    GroupChatDeps d{.database = &archive_.db(), .write_lock = &write_lock_, .clock = &clock_};
    d.llm_settings = [this] { return llm_; };
    d.output_language = [this] { return language_; };
    d.group_summary = [this](const storage::MailGroup&) { return summary_; };
    d.thread_index = [this] {
      if (!threads_) threads_ = std::make_unique<ThreadIndexService>(archive_.db(), archive_.scope());
      return threads_->get();
    };
    // Answers by position, one entry per requested thread and in the same order. With fresh_ = {4:
    // "x"}, asking for threads 4 and 9 gives {"x", nullopt}.
    d.fresh_thread_summaries = [this](const std::vector<const ThreadInfo*>& threads) {
      std::vector<std::optional<std::string>> out;
      for (const auto* t : threads) {
        auto it = fresh_.find(t->thread_id());
        out.push_back(it == fresh_.end() ? std::nullopt : std::optional(it->second));
      }
      return out;
    };
    return d;
  }

  std::int64_t mail(const std::string& from, const std::string& subject, const std::string& body,
                    std::optional<UtcTime> sent = std::nullopt, const std::string& to = "[]") {
    storage::MessageArtifact a;
    a.from_json = from;
    a.to_json = to;
    a.subject = subject;
    a.body_text = body;
    a.sent_at = sent;
    return archive_.message(a);
  }
  // A mail from a group sender.
  std::int64_t corp(const std::string& subject, const std::string& body, std::optional<UtcTime> sent = std::nullopt) {
    return mail(R"([{"name": "Boss", "address": "boss@corp.test"}])", subject, body, sent);
  }
  // `n` is the part's path, stored as text (2 becomes "2"), not a number of parts.
  std::int64_t part(std::int64_t mail_id, const std::string& filename, int n) {
    auto conn = archive_.db().session();
    return storage::insert_mime_part(conn, storage::MimePart{.artifact_id = mail_id,
                                                             .part_path = std::to_string(n),
                                                             .content_type = "application/pdf",
                                                             .filename = filename,
                                                             .is_attachment = true});
  }
  // Hiding adds a local-state row and leaves the mail's own row in place, so retrieval has to
  // filter it out.
  void hide(std::int64_t mail_id) {
    auto conn = archive_.db().session();
    storage::insert_local_state(conn, storage::LocalMessageState{.artifact_id = mail_id, .is_hidden = true});
  }

  // threads_ is built on this archive's database. It is declared later, so it is destroyed first.
  analysis::test_support::Archive archive_;
  std::mutex write_lock_;
  ManualClock clock_;
  storage::MailGroup group_;
  config::LLMConfig llm_;
  std::string language_ = "zh";
  std::optional<std::string> summary_;
  std::map<std::int64_t, std::string> fresh_;  // thread id -> compact text
  std::unique_ptr<ThreadIndexService> threads_;
};

}  // namespace brevant::analysis::group_chat::test_support
