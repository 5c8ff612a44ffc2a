/*
 * Only the part after the last "@" is ever converted; a name that is not ASCII is refused.
 */
#include "outbound/address_form.h"

#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::outbound {

std::string ascii_address(std::string_view address) {
  if (unicode::is_ascii(address)) return std::string(address);
  const std::size_t at = address.rfind('@');
  const std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  if (!unicode::is_ascii(local)) {
    throw ValueError("SMTP 服务器不支持 SMTPUTF8，无法发送到用户名含非 ASCII 字符的地址: " + std::string(address));
  }
  // An "@" is certain here: without one the whole address counted as local, and not being ASCII it
  // has already thrown.
  const auto domain = unicode::idna_to_ascii(address.substr(at + 1));
  if (!domain) throw ValueError("地址的域名无法转换为 IDNA 形式: " + std::string(address));
  return std::string(local) + "@" + *domain;
}

}  // namespace brevant::outbound
