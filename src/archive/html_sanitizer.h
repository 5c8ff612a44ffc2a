#pragma once
// The one allow-list HTML sanitiser. The input is parsed into a tree the way
// a browser would parse it as the content of a <div> (gumbo's HTML5 tree
// construction), and the tree is written out again: elements outside the
// policy are dropped but keep their content, except the ones dropped with
// it; attributes outside the element's list are dropped; URL attributes
// whose scheme is not allowed are dropped; comments, doctypes and processing
// instructions vanish; text and attribute values are escaped. Because the
// output is written from the parsed tree, what a browser reads back is the
// structure that was checked. Pure and safe on any thread; never fails.
//
// The message renderer uses it with the mail allow-list; the signature and
// body normaliser can use it with another policy.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/html_tokenizer.h"

namespace brevant::archive {

struct HtmlPolicy {
  std::set<std::string, std::less<>> tags;  // lower-case element names
  // Allowed attributes per element; no entry means none.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> attributes;
  // Attributes holding a URL, checked against `url_schemes`.
  std::set<std::string, std::less<>> url_attributes{"href", "src"};
  std::set<std::string, std::less<>> url_schemes{"http", "https", "mailto"};
  bool allow_relative_urls = true;
  // Dropped together with everything inside them.
  std::set<std::string, std::less<>> drop_with_content{"script", "style"};
  // Written as rel on every kept <a> (any rel of the input is replaced).
  std::optional<std::string> link_rel;
};

// Start tags that would nest elements deeper than this are left out (their
// content kept): tree construction slows down with depth for every tag.
inline constexpr std::size_t kMaxNestingDepth = 256;

// Decides every <img> of the parsed tree. It sees the element after the
// parser has normalised its name (a browser builds "<image>" as <img>), with
// its attributes as the parser kept them (the first of repeated ones), and
// returns the attributes to write, or nothing to leave the element out. The
// policy's attribute and URL rules still apply to what it returns.
using ImageRule = std::function<std::optional<std::vector<HtmlAttribute>>(std::vector<HtmlAttribute> attributes)>;

// Where an element stands in the parsed tree: its number in document order
// (from 1) and its parent's (0 at the top).
struct ElementPlace {
  std::size_t index = 0;
  std::size_t parent = 0;
};
// Shown every element, allowed or not, with its attributes as parsed (what
// a caller counts of what the allow-list leaves out), an <img> just before
// the image rule decides it. `text` is the text inside an element dropped
// with its content (a style sheet), else empty. The body, whose tag a
// fragment's parse leaves out, is shown first, with the attributes a browser
// would give it (the first of each name over every <body> tag), when the
// input has one.
using ElementObserver = std::function<void(std::string_view name, const std::vector<HtmlAttribute>& attributes,
                                           std::string_view text, const ElementPlace& place)>;
std::string sanitize_html(std::string_view html, const HtmlPolicy& policy, const ImageRule& image_rule = {},
                          const ElementObserver& observe = {});

// A URL as a browser reads it before parsing: every tab, LF and CR removed,
// then leading and trailing C0 controls and spaces.
std::string browser_url_text(std::string_view url);
// The lower-cased scheme of such a URL, or none for a relative one.
std::optional<std::string> url_scheme(std::string_view browser_url);
// Whether the policy keeps a URL attribute with this value.
bool url_allowed(std::string_view url, const HtmlPolicy& policy);

// "&", "<" and ">" escaped (text content).
void append_escaped_text(std::string& out, std::string_view text);
// "&", "<", ">" and both quote characters escaped (attribute values).
void append_escaped_attribute(std::string& out, std::string_view value);

}  // namespace brevant::archive
