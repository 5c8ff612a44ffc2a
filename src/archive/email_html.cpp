#include "archive/email_html.h"

#include <algorithm>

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

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A character that may stand in a CSS name, so that "url(" after it is part
// of another function's name.
bool is_css_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// A CSS value with its escapes read: a backslash and up to six hexadecimal
// digits (and one white space after them) is that code point, a backslash and
// any other character is that character.
std::string css_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    char32_t cp = 0;
    while (j < s.size() && j - i <= 6 && unicode::ascii_hex_value(s[j]) >= 0) {
      cp = cp * 16 + static_cast<char32_t>(unicode::ascii_hex_value(s[j++]));
    }
    if (j == i + 1) {
      out += s[j];
      i = j + 1;
      continue;
    }
    if (j < s.size() && is_css_space(s[j])) ++j;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    unicode::append_utf8(out, cp);
    i = j;
  }
  return out;
}

// The URLs a style sheet or a style attribute would fetch: every url()
// value, and the strings of @import and image-set(). Comments are skipped;
// the values come with their escapes read.
std::vector<std::string> css_urls(std::string_view css) {
  std::vector<std::string> urls;
  // The string starting at `i` (its quote), up to its closing quote or the
  // end of the line; `i` ends after it.
  auto read_string = [&](std::size_t& i) {
    const char quote = css[i++];
    const std::size_t start = i;
    while (i < css.size() && css[i] != quote && css[i] != '\n') i += css[i] == '\\' ? 2 : 1;
    std::string value = css_unescape(css.substr(start, std::min(i, css.size()) - start));
    if (i < css.size() && css[i] == quote) ++i;
    return value;
  };
  auto at = [&](std::size_t i, std::string_view word) {
    return css.size() - i >= word.size() && unicode::ascii_iequals(css.substr(i, word.size()), word);
  };
  int depth = 0;
  int image_set_depth = 0;  // the depth inside an image-set(), or 0
  bool import_pending = false;
  for (std::size_t i = 0; i < css.size();) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const std::size_t end = css.find("*/", i + 2);
      i = end == std::string_view::npos ? css.size() : end + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string value = read_string(i);
      if (import_pending || (image_set_depth > 0 && depth >= image_set_depth)) urls.push_back(std::move(value));
      import_pending = false;
      continue;
    }
    if (is_css_space(c)) {
      ++i;
      continue;
    }
    import_pending = false;
    const bool name_start = i == 0 || !is_css_name_char(css[i - 1]);
    // A function's name is read with its escapes, as CSS reads it: "u\72l("
    // is url( too.
    std::string name;
    std::size_t after_name = i;
    if (name_start && is_css_name_char(c)) {
      while (after_name < css.size() && is_css_name_char(css[after_name])) {
        if (css[after_name++] != '\\' || after_name >= css.size()) continue;
        // An escape: up to six hexadecimal digits and one blank, or one character.
        const std::size_t digits = after_name;
        while (after_name < css.size() && after_name - digits < 6 && unicode::ascii_hex_value(css[after_name]) >= 0) {
          ++after_name;
        }
        if (after_name == digits) {
          ++after_name;
        } else if (after_name < css.size() && is_css_space(css[after_name])) {
          ++after_name;
        }
      }
      if (after_name < css.size() && css[after_name] == '(') {
        name = unicode::ascii_lower(css_unescape(css.substr(i, after_name - i)));
      }
    }
    if (name == "url") {
      i = after_name + 1;
      while (i < css.size() && is_css_space(css[i])) ++i;
      if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        urls.push_back(read_string(i));
      } else {
        const std::size_t start = i;
        while (i < css.size() && css[i] != ')' && !is_css_space(css[i])) i += css[i] == '\\' ? 2 : 1;
        urls.push_back(css_unescape(css.substr(start, std::min(i, css.size()) - start)));
      }
      while (i < css.size() && css[i] != ')') ++i;
      if (i < css.size()) ++i;
      continue;
    }
    if (at(i, "@import")) {
      import_pending = true;
      i += 7;
      continue;
    }
    if (name == "image-set" || name == "-webkit-image-set") {
      image_set_depth = ++depth;
      i = after_name + 1;
      continue;
    }
    if (!name.empty()) {
      ++depth;
      i = after_name + 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) {
      if (depth-- == image_set_depth) image_set_depth = 0;
    }
    ++i;
  }
  return urls;
}

