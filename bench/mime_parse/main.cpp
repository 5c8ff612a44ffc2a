// Parses a generated corpus and prints messages per second and MB/s. The mix:
// small Latin plain-text mails, Chinese mails with encoded headers, text plus
// HTML alternatives, mixed messages with base64 attachments of 16 KiB to
// 1 MiB, forwarded messages, and a share of mislabelled GBK headers that take
// the header-repair path. Then the peak memory of parsing one large
// single-part message of each common shape (Latin text, Chinese text in
// quoted-printable, a base64 attachment), as a multiple of the message's size
// (the message itself included). Figures only; nothing is asserted.
//
//   mime_parse_bench [messages=1000] [--rounds N=3] [--seed S=1] [--large-mb M=30]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/memory.h"
#include "archive/mime_parser.h"
#include "utils/crypto.h"

using brevant::Bytes;
using brevant::archive::MimeParser;

namespace {

// Two entries hold accented letters, so even the Latin bodies contain multi-byte UTF-8 that
// quoted-printable has to escape.
const char* const kLatin[] = {"meeting", "quarterly", "report", "invoice", "please", "review", "the",
                              "attached", "draft", "before", "Friday", "thanks", "regards", "schedule",
                              "budget", "naïve", "café", "update", "project", "deadline"};
const char* const kChinese[] = {"会议", "报告", "季度", "请", "查收", "附件", "谢谢", "项目", "预算",
                                "时间", "安排", "通知", "客户", "合同", "确认", "邮件", "朱镕基"};
// "回复：朱镕基访问" in GBK; labelled gb2312 it needs the gbk rung.
const char kGbkSubject[] = "\xBB\xD8\xB8\xB4\xA3\xBA\xD6\xEC\xE9\x46\xBB\xF9\xB7\xC3\xCE\xCA";

// All draws come from one engine, so the corpus depends on the seed and on the order of calls. An
// extra pick() anywhere changes everything generated after it.
struct Gen {
  std::mt19937_64 rng;
  // Both ends of the range are inclusive, so pick(5) gives 0 to 4. n must be at least 1, because n
  // - 1 wraps around for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  // `bytes` is a lower bound in UTF-8 bytes, not characters. Whole words are appended until it is
  // reached, so no character is cut and the result runs over by at most one word and its
  // separator.
  std::string words(std::size_t bytes, bool chinese) {
    std::string out;
    while (out.size() < bytes) {
      out += chinese ? kChinese[pick(std::size(kChinese))] : kLatin[pick(std::size(kLatin))];
      // About one word in twelve ends a line. Chinese words are otherwise joined without a space,
      // as in real text.
      out += (pick(12) == 0) ? "\n" : (chinese ? "" : " ");
    }
    return out;
  }

  std::string folded_base64(std::string_view raw) {
    std::string b64 = brevant::crypto::base64_encode(raw), out;
    // 76 characters is the MIME line limit and holds 57 raw bytes. The last line gets its CRLF
    // too, so callers can put a boundary straight after the result.
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
  }

  std::string qp(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    std::size_t col = 0;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fail
    // the comparison below and index hex[] out of range.
    for (unsigned char c : text) {
      if (c == '\n') {
        out += "\r\n";
        col = 0;
        continue;
      }
      // Checked before writing, so that the longest token still fits. At col 72 an escape brings
      // the line to 75 characters, and the "=" of the soft break is then the 76th, the limit. A
      // break may fall inside a UTF-8 character; decoding joins the bytes again.
      if (col > 72) {
        out += "=\r\n";
        col = 0;
      }
      if (c >= 0x80 || c == '=') {
        out += '=';
        // High four bits first: "é" is the bytes C3 A9 and becomes "=C3=A9", and a literal "="
        // becomes "=3D".
        out += hex[c >> 4];
        out += hex[c & 15];
        col += 3;
      } else {
        out += static_cast<char>(c);
        ++col;
      }
    }
    return out;
  }

