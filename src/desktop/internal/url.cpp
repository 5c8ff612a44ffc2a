/*
 * Wraps libcurl's URL parser so that scheme, host, port and path are read by one set of rules.
 * parse_url() owns the handle for its whole run and gives nothing when the text does not parse or
 * has no host.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "desktop/internal/url.h"
#include "utils/unicode.h"

namespace brevant::desktop::detail {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  // libcurl allocates the text, so it is copied before curl_free releases it.
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

}  // namespace

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  // c_str() would stop at an embedded NUL, and libcurl would then judge only the text before it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedUrl parsed;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parsed.scheme = unicode::ascii_lower(*scheme);
  std::string h = unicode::ascii_lower(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  parsed.host = h;
  // A default port counts as absent: https with 443 leaves the field empty.
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) parsed.port = std::stoi(*port);
  parsed.path = part(u.get(), CURLUPART_PATH).value_or("/");
  return parsed;
}

}  // namespace brevant::desktop::detail
