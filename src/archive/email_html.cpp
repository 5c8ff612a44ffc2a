#include "archive/email_html.h"

#include "archive/html_tokenizer.h"
#include "archive/url_host.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::archive {

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && unicode::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view strip_angles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

void write_end_tag(std::string& out, std::string_view name) {
  out += "</";
  out += name;
  out += '>';
}

// Whether the first candidate of a source set is a remote image.
bool remote_in_srcset(std::string_view srcset) {
  const std::string text = unicode::python_trim(srcset);
  const std::size_t end = text.find_first_of(" \t\r\n,");
  return !text.empty() && remote_image_url(text.substr(0, end)).has_value();
}

// Images a browser would load through elements and attributes the
// allow-list leaves out (a picture's sources, an image input, an SVG image,
// a video's poster, a background): each counts once as blocked.
int left_out_remote_images(std::string_view element, const std::vector<HtmlAttribute>& attributes) {
  bool image_input = false;
  for (const auto& a : attributes) {
    if (a.name == "type" && unicode::ascii_lower(unicode::python_trim(a.value)) == "image") image_input = true;
  }
  for (const auto& a : attributes) {
    const bool loads = a.name == "background" || (element == "source" && (a.name == "srcset" || a.name == "src")) ||
                       (element == "input" && image_input && a.name == "src") ||
                       (element == "image" && (a.name == "href" || a.name == "xlink:href")) ||
                       (element == "video" && a.name == "poster");
    if (!loads) continue;
    if (a.name == "srcset" ? remote_in_srcset(a.value) : remote_image_url(unicode::python_trim(a.value)).has_value()) {
      return 1;
    }
  }
  return 0;
}

// The image rules of the reading view: an inline image points at its part,
// a remote one is loaded only when allowed and safe (and counted when left
// out), every other source (data:, file:, relative) is dropped.
std::vector<HtmlAttribute> rewrite_image(std::vector<HtmlAttribute> attributes,
                                         const std::map<std::string, std::string>& cid_map, bool allow_remote,
                                         int& blocked) {
  std::string src, srcset;
  std::vector<HtmlAttribute> out;
  bool has_alt = false;
  for (HtmlAttribute& a : attributes) {
    if (a.name == "src") {
      src = unicode::python_trim(a.value);
      continue;
    }
    if (a.name == "srcset") srcset = a.value;
    has_alt = has_alt || a.name == "alt";
    out.push_back(std::move(a));
  }
  std::optional<std::string> new_src;
  // A source set the allow-list drops is a remote image left out, unless the
  // source already counts.
  const bool srcset_remote = remote_in_srcset(srcset);
  if (starts_with_ci(src, "cid:")) {
    std::string rest = unicode::python_trim(std::string_view(src).substr(4));
    auto it = cid_map.find(std::string(strip_angles(rest)));
    if (it != cid_map.end()) new_src = it->second;
  } else if (auto remote = remote_image_url(src)) {
    if (allow_remote && safe_remote_image_url(*remote)) {
      new_src = std::move(*remote);
    } else {
      ++blocked;
    }
  } else if (srcset_remote) {
    ++blocked;
  }
  if (new_src) {
    out.push_back({"src", std::move(*new_src), true});
  } else if (!has_alt) {
    out.push_back({"alt", std::string(kBlockedImageAlt), true});
  }
  return out;
}

constexpr std::string_view kQuoteFoldOpen = R"(<details class="mail-quote-fold" open><summary>引用内容</summary>)";
constexpr std::string_view kFooterFoldOpen = R"(<details class="mail-footer-fold" open><summary>签名 / 页脚</summary>)";

bool footer_foldable(std::string_view tail) {
  static const Regex tag(R"(<[^>]*>)");
  static const Regex space(R"(\s+)");
  static const Regex blocks(R"(</(?:p|div|li|tr|h[1-6])\s*>|<br)", {.caseless = true});
  static const Regex hint(
      R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+|https?://|\+?[0-9][0-9\s()\-]{7,}[0-9])", {.caseless = true});
  static const Regex quote(R"(<blockquote)", {.caseless = true});
  if (unicode::python_trim(tail).empty() || quote.contains(tail)) return false;
  std::string visible = unicode::python_trim(
      space.replace_all(decode_html_references(tag.replace_all(tail, " ")), " "));
  if (unicode::code_point_count(visible) > kFooterMaxText) return false;
  if (blocks.find_all(tail).size() > kFooterMaxBlocks) return false;
  return hint.contains(visible);
}

std::string collapse(std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size() + 128);
  HtmlTokenizer tokenizer(fragment);
  HtmlToken token;
  int depth = 0;
  std::optional<std::size_t> hr_end;
  while (tokenizer.next(token)) {
    switch (token.kind) {
      case HtmlTokenKind::start_tag:
        if (token.name == "blockquote") {
          if (depth == 0) out += kQuoteFoldOpen;
          out += token.source;
          if (token.self_closing) {
            if (depth == 0) out += "</details>";
          } else {
            ++depth;
          }
          break;
        }
        out += token.source;
        if (token.name == "hr" && depth == 0) hr_end = out.size();
        break;
      case HtmlTokenKind::end_tag:
        write_end_tag(out, token.name);
        if (token.name == "blockquote" && depth > 0) {
          if (--depth == 0) out += "</details>";
        }
        break;
      case HtmlTokenKind::text:
      case HtmlTokenKind::char_ref:
        append_escaped_text(out, token.data);
        break;
      default:  // comments, declarations, processing instructions
        break;
    }
  }
  if (hr_end && depth == 0) {
    std::string_view tail = std::string_view(out).substr(*hr_end);
    if (footer_foldable(tail)) {
      std::string folded = out.substr(0, *hr_end);
      folded += kFooterFoldOpen;
      folded += tail;
      folded += "</details>";
      return folded;
    }
  }
  return out;
}

