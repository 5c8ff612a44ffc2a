/*
 * Works out an account's mail provider in two independent ways and can try a login against an IMAP
 * server. For suggested settings, the address's domain is looked up in DNS, the MX hosts are
 * searched for known patterns, and the key found selects a row of settings. For the send limit,
 * the address and SMTP host are compared with a suffix table, without DNS. The keys of the two
 * ways come from different tables and must not be mixed. The compiled patterns and sorted suffixes
 * are built on first use and only read afterwards.
 */
#include "remote/provider_detection.h"

#include <algorithm>
#include <memory>

#include "remote/imap_protocol.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::remote {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("remote.detect");
  return l;
}

// Entry i is compiled from MX_PATTERNS[i]; match_mx_hosts uses the same index to get the key, so
// the order must stay equal.
const std::vector<Regex>& mx_regexes() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    for (const auto& p : MX_PATTERNS) out.emplace_back(p.pattern, Regex::Options{.caseless = true});
    return out;
  }();
  return compiled;
}

// Longest first; the stable sort keeps the table's order among equal lengths.
const std::vector<HostSuffix>& suffixes_longest_first() {
  static const std::vector<HostSuffix> sorted = [] {
    std::vector<HostSuffix> out(SEND_LIMIT_HOST_SUFFIXES.begin(), SEND_LIMIT_HOST_SUFFIXES.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const HostSuffix& a, const HostSuffix& b) { return a.suffix.size() > b.suffix.size(); });
    return out;
  }();
  return sorted;
}

std::optional<std::string> key_of_text(std::string_view raw) {
  std::string text = unicode::to_lower(unicode::trim(raw));
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  if (text.empty()) return std::nullopt;
  for (const auto& row : suffixes_longest_first()) {
    const std::string_view s = row.suffix;
    if (text == s) return std::string(row.key);
    // The suffix must start at a label boundary. For "mail.qq.com" the character at 11 - 6 - 1 = 4
    // is a dot, so "qq.com" matches; for "notqq.com" index 2 holds "t" and it does not. The size
    // test keeps the index from wrapping below zero.
    if (text.size() > s.size() && text.ends_with(s) && text[text.size() - s.size() - 1] == '.')
      return std::string(row.key);
  }
  return std::nullopt;
}

}  // namespace

std::string MailServerDetector::get_domain(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos) throw ValueError("无效的邮箱地址: " + std::string(email));
  std::string_view rest = email.substr(at + 1);
  // "a@b@c" gives "b". "user@" gives an empty domain, which query_mx_records answers without a
  // lookup.
  rest = rest.substr(0, rest.find('@'));
  return unicode::to_lower(rest);
}

std::vector<std::string> MailServerDetector::query_mx_records(const std::string& domain, const DnsOptions& dns) {
  // No query for an empty name: it would ask about the root zone.
  if (domain.empty()) return {};
  // The status is dropped here, so callers can't tell a missing domain from unreachable name
  // servers: both are an empty list.
  return lookup_mx(domain, dns).hosts;
}

std::optional<std::string> MailServerDetector::match_mx_hosts(const std::vector<std::string>& mx_hosts) {
  if (mx_hosts.empty()) return std::nullopt;
  std::string joined;
  for (const auto& h : mx_hosts) {
    // The space keeps a pattern from matching across the end of one host and the start of the
    // next.
    if (!joined.empty()) joined += ' ';
    joined += h;
  }
  const auto& regexes = mx_regexes();
  // Pattern order decides, not host order: "mx.263.net aspmx.l.google.com" gives "google", because
  // that pattern is tried first.
  for (std::size_t i = 0; i < regexes.size(); ++i)
    if (regexes[i].contains(joined)) return std::string(MX_PATTERNS[i].key);
  return std::nullopt;
}

std::optional<MailServerConfig> MailServerDetector::known_config(std::string_view key) {
  for (const auto& row : KNOWN_PROVIDERS) {
    if (row.key != key) continue;
    return MailServerConfig{std::string(row.provider), std::string(row.imap_server), row.imap_port,
                            std::string(row.smtp_server), row.smtp_port, true, true};
  }
  return std::nullopt;
}

