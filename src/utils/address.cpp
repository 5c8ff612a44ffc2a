/*
 * Finds the first "@", refuses a second, then walks decoded code points so that multi-byte spaces
 * are seen: "a@b" passes, "@b" and "a@" fail.
 */
#include "utils/address.h"

#include "utils/unicode.h"

namespace brevant {

bool is_plausible_address(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (char32_t cp : unicode::to_u32(address)) {
    if (unicode::is_python_space(cp)) return false;
  }
  return true;
}

}  // namespace brevant