constexpr std::string_view kLightTokens =
    "color-scheme: light; --fg: #202124; --fg-muted: #667085; --bg: #ffffff; --accent: #2563eb; "
    "--border: #e7e9ee; --code-bg: rgba(16, 24, 40, 0.07);";
constexpr std::string_view kDarkTokens =
    "color-scheme: dark; --fg: #eef1f4; --fg-muted: #a8b0bd; --bg: #191d23; --accent: #9db7ee; "
    "--border: #2b313a; --code-bg: rgba(255, 255, 255, 0.1);";

std::string style_sheet() {
  std::string css;
  css += ":root { ";
  css += kLightTokens;
  css += " }\n:root.theme-dark { ";
  css += kDarkTokens;
  css += " }\n@media (prefers-color-scheme: dark) { :root:not(.theme-light):not(.theme-dark) { ";
  css += kDarkTokens;
  css += " } }\n";
  css +=
      "html { background: var(--bg); }\n"
      "body { margin: 0; padding: 22px 26px 30px; color: var(--fg); background: var(--bg); "
      "font-family: Inter, ui-sans-serif, -apple-system, BlinkMacSystemFont, \"Segoe UI\", \"PingFang SC\", "
      "\"Hiragino Sans GB\", \"Microsoft YaHei\", sans-serif; font-size: 14px; line-height: 1.75; "
      "overflow-wrap: anywhere; -webkit-text-size-adjust: 100%; }\n"
      "a { color: var(--accent); text-decoration: none; }\n"
      "a:hover { text-decoration: underline; }\n"
      "img { max-width: 100%; height: auto; }\n"
      "table { display: block; max-width: 100%; overflow-x: auto; border-collapse: collapse; }\n"
      "td, th { padding: 6px 10px; border: 1px solid var(--border); vertical-align: top; }\n"
      "blockquote { margin: 8px 0; padding: 2px 0 2px 14px; border-left: 3px solid var(--border); "
      "color: var(--fg-muted); }\n"
      "details.mail-quote-fold { margin: 10px 0; }\n"
      "details.mail-quote-fold > blockquote { margin: 4px 0 2px; }\n"
      "details.mail-footer-fold { margin: 14px 0 0; padding-top: 8px; border-top: 1px dashed var(--border); }\n"
      "details.mail-quote-fold > summary, details.mail-footer-fold > summary { margin: 4px 0; "
      "color: var(--fg-muted); font-size: 12px; line-height: 1.6; cursor: pointer; user-select: none; }\n"
      "details.mail-quote-fold > summary:hover, details.mail-footer-fold > summary:hover { color: var(--fg); }\n"
      "pre { padding: 10px 12px; background: var(--code-bg); border-radius: 6px; overflow-x: auto; "
      "font-size: 12.5px; }\n"
      "code, tt { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 0.92em; "
      "background: var(--code-bg); padding: 1px 4px; border-radius: 4px; }\n"
      "pre code { padding: 0; background: none; }\n"
      "h1, h2, h3, h4, h5, h6 { margin: 1.2em 0 0.5em; line-height: 1.35; font-weight: 650; }\n"
      "h1 { font-size: 1.35em; }\n"
      "h2 { font-size: 1.2em; }\n"
      "h3 { font-size: 1.05em; }\n"
      "h4, h5, h6 { font-size: 1em; }\n"
      "p { margin: 0.6em 0; }\n"
      "ul, ol { margin: 0.5em 0; padding-left: 1.6em; }\n"
      "hr { margin: 18px 0; border: none; border-top: 1px solid var(--border); }\n"
      "font[size=\"1\"] { font-size: 10px; }\n"
      "font[size=\"2\"] { font-size: 12px; }\n"
      "font, font[size=\"3\"] { font-size: 14px; }\n"
      "font[size=\"4\"] { font-size: 16px; }\n"
      "font[size=\"5\"] { font-size: 18px; }\n"
      "font[size=\"6\"] { font-size: 22px; }\n"
      "font[size=\"7\"] { font-size: 28px; }\n"
      "@media (max-width: 560px) { body { padding: 14px 14px 20px; } }\n";
  return css;
}

}  // namespace

