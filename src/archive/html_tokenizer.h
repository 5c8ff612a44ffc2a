#pragma once
// A streaming HTML tokenizer: the token stream a browser's tokenizer would see
// for a document (start and end tags with attributes, text, comments,
// doctypes), without building a tree. It never fails: every input, including
// arbitrary bytes, yields some token stream. Names are ASCII lower-cased;
// element contents follow the browser rules for raw text (script, style, xmp,
// iframe, noembed, noframes: no tags and no references inside), escapable raw
// text (title, textarea: references but no tags) and plaintext (the rest of the
// input). Line ends in text and attribute values are read as LF (CR LF and lone
// CR alike); `source` spans keep the input exactly.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::archive {

struct HtmlAttribute {
  std::string name;          // lower-case
  std::string value;         // character references decoded
  bool has_value = false;    // false for a bare attribute such as `open`
};

enum class HtmlTokenKind {
  start_tag,
  end_tag,
  text,
  // Only when references are not decoded into the text: one reference the
  // browser would decode.
  char_ref,
  comment,                 // "<!-- ... -->", and bogus forms such as "</3>"
  doctype,                 // "<!DOCTYPE ...>"
  declaration,             // any other "<!...>", "<![CDATA[...]>" included
  processing_instruction,  // "<?...>"
};

struct HtmlToken {
  HtmlTokenKind kind = HtmlTokenKind::text;
  // start_tag, end_tag: the tag name. doctype: the document type name
  // ("html"). char_ref: the reference as written between "&" and the optional
  // ";": "amp", "#39", "#x27".
  std::string name;
  // text: the characters. char_ref: what the reference stands for. comment,
  // doctype, declaration, processing_instruction: the content between "<!--"
  // and "-->", "<!" and ">", "<?" and ">", "</" and ">" respectively.
  std::string data;
  std::vector<HtmlAttribute> attributes;  // start_tag only; duplicates dropped, first kept (see options)
  bool self_closing = false;              // start_tag written with "/>"
  bool terminated = false;                // char_ref written with its ";"
  std::string_view source;                // the token's exact input text
  std::size_t offset = 0;                 // byte offset of `source` in the input

  // The first attribute named `name` (lower-case), or null.
  const HtmlAttribute* attribute(std::string_view name) const;
};

struct HtmlTokenizerOptions {
  // true: references in text are decoded into the text tokens. false: text
  // keeps them out and each comes as its own char_ref token. Attribute values
  // are always decoded.
  bool decode_references = true;
  // true: the browser's content models above. false: only script and style
  // hold raw text, and a self-closing tag (even "<script/>") opens nothing,
  // so every other element's contents are tokenised as markup. Visible-text
  // extraction reads HTML this way; the sanitiser keeps the browser's view.
  bool browser_content_models = true;
  // true: a repeated attribute is kept each time, in order, instead of only
  // its first occurrence (what a browser keeps).
  bool keep_repeated_attributes = false;
};

class HtmlTokenizer {
 public:
  // `html` must outlive the tokenizer and the `source` views it hands out.
  explicit HtmlTokenizer(std::string_view html, HtmlTokenizerOptions options = {});

  // Fills `token` with the next token; false once the input is exhausted.
  bool next(HtmlToken& token);

 private:
  enum class Mode { data, rcdata, rawtext, plaintext };

  bool parse_tag(HtmlToken& token, bool end_tag);
  bool parse_markup_declaration(HtmlToken& token);
  bool parse_bogus(HtmlToken& token, HtmlTokenKind kind, std::size_t content_start);
  void scan_text(HtmlToken& token);
  bool at_construct() const;
  bool at_raw_end_tag() const;

  std::string_view in_;
  HtmlTokenizerOptions options_;
  std::size_t pos_ = 0;
  Mode mode_ = Mode::data;
  std::string raw_element_;  // element whose end tag closes rcdata/rawtext
};

// True for the elements whose contents the tokenizer reads as text.
bool is_raw_text_element(std::string_view tag_name);

// Decodes every character reference in `text` as a browser would (named
// references of the HTML5 table, decimal and hexadecimal ones). In attribute
// values a legacy reference without ";" followed by "=" or a letter or digit
// stays as written.
std::string decode_html_references(std::string_view text, bool in_attribute = false);

}  // namespace brevant::archive
