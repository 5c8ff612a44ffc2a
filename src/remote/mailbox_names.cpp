/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 that IMAP uses on the wire, and
 * works out which role a mailbox plays. Encoding and decoding are a pair built on the same
 * 64-character alphabet; the decoder is strict and throws, and the display path catches that and
 * falls back to other readings. Because such fallbacks can give two wire names the same text,
 * another helper builds a distinct name from the raw bytes. Roles come from server flags first,
 * and from the last part of the name only when the caller allows it. Nothing is kept between
 * calls.
 */
#include "remote/mailbox_names.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "archive/text_decoding.h"
#include "remote/types.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::remote {
namespace {

// Base64 with ',' in place of '/', which is a common hierarchy delimiter. The order must agree
// with alphabet_index().
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Regroups the big-endian bytes of the units into 6-bit characters, without '=' padding: U+53F0
// gives 010100 111111 0000(00), that is "U,A".
void flush_utf16(std::string& out, const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u >> 8));
    bytes.push_back(static_cast<char>(u & 0xff));
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits may shift out of the top: fewer than 6 are still unwritten here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
}

}  // namespace

std::string encode_mailbox_name(std::string_view name) {
  std::u32string cps = unicode::to_u32(name);
  std::string out;
  std::u16string pending;
  // Neighbouring non-ASCII characters share one "&...-" run, so it is closed only before a
  // printable character and at the end.
  auto close_run = [&] {
    if (pending.empty()) return;
    out.push_back('&');
    flush_utf16(out, pending);
    out.push_back('-');
    pending.clear();
  };
  for (char32_t cp : cps) {
    if (cp >= 0x20 && cp <= 0x7e) {
      close_run();
      if (cp == '&') {
        out += "&-";
      } else {
        out.push_back(static_cast<char>(cp));
      }
    } else if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00.
      char32_t v = cp - 0x10000;
      pending.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
      pending.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      pending.push_back(static_cast<char16_t>(cp));
    }
  }
  close_run();
  return out;
}

std::string decode_mailbox_name(std::string_view wire) {
  auto bad = [&]() -> ValueError { return ValueError("邮箱名称不是有效的 modified UTF-7: " + std::string(wire)); };
  std::string out;
  std::size_t i = 0;
  while (i < wire.size()) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    // Raw UTF-8 stops here too; mailbox_text() deals with it.
    if (c < 0x20 || c > 0x7e) throw bad();
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto end = wire.find('-', i + 1);
    if (end == std::string_view::npos) throw bad();
    if (end == i + 1) {
      out.push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    std::u16string units;
    for (std::size_t k = i + 1; k < end; ++k) {
      int v = alphabet_index(wire[k]);
      if (v < 0) throw bad();
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        units.push_back(static_cast<char16_t>((acc >> bits) & 0xffff));
      }
    }
    // Whole units leave 0, 2 or 4 padding bits, which must be zero: "U,A" is 18 bits, one unit and
    // 2 spare. Six or more would be a surplus character.
    if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0 || units.empty()) throw bad();
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t u = units[k];
      if (u >= 0xd800 && u <= 0xdbff) {
        if (k + 1 >= units.size() || units[k + 1] < 0xdc00 || units[k + 1] > 0xdfff) throw bad();
        u = 0x10000 + ((u - 0xd800) << 10) + (units[k + 1] - 0xdc00);
        ++k;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        throw bad();
      } else if (u >= 0x20 && u <= 0x7e) {
        throw bad();  // printable ASCII must stand for itself
      }
      unicode::append_utf8(out, u);
    }
    i = end + 1;
  }
  return out;
}

// Never rejects a name for bad encoding: what fails the strict decoding is kept if it is valid
// UTF-8, else handed to the charset fallback.
std::string mailbox_text(std::string_view wire) {
  try {
    return decode_mailbox_name(wire);
  } catch (const ValueError&) {
    return unicode::is_valid_utf8(wire) ? std::string(wire) : archive::decode_undeclared(wire);
  }
}

