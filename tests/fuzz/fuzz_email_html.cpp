// Any bytes through the mail HTML renderer: no crash, and the fragment holds
// only what the allow-list admits (read back with our tokenizer, as a
// browser would read it): allowed elements, allowed attributes, URLs with an
// allowed scheme, no comments or declarations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/email_html.h"
#include "archive/html_tokenizer.h"
#include "archive/mime_part_extractor.h"

using namespace brevant::archive;

namespace {

bool fold_markup(const HtmlToken& t, const HtmlAttribute& a) {
  return (t.name == "details" && (a.name == "class" || a.name == "open")) || (t.name == "a" && a.name == "rel");
}

void check(std::string_view html) {
  const HtmlPolicy& policy = email_html_policy();
  HtmlTokenizer tokenizer(html);
  HtmlToken t;
  while (tokenizer.next(t)) {
    switch (t.kind) {
      case HtmlTokenKind::start_tag: {
        if (!policy.tags.count(t.name)) std::abort();
        auto allowed = policy.attributes.find(t.name);
        for (const HtmlAttribute& a : t.attributes) {
          if (fold_markup(t, a)) continue;
          if (allowed == policy.attributes.end() || !allowed->second.count(a.name)) std::abort();
          if (policy.url_attributes.count(a.name) && !url_allowed(a.value, policy)) std::abort();
        }
        break;
      }
      case HtmlTokenKind::end_tag:
        if (!policy.tags.count(t.name)) std::abort();
        break;
      case HtmlTokenKind::text:
      case HtmlTokenKind::char_ref:
        break;
      default:
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  for (bool remote : {false, true}) {
    SanitizedHtml out = sanitize_email_html(html, {{"a@b", "/parts/1?inline=1"}}, remote);
    check(out.html);
  }
  (void)collapse_quotes(html);
  (void)safe_remote_image_url(html);
  (void)extract_cid_references(html);
  return 0;
}
