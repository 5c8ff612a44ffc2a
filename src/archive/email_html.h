#pragma once
// Safe display of an archived HTML body. The body is untrusted: it may carry
// scripts, tracking images, links into the reader's own network and styles
// that break the reading view. sanitize_email_html passes it through the
// allow-list sanitiser, which judges every image of the parsed tree (inline
// images to local part links; remote ones blocked by default and counted;
// data:, file: and relative sources dropped), and folds quoted replies and a
// short trailing signature into native <details> sections;
// wrap_email_document makes the reading document that is shown only in a
// sandboxed frame. All pure; none of them fails on any input.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "archive/html_sanitizer.h"

namespace brevant::archive {

// The mail allow-list: 44 elements, a few presentational attributes,
// http/https/mailto URLs (relative ones kept), rel "noopener noreferrer".
const HtmlPolicy& email_html_policy();

inline constexpr std::string_view kBlockedImageAlt = "[图片已拦截]";
inline constexpr std::size_t kFooterMaxBlocks = 12;
inline constexpr std::size_t kFooterMaxText = 400;

struct SanitizedHtml {
  std::string html;
  int blocked_remote_images = 0;
};

// `cid_map`: Content-ID (no angle brackets) to the URL that serves that part.
SanitizedHtml sanitize_email_html(std::string_view html, const std::map<std::string, std::string>& cid_map,
                                  bool allow_remote_images = false);

// The URL a browser would fetch from another host for an image source, or
// nothing: an "http:" or "https:" source, or one without a scheme that
// begins with two of "/" and "\" (relative to the page's scheme). Read as a
// browser reads it: tabs and line breaks removed, blanks around ignored, "\"
// before the query taken as "/"; the result is written in that form.
std::optional<std::string> remote_image_url(std::string_view src);
// A remote source that may be loaded: web scheme, no user name, not
// localhost, and an IP host only when globally reachable (hosts are read as
// browsers read them, numeric IPv4 forms included).
bool safe_remote_image_url(std::string_view src);

// Folds every top-level blockquote and a short trailing footer after the
// last top-level hr into open <details>; returns its input on any failure.
std::string collapse_quotes(std::string_view fragment);

// The complete reading document. "light" and "dark" force a theme; anything
// else follows the reader's preference.
std::string wrap_email_document(std::string_view fragment, std::string_view theme = "auto");

}  // namespace brevant::archive
