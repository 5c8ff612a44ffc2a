#pragma once
// How an address travels to a server that does not take UTF-8 addresses
// (no SMTPUTF8): a non-ASCII domain has an ASCII form of its own (IDNA,
// "xn--…"), a non-ASCII name before the "@" has none. The message headers
// and the SMTP envelope both go through here, so they always agree.
#include <string>
#include <string_view>

namespace brevant::outbound {

// The address with a non-ASCII domain in its IDNA form; an ASCII address is
// answered unchanged. ValueError naming the address when the part before its
// last "@" is not ASCII ("SMTP 服务器不支持 SMTPUTF8，无法发送到用户名含非
// ASCII 字符的地址: {address}") or the domain has no IDNA form ("地址的域名无法
// 转换为 IDNA 形式: {address}").
std::string ascii_address(std::string_view address);

}  // namespace brevant::outbound
