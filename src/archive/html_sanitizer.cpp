/*
 * Rewrites HTML so that only what a policy allows remains. sanitize_html first runs limit_nesting,
 * a token pass that leaves out start tags nested too deep and gathers the body's attributes, then
 * has gumbo parse the result as a fragment. Writer walks that tree and appends the output, calling
 * the observer and the image rule as it meets elements. The tree holds character references
 * already decoded, so text and values are escaped once, on the way out.
 */
#include "archive/html_sanitizer.h"

#include <gumbo.h>

#include "archive/html_tokenizer.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace brevant::archive {

namespace {

// Void elements have no content and no end tag: Writer writes no closing tag for them, and
// limit_nesting does not count them as open.
bool is_void_element(std::string_view name) {
  static const std::set<std::string_view> kVoid{"area", "base",  "br",   "col",   "embed",  "hr",    "img",
                                                "input", "link", "meta", "param", "source", "track", "wbr"};
  return kVoid.count(name) > 0;
}

// Gumbo has no stored name for an unknown tag, so it is cut from the source text and lower-cased
// to match the policy: "<O:P class=x>" gives "o:p". This reads the parsed buffer, which must still
// be alive.
std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Gumbo frees the tree through the allocator in its options, so the deleter carries a copy of
// those the parse used.
struct GumboDeleter {
  GumboOptions options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&options, output); }
};

class Writer {
 public:
  Writer(const HtmlPolicy& policy, const ImageRule& image_rule, const ElementObserver& observe, std::string& out)
      : policy_(policy), image_rule_(image_rule), observe_(observe), out_(out) {}

  // Iterative, so hostile nesting depth cannot exhaust the stack.
  void write_children(const GumboNode* parent) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      std::string close;  // end tag written after the children, or empty
      std::size_t element;  // the place of the element whose children these are
    };
    std::vector<Frame> stack;
    std::size_t elements = 0;
    stack.push_back({&parent->v.element.children, 0, {}, 0});
    while (!stack.empty()) {
      // This reference may dangle once push_back grows the stack, so top.element is read before
      // the push and top is not touched after it.
      Frame& top = stack.back();
      if (top.next >= top.children->length) {
        out_ += top.close;
        stack.pop_back();
        continue;
      }
      const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
      switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          append_escaped_text(out_, node->v.text.text ? std::string_view(node->v.text.text) : std::string_view());
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& element = node->v.element;
          std::string name = element_name(element);
          // Elements the policy leaves out take a number too; those inside a drop_with_content
          // element get none, as the walk does not enter it.
          const ElementPlace place{++elements, top.element};
          if (policy_.drop_with_content.count(name)) {
            // The attribute list and the text are temporaries that end with this call, so an
            // observer must copy what it wants to keep.
            if (observe_) observe_(name, attributes_of(element), text_of(element), place);
            break;
          }
          if (observe_) observe_(name, attributes_of(element), {}, place);
          std::string close;
          if (policy_.tags.count(name)) {
            std::vector<HtmlAttribute> attributes = attributes_of(element);
            if (name == "img" && image_rule_) {
              auto decided = image_rule_(std::move(attributes));
              if (!decided) break;  // a void element: nothing inside is lost
              attributes = std::move(*decided);
            }
            write_start_tag(name, attributes);
            if (!is_void_element(name)) close = "</" + name + ">";
          }
          // An element outside the policy is pushed with an empty close, so its children are
          // written as if they stood in its parent: with only b allowed, "<u><b>x</b></u>" gives
          // "<b>x</b>".
          stack.push_back({&element.children, 0, std::move(close), place.index});
          break;
        }
        default:  // comments and anything else
          break;
      }
    }
  }

 private:
  static std::vector<HtmlAttribute> attributes_of(const GumboElement& element) {
    std::vector<HtmlAttribute> out;
    out.reserve(element.attributes.length);
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      out.push_back({attr->name, attr->value ? attr->value : "", true});
    }
    return out;
  }

  // The text directly inside an element (a style element holds one run).
  static std::string text_of(const GumboElement& element) {
    std::string out;
    for (unsigned i = 0; i < element.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(element.children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        if (child->v.text.text) out += child->v.text.text;
      }
    }
    return out;
  }

  void write_start_tag(const std::string& name, const std::vector<HtmlAttribute>& attributes) {
    out_ += '<';
    out_ += name;
    auto allowed = policy_.attributes.find(name);
    const bool is_link = name == "a" && policy_.link_rel;
    if (allowed != policy_.attributes.end()) {
      for (const HtmlAttribute& attr : attributes) {
        std::string_view attr_name(attr.name);
        if (!allowed->second.count(attr_name)) continue;
        // The input's rel is skipped even when the policy lists it, because the policy's own is
        // written below and a browser keeps the first of repeated attributes.
        if (is_link && attr_name == "rel") continue;
        std::string_view value(attr.value);
        if (policy_.url_attributes.count(attr_name) && !url_allowed(value, policy_)) continue;
        out_ += ' ';
        out_ += attr_name;
        out_ += "=\"";
        append_escaped_attribute(out_, value);
        out_ += '"';
      }
    }
    // Stands outside the attribute lookup so that an <a> with no allowed attributes still gets its
    // rel.
    if (is_link) {
      out_ += " rel=\"";
      append_escaped_attribute(out_, *policy_.link_rel);
      out_ += '"';
    }
    out_ += '>';
  }

  const HtmlPolicy& policy_;
  const ImageRule& image_rule_;
  const ElementObserver& observe_;
  std::string& out_;
};