std::optional<std::string> MailServerDetector::detect_provider(std::string_view email, const DnsOptions& dns) {
  return match_mx_hosts(query_mx_records(get_domain(email), dns));
}

// None means either that no pattern matched or that the matched key has no settings row, as with
// "coremail".
std::optional<MailServerConfig> MailServerDetector::get_config(std::string_view email, const DnsOptions& dns) {
  auto key = detect_provider(email, dns);
  if (!key) return std::nullopt;
  return known_config(*key);
}

// Runs the steps itself rather than through get_config, so one MX query serves both the reported
// hosts and the match. "coremail" leaves detected_provider set but is_known false.
ProviderSuggestion MailServerDetector::detect_and_suggest(std::string_view email, const DnsOptions& dns) {
  ProviderSuggestion out;
  out.domain = get_domain(email);
  out.mx_records = query_mx_records(out.domain, dns);
  out.detected_provider = match_mx_hosts(out.mx_records);
  if (out.detected_provider) out.config = known_config(*out.detected_provider);
  out.is_known = out.config.has_value();
  return out;
}

MailServerConfig MailServerDetector::create_generic_config(std::string_view domain) {
  const std::string d(domain);
  return MailServerConfig{"Unknown (" + d + ")", "imap." + d, 993, "smtp." + d, 587, true, true};
}

bool probe_imap(const std::string& email, const std::string& password, const std::string& imap_server,
                int imap_port, const ProbeOptions& options) {
  // Both conditions are needed: for a host that is not loopback the option has no effect and TLS
  // is started.
  const bool plain = options.plain_on_loopback && net::is_loopback_host(imap_server);
  try {
    auto stream = std::make_unique<net::TlsStream>(
        net::StreamTimeouts{.connect = options.deadline, .io = options.deadline});
    // Set before connecting, so that the time spent there counts too. The stream timeouts above
    // bound single steps, while this bounds their sum.
    stream->set_deadline(std::chrono::steady_clock::now() + options.deadline);
    stream->connect(imap_server, imap_port);
    if (!plain) stream->start_tls(options.tls);
    imap::Session session(std::move(stream));
    // An IMAP server speaks first, so its greeting has to be read before LOGIN is sent.
    session.read_greeting();
    session.login(email, password);
    session.run_ok(imap::Command("LIST").astring("").astring("*"));
    session.logout();
    return true;
  } catch (const std::exception& e) {
    // Error texts name the command, never its arguments.
    logger()->info("IMAP 登录测试失败 {}:{}: {}", imap_server, imap_port, e.what());
    return false;
  }
}

std::optional<std::string> detect_provider_key(const std::vector<std::optional<std::string>>& texts) {
  try {
    for (const auto& t : texts) {
      if (!t || t->empty()) continue;
      // A text without a known suffix passes the turn to the next one.
      if (auto key = key_of_text(*t)) return key;
    }
  } catch (const std::exception&) {
    // Advice only: an unreadable text (invalid UTF-8) is no known provider.
  }
  return std::nullopt;
}

std::optional<std::string> detect_provider_key(std::initializer_list<std::optional<std::string_view>> texts) {
  std::vector<std::optional<std::string>> copy;
  for (const auto& t : texts) copy.push_back(t ? std::optional<std::string>(std::string(*t)) : std::nullopt);
  // The vector argument selects the other overload, so this is no recursion.
  return detect_provider_key(copy);
}

std::optional<std::int64_t> advisory_send_limit_bytes(std::string_view account_email,
                                                      std::optional<std::string_view> smtp_server) {
  const auto key = detect_provider_key({account_email, smtp_server});
  if (!key) return std::nullopt;
  for (const auto& row : PROVIDER_SEND_LIMITS)
    if (row.key == *key) return row.bytes;
  return std::nullopt;
}

}  // namespace brevant::remote
