/*
 * Checks the texts a notification is built from: label tables chosen by language, the cut banner
 * body, and the base notifier's default answer to a retraction.
 */
#include "core/notifiers/notification.h"

#include <gtest/gtest.h>

#include "utils/unicode.h"

namespace brevant::notifiers {
namespace {

TEST(NotifyLabels, LanguagesWithoutATableGetEnglish) {
  EXPECT_EQ(notify_labels("zh").at("newMail"), "新邮件");
  EXPECT_EQ(notify_labels("en").at("andMore"), "+{count} more new messages");
  // The addresses are compared, so the English table itself must come back, not an equal copy.
  // "ZH" is here because the lookup is case-sensitive.
  for (const char* language : {"ja", "", "ZH", "fr"}) {
    EXPECT_EQ(&notify_labels(language), &NOTIFY_LABELS.at("en")) << language;
  }
}

TEST(NotifyLabels, BothTablesCarryTheSameKeys) {
  const auto& zh = NOTIFY_LABELS.at("zh");
  const auto& en = NOTIFY_LABELS.at("en");
  ASSERT_EQ(zh.size(), en.size());
  for (const auto& [key, text] : zh) EXPECT_TRUE(en.count(key)) << key;
}

TEST(BannerBody, CutsToTwoHundredCharactersNotBytes) {
  std::string long_text;
  // Three bytes each in UTF-8, so 900 bytes go in and 200 characters, or 600 bytes, must remain.
  for (int i = 0; i < 300; ++i) long_text += "邮";
  std::string body = banner_body(long_text);
  EXPECT_EQ(unicode::code_point_count(body), 200u);
  EXPECT_TRUE(unicode::is_valid_utf8(body));
  EXPECT_EQ(banner_body("short"), "short");
}

struct MinimalNotifier : BaseNotifier {
  bool send(const NotificationPayload&) override { return true; }
  bool test_connection() override { return true; }
};

TEST(BaseNotifier, DefaultRetractDoesNothing) {
  MinimalNotifier notifier;
  EXPECT_FALSE(notifier.retract({1, 2, 3}));
}

}  // namespace
}  // namespace brevant::notifiers
