/*
 * Turns editor HTML into a cleaned body with its plain text and image list, and turns a stored
 * body back into HTML for display. On the way in, the markup is rebuilt token by token, then
 * sanitized under one policy while an image rule rewrites accepted images to "cid:" sources. That
 * rule also collects the images as a side effect, so the list is complete only after sanitizing
 * ends. On the way out, the "cid:" sources become image endpoint paths again.
 */
#include "outbound/body_html.h"

#include <map>
#include <set>

#include "archive/html_tokenizer.h"
#include "archive/text_decoding.h"
#include "outbound/html_escape.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace {

using archive::HtmlTokenKind;

// Image attributes carried over by the image pass (never style: an image is
// the one element whose look we rebuild ourselves).
const std::set<std::string, std::less<>>& kept_image_attributes() {
  static const std::set<std::string, std::less<>> names{"alt", "align", "title", "width", "border", "height"};
  return names;
}

// Matches double-quoted sources only; group 1 is the id, at least one character long.
const Regex& cid_src_re() {
  static const Regex re("src=\"cid:([^\"]+)\"", Regex::Options{.caseless = true});
  return re;
}

// substr clamps the count, so a text shorter than the prefix compares unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const archive::HtmlPolicy& signature_html_policy() {
  static const archive::HtmlPolicy policy = [] {
    archive::HtmlPolicy p;
    p.tags = {"a",    "b",   "blockquote", "br",  "center", "code", "div",   "em",    "font", "h1",
              "h2",   "h3",  "h4",         "h5",  "h6",     "hr",   "i",     "img",   "li",   "ol",
              "p",    "s",   "small",      "span", "strong", "sub", "sup",   "table", "tbody", "td",
              "tfoot", "th", "thead",      "tr",  "tt",     "u",    "ul"};
    // This assigns each tag's set, so it must run before the add calls, which insert into it; run
    // afterwards it would wipe "href" and the rest.
    for (const auto& tag : p.tags) p.attributes[tag] = {"style"};
    auto add = [&](const std::string& tag, std::initializer_list<const char*> names) {
      for (const char* n : names) p.attributes[tag].insert(n);
    };
    add("a", {"href", "title", "target"});
    add("img", {"alt", "src", "align", "title", "width", "border", "height"});
    add("font", {"face", "size", "color"});
    add("table", {"align", "width", "border", "bgcolor", "cellpadding", "cellspacing"});
    add("td", {"align", "width", "height", "valign", "bgcolor", "colspan", "rowspan"});
    add("th", {"align", "width", "valign", "bgcolor", "colspan", "rowspan"});
    add("tr", {"align", "valign", "bgcolor"});
    p.url_schemes = {"cid", "http", "https", "mailto"};
    p.link_rel = "noopener noreferrer";
    return p;
  }();
  return policy;
}

