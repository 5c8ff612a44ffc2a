/*
 * Builds the brand footer in two steps: brand_footer_text composes the plain text from the
 * settings, and brand_footer_html later turns such a text into the HTML fragment. The HTML side
 * works from the text alone, so a footer stored earlier renders the same after the settings
 * change. Nothing is shared between calls except the compiled address pattern.
 */
#include "outbound/brand_footer.h"

#include "core/config/settings.h"
#include "outbound/html_escape.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace {

constexpr std::string_view kFooterDivOpen =
    "<div class=\"brevant-brand\" style=\"margin-top:12px;font-size:12px;line-height:1.5;"
    "color:#8a8f98;padding-top:8px;border-top:1px solid #e6e8eb\">";

const Regex& web_address_re() {
  static const Regex re(R"(https?://[^\s<>"']+)");
  return re;
}

bool is_blank(std::string_view line) {
  for (char32_t cp : unicode::to_u32(line)) {
    if (!unicode::is_python_space(cp)) return false;
  }
  return true;
}

// Every occurrence of `needle` in `haystack` replaced, scanning left to right
// over the original text only (inserted text is never searched again).
std::string replace_every(std::string_view haystack, std::string_view needle,
                          std::string_view replacement) {
  // `needle` must not be empty: an empty one would match at `pos` forever. The caller passes a
  // matched web address, which has at least one character after "://".
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = haystack.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(haystack.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + needle.size();
  }
  out.append(haystack.substr(pos));
  return out;
}

}  // namespace

std::optional<std::string> brand_footer_text(bool enabled, std::string_view url) {
  if (!enabled) return std::nullopt;
  std::string link = unicode::trim(url);
  if (link.empty()) link = std::string(DEFAULT_BRAND_FOOTER_URL);
  return std::string(BRAND_FOOTER_LINE) + "\n" + link;
}

std::optional<std::string> brand_footer_text(const config::Settings& settings) {
  return brand_footer_text(settings.outbound.brand_footer_enabled, settings.outbound.brand_footer_url);
}

std::string brand_footer_html(std::string_view footer_text) {
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  // For "a\nb" the starts are 0 and 2, then 4 ends the loop. An empty text runs once and yields a
  // blank line, leaving an empty div.
  while (start <= footer_text.size()) {
    std::size_t end = footer_text.find('\n', start);
    if (end == std::string_view::npos) end = footer_text.size();
    std::string_view line = footer_text.substr(start, end - start);
    start = end + 1;
    if (is_blank(line)) continue;
    std::string escaped = html_escape(line);
    // The search runs on the raw line and the match is escaped on its own, so "?a=1&b=2" becomes
    // "?a=1&amp;b=2" in both strings and is found again.
    if (auto m = web_address_re().search(line)) {
      std::string address = html_escape(line.substr(m->begin, m->end - m->begin));
      escaped = replace_every(escaped, address,
                              "<a href=\"" + address + "\">" + address + "</a>");
    }
    if (!first) joined += "<br>\n";
    joined += escaped;
    first = false;
  }
  return std::string(kFooterDivOpen) + joined + "</div>";
}

}  // namespace brevant::outbound
