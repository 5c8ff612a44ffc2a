#pragma once
// What the mail-group chat is built from. The runtime hands in its database,
// its write_lock and getters; getters are called at each use, so a replaced
// gateway, index or setting is seen by the next call.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/group_chat/budgets.h"
#include "analysis/message_scope.h"
#include "analysis/threading.h"
#include "core/config/groups.h"
#include "storage/database.h"
#include "storage/mail_group.h"
#include "utils/time.h"

namespace brevant::llm {
class LLMGateway;
}

namespace brevant::analysis::group_chat {

// The compact text of each thread's fresh analysis (newest 20 members, the
// stored thread-summary run for exactly that window), parallel to `threads`;
// nullopt where there is none.
using FreshThreadSummaries =
    std::function<std::vector<std::optional<std::string>>(const std::vector<const ThreadInfo*>& threads)>;

// The group's layered summary as its payload JSON text (an object with
// "overview", "batches" [{"time_label", "overview", "items": [{"subject",
// "summary"}]}], "created_at", "stale"), or nullopt when none was generated.
using GroupSummaryReader = std::function<std::optional<std::string>(const storage::MailGroup& group)>;

struct GroupChatDeps {
  storage::ArchiveDatabase* database = nullptr;
  std::mutex* write_lock = nullptr;
  std::function<config::LLMConfig()> llm_settings;
  std::function<std::shared_ptr<llm::LLMGateway>()> llm_gateway;
  std::function<std::shared_ptr<const ThreadIndex>()> thread_index;
  GroupSummaryReader group_summary;
  FreshThreadSummaries fresh_thread_summaries;
  std::function<std::string()> output_language;
  std::shared_ptr<const MessageScope> scope;  // nullptr: list_filter_scope()
  const Clock* clock = nullptr;               // nullptr: the system clock
  // Longest wait in seconds for the gateway's permit in one answer round.
  double acquire_timeout = GROUP_CHAT_ACQUIRE_TIMEOUT;
  // Rounds waiting for a permit at once before one more is answered busy.
  std::size_t max_waiting_rounds = GROUP_CHAT_MAX_WAITING_ROUNDS;
  // Called on the assembling thread as each answer's context assembly
  // begins; tests only.
  std::function<void()> on_context;
};

class GroupChatBase {
 public:
  explicit GroupChatBase(GroupChatDeps deps);
  virtual ~GroupChatBase() = default;
  GroupChatBase(const GroupChatBase&) = delete;
  GroupChatBase& operator=(const GroupChatBase&) = delete;

 protected:
  storage::ArchiveDatabase& database() const { return *deps_.database; }
  std::mutex& write_lock() const { return *deps_.write_lock; }
  UtcTime now() const { return deps_.clock->now(); }
  const MessageScope& scope() const { return *deps_.scope; }
  // "zh" or "en" from the output-language getter ("zh" without one).
  std::string output_language() const;

  GroupChatDeps deps_;
};

}  // namespace brevant::analysis::group_chat
