// Contact profiles: the mails exchanged with one address and the AI profile
// built from the newest of them.
#include <algorithm>

#include "analysis/internal/orchestrator_support.h"
#include "analysis/orchestrator.h"
#include "storage/group_conditions.h"
#include "storage/mail_list.h"
#include "storage/writers.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Condition;
using storage::Id;

namespace {

constexpr const char* kNoExchange = "该联系人暂无往来邮件，无法生成画像";


// The conditions refer to the message table as m, so a query using them must give it that alias.
// Without an account the exchange spans all accounts.
Condition exchanged_with(const std::string& address, const std::optional<std::string>& account) {
  std::vector<Condition> parts;
  parts.push_back(storage::contact_filter(address, "any"));
  // Testing for a hidden row, instead of a visible one, keeps messages that have no state row at
  // all.
  parts.push_back(!Condition::exists("SELECT 1 FROM local_message_states st",
                                     Condition::sql("st.artifact_id = m.id AND st.is_hidden = 1")));
  parts.push_back(storage::not_transient_only());
  if (account) parts.push_back(storage::account_scoped_criteria(*account));
  return Condition::all_of(std::move(parts));
}

// A stored null counts as missing, so the caller gets the fallback and not a null value.
Json member_or(const Json& obj, const char* key, Json fallback) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : *it;
}

// What the profile of a window is keyed by: the contact index's display
// name (of the account's scope) and the window's member pairs.
struct ProfileKey {
  std::optional<std::string> display_name;
  std::string digest;
};

}  // namespace

// The total ignores the limit: with 12 matching mails and a limit of 5, total is 12 and mails
// holds the newest 5.
AIOrchestrator::ContactMembers AIOrchestrator::contact_members(const std::string& address, std::int64_t limit,
                                                               const std::optional<std::string>& account) {
  const Condition where = exchanged_with(address, account);
  ContactMembers out;
  deps_.database.initialize();
  auto session = deps_.database.session();
  // Count and page from one snapshot, so the total never disagrees with the rows.
  auto tx = session.begin_read();
  {
    storage::Sql count("SELECT COUNT(*) FROM message_artifacts m WHERE ");
    count << where;
    out.total = session.scalar<std::int64_t>(count).value_or(0);
  }
  storage::Sql page("SELECT ");
  page << storage::kArtifactColumns << " FROM message_artifacts m WHERE ";
  // Dated mails come first, newest on top, and the id settles equal times. This fixed order
  // matters because callers file the profile under the first mail and digest the window.
  page << where << " ORDER BY (m.sent_at IS NULL), m.sent_at DESC, m.id DESC LIMIT ";
  // A negative limit becomes 0: no mails are returned, but the total is still counted.
  page.bind(std::max<std::int64_t>(limit, 0));
  auto stmt = session.prepare(page);
  for (const auto& row : stmt.rows()) out.mails.push_back(storage::artifact_from_row(row));
  return out;
}

namespace {

// Generating and reading a profile both build their key here from the same window size, which is
// how a stored profile is found again. A new mail in the window or a changed display name alters
// the digest's input; an older mail outside the window does not.
ProfileKey profile_key(const std::string& address, const std::vector<storage::MessageArtifact>& window,
                       const std::shared_ptr<ContactIndexService>& contacts,
                       const std::optional<std::string>& account) {
  ProfileKey key;
  if (contacts) {
    auto index = account ? contacts->get(std::string_view(*account)) : contacts->get();
    if (index) {
      // The entry points into the index, which the local shared pointer keeps alive while the name
      // is copied.
      if (const ContactEntry* entry = index->find(address)) key.display_name = entry->display_name;
    }
  }
  std::vector<MemberPair> pairs;
  pairs.reserve(window.size());
  for (const auto& mail : window) pairs.emplace_back(mail.id, mail.raw_sha256);
  key.digest = contact_profile_input_digest(address, key.display_name, pairs);
  return key;
}

}  // namespace

// Works on the newest mails only and files the run under the first of them, with the digest
// telling apart runs for different windows or contacts. An empty window throws before the client
// is obtained.
AnalysisRun AIOrchestrator::generate_contact_profile(const std::string& address, bool force,
                                                     const std::optional<std::string>& account) {
  const ContactMembers members = contact_members(address, CONTACT_PROFILE_MAX_MESSAGES, account);
  if (members.mails.empty()) throw ValueError(kNoExchange);
  const ProfileKey key = profile_key(address, members.mails, deps_.contact_index(), account);

  std::vector<llm::ContactMessageBrief> briefs;
  std::vector<Id> member_ids;
  briefs.reserve(members.mails.size());
  for (const auto& mail : members.mails) {
    // The profile reads the raw body: quoted history shows the relationship.
    briefs.push_back({internal::minutes_text(mail.sent_at), mail.subject.value_or(""),
                      unicode::truncate(mail.body_text.value_or(""), CONTACT_PROFILE_EXCERPT_CHARS)});
    member_ids.push_back(mail.id);
  }
  const std::string language = output_language();
  auto client = deps_.prompt_client();
  const auto window_size = static_cast<std::int64_t>(members.mails.size());
  // The callback ignores the message it is handed, since the prompt is built from the whole window
  // and not from the mail the run is filed under.
  return _run_llm_task(
      members.mails.front().id, AnalysisTask::CONTACT_PROFILE,
      _versioned_prompt(CONTACT_PROFILE_PROMPT_VERSION, language),
      [&](const storage::MessageArtifact&) {
        Json result = client->profile_contact(address, key.display_name.value_or(""), briefs, language);
        // These fields are set after the model has answered, so they replace any of the same name
        // in its result.
        result["address"] = address;
        result["member_ids"] = member_ids;
        result["member_count"] = members.total;
        // True when older mails were left out: a total of 12 against a window of 5.
        result["truncated"] = members.total > window_size;
        return result;
      },
      force, key.digest);
}

// Looks up a stored profile without calling the model. It returns nullopt when there is no
// exchange, no succeeded run for the current window, or no readable output.
std::optional<Json> AIOrchestrator::get_contact_profile(const std::string& address,
                                                        const std::optional<std::string>& account) {
  const ContactMembers members = contact_members(address, CONTACT_PROFILE_MAX_MESSAGES, account);
  if (members.mails.empty()) return std::nullopt;
  const ProfileKey key = profile_key(address, members.mails, deps_.contact_index(), account);
  // A newer mail changes both the id and the digest asked for here, so the earlier profile stops
  // matching until one is generated again. The prompt version is not part of the lookup; it is
  // reported in the result instead.
  const auto run = deps_.analyses.latest(
      members.mails.front().id, std::string(task_value(AnalysisTask::CONTACT_PROFILE)), "succeeded", key.digest);
  if (!run) return std::nullopt;
  const auto output = internal::parse_object(run->output_json);
  if (!output) return std::nullopt;
  Json out = Json::object();
  out["address"] = address;
  out["overview"] = member_or(*output, "overview", "");
  out["keywords"] = member_or(*output, "keywords", Json::array());
  out["topics"] = member_or(*output, "topics", Json::array());
  out["member_ids"] = member_or(*output, "member_ids", Json::array());
  // The stored count is the total at the time of generation; today's total stands in only when the
  // output has none.
  out["member_count"] = member_or(*output, "member_count", members.total);
  out["truncated"] = member_or(*output, "truncated", false);
  out["model_name"] = run->model_name;
  out["prompt_version"] = run->prompt_version;
  out["created_at"] = internal::created_at_value(*run);
  return out;
}

}  // namespace brevant::analysis