// Takes unsigned char because a UTF-8 byte of 0x80 or above would be negative in a signed char and
// pass as a space.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Elements whose end tag may be left out: the parser closes them itself, so
// they do not deepen the tree when repeated.
bool closes_itself(std::string_view name) {
  static const std::set<std::string_view> kOptionalEnd{
      "p",     "li",    "dt",  "dd", "tr", "td", "th", "tbody", "thead", "tfoot", "option", "optgroup",
      "rp",    "rt",    "colgroup", "caption", "html", "head", "body"};
  return kOptionalEnd.count(name) > 0;
}

struct PreparedInput {
  std::string html;
  // The attributes of the document's body, when it has a <body> tag.
  std::optional<std::vector<HtmlAttribute>> body;
};

// Tree construction costs time in proportion to the depth of open elements
// for every tag, so hostile nesting (200 KB of "<div>") would take seconds.
// Start tags that would open elements beyond the limit are left out; their
// content stays. Ordinary input comes back unchanged. The same pass keeps
// the body's attributes, which a fragment's tree has no element for.
PreparedInput limit_nesting(std::string_view html) {
  HtmlTokenizer tokenizer(html);
  HtmlToken token;
  std::vector<std::string> open;  // the counted elements still open, as the parser would close them
  PreparedInput prepared;
  std::string& out = prepared.html;
  // Input before this position is already copied or left out. Spans are cut from the input itself
  // and not joined from tokens, since the tokenizer gives no token for pieces such as "</>".
  std::size_t copied = 0;
  bool dropped = false;
  while (tokenizer.next(token)) {
    if (token.kind == HtmlTokenKind::start_tag && token.name == "body") {
      // A later <body> tag adds only the attributes the body lacks.
      if (!prepared.body) prepared.body.emplace();
      auto& body = *prepared.body;
      for (HtmlAttribute& attribute : token.attributes) {
        if (std::none_of(body.begin(), body.end(), [&](const HtmlAttribute& a) { return a.name == attribute.name; }))
          body.push_back(std::move(attribute));
      }
    }
    if (token.kind == HtmlTokenKind::end_tag) {
      // A stray end tag closes nothing, so it cannot be used to hide depth.
      for (std::size_t i = open.size(); i-- > 0;) {
        if (open[i] == token.name) {
          open.resize(i);
          break;
        }
      }
      continue;
    }
    if (token.kind != HtmlTokenKind::start_tag || token.self_closing || is_void_element(token.name) ||
        closes_itself(token.name)) {
      continue;
    }
    // With 256 counted elements open, the next such start tag is left out and not pushed, so the
    // list describes the output. Its end tag stays in the text and takes off an earlier element of
    // the same name, if one is open.
    if (open.size() < kMaxNestingDepth) {
      open.push_back(token.name);
      continue;
    }
    out.append(html.substr(copied, token.offset - copied));
    copied = token.offset + token.source.size();
    dropped = true;
  }
  if (!dropped) {
    out = html;
  } else {
    out.append(html.substr(copied));
  }
  return prepared;
}

}  // namespace

// Expects decoded text and must run once per value: "&amp;lt;" in the source arrives here as
// "&lt;" and leaves as "&amp;lt;" again.
void append_escaped_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Quotes are escaped as well because the value is written between double quotes, which it must not
// be able to end.
void append_escaped_attribute(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
}

std::string browser_url_text(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  std::size_t b = 0, e = out.size();
  while (b < e && is_c0_or_space(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && is_c0_or_space(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

// Reads letters, digits, "+", "-" and "." up to the first colon, starting with a letter. Any other
// character before the colon makes the URL relative: "Mailto:x" gives "mailto", while "a/b:c" and
// "1a:b" give none.
std::optional<std::string> url_scheme(std::string_view url) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      std::string scheme(url.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      return scheme;
    }
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool url_allowed(std::string_view url, const HtmlPolicy& policy) {
  std::string text = browser_url_text(url);
  auto scheme = url_scheme(text);
  if (!scheme) return policy.allow_relative_urls;
  return policy.url_schemes.count(*scheme) > 0;
}

std::string sanitize_html(std::string_view html, const HtmlPolicy& policy, const ImageRule& image_rule,
                          const ElementObserver& observe) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // errors are of no use here and cost memory
  // Declared before the tree so that it outlives it: gumbo's nodes point into this string for
  // their original tags.
  const PreparedInput input = limit_nesting(html);
  // The body is shown at place 0, which top-level elements also name as their parent. A <body> tag
  // without attributes is shown too, with an empty list.
  if (observe && input.body) observe("body", *input.body, {}, ElementPlace{});
  std::unique_ptr<GumboOutput, GumboDeleter> output(
      gumbo_parse_with_options(&options, input.html.data(), input.html.size()), GumboDeleter{options});
  std::string out;
  if (!output || !output->root) return out;
  Writer(policy, image_rule, observe, out).write_children(output->root);
  return out;
}

}  // namespace brevant::archive
