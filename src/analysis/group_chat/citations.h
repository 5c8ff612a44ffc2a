#pragma once
// Citation markers of chat answers ("[信 #123]", "[mail #123]",
// "[attachment #45]", "[contact #a@b.c]"), the per-answer whitelist of what
// the answer was shown, and the filter that keeps only whitelisted markers.
// The model may cite only what its materials showed it: a marker naming an
// invented id or address never becomes a citation. No database access here.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.h"
#include "utils/time.h"

namespace brevant::analysis::group_chat {

// The mail columns the chat reads (message_artifacts).
struct ChatMail {
  std::int64_t id = 0;
  std::optional<std::string> subject;
  std::string from_json = "[]";
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::optional<UtcTime> sent_at;
  std::optional<std::string> body_text;
};

// An attachment part: marked as attachment, no content id, a file name.
struct AttachmentPart {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::string filename;
};

// What one answer may cite; the tools add to it while the answer runs.
struct CitationWhitelist {
  std::set<std::int64_t> message_ids;
  std::map<std::int64_t, std::string> message_subjects;
  std::map<std::int64_t, std::int64_t> part_messages;  // part id -> mail id
  std::map<std::int64_t, std::string> part_names;
  std::map<std::string, std::string> contacts;  // trimmed lower-cased address -> display name
};

// One kept citation: type "message", "attachment" or "contact". `id` is the
// decimal mail or part id, or the lower-cased address; `message_id` only for
// attachments.
struct Citation {
  std::string type;
  std::string id;
  std::optional<std::int64_t> message_id;
  std::string label;
  bool operator==(const Citation&) const = default;
};

// Every marker of `text` as (kind, key), in order of appearance, unfiltered.
// Labels are matched exactly (letter case counts); any white space, or none,
// may stand before "#"; the key runs up to "]" and holds no white space.
std::vector<std::pair<std::string, std::string>> extract_citation_marks(std::string_view text);

// The citations of a finished answer that the whitelist allows, in order of
// first appearance; repeats of the same marker text are dropped. Mail and part
// keys must be ASCII digits. Never fails on model output.
std::vector<Citation> filter_citations(std::string_view answer, const CitationWhitelist& whitelist);

// The citation list as stored and streamed: [{"type", "id", ("message_id"), "label"}...].
std::string citations_json(const std::vector<Citation>& citations);

// "zh" for exactly "zh", else "en".
std::string catalog_language(std::string_view output_language);

// The marker as the system writes it: "[" label " #" id "]"; `kind` is
// "message", "attachment" or "contact".
std::string citation_label(std::string_view kind, std::string_view language, std::string_view id);

// Makes a mail returned by a tool citable: its id, its trimmed subject as label
// unless it has one already, and its first GROUP_CHAT_ATTACHMENTS_PER_MESSAGE parts.
void register_mail(CitationWhitelist& whitelist, const ChatMail& mail, const std::vector<AttachmentPart>& parts);

// Records the From, To and Cc addresses of the mail (first name wins);
// unreadable lists count as empty.
void collect_contacts(CitationWhitelist& whitelist, const ChatMail& mail);

// Follow-up anchors: the mails cited by the newest assistant message of the
// rows (oldest first), attachments counting for their mail, at most
// GROUP_CHAT_RETRIEVE_PRIOR, repeats kept.
std::vector<std::int64_t> prior_citation_ids(const std::vector<storage::GroupChatMessage>& rows);

// The stored citation text as a JSON list text: "[]" for null, empty,
// unreadable or non-list text, else the list as stored.
std::string citations_payload(const std::optional<std::string>& stored);

}  // namespace brevant::analysis::group_chat