// Whether a browser fetches `url` from another host: a remote URL, or a
// relative one under a remote <base href>.
bool remote_load(std::string_view url, bool remote_base) {
  if (remote_image_url(url)) return true;
  if (!remote_base) return false;
  const std::string text = browser_url_text(url);
  return !text.empty() && text.front() != '#' && !url_scheme(text);
}

// Remote loads a style sheet or a style attribute would make: one per URL,
// however many properties name it (mask-image beside -webkit-mask-image).
int remote_css_loads(std::string_view css, bool remote_base) {
  std::vector<std::string> seen;
  for (const std::string& url : css_urls(css)) {
    if (!remote_load(url, remote_base)) continue;
    const std::string key = remote_image_url(url).value_or(url);
    if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
  }
  return static_cast<int>(seen.size());
}

// The URLs of a source set's candidates, each the run up to white space
// (trailing commas are no part of it), descriptors left out.
std::vector<std::string_view> srcset_urls(std::string_view srcset) {
  std::vector<std::string_view> urls;
  auto space_or_comma = [](char c) { return is_css_space(c) || c == ','; };
  std::size_t i = 0;
  while (true) {
    while (i < srcset.size() && space_or_comma(srcset[i])) ++i;
    if (i >= srcset.size()) break;
    const std::size_t start = i;
    while (i < srcset.size() && !is_css_space(srcset[i])) ++i;
    std::string_view url = srcset.substr(start, i - start);
    if (url.ends_with(',')) {
      while (url.ends_with(',')) url.remove_suffix(1);
      urls.push_back(url);
      continue;
    }
    urls.push_back(url);
    int parens = 0;  // descriptors run to a comma outside parentheses
    for (; i < srcset.size(); ++i) {
      if (srcset[i] == '(') ++parens;
      if (srcset[i] == ')') --parens;
      if (srcset[i] == ',' && parens <= 0) break;
    }
  }
  return urls;
}

template <typename Urls>
bool any_remote(const Urls& urls, bool remote_base) {
  return std::any_of(urls.begin(), urls.end(), [&](std::string_view url) { return remote_load(url, remote_base); });
}

// What the counting has learnt of the document so far.
struct LoadCount {
  bool remote_base = false;  // the first <base href> is remote
  int blocked = 0;
  std::vector<std::size_t> pictures;  // the places of <picture> elements
  // The candidates of each picture's <source> elements, which only its
  // <img> ever loads (a picture without one loads nothing).
  std::map<std::size_t, std::vector<std::string>> picture_sources;
  std::vector<std::string> next_image_sources;  // for the <img> being decided
};

// Whether the document's first <base> with an href names another host.
bool remote_base_of(std::string_view html) {
  if (unicode::ascii_lower(html).find("<base") == std::string::npos) return false;
  HtmlTokenizer tokenizer(html);
  HtmlToken token;
  while (tokenizer.next(token)) {
    if (token.kind != HtmlTokenKind::start_tag || token.name != "base") continue;
    for (const auto& a : token.attributes) {
      if (a.name == "href") return remote_image_url(unicode::python_trim(a.value)).has_value();
    }
  }
  return false;
}

// The value of an attribute, lower-cased and trimmed ("" when absent).
std::string attribute_value(const std::vector<HtmlAttribute>& attributes, std::string_view name) {
  for (const auto& a : attributes) {
    if (a.name == name) return unicode::ascii_lower(unicode::python_trim(a.value));
  }
  return {};
}

