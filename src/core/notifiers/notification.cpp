/*
 * Holds the helpers that notifiers share: cutting content to banner length, escaping text for XML,
 * and looking up labels by language with English as the fallback.
 */
#include "core/notifiers/notification.h"

#include "utils/unicode.h"

namespace brevant::notifiers {

bool BaseNotifier::retract(const std::vector<std::int64_t>&) { return false; }

std::string banner_body(std::string_view content) {
  return unicode::truncate(content, kBannerContentChars);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte suits UTF-8, because these four ASCII characters cannot occur inside a
  // multi-byte sequence. An apostrophe passes through unchanged, so attribute values have to be
  // written in double quotes.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

const std::map<std::string, LabelTable, std::less<>> NOTIFY_LABELS = {
    {"zh",
     {{"newMail", "新邮件"},
      {"noSubject", "(无主题)"},
      {"from", "发件人"},
      {"category", "分类"},
      {"unknownSender", "未知发件人"},
      {"viewDetail", "查看详情"},
      {"summaryTitle", "新邮件 ×{count}"},
      {"summaryNewest", "最新: {sender} — {subject}"},
      {"andMore", "以及另外 {count} 封新邮件"}}},
    {"en",
     {{"newMail", "New email"},
      {"noSubject", "(no subject)"},
      {"from", "From"},
      {"category", "Category"},
      {"unknownSender", "unknown sender"},
      {"viewDetail", "View details"},
      {"summaryTitle", "New mail ×{count}"},
      {"summaryNewest", "Latest: {sender} — {subject}"},
      {"andMore", "+{count} more new messages"}}},
};

const LabelTable& notify_labels(std::string_view language) {
  auto it = NOTIFY_LABELS.find(language);
  // The match is exact, so "zh-CN" gets the English table. The "en" entry must stay in the map,
  // because the result is dereferenced without another check.
  if (it == NOTIFY_LABELS.end()) it = NOTIFY_LABELS.find(std::string_view("en"));
  return it->second;
}

}  // namespace brevant::notifiers