CleanedHtml clean_editor_html(const std::filesystem::path& image_root, std::string_view html,
                              const std::vector<SignatureImage>& known) {
  std::map<std::string, const SignatureImage*, std::less<>> by_cid;
  // The map points into `known`, and emplace keeps the first entry when two share a cid.
  for (const auto& image : known) by_cid.emplace(image.cid, &image);

  std::string out;
  out.reserve(html.size());
  std::vector<SignatureImage> images;
  std::set<std::string, std::less<>> recorded;

  // With references left undecoded, "&nbsp;" arrives as a char_ref token named "nbsp" and is
  // written back as a reference, not as a character.
  archive::HtmlTokenizer tokenizer(html, archive::HtmlTokenizerOptions{.decode_references = false});
  archive::HtmlToken token;
  while (tokenizer.next(token)) {
    switch (token.kind) {
      case HtmlTokenKind::start_tag:
        // The source text keeps its attributes unfiltered; sanitize_html judges them later.
        if (!token.source.empty()) {
          out += token.source;
        } else {
          out += "<" + token.name + (token.self_closing ? " />" : ">");
        }
        break;
      case HtmlTokenKind::end_tag:
        out += "</" + token.name + ">";
        break;
      case HtmlTokenKind::text:
        archive::append_escaped_text(out, token.data);
        break;
      case HtmlTokenKind::char_ref:
        // The name as written ("amp", "#39", "#x27"); a missing ";" is added.
        out += "&" + token.name + ";";
        break;
      case HtmlTokenKind::comment:
      case HtmlTokenKind::doctype:
      case HtmlTokenKind::declaration:
      case HtmlTokenKind::processing_instruction:
        break;
    }
  }
  // Images are judged in the parsed tree, where every form a browser builds
  // into an <img> ("<image>" too) arrives under that name.
  auto image_rule = [&](std::vector<archive::HtmlAttribute> attributes)
      -> std::optional<std::vector<archive::HtmlAttribute>> {
    // Stays empty when the tag has no src; that matches neither prefix below, so the image is
    // removed.
    std::string src;
    for (const auto& attr : attributes) {
      if (attr.name == "src") {
        src = attr.value;
        break;
      }
    }
    std::optional<SignatureImage> image;
    if (starts_with(src, "cid:")) {
      const std::string cid = unicode::trim(std::string_view(src).substr(4));
      // Being listed is not enough: the file must also validate under the image root, or the image
      // is dropped.
      if (auto it = by_cid.find(cid); it != by_cid.end() &&
                                      validate_signature_image_file(image_root, it->second->file)) {
        image = *it->second;
      }
    } else if (starts_with(src, IMAGE_ENDPOINT_PREFIX)) {
      std::string_view rest = std::string_view(src).substr(std::string_view(IMAGE_ENDPOINT_PREFIX).size());
      // Cuts a query string: "a.png?v=2" becomes "a.png". Without a "?" find gives npos and the
      // whole rest stays.
      rest = rest.substr(0, rest.find('?'));
      image = validate_signature_image_file(image_root, rest);
    }
    if (!image) return std::nullopt;  // remote, data: and unknown images vanish whole
    std::vector<archive::HtmlAttribute> kept;
    for (auto& attr : attributes) {
      if (kept_image_attributes().contains(attr.name)) kept.push_back(std::move(attr));
    }
    // The old src is not among the kept names, so this is the only one, whichever form the editor
    // sent.
    kept.push_back({"src", "cid:" + image->cid, true});
    // An image used twice in the body is listed once.
    if (recorded.insert(image->cid).second) images.push_back(*image);
    return kept;
  };
  // Braced initializers run left to right, so image_rule has filled `images` before it is moved.
  // With parentheses that order would not be guaranteed.
  return CleanedHtml{archive::sanitize_html(out, signature_html_policy(), image_rule), std::move(images)};
}

// The length limit counts code points of the raw input, before any parsing, so markup that
// cleaning would remove counts too.
NormalizedBody normalize_body_html(const std::filesystem::path& image_root, std::string_view html) {
  if (unicode::code_point_count(html) > BODY_HTML_MAX_CHARS) {
    throw BodyHtmlError("正文 HTML 超过长度限制（" + std::to_string(BODY_HTML_MAX_CHARS / 1000) + " KB）");
  }
  const auto known = resolve_body_images(image_root, std::string(html));
  auto cleaned = clean_editor_html(image_root, html, known);
  // Counts distinct images: one picture repeated ten times counts as one.
  if (cleaned.images.size() > BODY_MAX_IMAGES) {
    throw BodyHtmlError("正文最多 " + std::to_string(BODY_MAX_IMAGES) + " 张内嵌图片");
  }
  NormalizedBody body;
  // Must come before the next line, which may move the HTML away.
  body.plain_text = archive::html_to_text(cleaned.html);
  // HTML of whitespace alone is stored as empty, which display_body_html answers with nullopt.
  body.html = unicode::trim(cleaned.html).empty() ? std::string() : std::move(cleaned.html);
  body.images = std::move(cleaned.images);
  return body;
}

std::string display_html(std::string_view html, const std::vector<SignatureImage>& images) {
  std::string out;
  std::size_t at = 0;
  for (const auto& m : cid_src_re().find_all(html)) {
    const std::string_view cid = m.groups.size() > 1 && m.groups[1] ? *m.groups[1] : std::string_view();
    const SignatureImage* found = nullptr;
    for (const auto& image : images) {
      if (image.cid == cid) {
        found = &image;
        break;
      }
    }
    // `at` stays put, so an unknown cid is copied unchanged with the text before the next
    // replacement or with the tail.
    if (!found) continue;
    out.append(html.substr(at, m.begin - at));
    out += "src=\"" + html_escape(std::string(IMAGE_ENDPOINT_PREFIX) + found->file) + "\"";
    at = m.end;
  }
  out.append(html.substr(at));
  return out;
}

std::optional<std::string> display_body_html(const std::filesystem::path& image_root,
                                             const std::optional<std::string>& body_html) {
  if (!body_html || body_html->empty()) return std::nullopt;
  return display_html(*body_html, resolve_body_images(image_root, body_html));
}

}  // namespace brevant::outbound
