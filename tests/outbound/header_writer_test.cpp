/*
 * Checks how subject and address fields are written: folding, encoded words, quoting and rejection
 * of bad addresses. The tests split a written field back into its lines, check the length limit on
 * each, then join or decode them and compare the result with the input. Folding is therefore held
 * to be lossless as well as short enough.
 */
#include <gtest/gtest.h>

#include "mime_test_support.h"
#include "outbound/internal/header_writer.h"
#include "utils/crypto.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace {
using namespace internal;

// Returns only pieces that end in CRLF, without the CRLF. Text after the last CRLF is left out, so
// a field missing its final line ending shows up as lost content.
std::vector<std::string> lines_of(const std::string& field) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(field.substr(start, end - start));
  }
  return lines;
}

// Decodes a field made only of encoded words: each word must hold whole UTF-8
// sequences and fit RFC 2047's 75 characters.
std::string decode_words(const std::string& field, std::size_t name_length) {
  std::string text;
  std::string unfolded;
  for (const auto& line : lines_of(field)) unfolded += line;
  // Skips the name and its colon: for "Subject" the length is 7, so reading starts at offset 8.
  std::string_view rest = std::string_view(unfolded).substr(name_length + 1);
  std::size_t at = 0;
  while ((at = rest.find("=?utf-8?B?", at)) != std::string_view::npos) {
    // The opening "=?utf-8?B?" is 10 characters long, so the payload starts at at + 10 and runs
    // for end - at - 10.
    std::size_t end = rest.find("?=", at + 10);
    EXPECT_LE(end + 2 - at, kMaxEncodedWord);
    std::string piece = crypto::base64_decode(rest.substr(at + 10, end - at - 10));
    EXPECT_TRUE(unicode::is_valid_utf8(piece)) << "a word splits a UTF-8 sequence";
    // Anything between encoded words is skipped, which drops the folding spaces. Characters left
    // unencoded would vanish too, and the caller's comparison with the original value would then
    // fail.
    text += piece;
    at = end + 2;
  }
  return text;
}

TEST(HeaderWriter, AsciiSubjectsFoldAtWhiteSpace) {
  EXPECT_EQ(unstructured_header("Subject", "Hello"), "Subject: Hello\r\n");
  EXPECT_EQ(unstructured_header("Subject", ""), "Subject:\r\n");
  std::string long_subject;
  // Gives "word0 word1 ... word19", 129 characters with a space at each possible fold.
  for (int i = 0; i < 20; ++i) long_subject += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string field = unstructured_header("Subject", long_subject);
  auto lines = lines_of(field);
  ASSERT_GT(lines.size(), 1u);
  std::string unfolded;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), kHeaderLineLength);
    unfolded += line;
  }
  // Only the CRLFs were removed, so equality means a fold keeps the original space as the first
  // character of the next line and adds none.
  EXPECT_EQ(unfolded, "Subject: " + long_subject);
  EXPECT_EQ(lines[1][0], ' ');
}

TEST(HeaderWriter, TextThatWouldNotReadBackIsEncoded) {
  // Each value needs encoding for its own reason: it resembles an encoded word, has a space at an
  // edge, has no space to fold at in 90 characters, or holds a control character.
  for (std::string value : {std::string("=?utf-8?B?eA==?= looks encoded"), std::string(" leading"),
                            std::string("trailing "), std::string(90, 'x'), std::string("tab\x01")}) {
    std::string field = unstructured_header("Subject", value);
    EXPECT_EQ(decode_words(field, 7), value) << value;
    for (const auto& line : lines_of(field)) EXPECT_LE(line.size(), kHeaderLineLength);
  }
}

TEST(HeaderWriter, LongNonAsciiSubjectsNeverSplitASequence) {
  // One-, two-, three- and four-byte characters in turn, so every cut position occurs.
  std::string subject;
  // Each round adds 1 + 2 + 3 + 4 = 10 bytes, so the loop alone gives 400 bytes and forces many
  // words.
  for (int i = 0; i < 40; ++i) subject += "aé中😀";
  subject += " 季度报告 — final";
  std::string field = unstructured_header("Subject", subject);
  auto lines = lines_of(field);
  EXPECT_GT(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), kHeaderLineLength);
    if (i > 0) {
      // A continuation line must begin with white space, or a reader would take it for a new
      // field.
      EXPECT_EQ(lines[i][0], ' ');
    }
  }
  EXPECT_EQ(decode_words(field, 7), subject);
}

TEST(HeaderWriter, AddressesInCanonicalForm) {
  struct Case {
    std::string address;
    std::string written;
  };
  // Quotes are written only where needed: those around "plain" go, those around "a b" stay. An
  // angle bracket that is never closed does not mark a display name, so all the text before the
  // "@" becomes a quoted local part.
  const Case cases[] = {
      {"alice@example.org", "alice@example.org"},
      // Local parts that are not dot-atoms are quoted.
      {"john..doe@example.org", "\"john..doe\"@example.org"},
      {".dot@example.org", "\".dot\"@example.org"},
      {"a,b@example.org", "\"a,b\"@example.org"},
      {"a\"b\\c@example.org", "\"a\\\"b\\\\c\"@example.org"},
      {"\"plain\"@example.org", "plain@example.org"},
      {"\"a b\"@example.org", "\"a b\"@example.org"},
      {"user@intranet", "user@intranet"},
      {"user@[192.0.2.1]", "user@[192.0.2.1]"},
      {"用户@例子.中国", "用户@例子.中国"},
      {"<alice@example.org>", "alice@example.org"},
      {"Bob<bob@example.org>", "Bob <bob@example.org>"},
      {"\"Bob, Jr.\"<bob@example.org>", "\"Bob, Jr.\" <bob@example.org>"},
      {"Bob<bob@example.org", "\"Bob<bob\"@example.org"},
      {"张三<z@example.org>", "=?utf-8?B?5byg5LiJ?= <z@example.org>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_header("To", {c.address}, "收件人地址无效: "), "To: " + c.written + "\r\n")
        << c.address;
  }
  for (std::string bad : {"no-at-sign", "@example.org", "user@", "user@a,b", "user@exa mple",
                          "user@a..b"}) {
    // EXPECT_THROW checks only the type. The inner handler compares the message, which is the
    // caller's prefix followed by the address as given, then rethrows so the macro still sees the
    // exception.
    EXPECT_THROW(
        {
          try {
            address_header("To", {bad}, "收件人地址无效: ");
          } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "收件人地址无效: " + bad);
            throw;
          }
        },
        ValueError)
        << bad;
  }
}

TEST(HeaderWriter, AddressListsFoldBetweenAddresses) {
  std::vector<std::string> list;
  // Eight addresses of 22 characters, with separators and "To: ", make 194 characters.
  for (int i = 0; i < 8; ++i) list.push_back("recipient" + std::to_string(i) + "@example.org");
  std::string field = address_header("To", list, "");
  auto lines = lines_of(field);
  ASSERT_GT(lines.size(), 1u);
  std::string unfolded;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), kHeaderLineLength);
    // The comma stays at the end of the line being folded, and the space after it opens the next
    // line. Only the last line may lack a comma.
    EXPECT_TRUE(line.ends_with(",") || line == lines.back());
    unfolded += line;
  }
  std::string joined = "To: ";
  for (std::size_t i = 0; i < list.size(); ++i) joined += (i ? ", " : "") + list[i];
  EXPECT_EQ(unfolded, joined);
}

}  // namespace
}  // namespace brevant::outbound
