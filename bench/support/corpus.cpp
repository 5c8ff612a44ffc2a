/*
 * Builds synthetic mail as raw MIME text, with no state kept between calls, so a message can be
 * made alone, in any order or on any thread. corpus_message turns an index into a source number
 * and hands it to one of two builders, which seed a private generator from the seed and that
 * number and draw from it in a fixed order. Adding, dropping or moving a draw therefore changes
 * whatever the same message draws afterwards. The encoders and word lists supply the bodies, while
 * sized_message stands apart and uses no randomness.
 */
#include "support/corpus.h"

#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "utils/crypto.h"

namespace brevant::bench {

std::string base64_lines(std::string_view bytes) {
  const std::string flat = crypto::base64_encode(bytes);
  std::string out;
  // Each 76 characters gain a CRLF, which is one extra byte per 38, and the 2 covers a short last
  // line. For example, 58 bytes encode to 80 characters, giving lines of 76 and 4. Empty input
  // gives an empty string, without a CRLF.
  out.reserve(flat.size() + flat.size() / 38 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string quoted_printable(std::string_view text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only a CRLF pair stays a line break; a lone CR or LF falls through and is escaped as =0D or
    // =0A.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      line = 0;
      continue;
    }
    const bool plain = (c >= 33 && c <= 126 && c != '=') || c == ' ';
    const std::size_t width = plain ? 1 : 3;
    // Stopping at 75 leaves room for the "=" of the soft break, so no line passes 76 characters.
    // An escape counts as 3 and is never split: at column 72 it still fits, at 73 it moves to the
    // next line.
    if (line + width > 75) {
      out += "=\r\n";
      line = 0;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    line += width;
  }
  return out;
}

namespace {

// Two words carry accents, so English text isn't pure ASCII and its bodies need the 8bit label.
const char* const kEnglish[] = {"meeting", "quarterly", "report", "invoice", "please", "review", "the",
                                "attached", "draft", "before", "Friday", "thanks", "regards", "schedule",
                                "budget", "naïve", "café", "and", "for", "with", "project", "update"};
const char* const kChinese[] = {"会议", "报告", "季度", "附件", "项目", "我们", "已经", "通知", "请查收", "预算",
                                "合同", "客户", "下周", "时间", "安排", "确认", "谢谢", "问题", "系统", "数据",
                                "市场", "部门", "经理", "文件", "北京", "上海", "深圳", "发票", "审批", "流程",
                                "，", "。", "、", "的", "了", "在", "是", "和", "有", "对"};

using Rng = std::mt19937_64;

// Gives 0 to n - 1; n must be at least 1, because 0 would wrap to the largest value. The standard
// fixes the output of the engine but not of the distributions, so another standard library may
// build a different corpus from the same seed.
std::size_t pick(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
double unit(Rng& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

// Adds whole words until at least `bytes` bytes are there, so the result can run over by part of a
// word and its separator. Lengths count UTF-8 bytes, so a Chinese line breaks after about 20
// characters. The CRLF takes the place of the space.
template <std::size_t N>
std::string words(Rng& rng, const char* const (&list)[N], std::size_t bytes, bool spaced) {
  std::string out;
  out.reserve(bytes + 16);
  std::size_t line = 0;
  while (out.size() < bytes) {
    const char* w = list[pick(rng, N)];
    out += w;
    line += std::char_traits<char>::length(w);
    if (line > 60) {
      out += "\r\n";
      line = 0;
    } else if (spaced) {
      out += ' ';
      ++line;
    }
  }
  return out;
}

std::string random_bytes(Rng& rng, std::size_t n) {
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    // Shifting out the low byte first gives the same bytes on any endianness. For n = 20, two
    // draws fill 16 bytes and four more fill the tail, one each.
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// Decoded attachment size: most are small, about one in seven is large; none
// is above 2 MB once base64-encoded.
std::size_t attachment_size(Rng& rng) {
  // The small range is 8 KiB to just under 160 KiB, and the large one goes on from there to just
  // under 1530 KiB, which is 2040 KiB in base64 before line breaks.
  if (unit(rng) < 0.85) return 8 * 1024 + pick(rng, 152 * 1024);
  return 160 * 1024 + pick(rng, (1530 - 160) * 1024);
}

std::string mixed(std::uint64_t seed, std::int64_t source) {
  // The multiplier keeps seeds apart for sources below 1000003; seed 1 with source 1000003 would
  // start the same generator as seed 2 with source 0.
  Rng rng(seed * 1000003u + static_cast<std::uint64_t>(source));
  const bool chinese = unit(rng) < 0.6;
  const bool multipart = unit(rng) < 0.45;
  const std::string id = std::to_string(source);
  const std::string subject_text = chinese ? words(rng, kChinese, 18 + pick(rng, 30), false)
                                           : words(rng, kEnglish, 30 + pick(rng, 40), true);
  std::string subject;
  if (chinese) {
    std::string flat;
    for (char c : subject_text) {
      if (c != '\r' && c != '\n') flat += c;
    }
    subject = "=?UTF-8?B?" + crypto::base64_encode(flat) + "?=";
  } else {
    // A line break from words() would end the header early, so CR and LF each become a space.
    for (char c : subject_text) subject += (c == '\r' || c == '\n') ? ' ' : c;
  }
  std::string raw = "From: Sender " + std::to_string(source % 211) + " <sender" + std::to_string(source % 211) +
                    "@example.com>\r\nTo: me@example.com\r\nSubject: " + subject + "\r\n";
  raw += "Date: Mon, 01 Jun 2026 09:30:00 +0800\r\nMessage-ID: <corpus-" + id +
         "@example.com>\r\nMIME-Version: 1.0\r\n";

  const std::size_t text_bytes = 2048 + pick(rng, 22 * 1024);
  const std::string text = chinese ? words(rng, kChinese, text_bytes, false) : words(rng, kEnglish, text_bytes, true);
  // Drawn once, outside the lambda, so the plain and HTML versions of one message share an
  // encoding.
  const double encoding = unit(rng);
  auto text_part = [&](const std::string& type, const std::string& body) {
    std::string part = "Content-Type: " + type + "; charset=utf-8\r\n";
    // English is always 8bit. Chinese is 8bit in 40% of messages, base64 in 35% and
    // quoted-printable in 25%. The base64 branch adds no CRLF because base64_lines already ends
    // with one, and the boundary must start a line.
    if (!chinese || encoding < 0.4) return part + "Content-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
    if (encoding < 0.75) {
      return part + "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(body);
    }
    return part + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + quoted_printable(body) + "\r\n";
  };
  const bool alternative = chinese && unit(rng) < 0.3;
  // The result starts with its own Content-Type header, so it can either finish the top-level
  // headers or serve as the first part of a multipart/mixed message.
  auto body_parts = [&]() {
    if (!alternative) return text_part("text/plain", text);
    const std::string b = "alt-" + id;
    std::string html = "<html><body><p>";
    // The word lists hold no "<", ">" or "&", so the text needs no HTML escaping.
    for (char c : text) html += (c == '\n') ? std::string("</p>\n<p>") : std::string(1, c);
    html += "</p></body></html>";
    return "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" +
           text_part("text/plain", text) + "--" + b + "\r\n" + text_part("text/html", html) + "--" + b + "--\r\n";
  };
  if (!multipart) return raw + body_parts();

  // The prefix differs from the nested "alt-" boundary, so the two levels can't be confused.
  // Neither the word lists nor base64 contain "-", so content can't imitate a boundary.
  const std::string b = "mix-" + id;
  raw += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + body_parts();
  const int attachments = unit(rng) < 0.25 ? 2 : 1;
  for (int k = 0; k < attachments; ++k) {
    const std::string name = chinese ? "报告-" + id + "-" + std::to_string(k) + ".pdf" : "data-" + id + ".bin";
    raw += "--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=UTF-8''";
    // Percent-encodes the UTF-8 bytes for filename*: "报" becomes %E6%8A%A5. The unsigned type
    // keeps the hex index from going negative on bytes above 127.
    for (unsigned char c : name) {
      static const char* hex = "0123456789ABCDEF";
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
        raw += static_cast<char>(c);
      } else {
        raw += {'%', hex[c >> 4], hex[c & 15]};
      }
    }
    raw += "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(random_bytes(rng, attachment_size(rng)));
  }
  return raw + "--" + b + "--\r\n";
}

std::string small(std::uint64_t seed, std::int64_t source) {
  Rng rng(seed * 1000003u + static_cast<std::uint64_t>(source));
  const std::string id = std::to_string(source);
  std::string raw = "From: Sender " + id + " <sender" + std::to_string(source % 97) + "@example.com>\r\n";
  raw += "To: me@example.com\r\nSubject: " + words(rng, kEnglish, 30 + pick(rng, 40), true) + "\r\n";
  raw += "Date: Mon, 01 Jun 2026 09:30:00 +0000\r\nMessage-ID: <bench-" + id +
         "@example.com>\r\nMIME-Version: 1.0\r\n";
  const std::string text = words(rng, kEnglish, 1024 + pick(rng, 7 * 1024), true);
  // Goes by the number rather than a draw, so exactly the sources ending in 9 get an attachment.
  if (source % 10 != 9) {
    return raw + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n";
  }
  raw += "Content-Type: multipart/mixed; boundary=\"b-" + id + "\"\r\n\r\n--b-" + id +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--b-" + id +
         "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"data-" + id +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  raw += base64_lines(random_bytes(rng, 16 * 1024 + pick(rng, 240 * 1024)));
  return raw + "--b-" + id + "--\r\n";
}

}  // namespace

CorpusShape corpus_shape(const std::string& name) {
  if (name == "mixed") return CorpusShape::mixed;
  if (name == "small") return CorpusShape::small;
  throw std::invalid_argument("unknown corpus shape: " + name);
}

std::string corpus_message(CorpusShape shape, std::uint64_t seed, std::int64_t index) {
  // Every fiftieth message repeats one seen 25 messages earlier.
  const std::int64_t source = (index > 0 && index % 50 == 0) ? index - 25 : index;
  return shape == CorpusShape::mixed ? mixed(seed, source) : small(seed, source);
}

namespace {

// Mostly small text mail, some medium, a few large ones.
std::size_t size_for(int n) {
  // Every 20 consecutive indexes give one message of 512 KiB, three of 64, six of 12 and ten of 3,
  // about 806 KiB together.
  const int bucket = n % 20;
  if (bucket == 0) return 512 * 1024;
  if (bucket < 4) return 64 * 1024;
  if (bucket < 10) return 12 * 1024;
  return 3 * 1024;
}

}  // namespace

// Repeats one line while another still fits, so the message never exceeds its target and falls
// short by less than a line. Index 5 aims at 12288 bytes with 54-byte lines and ends at most 53
// bytes below.
std::string sized_message(int index) {
  const std::size_t size = size_for(index);
  std::string m = "From: Sender " + std::to_string(index % 97) + " <s" + std::to_string(index % 97) +
                  "@example.test>\r\nTo: alice@example.test\r\nSubject: bench " + std::to_string(index) +
                  "\r\nMessage-ID: <bench" + std::to_string(index) +
                  "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string line = "The quick brown fox jumps over the lazy dog " + std::to_string(index) + " 你好\r\n";
  while (m.size() + line.size() <= size) m += line;
  return m;
}

}  // namespace brevant::bench