  // Returns the common header lines without Content-Type and without the blank line that ends a
  // header. The caller must append both.
  std::string headers(int n, bool chinese) {
    std::string h = "Received: from mx" + std::to_string(n) + ".example.net by mail.example.com\r\n";
    h += "From: " + std::string(chinese ? "=?utf-8?B?" + brevant::crypto::base64_encode("张三") + "?=" : "Alice Smith") +
         " <alice" + std::to_string(n % 50) + "@example.com>\r\n";
    // The comma inside the quoted name must not be taken as a separator: this line holds two
    // addresses, not three.
    h += "To: bob@example.org, \"Carol, C.\" <carol@example.net>\r\n";
    if (pick(4) == 0) h += "Cc: team@example.com\r\n";
    // Tested before the language, so Latin mails get the mislabelled subject as well. A forwarded
    // message calls headers() twice and so has two chances of it.
    if (pick(10) == 0) {
      h += "Subject: =?gb2312?B?" + brevant::crypto::base64_encode(kGbkSubject) + "?=\r\n";
    } else if (chinese) {
      // 30 requested bytes grow to at most 39, which is 52 base64 characters. With its markers the
      // encoded word has 64, within the limit of 75. Line breaks from words() are hidden inside
      // the base64.
      h += "Subject: =?utf-8?B?" + brevant::crypto::base64_encode(words(30, true)) + "?=\r\n";
    } else {
      h += "Subject: " + words(40, false) + "\r\n";
    }
    h += "Date: Tue, 7 May 2024 09:08:07 +0800\r\nMessage-ID: <m" + std::to_string(n) + "@example.com>\r\n";
    h += "MIME-Version: 1.0\r\n";
    return h;
  }

