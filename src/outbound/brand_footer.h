#pragma once
// The brand footer: a short text frozen into each new draft version while the
// footer setting is on, rendered into both faces of the outgoing message.
#include <optional>
#include <string>
#include <string_view>

namespace brevant::config {
struct Settings;
}

namespace brevant::outbound {

// The link used when the footer URL setting is blank.
inline constexpr std::string_view DEFAULT_BRAND_FOOTER_URL = "https://brevant.app";

// The first line of the footer text.
inline constexpr std::string_view BRAND_FOOTER_LINE =
    "由 Brevant 归档发送 \xC2\xB7 隐私优先的本地邮件档案";

// None while the footer is disabled; otherwise the first line, a line feed and
// `url` trimmed (the default address when blank). Takes the two settings of
// the outbound group (brand_footer_enabled, brand_footer_url).
std::optional<std::string> brand_footer_text(bool enabled, std::string_view url);
// The same over the settings' outbound group.
std::optional<std::string> brand_footer_text(const config::Settings& settings);

// The HTML fragment of a frozen footer text: its non-blank lines escaped, the
// first web address of each line made a link, joined by "<br>\n" inside one
// styled div.
std::string brand_footer_html(std::string_view footer_text);

}  // namespace brevant::outbound
