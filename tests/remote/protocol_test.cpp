// The wire layer without a server: response reading, mailbox names, roles and
// IMAP date forms.
#include <gtest/gtest.h>

#include "remote/imap_archive_client.h"
#include "remote/imap_protocol.h"
#include "remote/mailbox_names.h"

namespace brevant::remote {
namespace {

using imap::Response;
using imap::Value;

// Feeds the reader from a fixed string in place of a socket. Both reads check before they move
// pos_, so a read that throws leaves the position unchanged and consumed() counts just the bytes
// that were handed out.
class StringSource final : public imap::ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::string read_line(std::size_t max_bytes) override {
    auto nl = data_.find("\r\n", pos_);
    if (nl == std::string::npos) throw net::StreamClosedError("end of data");
    if (nl - pos_ > max_bytes) throw net::LineTooLongError("line too long");
    std::string line = data_.substr(pos_, nl - pos_);
    pos_ = nl + 2;
    return line;
  }
  std::string read_exact(std::size_t n) override {
    if (pos_ + n > data_.size()) throw net::StreamClosedError("end of data");
    std::string out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  bool done() const { return pos_ == data_.size(); }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Also demands that the reader took the whole wire text, so one that stops early, for instance
// right after a literal, fails here even if the fields it filled are right.
Response parse_one(const std::string& wire) {
  StringSource src(wire);
  Response r = imap::read_response(src);
  EXPECT_TRUE(src.done()) << "unread bytes after the response";
  return r;
}

TEST(ImapResponse, StatusResponsesKeepTagStatusCodeAndText) {
  Response tagged = parse_one("A0007 NO [TRYCREATE] Mailbox doesn't exist: Foo\r\n");
  EXPECT_EQ(tagged.kind, Response::Kind::tagged);
  EXPECT_EQ(tagged.tag, "A0007");
  EXPECT_EQ(tagged.status, "NO");
  EXPECT_EQ(tagged.code, "TRYCREATE");
  EXPECT_EQ(tagged.text, "Mailbox doesn't exist: Foo");

  Response bye = parse_one("* bye server shutting down\r\n");
  EXPECT_EQ(bye.kind, Response::Kind::untagged);
  EXPECT_EQ(bye.status, "BYE");
  EXPECT_EQ(bye.text, "server shutting down");

  Response cont = parse_one("+ go ahead\r\n");
  EXPECT_EQ(cont.kind, Response::Kind::continuation);
  EXPECT_EQ(cont.text, "go ahead");

  Response copyuid = parse_one("* OK [COPYUID 38505 304,319:320 3956:3958] Moved\r\n");
  EXPECT_EQ(copyuid.code, "COPYUID 38505 304,319:320 3956:3958");
  // A range expands to its members, so 319:320 gives 319 and 320. A set ending in * has no fixed
  // last UID and gives no value instead of a partial list.
  EXPECT_EQ(imap::parse_uid_set("304,319:320"), (std::vector<std::int64_t>{304, 319, 320}));
  EXPECT_FALSE(imap::parse_uid_set("1:*").has_value());
}

// A row yields keyword, flag list, delimiter and name, however the name is spelled on the wire.
// The literal announces 14 bytes, exactly "INBOX.Sent (x)", so its space and parentheses must be
// taken as name text and not as list syntax.
TEST(ImapResponse, ListNamesAsAtomQuotedOrLiteralAndNilDelimiter) {
  struct Case {
    std::string wire;
    std::optional<std::string> delimiter;
    std::string name;
  } cases[] = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "/", "INBOX"},
      {"* LIST (\\Noselect \\HasChildren) \"/\" \"Parent\"\r\n", "/", "Parent"},
      {"* LIST () NIL \"with \\\"quote\\\" and \\\\\"\r\n", std::nullopt, "with \"quote\" and \\"},
      {"* LIST (\\Sent) \".\" {14}\r\nINBOX.Sent (x)\r\n", ".", "INBOX.Sent (x)"},
      {"* LIST (\\Marked) \"/\" Parent/&XfJT0ZAB-\r\n", "/", "Parent/&XfJT0ZAB-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Response r = parse_one(c.wire);
    ASSERT_EQ(r.keyword(), "LIST");
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_TRUE(r.data[1].is_list());
    if (c.delimiter) {
      EXPECT_EQ(r.data[2].as_string(), c.delimiter);
    } else {
      EXPECT_TRUE(r.data[2].is_nil());
    }
    EXPECT_EQ(r.data[3].as_string(), c.name);
  }
}

TEST(ImapResponse, FetchLiteralIsBinarySafeAndItemsComeInAnyOrder) {
  // The explicit length is needed because the text contains a NUL, where the plain constructor
  // would stop. A closing parenthesis, CRLFs and what looks like a second FETCH lie inside the
  // literal, so only the byte count can tell where it ends.
  std::string body("Subject: x\r\n\r\nline\r\n\0\xff)\r\n* 2 FETCH (", 35);
  std::string wire = "* 1 FETCH (UID 42 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                     " FLAGS (\\Seen $Label) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n";
  Response r = parse_one(wire);
  EXPECT_EQ(r.keyword(), "FETCH");
  ASSERT_EQ(r.data.size(), 3u);
  const Value& items = r.data[2];
  // Names and values alternate in one flat list (UID, BODY[], FLAGS, INTERNALDATE), which makes
  // eight items with the values at odd indexes. The flags count as one item, a nested list.
  ASSERT_EQ(items.items.size(), 8u);
  EXPECT_TRUE(items.items[2].is_atom("BODY[]"));
  EXPECT_TRUE(items.items[3].literal);
  EXPECT_EQ(items.items[3].text, body);
  EXPECT_EQ(items.items[5].items[1].text, "$Label");
  EXPECT_EQ(items.items[7].text, "17-Jul-1996 02:44:25 -0700");
}

TEST(ImapResponse, SectionsWithSpacesStayOneAtom) {
  Response r = parse_one("* 3 FETCH (BODY[HEADER.FIELDS (FROM TO)] NIL UID 9)\r\n");
  const Value& items = r.data[2];
  // Split at the spaces inside the brackets, the section name would add items and shift the pairs
  // after it.
  ASSERT_EQ(items.items.size(), 4u);
  EXPECT_EQ(items.items[0].text, "BODY[HEADER.FIELDS (FROM TO)]");
  EXPECT_TRUE(items.items[1].is_nil());
}

TEST(ImapResponse, LongSearchLineIsReadAsNumbers) {
  // Longer than any other line may be: a large mailbox's UIDs.
  std::string wire = "* SEARCH";
  for (int i = 1; i <= 2000000; ++i) wire += " " + std::to_string(i);
  wire += " (MODSEQ 917162500)\r\n";
  ASSERT_GT(wire.size(), imap::ReadLimits::kLine);
  Response r = parse_one(wire);
  EXPECT_EQ(r.keyword(), "SEARCH");
  // The trailing MODSEQ group is not a search hit, so neither the count nor the last number may
  // include 917162500.
  ASSERT_EQ(r.numbers.size(), 2000000u);
  EXPECT_EQ(r.numbers.front(), 1);
  EXPECT_EQ(r.numbers.back(), 2000000);
  EXPECT_TRUE(parse_one("* SEARCH\r\n").numbers.empty());
}

TEST(ImapResponse, LinesAndLiteralsBeyondTheirBoundsAreRefusedBeforeTheyAreHeld) {
  imap::ReadLimits limits;
  limits.max_literal = 1000;
  const std::string long_line = "* OK " + std::string(imap::ReadLimits::kLine, 'x') + "\r\n";
  // The second and third rows announce far more bytes than follow: asking for them would run into
  // StreamClosedError from StringSource, whereas a check of the announced size can refuse them at
  // once. The two literals of 600 bytes would each fit, but make 1200 against 1000.
  for (std::string wire : {"* 1 FETCH (BODY[] {1001}\r\n" + std::string(1001, 'x') + ")\r\n",
                           std::string("* 1 FETCH (BODY[] {4294967295}\r\nshort)\r\n"),
                           std::string("* 1 FETCH (BODY[] {999999999999999999}\r\n)\r\n"),
                           // Two literals of one response share the bound.
                           "* 1 FETCH (A {600}\r\n" + std::string(600, 'x') + " B {600}\r\n" +
                               std::string(600, 'x') + ")\r\n",
                           long_line}) {
    SCOPED_TRACE(wire.substr(0, 40));
    StringSource src(wire);
    EXPECT_THROW(imap::read_response(src, limits), imap::ImapProtocolError);
  }
  StringSource fits("* 1 FETCH (BODY[] {1000}\r\n" + std::string(1000, 'x') + ")\r\n");
  EXPECT_EQ(imap::read_response(fits, limits).data[2].items[1].text.size(), 1000u);
}

TEST(ImapResponse, StructureAndSearchNumbersAreCountedWhileTheyAreRead) {
  // What is held is bounded by the cap, not by the size of the answer: the
  // reader gives up having consumed about the cap's worth of bytes.
  imap::ReadLimits limits;
  limits.max_structure = 1u << 20;
  std::string pairs;
  for (int i = 0; i < (1 << 18); ++i) pairs += "()";
  std::string lists = "* 1 FETCH (X (";
  // The empty literal ends a line without ending the response, so sixteen lines of 512 KiB form
  // one answer of about 8 MiB.
  for (int line = 0; line < 16; ++line) lists += pairs + " {0}\r\n";
  lists += "))\r\n";
  std::string numbers = "* SEARCH";
  for (int i = 1; i <= 2000000; ++i) numbers += " " + std::to_string(i);
  numbers += "\r\n";
  for (const std::string* wire : {&lists, &numbers}) {
    StringSource src(*wire);
    EXPECT_THROW(imap::read_response(src, limits), imap::UntaggedCapError);
    // Twice the 1 MiB cap leaves room for the size of single reads. A reader that took in the
    // whole answer before counting would fail here.
    EXPECT_LT(src.consumed(), 2u << 20) << "of " << wire->size();
  }

  // Handed to a sink as they are read, numbers are not held at all.
  StringSource src(numbers);
  std::int64_t count = 0, last = 0;
  Response r = imap::read_response(src, limits, [&](std::int64_t n) {
    ++count;
    last = n;
  });
  EXPECT_TRUE(src.done());
  EXPECT_TRUE(r.numbers.empty());
  EXPECT_EQ(count, 2000000);
  EXPECT_EQ(last, 2000000);
}

TEST(ImapResponse, MalformedInputIsAProtocolError) {
  // In order: a flag list left open, a tagged line whose word is no status, a literal size that is
  // no number, a response code without its bracket, and a quoted string without its end quote.
  for (std::string wire : {"* LIST (\\Noselect \"/\" x\r\n", "A1 FETCH (UID 1)\r\n", "* 1 FETCH (BODY[] {x}\r\n",
                           "* OK [UNCLOSED code\r\n", "* LIST () \"/\" \"open\r\n"}) {
    SCOPED_TRACE(wire);
    StringSource src(wire);
    EXPECT_THROW(imap::read_response(src), imap::ImapProtocolError);
  }
}

TEST(MailboxNames, ModifiedUtf7BothWays) {
  struct Case {
    std::string text, wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Parent/已发送", "Parent/&XfJT0ZAB-"},
      {"R&D", "R&-D"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Émoji 😀", "&AMk-moji &2D3eAA-"},
  };
  // Checking both directions pins one exact wire form per name. An ampersand opens an encoded run,
  // so a plain one has to travel as "&-".
  for (const auto& c : cases) {
    EXPECT_EQ(encode_mailbox_name(c.text), c.wire) << c.text;
    EXPECT_EQ(decode_mailbox_name(c.wire), c.text) << c.wire;
  }
  for (std::string bad : {"&Jjo", "&Jjo!-", "&AGE-", "a\xc3\xa9", "&2D0-"}) EXPECT_THROW(decode_mailbox_name(bad), ValueError) << bad;
}

// A recognised flag decides before the name does, and with two of them the first listed need not
// win: \drafts then \sent gives sent. Without flags, only the whole name INBOX, in either case, is
// the inbox, so INBOX/Sub is judged by its last segment and ends as other.
TEST(MailboxNames, RoleFromFlagsThenInboxThenLastSegment) {
  struct Case {
    std::vector<std::string> flags;
    std::string name;
    std::string role;
  } cases[] = {
      {{"\\hasnochildren", "\\sent"}, "Gesendet", "sent"},
      {{"\\drafts", "\\sent"}, "Both", "sent"},
      {{"\\allmail"}, "[Gmail]/All Mail", "all"},
      {{"\\spam"}, "Bulk", "junk"},
      {{}, "inbox", "inbox"},
      {{}, "INBOX.Sent", "sent"},
      {{}, "Parent/已发送", "sent"},
      {{}, "Work.Deleted Items ", "trash"},
      {{}, "[Gmail]/Junk E-mail", "junk"},
      {{}, "草稿箱", "drafts"},
      {{}, "Archive", "other"},
      {{}, "INBOX/Sub", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_role(c.flags, c.name), c.role) << c.name;
}

TEST(ImapDates, InternalDateKeepsTheServersOffset) {
  auto d = parse_internal_date("17-Jul-1996 02:44:25 -0700");
  ASSERT_TRUE(d);
  // 02:44:25 at -0700 is 09:44:25 in UTC. The offset is kept beside it in minutes, -7 * 60 = -420,
  // because the UTC time alone could not give back the server's own date.
  EXPECT_EQ(format_iso(d->utc), "1996-07-17T09:44:25+00:00");
  EXPECT_EQ(d->offset_minutes, -420);
  EXPECT_EQ(d->local_date(), std::chrono::year_month_day(std::chrono::year(1996), std::chrono::July, std::chrono::day(17)));

  auto late = parse_internal_date(" 1-Jan-2024 23:30:00 +0530");
  ASSERT_TRUE(late);
  EXPECT_EQ(format_iso(late->utc), "2024-01-01T18:00:00+00:00");

  auto unknown_zone = parse_internal_date("01-Jan-2024 23:30:00 -0000");
  ASSERT_TRUE(unknown_zone);
  // An offset of -0000 means that the zone is unknown, so the time is accepted but the offset
  // stays empty instead of zero.
  EXPECT_FALSE(unknown_zone->offset_minutes.has_value());

  // Bad text gives an empty result, not an exception. The last two rows lack the sign of the
  // offset and have an hour past 23.
  for (std::string bad : {"", "17-Jul-1996", "32-Jan-2024 00:00:00 +0000", "17-Foo-1996 02:44:25 -0700",
                          "17-Jul-1996 02:44:25 0700", "17-Jul-1996 25:00:00 +0000"})
    EXPECT_FALSE(parse_internal_date(bad).has_value()) << bad;
}

TEST(ImapDates, SearchAndAppendForms) {
  using namespace std::chrono;
  EXPECT_EQ(imap_search_date(year_month_day(year(2024), March, day(5))), "05-Mar-2024");
  // The 999 microseconds are dropped, since the IMAP form ends at whole seconds.
  EXPECT_EQ(imap_date_time(sys_days(year_month_day(year(2026), December, day(15))) + hours(3) + minutes(4) +
                           seconds(5) + microseconds(999)),
            "15-Dec-2026 03:04:05 +0000");
}

}  // namespace
}  // namespace brevant::remote
