/*
 * Turns the bracketed markers of answer text into structured citations and reads stored citations
 * back. register_mail and collect_contacts fill a CitationWhitelist, and filter_citations looks
 * each marker up in it, so whatever an answer may cite has to be registered before its text is
 * filtered. The kept list becomes text in citations_json, and prior_citation_ids later takes mail
 * ids out of such text by way of citations_payload. The whitelist belongs to the caller and is
 * changed here without locking.
 */
#include "analysis/group_chat/citations.h"

#include <charconv>

#include "analysis/group_chat/budgets.h"
#include "utils/json.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::analysis::group_chat {

namespace {

// Group 1 is the label and group 2 the key: "[mail #123]" gives "mail" and "123". A label added
// here needs a branch in kind_of as well, or it would count as a contact.
const Regex& marker_pattern() {
  static const Regex pattern(R"(\[(信|mail|附件|attachment|联系人|contact)\s*#([^\s\]]+)\])");
  return pattern;
}

std::string kind_of(std::string_view label) {
  if (label == "信" || label == "mail") return "message";
  if (label == "附件" || label == "attachment") return "attachment";
  return "contact";
}

// The number of a key made of ASCII digits only; nullopt for anything else
// (signs, letters, separators, full-width digits, values past int64).
std::optional<std::int64_t> digit_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so the characters are checked first. Leading zeros
  // pass: "007" gives 7.
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // A key of twenty nines passes the digit loop but overflows int64, which from_chars reports
  // through ec.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

std::string text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> extract_citation_marks(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> marks;
  for (const auto& m : marker_pattern().find_all(text)) {
    // Both groups are mandatory parts of the pattern, so each match has them and can be
    // dereferenced.
    marks.emplace_back(kind_of(*m.groups[1]), std::string(*m.groups[2]));
  }
  return marks;
}

std::vector<Citation> filter_citations(std::string_view answer, const CitationWhitelist& whitelist) {
  std::vector<Citation> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& m : marker_pattern().find_all(answer)) {
    // The pair as written: 信 and mail, or 07 and 7, are different markers.
    if (!seen.emplace(std::string(*m.groups[1]), std::string(*m.groups[2])).second) continue;
    const std::string kind = kind_of(*m.groups[1]);
    const std::string_view key = *m.groups[2];
    if (kind == "message") {
      auto id = digit_key(key);
      if (!id || !whitelist.message_ids.contains(*id)) continue;
      auto label = whitelist.message_subjects.find(*id);
      // The id is rewritten from the number, so "[mail #07]" and "[mail #7]" give two citations
      // that both carry id "7".
      out.push_back({"message", std::to_string(*id), std::nullopt,
                     label == whitelist.message_subjects.end() ? std::string() : label->second});
    } else if (kind == "attachment") {
      auto id = digit_key(key);
      if (!id) continue;
      auto owner = whitelist.part_messages.find(*id);
      // part_messages decides whether a part may be cited; part_names only supplies the label,
      // which stays empty when no name is found.
      if (owner == whitelist.part_messages.end()) continue;
      auto name = whitelist.part_names.find(*id);
      out.push_back({"attachment", std::to_string(*id), owner->second,
                     name == whitelist.part_names.end() ? std::string() : name->second});
    } else {
      std::string address = unicode::to_lower(key);
      if (!whitelist.contacts.contains(address)) continue;
      out.push_back({"contact", std::move(address), std::nullopt, ""});
    }
  }
  return out;
}

std::string citations_json(const std::vector<Citation>& citations) {
  json::Json list = json::Json::array();
  for (const auto& c : citations) {
    json::Json entry = json::Json::object();
    entry["type"] = c.type;
    if (c.type == "contact") {
      entry["id"] = c.id;
    } else {
      // Mail and part ids go out as JSON numbers. The dereference relies on c.id being digits
      // within int64, as filter_citations writes it; a Citation built elsewhere must keep to that.
      entry["id"] = *digit_key(c.id);
    }
    if (c.message_id) entry["message_id"] = *c.message_id;
    entry["label"] = c.label;
    list.push_back(std::move(entry));
  }
  return json::dump_stored(list);
}

std::string catalog_language(std::string_view output_language) {
  return output_language == "zh" ? "zh" : "en";
}

// The words used here must stay among those marker_pattern accepts, so that a copied marker can be
// parsed again.
std::string citation_label(std::string_view kind, std::string_view language, std::string_view id) {
  const bool zh = language == "zh";
  std::string_view label;
  if (kind == "message") {
    label = zh ? "信" : "mail";
  } else if (kind == "attachment") {
    label = zh ? "附件" : "attachment";
  } else {
    label = zh ? "联系人" : "contact";
  }
  std::string out = "[";
  out += label;
  out += " #";
  out += id;
  out += "]";
  return out;
}

void register_mail(CitationWhitelist& whitelist, const ChatMail& mail, const std::vector<AttachmentPart>& parts) {
  whitelist.message_ids.insert(mail.id);
  // A subject already recorded stays, while the part entries below are overwritten by the latest
  // call.
  whitelist.message_subjects.try_emplace(mail.id, unicode::python_trim(mail.subject.value_or("")));
  std::size_t taken = 0;
  for (const auto& part : parts) {
    // The count is compared before it is raised, so five parts get in and the sixth ends the loop.
    if (taken++ >= static_cast<std::size_t>(GROUP_CHAT_ATTACHMENTS_PER_MESSAGE)) break;
    whitelist.part_messages[part.id] = mail.id;
    whitelist.part_names[part.id] = part.filename;
  }
}

void collect_contacts(CitationWhitelist& whitelist, const ChatMail& mail) {
  // From is read first, so an address that is new to the whitelist and stands in several lists
  // takes its name from there.
  for (const std::string* list : {&mail.from_json, &mail.to_json, &mail.cc_json}) {
    auto parsed = json::parse(*list);
    if (!parsed || !parsed->is_array()) continue;
    for (const auto& entry : *parsed) {
      if (!entry.is_object()) continue;
      const std::string address = unicode::python_trim(text_member(entry, "address"));
      if (address.empty()) continue;
      whitelist.contacts.try_emplace(unicode::to_lower(address), unicode::python_trim(text_member(entry, "name")));
    }
  }
}

std::vector<std::int64_t> prior_citation_ids(const std::vector<storage::GroupChatMessage>& rows) {
  std::vector<std::int64_t> ids;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->role != "assistant") continue;
    // citations_payload returns a list text for any stored value, so the parse result is used
    // without a check.
    auto parsed = json::parse(citations_payload(it->citations_json));
    for (const auto& entry : *parsed) {
      if (ids.size() >= static_cast<std::size_t>(GROUP_CHAT_RETRIEVE_PRIOR)) break;
      if (!entry.is_object()) continue;
      const std::string type = text_member(entry, "type");
      // Contacts have no mail and are skipped. Citing mail 7, a contact and a part of mail 7 gives
      // 7, 7.
      const char* key = type == "message" ? "id" : type == "attachment" ? "message_id" : nullptr;
      if (!key) continue;
      auto value = entry.find(key);
      if (value == entry.end()) continue;
      if (auto id = json::strict_int64(*value)) ids.push_back(*id);
    }
    break;  // only the newest answer counts, even without citations
  }
  return ids;
}

std::string citations_payload(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return "[]";
  auto parsed = json::parse(*stored);
  // The cut-off mark of a question is an object, not a list, so it ends up as "[]" here.
  if (!parsed || !parsed->is_array()) return "[]";
  return json::dump_stored(*parsed);
}

}  // namespace brevant::analysis::group_chat