  std::string message(int n) {
    bool chinese = pick(2) == 0;
    // Asks for 500 to 6499 bytes of text, before any transfer encoding.
    std::string body = words(500 + pick(6000), chinese);
    // Plain, alternative and forwarded get one fifth each; the default takes 2 and 3, so two
    // fifths carry attachments.
    switch (pick(5)) {
      case 0:  // plain
        return headers(n, chinese) + "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(body);
      case 1:  // alternative
        // The same text goes out as base64 and as quoted-printable HTML, so one message exercises
        // both decoders. Only the base64 ends with its own CRLF, which is why one is added before
        // the closing boundary.
        return headers(n, chinese) +
               "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               folded_base64(body) +
               "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
               qp("<html><body><p>" + body + "</p></body></html>") + "\r\n--alt--\r\n";
      case 4: {  // forwarded
        // The inner message has a full header block of its own, numbered n + 1, and an undecorated
        // 8bit body.
        return headers(n, chinese) + "Content-Type: multipart/mixed; boundary=\"fw\"\r\n\r\n--fw\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nSee below.\r\n--fw\r\n"
               "Content-Type: message/rfc822\r\n\r\n" + headers(n + 1, chinese) +
               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body +
               "\r\n--fw--\r\n";
      }
      default: {  // attachments
        std::string m = headers(n, chinese) + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                        folded_base64(body);
        std::size_t count = 1 + pick(3);
        for (std::size_t i = 0; i < count; ++i) {
          // The shift applies after the multiplication: 16 KiB doubled 0 to 6 times, each size
          // equally likely. A pick of 3 gives 128 KiB, a pick of 6 gives 1 MiB.
          std::string data(16 * 1024 << pick(7), '\0');
          for (auto& c : data) c = static_cast<char>(rng());
          m += "--mix\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(i) +
               ".bin\"\r\nContent-Disposition: attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A" +
               std::to_string(i) + ".bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" + folded_base64(data);
        }
        return m + "--mix--\r\n";
      }
    }
  }
};

// The fixed seed makes the large messages independent of --seed. The result is at least `bytes`
// long and overshoots by up to one generated chunk.
std::string large_message(int shape, std::size_t bytes) {
  Gen gen{std::mt19937_64(7)};
  std::string head = "From: a@example.com\r\nTo: b@example.org\r\nSubject: large\r\n"
                     "Date: Tue, 7 May 2024 09:08:07 +0800\r\nMIME-Version: 1.0\r\n";
  std::string m;
  m.reserve(bytes + 4096);
  if (shape == 0) {
    m = head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    while (m.size() < bytes) m += gen.words(64 * 1024, false);
  } else if (shape == 1) {
    m = head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    // Full-width commas: the text is not in NFKC, so the fingerprint normalises it.
    while (m.size() < bytes) m += gen.qp(gen.words(16 * 1024, true) + "，");
  } else {
    m = head + "Content-Type: application/octet-stream; name=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The block length must stay a multiple of 3. 48 KiB encodes to 65,536 characters without
    // padding, so the blocks can be joined and still decode as one attachment; padding in the
    // middle would end the data early.
    std::string data(48 * 1024, '\0');
    while (m.size() < bytes) {
      for (auto& c : data) c = static_cast<char>(gen.rng());
      m += gen.folded_base64(data);
    }
  }
  return m;
}

// In a child process, so that each shape starts from a clean heap: the peak
// resident size while parsing, over the size before the message was made.
void measure_large(std::size_t megabytes) {
  // Indexed by shape, so the order must match the branches of large_message().
  const char* const names[] = {"plain text, 8bit", "Chinese text, quoted-printable", "attachment, base64"};
  for (int shape = 0; shape < 3; ++shape) {
    // Output still buffered here would be copied into the child and printed a second time by its
    // own flush.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      MimeParser parser;
      (void)parser.parse(Bytes(std::string("Subject: warm\r\n\r\nx")));  // converters and tables loaded
      // Hands memory freed after the warm-up parse back to the system, so that it does not inflate
      // the baseline.
      malloc_trim(0);
      // Pages inherited from the parent, such as the corpus, are part of this baseline and drop
      // out of the differences.
      const std::size_t before = brevant::bench::status_bytes("VmRSS:");
      Bytes raw(large_message(shape, megabytes * 1000 * 1000));
      malloc_trim(0);
      { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak restarts here
      const std::size_t with_message = brevant::bench::status_bytes("VmRSS:");
      auto start = std::chrono::steady_clock::now();
      auto parsed = parser.parse(raw);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The sizes are unsigned, so a peak below with_message would wrap to a huge number when
      // subtracted.
      const std::size_t peak = std::max(brevant::bench::status_bytes("VmHWM:"), with_message);
      // The real length is used because large_message() exceeds the requested size.
      const double size = static_cast<double>(raw.size());
      std::printf("large %-31s %6.1f MB: peak %7.1f MB = %4.1fx its size (parse adds %6.1f MB), %.2f s, body %s\n",
                  names[shape], size / 1e6, static_cast<double>(peak - before) / 1e6,
                  static_cast<double>(peak - before) / size, static_cast<double>(peak - with_message) / 1e6, secs,
                  parsed.body_text ? "yes" : "no");
      std::fflush(stdout);
      // Skips the exit handlers and static destructors inherited from the parent. It does not
      // flush stdio either, hence the flush just before.
      _exit(0);
    }
    int status = 0;
    // Waiting here runs the shapes one after another, so they do not compete for memory or
    // processor time.
    waitpid(pid, &status, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 1000, rounds = 3;
  unsigned long seed = 1;
  std::size_t large_mb = 30;
  for (int i = 1; i < argc; ++i) {
    // An option counts only when a value follows it. A trailing "--rounds" falls through to the
    // usage message and exit code 2.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--large-mb") == 0 && i + 1 < argc) {
      large_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (argv[i][0] != '-') {
      messages = std::atoi(argv[i]);
    } else {
      std::fprintf(stderr, "usage: mime_parse_bench [messages] [--rounds N] [--seed S] [--large-mb M]\n");
      return 2;
    }
  }
  Gen gen{std::mt19937_64(seed)};
  // The corpus is built in full before the clock starts, so generating it is not part of the
  // measured time.
  std::vector<Bytes> corpus;
  double total = 0;
  for (int i = 0; i < messages; ++i) {
    corpus.emplace_back(gen.message(i));
    total += static_cast<double>(corpus.back().size());
  }
  std::printf("corpus: %d messages, %.1f MB (mean %.1f KB)\n", messages, total / 1e6, total / messages / 1e3);
  MimeParser parser;
  std::size_t parts = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    // Reset so that the printed count is that of one round, not a running sum.
    parts = 0;
    for (const Bytes& raw : corpus) parts += parser.parse(raw).parts.size();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("round %d: %9.0f messages/s  %8.1f MB/s  (%zu parts, %.3f s)\n", r + 1, messages / secs,
                total / secs / 1e6, parts, secs);
  }
  if (large_mb > 0) measure_large(large_mb);
  return 0;
}
