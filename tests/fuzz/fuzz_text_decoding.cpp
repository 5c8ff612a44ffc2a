// Any bytes through the charset ladders and the header-word decoder. The
// first line of the input is the charset label. Results must be UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/text_decoding.h"
#include "utils/unicode.h"

using namespace brevant;
using namespace brevant::archive;

namespace {
void check_utf8(const std::string& text) {
  if (!unicode::is_valid_utf8(text)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view label = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  check_utf8(decode_bytes(body, label));
  check_utf8(decode_bytes(body));
  check_utf8(decode_header_value(in));
  (void)unfold_header(in);
  return 0;
}
