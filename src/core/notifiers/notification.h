#pragma once
// The shared notification record, the banner-notifier contract, the delivery
// result and the bilingual label tables the payload builders use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::notifiers {

// Banners show at most this many characters of the content.
inline constexpr std::size_t kBannerContentChars = 200;

struct NotificationPayload {
  std::string title;
  std::string content;
  std::int64_t email_id = 0;
  std::string category;
  int importance = 3;  // 1..5, selects the sound
  std::string language = "zh";
  std::optional<std::string> account;
};

struct NotificationResult {
  bool macos = false;  // the platform banner was shown (same name on every platform)
  std::int64_t apns_delivered = 0;
  std::vector<std::string> apns_dead_tokens;
};

// A platform banner notifier. Implementations turn every failure into false.
class BaseNotifier {
 public:
  virtual ~BaseNotifier() = default;
  virtual bool send(const NotificationPayload& payload) = 0;
  virtual bool test_connection() = 0;
  // Withdraws the banners of these artifacts. Platforms that cannot withdraw
  // by identifier keep this default: nothing happens, false.
  virtual bool retract(const std::vector<std::int64_t>& email_ids);
};

// The first kBannerContentChars code points of the content.
std::string banner_body(std::string_view content);

// Text as XML character data or attribute value: "&" first, then "<", ">"
// and the double quote. For toast documents, and for the freedesktop
// notification body, which servers read as markup.
std::string xml_escape(std::string_view text);

// key -> text; keys: newMail, noSubject, from, category, unknownSender,
// viewDetail, summaryTitle, summaryNewest, andMore ({count}, {sender} and
// {subject} are left for the builder to fill in).
using LabelTable = std::map<std::string, std::string, std::less<>>;

// language ("zh", "en") -> table.
extern const std::map<std::string, LabelTable, std::less<>> NOTIFY_LABELS;

// The table of `language`; the English one for every language without its own.
const LabelTable& notify_labels(std::string_view language);

}  // namespace brevant::notifiers
