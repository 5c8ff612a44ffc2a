// Provider tables, domain parsing, MX pattern matching and the advisory send
// limit: everything that needs no DNS.
#include <gtest/gtest.h>

#include <set>

#include "remote/provider_detection.h"

namespace brevant::remote {
namespace {

TEST(ProviderTables, EveryDetectableKeyIsKnownExceptTheServerVendorAndEveryLimitKeyHasALimit) {
  std::set<std::string_view> known;
  for (const auto& row : KNOWN_PROVIDERS) {
    // insert().second is false for a key that is already there, so this also catches two rows with
    // the same key.
    EXPECT_TRUE(known.insert(row.key).second) << row.key;
    EXPECT_FALSE(row.imap_server.empty());
    EXPECT_FALSE(row.smtp_server.empty());
  }
  for (const auto& p : MX_PATTERNS) {
    // This key can be detected, yet there is no table row for it, so callers have to cope with a
    // match that known_config cannot turn into servers.
    if (p.key == "coremail") {
      EXPECT_FALSE(MailServerDetector::known_config(p.key));
    } else {
      EXPECT_TRUE(known.count(p.key)) << p.pattern;
    }
  }
  std::set<std::string_view> limits;
  for (const auto& l : PROVIDER_SEND_LIMITS) limits.insert(l.key);
  std::set<std::string_view> suffixes;
  for (const auto& s : SEND_LIMIT_HOST_SUFFIXES) {
    // A suffix whose key had no limit row would be detected and then lead to no limit.
    EXPECT_TRUE(limits.count(s.key)) << s.suffix;
    EXPECT_TRUE(suffixes.insert(s.suffix).second) << "duplicate suffix " << s.suffix;
  }
}

TEST(ProviderTables, KnownConfigCarriesTheRowAndBothSecurityFlags) {
  auto qq = MailServerDetector::known_config("qq");
  ASSERT_TRUE(qq);
  EXPECT_EQ(qq->provider, "腾讯企业邮");
  EXPECT_EQ(qq->imap_port, 993);
  EXPECT_EQ(qq->smtp_port, 465);
  EXPECT_TRUE(qq->use_ssl);
  EXPECT_TRUE(qq->use_tls);
  auto google = MailServerDetector::known_config("google");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->provider, "Google Workspace / Gmail");
  EXPECT_EQ(google->smtp_port, 587);
  EXPECT_FALSE(MailServerDetector::known_config("netease"));  // a limit key, not a provider key
}

TEST(MailServerDetector, DomainIsBetweenTheFirstAndAnySecondAtSignLowerCased) {
  struct Case {
    std::string email, domain;
  } cases[] = {
      {"Alice@Example.COM", "example.com"},
      {"a@b@c.test", "b"},
      {"a@", ""},
      {"@corp.test", "corp.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(MailServerDetector::get_domain(c.email), c.domain) << c.email;
  try {
    MailServerDetector::get_domain("nobody");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "无效的邮箱地址: nobody");
  }
}

TEST(MailServerDetector, MxPatternsAreTriedInTheirOrderOverAllHosts) {
  struct Case {
    std::vector<std::string> hosts;
    std::optional<std::string> key;
  } cases[] = {
      {{"aspmx.l.google.com", "alt1.aspmx.l.google.com"}, "google"},
      {{"corp-com.mail.protection.outlook.com"}, "microsoft"},
      {{"mxbiz1.qq.com"}, "qq"},
      {{"mxw.mxhichina.com"}, "aliyun"},
      {{"qiye163mx01.mxmail.netease.com"}, "163"},
      {{"mx.263.net"}, "263"},
      {{"mx1.coremail.cn"}, "coremail"},
      {{"MX.GOOGLE.COM"}, "google"},  // case-insensitive
      // The first host is QQ's, but the google patterns come first.
      {{"mxbiz1.qq.com", "aspmx.l.google.com"}, "google"},
      // Both 163 and 263: the 163 pattern is earlier.
      {{"mx.263.net", "mx.qiye.163.com"}, "163"},
      {{"mail.example.org"}, std::nullopt},
      {{}, std::nullopt},
      // "qq.com" is a pattern with a literal dot: "qqxcom" is no QQ host.
      {{"mx.qqxcom.example"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& h : c.hosts) joined += h + " ";
    EXPECT_EQ(MailServerDetector::match_mx_hosts(c.hosts), c.key) << joined;
  }
}

TEST(MailServerDetector, GenericConfigGuessesImapAndSmtpHostsOfTheDomain) {
  // The guess is the domain with a prefix in front. The provider text carries the domain too,
  // which tells a guess from a table row.
  auto c = MailServerDetector::create_generic_config("corp.test");
  EXPECT_EQ(c.provider, "Unknown (corp.test)");
  EXPECT_EQ(c.imap_server, "imap.corp.test");
  EXPECT_EQ(c.imap_port, 993);
  EXPECT_EQ(c.smtp_server, "smtp.corp.test");
  EXPECT_EQ(c.smtp_port, 587);
}

TEST(SendLimits, ProviderKeyOfHostsAndAddresses) {
  struct Case {
    std::vector<std::optional<std::string>> texts;
    std::optional<std::string> key;
  } cases[] = {
      {{"gmail.com"}, "google"},
      {{"smtp.gmail.com"}, "google"},           // subdomain
      {{"notgmail.com"}, std::nullopt},         // same letters without a dot before them
      {{"ALICE@Mail.QQ.COM."}, "qq"},           // lower-cased, trailing dot removed
      {{"  bob@163.com  "}, "netease"},         // trimmed
      {{"a@b@hotmail.com"}, "microsoft"},       // after the last at sign
      {{"me.com"}, "icloud"},
      {{"time.com"}, std::nullopt},             // ends in "me.com" without a dot
      {{std::nullopt, "", "yahoo.com"}, "yahoo"},  // empty and absent texts skipped
      {{"x@unknown.example", "smtp.office365.com"}, "microsoft"},
      {{"x@aliyun.com", "smtp.office365.com"}, "aliyun"},  // the first match decides
      {{"x@unknown.example", "smtp.unknown.example"}, std::nullopt},
      {{"\xff\xfe"}, std::nullopt},             // unreadable text is no provider
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& t : c.texts) shown += (t ? *t : "<none>") + " ";
    EXPECT_EQ(detect_provider_key(c.texts), c.key) << shown;
  }
}

// Guards against entries that overlap: if one suffix lay below another with a different key, a
// lookup that stopped at the shorter one would return the wrong key here.
TEST(SendLimits, EverySuffixAndItsSubdomainsGiveItsKey) {
  for (const auto& longer : SEND_LIMIT_HOST_SUFFIXES) {
    EXPECT_EQ(detect_provider_key({longer.suffix}), std::string(longer.key)) << longer.suffix;
    EXPECT_EQ(detect_provider_key({"sub." + std::string(longer.suffix)}), std::string(longer.key)) << longer.suffix;
  }
}

TEST(SendLimits, AdvisoryLimitPrefersTheAddressDomain) {
  struct Case {
    std::string email;
    std::optional<std::string> smtp;
    std::optional<std::int64_t> bytes;
  } cases[] = {
      {"a@gmail.com", std::nullopt, 26214400},
      {"a@outlook.com", "", 20971520},
      {"a@corp.example", "smtp.qq.com", 52428800},   // unknown domain: the SMTP host decides
      {"a@icloud.com", "smtp.gmail.com", 20971520},  // known domain: the address decides
      {"a@corp.example", "smtp.corp.example", std::nullopt},
      {"not an address", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call; an absent host stays
    // absent instead of becoming an empty one.
    auto smtp = c.smtp ? std::optional<std::string_view>(*c.smtp) : std::nullopt;
    EXPECT_EQ(advisory_send_limit_bytes(c.email, smtp), c.bytes) << c.email;
  }
}

}  // namespace
}  // namespace brevant::remote