// Remote loads a browser would make through elements, attributes and style
// sheets the allow-list leaves out: a source outside a picture, an image
// input, an SVG image or filter image, an image preload, a video's poster
// and a background (of the body too) each count once per element; every
// remote URL of a style attribute or a style element counts on its own. A
// picture's sources are the candidates of its <img>, counted with it.
void count_left_out_loads(std::string_view element, const std::vector<HtmlAttribute>& attributes,
                          std::string_view text, const ElementPlace& place, LoadCount& count) {
  const bool in_picture =
      std::find(count.pictures.begin(), count.pictures.end(), place.parent) != count.pictures.end();
  if (element == "picture") count.pictures.push_back(place.index);
  if (element == "img") {
    // Decided by the image rule next, with its picture's candidates.
    count.next_image_sources.clear();
    if (in_picture) count.next_image_sources = count.picture_sources[place.parent];
    return;
  }
  if (element == "style") {
    count.blocked += remote_css_loads(text, count.remote_base);
    return;
  }
  if (element == "source" && in_picture) {
    auto& candidates = count.picture_sources[place.parent];
    for (const auto& a : attributes) {
      if (a.name == "srcset") {
        for (std::string_view url : srcset_urls(a.value)) candidates.emplace_back(url);
      }
    }
    return;
  }
  const bool image_input = attribute_value(attributes, "type") == "image";
  bool image_preload = false;
  if (element == "link" && attribute_value(attributes, "as") == "image") {
    const std::string rel = " " + attribute_value(attributes, "rel") + " ";
    image_preload = rel.find(" preload ") != std::string::npos;
  }
  int styles = 0;
  bool image = false;
  for (const auto& a : attributes) {
    if (a.name == "style") styles += remote_css_loads(a.value, count.remote_base);
    const bool href = a.name == "href" || a.name == "xlink:href";
    const bool loads = a.name == "background" || (element == "source" && (a.name == "srcset" || a.name == "src")) ||
                       (element == "input" && image_input && a.name == "src") ||
                       ((element == "image" || element == "feimage") && href) ||
                       (image_preload && (a.name == "href" || a.name == "imagesrcset")) ||
                       (element == "video" && a.name == "poster");
    if (!loads) continue;
    const bool set = a.name == "srcset" || a.name == "imagesrcset";
    if (set ? any_remote(srcset_urls(a.value), count.remote_base)
            : remote_load(unicode::python_trim(a.value), count.remote_base)) {
      image = true;
    }
  }
  count.blocked += styles + (image ? 1 : 0);
}

// The image rules of the reading view: an inline image points at its part,
// a remote one is loaded only when allowed and safe (and counted when left
// out), every other source (data:, file:, relative) is dropped.
std::vector<HtmlAttribute> rewrite_image(std::vector<HtmlAttribute> attributes,
                                         const std::map<std::string, std::string>& cid_map, bool allow_remote,
                                         LoadCount& count) {
  int& blocked = count.blocked;
  std::string src;
  // Sources a browser may load instead of src, which the allow-list drops:
  // its picture's sources, a source set (preferred to src), lowsrc, and the
  // href of an <image> written outside SVG.
  std::vector<std::string> others = std::move(count.next_image_sources);
  count.next_image_sources.clear();
  std::vector<HtmlAttribute> out;
  bool has_alt = false;
  for (HtmlAttribute& a : attributes) {
    if (a.name == "src") {
      src = unicode::python_trim(a.value);
      continue;
    }
    if (a.name == "srcset") {
      for (std::string_view url : srcset_urls(a.value)) others.emplace_back(url);
    } else if (a.name == "lowsrc" || a.name == "href" || a.name == "xlink:href") {
      others.push_back(unicode::python_trim(a.value));
    } else if (a.name == "style") {
      blocked += remote_css_loads(a.value, count.remote_base);
    }
    has_alt = has_alt || a.name == "alt";
    out.push_back(std::move(a));
  }
  std::optional<std::string> new_src;
  bool shown_remote = false;
  bool left_out = false;
  if (starts_with_ci(src, "cid:")) {
    std::string rest = unicode::python_trim(std::string_view(src).substr(4));
    auto it = cid_map.find(std::string(strip_angles(rest)));
    if (it != cid_map.end()) new_src = it->second;
  } else if (auto remote = remote_image_url(src)) {
    if (allow_remote && safe_remote_image_url(*remote)) {
      new_src = std::move(*remote);
      shown_remote = true;
    } else {
      left_out = true;
    }
  } else if (remote_load(src, count.remote_base)) {
    left_out = true;  // relative, under a remote base
  }
  // One image is one load, whichever of its sources the browser would take;
  // shown from an allowed remote source, it has made that load.
  if (!shown_remote && any_remote(others, count.remote_base)) left_out = true;
  if (left_out) ++blocked;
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
  LoadCount count;
  count.remote_base = remote_base_of(html);
  // After parsing, so that every form a browser builds into an <img> is judged.
  std::string clean = sanitize_html(
      html, email_html_policy(),
      [&](std::vector<HtmlAttribute> attributes) {
        return std::optional(rewrite_image(std::move(attributes), cid_map, allow_remote_images, count));
      },
      [&](std::string_view element, const std::vector<HtmlAttribute>& attributes, std::string_view text,
          const ElementPlace& place) { count_left_out_loads(element, attributes, text, place, count); });
  return {collapse_quotes(clean), count.blocked};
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
  // A mail's own dir attributes do not pass the sanitiser: the body takes its
  // direction from its first strong character, so an Arabic or Hebrew mail
  // reads right to left.
  doc += "</style>\n</head>\n<body dir=\"auto\">\n";
  doc += fragment;
  doc += "\n</body>\n</html>\n";
  return doc;
}

}  // namespace brevant::archive
