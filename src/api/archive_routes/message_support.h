#pragma once
// What the message route modules share: query-string validation with the
// list-shaped 422 body, the JSON of a message summary and of a conversation
// row, and the hook that retracts delivered notifications. Route .cpp files only (brings nlohmann-json).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/conversation_pages.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "storage/mail_list.h"
#include "storage/records.h"

namespace brevant::app {
class ArchiveRuntime;
}

namespace brevant::api {

// Reads query parameters and collects every issue; finish() raises them as
// one 422 (loc ["query", name]).
class QueryFields {
 public:
  explicit QueryFields(const Request& request) : request_(request) {}
  // The value as sent, or nullopt; longer than `max_chars` code points is an issue.
  std::optional<std::string> text(std::string_view name, std::optional<std::size_t> max_chars = std::nullopt);
  // One of `allowed`, or nullopt when absent.
  std::optional<std::string> choice(std::string_view name, std::initializer_list<std::string_view> allowed);
  std::int64_t integer(std::string_view name, std::int64_t fallback, std::int64_t min, std::int64_t max);
  // true/false, 1/0, yes/no, on/off, t/f, y/n in any case; `fallback` when absent.
  bool boolean(std::string_view name, bool fallback);
  void finish();

 private:
  const Request& request_;
  std::vector<ValidationIssue> issues_;
};

Json summary_json(const storage::MessageSummary& summary);
// [{"name", "address"}] with null for a missing value.
Json addresses_json(const std::vector<storage::AddressValue>& list);
Json conversation_json(const analysis::ConversationRow& row);

// Each account partition's matched ids under the list filter: the account's
// own when the filter names one (`statement` was built for it), else every
// partition of the index through the filter rebuilt for that account.
// `narrow`, when given, is applied to every rebuilt statement as the caller
// applied it to `statement`.
analysis::MatchedSets list_matched_sets(storage::Session& session, const analysis::ThreadIndex& index,
                                        const storage::MailQueryHost& host, const storage::MailListParams& filter,
                                        const storage::Selection& statement,
                                        std::function<storage::Selection(const storage::Selection&)> narrow = {});

// Retracts the notifications already delivered for messages that became
// read. The notification manager is not part of the service yet, so this
// does nothing; it is the one place the state and read-all routes call.
void retract_delivered_notifications(app::ArchiveRuntime& runtime, std::span<const storage::Id> artifact_ids);

}  // namespace brevant::api
