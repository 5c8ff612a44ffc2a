// Any bytes through the tokenizer in both reference modes, and through the
// users of its token stream: no crash, no overread, spans inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/html_tokenizer.h"
#include "archive/text_decoding.h"

using namespace brevant::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  for (bool decode : {true, false}) {
    HtmlTokenizer tokenizer(html, {.decode_references = decode});
    HtmlToken token;
    std::size_t last_end = 0;
    while (tokenizer.next(token)) {
      // Tokens come in input order and never reach past it.
      if (token.offset < last_end || token.offset + token.source.size() > html.size() ||
          token.source.data() != html.data() + token.offset)
        std::abort();
      if (token.kind == HtmlTokenKind::char_ref && decode) std::abort();
      last_end = token.offset + token.source.size();
    }
  }
  (void)html_to_text(html);
  (void)decode_html_references(html, true);
  return 0;
}