const HtmlPolicy& email_html_policy() {
  static const HtmlPolicy policy = [] {
    HtmlPolicy p;
    p.tags = {"a",    "b",     "i",     "p",      "s",       "u",      "br",     "dd",    "dl",    "dt",   "em",
              "h1",   "h2",    "h3",    "h4",     "h5",      "h6",     "hr",     "li",    "ol",    "td",   "th",
              "tr",   "tt",    "ul",    "big",    "div",     "img",    "pre",    "sub",   "sup",   "code", "font",
              "span", "small", "table", "tbody",  "tfoot",   "thead",  "center", "strong", "details", "summary",
              "blockquote"};
    p.attributes = {
        {"a", {"href", "title"}},
        {"img", {"alt", "src", "align", "title", "width", "border", "height"}},
        {"font", {"face", "size", "color"}},
        {"table", {"align", "width", "border", "bgcolor", "cellpadding", "cellspacing"}},
        {"td", {"align", "width", "height", "valign", "bgcolor", "colspan", "rowspan"}},
        {"th", {"align", "width", "valign", "bgcolor", "colspan", "rowspan"}},
        {"tr", {"align", "valign", "bgcolor"}},
        {"details", {"open"}},
    };
    p.link_rel = "noopener noreferrer";
    return p;
  }();
  return policy;
}

std::optional<std::string> remote_image_url(std::string_view src) {
  const std::string text = browser_url_text(src);
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  std::string scheme;
  std::string_view rest = text;
  if (auto found = url_scheme(text)) {
    if (*found != "http" && *found != "https") return std::nullopt;
    scheme = *found + ":";
    rest.remove_prefix(scheme.size());
  } else if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) {
    return std::nullopt;  // a path on the page's own origin
  }
  std::size_t slashes = 0;
  while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
  // "https:host" from a page served over http is remote too, but names its
  // host in no form worth loading; it stays as written and is never safe.
  if (slashes < 2) return text;
  std::string url = scheme + "//";
  rest.remove_prefix(slashes);
  const std::size_t query = rest.find_first_of("?#");
  for (std::size_t i = 0; i < rest.size(); ++i) url += (i < query && rest[i] == '\\') ? '/' : rest[i];
  return url;
}

bool safe_remote_image_url(std::string_view src) {
  std::string url = browser_url_text(src);
  if (url.substr(0, 2) == "//") url = "https:" + url;
  auto scheme = url_scheme(url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  auto authority = url_authority(url);
  if (!authority || authority->has_userinfo) return false;
  if (authority->ipv6) {
    auto address = parse_ipv6(authority->host);
    return address && ipv6_is_global(*address);
  }
  std::string host = canonical_host(authority->host);
  if (host.empty()) return false;
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return false;
  std::uint32_t v4 = 0;
  switch (parse_ipv4_host(host, v4)) {
    case Ipv4Parse::ipv4: return ipv4_is_global(v4);
    case Ipv4Parse::invalid: return false;
    case Ipv4Parse::not_ipv4: break;
  }
  // A bracketless IPv6 literal is no host a browser accepts.
  return host.find(':') == std::string::npos;
}

SanitizedHtml sanitize_email_html(std::string_view html, const std::map<std::string, std::string>& cid_map,
                                  bool allow_remote_images) {
  int blocked = 0;
  // After parsing, so that every form a browser builds into an <img> is judged.
  std::string clean = sanitize_html(
      html, email_html_policy(),
      [&](std::vector<HtmlAttribute> attributes) {
        return std::optional(rewrite_image(std::move(attributes), cid_map, allow_remote_images, blocked));
      },
      [&](std::string_view element, const std::vector<HtmlAttribute>& attributes) {
        blocked += left_out_remote_images(element, attributes);
      });
  return {collapse_quotes(clean), blocked};
}

std::string collapse_quotes(std::string_view fragment) {
  try {
    return collapse(fragment);
  } catch (...) {
    return std::string(fragment);
  }
}

std::string wrap_email_document(std::string_view fragment, std::string_view theme) {
  std::string doc = "<!DOCTYPE html>\n<html lang=\"zh-CN\"";
  if (theme == "dark") doc += " class=\"theme-dark\"";
  if (theme == "light") doc += " class=\"theme-light\"";
  doc += ">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<base target=\"_blank\">\n<style>\n";
  doc += style_sheet();
  doc += "</style>\n</head>\n<body>\n";
  doc += fragment;
  doc += "\n</body>\n</html>\n";
  return doc;
}

}  // namespace brevant::archive