// The backslash is escaped as well (\x5C), so different bytes never show as the same text.
std::string shown_mailbox_bytes(std::string_view wire) {
  std::string out;
  for (unsigned char c : wire) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Tries "text [bytes]", then the same with " (2)", " (3)" and so on. The caller must add the
// result to `taken` itself.
std::string distinct_mailbox_name(std::string_view text, std::string_view wire, const std::set<std::string>& taken) {
  const std::string base = std::string(text) + " [" + shown_mailbox_bytes(wire) + "]";
  std::string name = base;
  for (int n = 2; taken.contains(name); ++n) name = base + " (" + std::to_string(n) + ")";
  return name;
}

std::string special_use_role(const std::vector<std::string>& lowered_flags) {
  static const std::array<std::pair<const char*, const char*>, 9> by_flag = {{
      {"\\inbox", kRoleInbox},
      {"\\sent", kRoleSent},
      {"\\archive", kRoleArchive},
      {"\\all", kRoleAll},
      {"\\allmail", kRoleAll},
      {"\\trash", kRoleTrash},
      {"\\drafts", kRoleDrafts},
      {"\\junk", kRoleJunk},
      {"\\spam", kRoleJunk},
  }};
  // The table is the outer loop, so its order decides when several flags match, not the order of
  // the flags.
  for (const auto& [flag, role] : by_flag)
    for (const auto& f : lowered_flags)
      if (f == flag) return role;
  return {};
}

// With delimiter "." and no prefix, "INBOX.Sent" is at the top but "INBOX.Sent.2020" is not. The
// prefix must match exactly, case included.
bool at_personal_top(std::string_view name, const std::optional<std::string>& delimiter,
                     const std::optional<std::string>& prefix) {
  if (!delimiter || delimiter->empty()) return true;
  std::string_view rest = name;
  if (prefix) {
    if (!rest.starts_with(*prefix)) return false;
    rest.remove_prefix(prefix->size());
  }
  // A child of INBOX counts as the top too (INBOX.Sent where the namespace
  // starts at the root).
  if (rest.size() > 5 + delimiter->size() && unicode::ascii_iequals(rest.substr(0, 5), "INBOX") &&
      rest.substr(5, delimiter->size()) == *delimiter)
    rest.remove_prefix(5 + delimiter->size());
  return rest.find(*delimiter) == std::string_view::npos;
}

// A role listed in `flagged` is never given by a name from the table; that mailbox becomes
// kRoleOther.
std::string mailbox_role(const std::vector<std::string>& lowered_flags, std::string_view name,
                         const std::set<std::string>& flagged, bool by_name) {
  if (std::string role = special_use_role(lowered_flags); !role.empty()) return role;
  if (unicode::ascii_iequals(name, "INBOX")) return kRoleInbox;
  if (!by_name) return kRoleOther;

  std::string_view segment = name;
  // Both separators are cut whatever the server's delimiter is: "Work/Mail.Sent Items" is looked
  // up as "sent items".
  if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
  if (auto dot = segment.rfind('.'); dot != std::string_view::npos) segment.remove_prefix(dot + 1);
  std::string key = unicode::casefold(unicode::trim(segment));
  static const std::array<std::pair<const char*, const char*>, 19> by_segment = {{
      {"sent", kRoleSent},
      {"sent items", kRoleSent},
      {"sent messages", kRoleSent},
      {"已发送", kRoleSent},
      {"已发送邮件", kRoleSent},
      {"drafts", kRoleDrafts},
      {"draft", kRoleDrafts},
      {"draft messages", kRoleDrafts},
      {"草稿箱", kRoleDrafts},
      {"草稿", kRoleDrafts},
      {"trash", kRoleTrash},
      {"deleted items", kRoleTrash},
      {"deleted messages", kRoleTrash},
      {"已删除", kRoleTrash},
      {"已删除邮件", kRoleTrash},
      {"junk", kRoleJunk},
      {"junk e-mail", kRoleJunk},
      {"spam", kRoleJunk},
      {"垃圾邮件", kRoleJunk},
  }};
  for (const auto& [segment_name, role] : by_segment)
    if (key == segment_name) return flagged.contains(role) ? kRoleOther : role;
  return kRoleOther;
}

}  // namespace brevant::remote
