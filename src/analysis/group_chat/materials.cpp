/*
 * Builds the text blocks a chat answer draws on: single mails, threads, the group's definition,
 * its layered summary and fixed notes, with the wording picked by language. Mail and thread blocks
 * carry markers from citation_label, which the model can copy and filter_citations can parse.
 * Nothing here fills the whitelist, so a caller that shows a block must also make its ids citable.
 * Mail bodies and the summary are cut to their budgets, while subjects, file names and thread
 * texts go in at full length.
 */
#include "analysis/group_chat/materials.h"

#include <chrono>
#include <fmt/format.h>

#include "analysis/excerpt.h"
#include "analysis/group_chat/budgets.h"
#include "core/llm/prompts.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::analysis::group_chat {

namespace {

bool zh(std::string_view language) { return language == "zh"; }

std::string date_of(UtcTime t) {
  // The day is the UTC day, with no local time zone applied. Rounding down, not towards zero, also
  // puts times before 1970 on the right day.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// A missing member and one that is not a string both read as empty, so callers only have to test
// for empty text.
std::string member_text(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The first From entry as (name, address), empty parts when missing.
std::pair<std::string, std::string> first_from(const ChatMail& mail) {
  auto parsed = json::parse(mail.from_json);
  // The order of the tests matters: entry 0 may be looked at only once the value is known to be a
  // list with something in it.
  if (!parsed || !parsed->is_array() || parsed->empty() || !(*parsed)[0].is_object()) return {};
  return {member_text((*parsed)[0], "name"), member_text((*parsed)[0], "address")};
}

// Field f, operator op and patterns a and b read "f op a|b".
std::string leaf_text(const storage::GroupRuleSpec& rule) {
  std::string out = rule.field + " " + rule.operator_ + " ";
  for (std::size_t i = 0; i < rule.patterns.size(); ++i) {
    if (i) out += "|";
    out += rule.patterns[i];
  }
  return out;
}

}  // namespace

std::string format_sent(const std::optional<UtcTime>& sent, std::string_view language) {
  return sent ? date_of(*sent) : llm::prompts::unknown_time(language);
}

// Can return an empty string when the mail has neither name nor address; message_material puts an
// unknown-sender text there instead.
std::string sender_display(const ChatMail& mail) {
  auto [name, address] = first_from(mail);
  return !name.empty() ? name : address;
}

// Header and subject lines are always present; attachments and excerpt are added only when there
// is something to show. Joining at the end keeps a left-out part from leaving a blank line.
std::string message_material(const ChatMail& mail, const std::vector<AttachmentPart>& parts,
                             std::string_view language, bool prior) {
  const bool z = zh(language);
  auto [name, address] = first_from(mail);
  std::string sender = !name.empty() ? name : !address.empty() ? address : llm::prompts::unknown_sender(language);
  std::string first = citation_label("message", language, std::to_string(mail.id));
  if (prior) first += z ? "（上一轮回答引用过）" : "(cited in the previous answer)";
  first += " " + format_sent(mail.sent_at, language) + " · " + sender + " <" + address + ">";
  std::vector<std::string> lines{std::move(first)};
  const std::string subject = mail.subject && !mail.subject->empty() ? *mail.subject : llm::prompts::no_subject(language);
  lines.push_back(std::string(z ? "主题" : "Subject") + ": " + subject);
  if (!parts.empty()) {
    std::string line = std::string(z ? "附件" : "Attachments") + ": ";
    const std::string sep = z ? "；" : "; ";
    // This is the limit register_mail uses, so with the same list in the same order each part
    // shown with a marker is also citable. Of 8 parts, 5 are listed and the English line ends in
    // "and 3 more".
    const std::size_t shown = std::min(parts.size(), static_cast<std::size_t>(GROUP_CHAT_ATTACHMENTS_PER_MESSAGE));
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) line += sep;
      line += citation_label("attachment", language, std::to_string(parts[i].id)) + " " + parts[i].filename;
    }
    if (parts.size() > shown) {
      const std::string left = std::to_string(parts.size() - shown);
      line += sep + (z ? "等 " + left + " 个" : "and " + left + " more");
    }
    lines.push_back(std::move(line));
  }
  // The body is cleaned before it is cut, so the limit is spent on text that is really shown. It
  // counts code points, so a multi-byte character is not split.
  const std::string excerpt =
      unicode::truncate(clean_body_excerpt(mail.body_text), static_cast<std::size_t>(GROUP_CHAT_EXCERPT_CHARS));
  if (!excerpt.empty()) lines.push_back(std::string(z ? "正文摘录" : "Excerpt") + ":\n" + excerpt);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// cited_id is written as given, yet the text calls it the latest mail of the thread, so the caller
// must pass the newest one. compact_text is not shortened here; its length is the caller's
// concern.
std::string thread_material(const ThreadInfo& thread, std::int64_t cited_id, std::string_view compact_text,
                            std::string_view language) {
  const std::string subject =
      thread.normalized_subject().empty() ? llm::prompts::no_subject(language) : std::string(thread.normalized_subject());
  const std::string count = std::to_string(thread.count());
  std::string out = citation_label("message", language, std::to_string(cited_id));
  if (zh(language)) {
    out += "（会话「" + subject + "」，" + count + " 封往来，此为最新一封）\n已有会话摘要:\n";
  } else {
    out += " (thread \"" + subject + "\", " + count + " messages, this is the latest)\nExisting thread summary:\n";
  }
  out += compact_text;
  return out;
}

// The note tells the model that the materials are ordered by relevance, so the caller has to list
// the blocks that way.
std::string materials_footer(std::string_view language) {
  return zh(language) ? "（材料按相关度排序；引用邮件/附件/联系人时，标记必须取自材料中出现的编号与地址。）"
                      : "(Materials are ordered by relevance; citation markers must use the ids and addresses that "
                        "appear in them.)";
}

std::string no_materials(std::string_view language) {
  return zh(language) ? "（没有检索到与问题直接相关的邮件，请主要依据组总结回答。）"
                      : "(No emails directly relevant to the question were retrieved; answer mainly from the group "
                        "summary.)";
}

std::string no_summary(std::string_view language) {
  return zh(language) ? "（该组尚未生成总结，可先在「AI 总结」视图生成；当前仅依据检索材料回答。）"
                      : "(No group summary has been generated yet; you can generate one in the AI summary view. "
                        "Answer from the retrieved materials only.)";
}

// The number comes from the window constant, so the note follows a change of it. The closing
// newline lets the next text start on its own line.
std::string history_note(std::string_view language) {
  const std::string window = std::to_string(GROUP_CHAT_HISTORY_WINDOW);
  return zh(language) ? "（对话历史较长，只保留了最近 " + window + " 条消息。）\n"
                      : "(The conversation history is long; only the most recent " + window + " messages are kept.)\n";
}

std::string group_brief_text(const storage::MailGroup& group, std::int64_t total,
                             const std::optional<UtcTime>& earliest, const std::optional<UtcTime>& latest,
                             std::string_view language) {
  std::string definition;
  for (const auto& entry : group.rules) {
    if (!definition.empty()) definition += "；";
    if (const auto* leaf = std::get_if<storage::GroupRuleSpec>(&entry)) {
      definition += leaf_text(*leaf);
    } else {
      // An entry that is not a single rule is taken to be a block; a third kind of entry would
      // make std::get throw.
      const auto& block = std::get<storage::GroupBlock>(entry);
      std::string inner;
      for (const auto& rule : block.rules) {
        if (!inner.empty()) inner += "; ";
        inner += leaf_text(rule);
      }
      // The brackets and the block's own match keep its rules apart from the group's match. Rules
      // r1 and r2 with match m read "(r1; r2) [group match m]".
      definition += "(" + inner + ") [group match " + block.match + "]";
    }
  }
  // Both ends are needed for a time span; if either is missing, only the mail count is given.
  const bool span = earliest && latest;
  if (zh(language)) {
    std::string out = "筛选条件（" + group.match + "）：" + (definition.empty() ? "（无条件）" : definition) + "；共 " +
                      std::to_string(total) + " 封邮件";
    if (span) out += "，时间跨度 " + date_of(*earliest) + " ~ " + date_of(*latest);
    return out;
  }
  std::string out = "Filter rules (match " + group.match + "): " + (definition.empty() ? "(none)" : definition) +
                    "; " + std::to_string(total) + " emails in total";
  if (span) out += ", spanning " + date_of(*earliest) + " ~ " + date_of(*latest);
  return out;
}

std::pair<std::string, bool> summary_block_text(const std::optional<std::string>& payload, std::string_view language) {
  std::optional<json::Json> summary = payload ? json::parse(*payload) : std::nullopt;
  // A missing payload, unreadable text and a value that is not an object all end here, with the
  // note in place of a summary and stale false.
  if (!summary || !summary->is_object()) return {no_summary(language), false};
  std::vector<std::string> lines{member_text(*summary, "overview")};
  if (auto batches = summary->find("batches"); batches != summary->end() && batches->is_array()) {
    for (const auto& batch : *batches) {
      if (!batch.is_object()) continue;
      if (auto label = member_text(batch, "time_label"); !label.empty()) lines.push_back("[" + label + "]");
      // The overview may be empty; the joining loop below drops empty lines, so it needs no test
      // here.
      lines.push_back(member_text(batch, "overview"));
      if (auto items = batch.find("items"); items != batch.end() && items->is_array()) {
        for (const auto& item : *items) {
          if (!item.is_object()) continue;
          // Members are read one by one with empty text as fallback, so an incomplete item still
          // gives a line and does not stop the rest.
          lines.push_back("· " + member_text(item, "subject") + ": " + member_text(item, "summary"));
        }
      }
    }
  }
  std::string text;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    if (!text.empty()) text += "\n";
    text += line;
  }
  // The cut comes before the creation date is added, so a long summary cannot push the date out.
  // The result may therefore exceed the budget by that one line.
  text = unicode::truncate(text, static_cast<std::size_t>(GROUP_CHAT_SUMMARY_CHARS));
  if (auto created = member_text(*summary, "created_at"); !created.empty()) {
    // Ten characters are the day part of a time text that starts with YYYY-MM-DD.
    text += "\n（生成于 " + unicode::truncate(created, 10) + "）";
  }
  bool stale = false;
  // Only a JSON true marks the summary as stale; a missing member or the string "true" leaves it
  // false.
  if (auto it = summary->find("stale"); it != summary->end() && it->is_boolean()) stale = it->get<bool>();
  return {unicode::python_trim(text), stale};
}

}  // namespace brevant::analysis::group_chat
