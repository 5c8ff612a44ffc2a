#pragma once
// Mail provider knowledge used when an account is registered and shown:
//   - which business mail provider an address belongs to (from its domain's
//     MX hosts) and the IMAP/SMTP settings to suggest for it;
//   - whether given credentials can log in (`probe_imap`);
//   - the provider's well-known whole-message size limit, matched locally by
//     domain suffix without any DNS query. Advice for the composer only:
//     nothing here enforces it.
// Every function is stateless and safe to call from any thread; the MX lookup
// and the probe block (run them on a worker thread).
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/mx_lookup.h"
#include "utils/tls_stream.h"

namespace brevant::remote {

struct MailServerConfig {
  std::string provider;  // display name
  std::string imap_server;
  int imap_port = 993;
  std::string smtp_server;
  int smtp_port = 587;
  bool use_ssl = true;
  bool use_tls = true;
};

struct KnownProvider {
  std::string_view key;
  std::string_view provider;
  std::string_view imap_server;
  int imap_port;
  std::string_view smtp_server;
  int smtp_port;
};

// Provider key -> suggested settings (every row with use_ssl and use_tls).
inline constexpr std::array<KnownProvider, 6> KNOWN_PROVIDERS{{
    {"google", "Google Workspace / Gmail", "imap.gmail.com", 993, "smtp.gmail.com", 587},
    {"microsoft", "Microsoft 365 / Outlook", "outlook.office365.com", 993, "smtp.office365.com", 587},
    {"qq", "腾讯企业邮", "imap.exmail.qq.com", 993, "smtp.exmail.qq.com", 465},
    {"aliyun", "阿里企业邮", "imap.qiye.aliyun.com", 993, "smtp.qiye.aliyun.com", 465},
    {"163", "网易企业邮", "imap.qiye.163.com", 993, "smtp.qiye.163.com", 465},
    {"263", "263 企业邮箱", "imap.263.net", 993, "smtp.263.net", 465},
}};

struct MxPattern {
  std::string_view pattern;  // searched case-insensitively in the joined MX hosts
  std::string_view key;
};

// In search order: the first pattern found decides. "coremail" (the mail
// server vendor) is recognised but has no row in KNOWN_PROVIDERS.
inline constexpr std::array<MxPattern, 12> MX_PATTERNS{{
    {"google", "google"},
    {"gmail", "google"},
    {"outlook", "microsoft"},
    {"microsoft", "microsoft"},
    {"qq\\.com", "qq"},
    {"exmail", "qq"},
    {"aliyun", "aliyun"},
    {"mxhichina", "aliyun"},
    {"163\\.com", "163"},
    {"netease", "163"},
    {"263", "263"},
    {"coremail", "coremail"},
}};

struct SendLimit {
  std::string_view key;
  std::int64_t bytes;
};

// Limit key -> advisory whole-message limit. NetEase is "netease" here and
// "163" among the known providers: the two tables are independent.
inline constexpr std::array<SendLimit, 8> PROVIDER_SEND_LIMITS{{
    {"google", 26214400},     // 25 MiB
    {"microsoft", 20971520},  // 20 MiB
    {"qq", 52428800},         // 50 MiB
    {"aliyun", 52428800},
    {"netease", 52428800},
    {"263", 52428800},
    {"icloud", 20971520},
    {"yahoo", 26214400},
}};

struct HostSuffix {
  std::string_view suffix;
  std::string_view key;
};

// Domain suffix -> limit key; tried longest first, equal lengths in this order.
inline constexpr std::array<HostSuffix, 21> SEND_LIMIT_HOST_SUFFIXES{{
    {"gmail.com", "google"},
    {"googlemail.com", "google"},
    {"google.com", "google"},
    {"outlook.com", "microsoft"},
    {"hotmail.com", "microsoft"},
    {"live.com", "microsoft"},
    {"msn.com", "microsoft"},
    {"office365.com", "microsoft"},
    {"qq.com", "qq"},
    {"foxmail.com", "qq"},
    {"163.com", "netease"},
    {"126.com", "netease"},
    {"yeah.net", "netease"},
    {"188.com", "netease"},
    {"aliyun.com", "aliyun"},
    {"mxhichina.com", "aliyun"},
    {"263.net", "263"},
    {"icloud.com", "icloud"},
    {"me.com", "icloud"},
    {"mac.com", "icloud"},
    {"yahoo.com", "yahoo"},
}};

// What detection found for one address.
struct ProviderSuggestion {
  std::string domain;
  std::vector<std::string> mx_records;
  std::optional<std::string> detected_provider;
  std::optional<MailServerConfig> config;  // the known provider's row
  bool is_known = false;                   // exactly when `config` is set
};

class MailServerDetector {
 public:
  MailServerDetector() = delete;

  // The text between the first and any second at sign, lower-cased.
  // ValueError "无效的邮箱地址: {email}" without an at sign.
  static std::string get_domain(std::string_view email);
  // The domain's MX host names (lower-case, no trailing dot) in the
  // resolver's order; empty when the domain does not exist, has no MX answer
  // or no name server answers it. A time-out (TimeoutError) or another
  // resolver failure (DnsError) reaches the caller.
  static std::vector<std::string> query_mx_records(const std::string& domain, const DnsOptions& dns = {});
  // The key of the first MX_PATTERNS entry found in the MX hosts; none
  // without MX hosts or without a match.
  static std::optional<std::string> detect_provider(std::string_view email, const DnsOptions& dns = {});
  static std::optional<MailServerConfig> get_config(std::string_view email, const DnsOptions& dns = {});
  static ProviderSuggestion detect_and_suggest(std::string_view email, const DnsOptions& dns = {});
  // "Unknown ({domain})" with imap.{domain}:993 and smtp.{domain}:587: a
  // starting point for the user to confirm, never applied on its own.
  static MailServerConfig create_generic_config(std::string_view domain);

  // The KNOWN_PROVIDERS row of `key`, or none.
  static std::optional<MailServerConfig> known_config(std::string_view key);
  // The key of the first pattern found in `mx_hosts` (joined by spaces).
  static std::optional<std::string> match_mx_hosts(const std::vector<std::string>& mx_hosts);
};

struct ProbeOptions {
  // Certificate and host name are always verified; this adds a trust anchor.
  net::TlsOptions tls;
  // Implicit TLS unless the server is on loopback and this is set (tests).
  bool plain_on_loopback = false;
  // The whole probe (connect, TLS, every command) ends by then: a server
  // that accepts and then stays silent cannot hold the caller.
  std::chrono::milliseconds deadline{20'000};
};

// One implicit-TLS connection: LOGIN with the address and password, LIST of
// every mailbox, LOGOUT. True when all of it worked within the deadline; any
// failure is false (never throws, logs no credential). Blocks.
bool probe_imap(const std::string& email, const std::string& password, const std::string& imap_server,
                int imap_port, const ProbeOptions& options = {});

// The limit key of the first of `texts` (host names or addresses; empty ones
// skipped) that ends in a known suffix; none when none does. Never throws.
std::optional<std::string> detect_provider_key(std::initializer_list<std::optional<std::string_view>> texts);
std::optional<std::string> detect_provider_key(const std::vector<std::optional<std::string>>& texts);

// The advisory limit of the account's provider: the address's domain first,
// then the SMTP host. None for an unrecognised provider. Never throws.
std::optional<std::int64_t> advisory_send_limit_bytes(std::string_view account_email,
                                                      std::optional<std::string_view> smtp_server = std::nullopt);

}  // namespace brevant::remote
