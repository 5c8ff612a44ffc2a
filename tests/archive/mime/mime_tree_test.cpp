/*
 * Checks how raw message bytes become a tree of MIME parts and how part bodies are decoded. The
 * tree tests parse a stored or built message, compare its nodes as text through paths_of, then
 * look single parts up by path to check headers and bodies. Broken structure is expected to give a
 * smaller tree or a leaf, not an error, and nesting stops at kMaxMimeDepth. The decoding tests
 * first fix the output for tolerated faults; the last one takes the output of a whole decode as
 * the reference for decodes that start in the middle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/mime_transfer.h"
#include "archive/mime_tree.h"
#include "mime_test_support.h"

namespace brevant::archive {
namespace {

using test::load_message;

// Gives one "path type" string per node in the order of nodes(), so a single comparison checks
// numbering, types, order and the number of parts.
std::vector<std::string> paths_of(const MimeTree& tree) {
  std::vector<std::string> out;
  for (const auto& n : tree.nodes()) out.push_back(n.path + " " + n.content_type);
  return out;
}

TEST(MimeTree, NumbersNestedPartsInPreOrder) {
  Bytes raw = load_message("nested.eml");
  MimeTree tree = MimeTree::parse(raw);
  // The root is "0", but its children count from "1" without the root's number in front. The
  // message enclosed in part 3 is a node of its own, "3.1", so the second part of that message is
  // "3.1.2".
  EXPECT_EQ(paths_of(tree), (std::vector<std::string>{
                                "0 multipart/mixed", "1 multipart/alternative", "1.1 text/plain",
                                "1.2 text/html", "2 image/png", "3 message/rfc822", "3.1 multipart/mixed",
                                "3.1.1 text/plain", "3.1.2 application/pdf"}));
  auto found = tree.find("3.1.2");
  ASSERT_EQ(found.status, MimeTree::Lookup::found);
  EXPECT_EQ(found.node->content_type, "application/pdf");
  EXPECT_EQ(tree.body(*found.node), "JVBERi0xLjQK");
  // The enclosed message of part 3 is its whole body, headers included.
  auto enclosed = tree.find("3.1");
  ASSERT_EQ(enclosed.status, MimeTree::Lookup::found);
  EXPECT_EQ(tree.entity(*enclosed.node).substr(0, 25), "From: Dave <dave@example.");
  // The parent is kept as an index into nodes(), so it has meaning only together with the tree it
  // came from.
  EXPECT_EQ(tree.nodes()[*enclosed.node->parent].path, "3");
}

TEST(MimeTree, CrLfMessageSplitsTheSameWay) {
  Bytes lf = load_message("nested.eml");
  Bytes crlf(test::crlf(lf.view()));
  MimeTree a = MimeTree::parse(lf);
  MimeTree b = MimeTree::parse(crlf);
  EXPECT_EQ(paths_of(a), paths_of(b));
  // The line break before a boundary belongs to the boundary.
  EXPECT_EQ(b.body(*b.find("3.1.2").node), "JVBERi0xLjQK");
  EXPECT_EQ(b.body(*b.find("1.2").node), "<p>Hello <b>Bob</b></p>");
}

// A path is invalid only by its form: empty, an empty step, a sign or a letter. A well-formed path
// that leads nowhere is no_such_part, and so is a number too large for 64 bits. "0.1" fails
// because the root's children carry no "0." prefix, "2.1" because the image in part 2 has no
// children.
TEST(MimeTree, FindsPartsByPathOrSaysWhy) {
  Bytes raw = load_message("nested.eml");
  MimeTree tree = MimeTree::parse(raw);
  struct Case {
    const char* path;
    MimeTree::Lookup status;
  } cases[] = {
      {"0", MimeTree::Lookup::found},          {"1.2", MimeTree::Lookup::found},
      {"3.1.1", MimeTree::Lookup::found},      {"4", MimeTree::Lookup::no_such_part},
      {"0.1", MimeTree::Lookup::no_such_part}, {"1.3", MimeTree::Lookup::no_such_part},
      {"2.1", MimeTree::Lookup::no_such_part}, {"1.x", MimeTree::Lookup::invalid_path},
      {"", MimeTree::Lookup::invalid_path},    {"1..2", MimeTree::Lookup::invalid_path},
      {"-1", MimeTree::Lookup::invalid_path},  {"99999999999999999999", MimeTree::Lookup::no_such_part},
  };
  for (const auto& c : cases) EXPECT_EQ(tree.find(c.path).status, c.status) << c.path;
  EXPECT_EQ(tree.find("1.2").node->path, "1.2");
}

// Each block of status fields becomes a text/plain child whose fields are its headers, so nothing
// is left for a body and its size is 0.
TEST(MimeTree, DeliveryStatusHasOneChildPerHeaderBlock) {
  Bytes raw = load_message("bounce.eml");
  MimeTree tree = MimeTree::parse(raw);
  EXPECT_EQ(paths_of(tree),
            (std::vector<std::string>{"0 multipart/report", "1 text/plain", "2 message/delivery-status",
                                      "2.1 text/plain", "2.2 text/plain", "3 message/rfc822", "3.1 text/plain"}));
  const MimeNode& block = *tree.find("2.2").node;
  EXPECT_TRUE(block.header_block);
  // Names match in either case, but the value is raw: the blank after the colon stays, hence "
  // failed".
  EXPECT_EQ(tree.first_header(block, "action").value_or(""), " failed");
  EXPECT_EQ(tree.first_header(block, "STATUS").value_or(""), " 5.1.1");
  EXPECT_EQ(block.body_size(), 0u);
}

TEST(MimeTree, DigestChildrenDefaultToEnclosedMessages) {
  Bytes raw = load_message("digest.eml");
  MimeTree tree = MimeTree::parse(raw);
  EXPECT_EQ(paths_of(tree),
            (std::vector<std::string>{"0 multipart/digest", "1 message/rfc822", "1.1 text/plain",
                                      "2 message/rfc822", "2.1 text/plain", "3 text/plain"}));
  EXPECT_EQ(tree.first_header(*tree.find("2.1").node, "subject").value_or(""), " Second");
}

TEST(MimeTree, MultipartThatCannotBeSplitIsALeaf) {
  for (const char* name : {"wrong_boundary.eml", "missing_boundary.eml"}) {
    Bytes raw = load_message(name);
    MimeTree tree = MimeTree::parse(raw);
    // The root alone remains, and its body still starts with the "--" of the delimiter line that
    // could not be used, so no text is lost from the front.
    ASSERT_EQ(tree.nodes().size(), 1u) << name;
    EXPECT_EQ(tree.root().kind, MimeNodeKind::leaf);
    EXPECT_EQ(tree.body(tree.root()).substr(0, 2), "--");
  }
}

TEST(MimeTree, ToleratesBrokenStructure) {
  struct Case {
    const char* label;
    std::string raw;
    std::vector<std::string> paths;
  } cases[] = {
      {"no close delimiter: the last part runs to the end",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n",
       {"0 multipart/mixed", "1 text/plain", "2 text/plain"}},
      {"close before any part", "Content-Type: multipart/mixed; boundary=b\n\n--b--\n", {"0 multipart/mixed"}},
      {"malformed content type", "Content-Type: text\n\nx", {"0 text/plain"}},
      {"upper-case type with blanks", "Content-Type:  TEXT/HTML ; charset=x\n\nx", {"0 text/html"}},
      {"no blank line after the headers", "Subject: x\nnot a header line\n", {"0 text/plain"}},
      {"empty input", "", {"0 text/plain"}},
      {"boundary followed by blanks", "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b  \n\nx\n--b-- \n",
       {"0 multipart/mixed", "1 text/plain"}},
      {"boundary with a longer name is not it",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--bc\n--b--\n", {"0 multipart/mixed", "1 text/plain"}},
      {"empty enclosed message", "Content-Type: message/rfc822\n\n", {"0 message/rfc822", "1 text/plain"}},
  };
  // Only paths and types are compared. A container without children, as in "close before any
  // part", therefore shows as a single line, just as a leaf would.
  for (const auto& c : cases) {
    Bytes raw(c.raw);
    EXPECT_EQ(paths_of(MimeTree::parse(raw)), c.paths) << c.label;
  }
}

TEST(MimeTree, HeaderFieldsKeepTheirRawText) {
  Bytes raw(std::string("Bogus line\nSubject: =?utf-8?B?w6k=?=\n\tcontinued\nX-Empty:\n\nbody"));
  MimeTree tree = MimeTree::parse(raw);
  // "Bogus line" is not a header: the headers end there and it starts the body.
  EXPECT_TRUE(tree.root().headers.empty());
  Bytes mbox(std::string("From sender@example.com Tue May 7 2024\nSubject: =?utf-8?B?w6k=?=\n\tcontinued\n"
                         "X-Empty:\n\nbody"));
  MimeTree t2 = MimeTree::parse(mbox);
  // The mbox "From " line is skipped, neither counted as a header nor taken as the end of the
  // headers. The folded line belongs to Subject, which leaves Subject and X-Empty.
  ASSERT_EQ(t2.root().headers.size(), 2u);
  EXPECT_EQ(t2.first_header(t2.root(), "subject").value_or(""), " =?utf-8?B?w6k=?=\n\tcontinued");
  // The fallback "absent" tells a header with an empty value from one that is not there.
  EXPECT_EQ(t2.first_header(t2.root(), "x-empty").value_or("absent"), "");
  EXPECT_EQ(t2.body(t2.root()), "body");
}

// Each header block encloses all that follows it. A depth of 2 gives two message/rfc822 nodes and
// the text at the bottom, three nodes with the last at depth 2.
std::string nested_messages(std::size_t depth) {
  std::string raw;
  for (std::size_t i = 0; i < depth; ++i) raw += "Content-Type: message/rfc822\n\n";
  return raw + "Subject: bottom\n\nbottom\n";
}

// Every level has its own boundary, so an outer part cannot end at an inner delimiter. From depth
// 11 on, "b1" is also the start of "b10", which works only if boundaries are matched whole.
std::string nested_multiparts(std::size_t depth) {
  std::string head, tail;
  for (std::size_t i = 0; i < depth; ++i) {
    std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
    // Put in front of the tail so far, so the innermost multipart is closed first.
    tail = "\n--" + b + "--\n" + tail;
  }
  return head + "\nleaf" + tail;
}

TEST(MimeTree, NestingBeyondTheCapEndsInALeaf) {
  Bytes ok(nested_messages(kMaxMimeDepth));
  MimeTree tree = MimeTree::parse(ok);
  // As many enclosing messages as the cap allows, plus the text at the bottom, which sits exactly
  // at the cap.
  EXPECT_EQ(tree.nodes().size(), kMaxMimeDepth + 1);
  EXPECT_EQ(tree.nodes().back().depth, kMaxMimeDepth);
  EXPECT_EQ(tree.nodes().back().content_type, "text/plain");

  // One level too many and a depth far beyond the cap must give the same number of nodes: the
  // extra levels are not parsed, only kept as bytes.
  for (std::size_t depth : {kMaxMimeDepth + 1, std::size_t{20000}}) {
    Bytes deep(nested_messages(depth));
    MimeTree capped = MimeTree::parse(deep);
    ASSERT_EQ(capped.nodes().size(), kMaxMimeDepth + 1) << depth;
    const MimeNode& last = capped.nodes().back();
    EXPECT_EQ(last.depth, kMaxMimeDepth);
    // The node at the cap keeps its declared type; only its kind says that it was not opened. Code
    // that walks the tree must therefore ask for the kind, not the type.
    EXPECT_EQ(last.content_type, "message/rfc822");
    EXPECT_EQ(last.kind, MimeNodeKind::leaf);
    EXPECT_FALSE(last.is_container());
    // The leaf holds everything below the cap as its body.
    EXPECT_TRUE(capped.body(last).ends_with("bottom\n")) << depth;
  }
  Bytes deep_multipart(nested_multiparts(kMaxMimeDepth + 1));
  MimeTree multipart = MimeTree::parse(deep_multipart);
  ASSERT_EQ(multipart.nodes().size(), kMaxMimeDepth + 1);
  EXPECT_EQ(multipart.nodes().back().content_type, "multipart/mixed");
  EXPECT_EQ(multipart.nodes().back().kind, MimeNodeKind::leaf);
  Bytes fine_multipart(nested_multiparts(10));
  EXPECT_EQ(MimeTree::parse(fine_multipart).nodes().size(), 11u);
}

TEST(MimeParams, SplitsQuotedAndBareValues) {
  // Five items follow the head but four are kept, since "junk" has no "=". A ";" inside quotes
  // does not split, \" loses its backslash, "x=" stays with an empty value, and the name*0* form
  // is passed on undecoded.
  MimeParamList list = split_mime_params(
      R"(attachment; filename="a;b \"q\".txt" ; size=12;junk; name*0*=utf-8''%E6%8A ; x=)");
  EXPECT_EQ(list.head, "attachment");
  ASSERT_EQ(list.params.size(), 4u);
  EXPECT_EQ(list.params[0].name, "filename");
  EXPECT_EQ(list.params[0].value, "a;b \"q\".txt");
  EXPECT_EQ(list.params[1].value, "12");
  EXPECT_EQ(list.params[2].name, "name*0*");
  EXPECT_EQ(list.params[2].value, "utf-8''%E6%8A");
  EXPECT_EQ(list.params[3].value, "");
}

TEST(TransferDecoding, IsTolerant) {
  // The encoding name is trimmed and matched in either case; an unknown or empty one returns the
  // input as it is. In the uuencode row "#" is 35 - 32 = 3 bytes, and "86)C" gives the sextets 24,
  // 22, 9, 35, which are the bytes 97, 98, 99: "abc".
  struct Case {
    const char* encoding;
    std::string in;
    std::string out;
  } cases[] = {
      {"base64", "aGVs\r\nbG8=\r\n", "hello"},
      {" BASE64 ", "aGVs*bG8", "hello"},
      {"base64", "aGVsbG8", "hello"},
      {"base64", "aGVsbA==\naGVsbG8=", "hellhello"},
      {"base64", "aGVsbG8gd", "hello "},  // a dangling sextet is dropped
      {"quoted-printable", "a=3Db=3d", "a=b="},
      {"quoted-printable", "soft=\r\nbreak\r\n", "softbreak\r\n"},
      {"quoted-printable", "soft= \nbreak", "softbreak"},
      {"quoted-printable", "bad=ZZ and =4", "bad=ZZ and =4"},
      {"quoted-printable", "trail  \t\nx", "trail\nx"},
      {"quoted-printable", "=C3=A9=c3=a9", "\xC3\xA9\xC3\xA9"},
      {"quoted-printable", "end=", "end="},
      {"x-uuencode", "begin 644 f.txt\n#86)C\n`\nend\n", "abc"},
      {"uuencode", "no begin line", "no begin line"},
      {"7bit", "as is =41", "as is =41"},
      {"", "\x01\xFF", "\x01\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_decode(c.encoding, c.in).storage(), c.out) << c.encoding << " " << c.in;
  }
}

// Decoding may begin afresh at each point noted: between any two points the
// body decodes alone to exactly the content between them, and from any point
// to the end to the rest. Stray characters, padding in mid-stream, bad
// escapes and soft breaks on either side of a point included.
TEST(TransferDecoding, PointsBeginDecodingAfresh) {
  // Forty groups of 16 characters, 12 decoded bytes each, so 480 in all. The separators take turns
  // between a line break, a stray "*" and nothing, so groups start at uneven offsets.
  std::string long_base64;
  for (int i = 0; i < 40; ++i) long_base64 += "aGVsbG8gd29ybGQh" + std::string(i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "*" : "");
  const struct Case {
    const char* encoding;
    std::string in;
  } cases[] = {
      {"base64", "aGVs\r\nbG8=\r\n"},
      {"base64", "aGVsbA==\naGVsbG8=\naGk"},
      {"base64", "aG\r\nVs b G8g\td29y bGQ="},
      {"base64", long_base64},
      {"base64", "aGVsbG8gd"},
      {"quoted-printable", "a=3Db=3d\r\nsoft=\r\nbreak\r\n=C3=\r\n=A9 end=\r\n"},
      {"quoted-printable", "trail  \t\nx=\ny=4\r\n=ZZ\rlast="},
      {"quoted-printable", "=C3=A9=c3=a9\n\n\nplain"},
      {"x-uuencode", "begin 644 f.txt\n#86)C\n`\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.in);
    const std::string whole = transfer_decode(c.encoding, c.in).storage();
    // The least number of decoded bytes between two points. With 1 the points lie as close as the
    // decoder can put them, which tests the most starting places.
    for (std::uint64_t spacing : {1, 2, 5}) {
      std::vector<DecodePoint> points;
      // Noting points must not change the decoded text.
      ASSERT_EQ(transfer_decode(c.encoding, c.in, spacing, points).storage(), whole);
      ASSERT_FALSE(points.empty());
      EXPECT_EQ(points.front(), DecodePoint{});
      // The uuencode sample is exempt: it need not offer any point besides the first.
      if (spacing == 1 && std::string_view(c.encoding) != "x-uuencode") EXPECT_GT(points.size(), 2u);
      for (std::size_t i = 0; i < points.size(); ++i) {
        const DecodePoint& from = points[i];
        if (i > 0) EXPECT_GE(from.decoded - points[i - 1].decoded, spacing);
        EXPECT_EQ(transfer_decode(c.encoding, std::string_view(c.in).substr(from.encoded)).storage(),
                  whole.substr(from.decoded));
        // Every pair is tried, not only neighbours, so a range may span any number of points.
        for (std::size_t j = i + 1; j < points.size(); ++j) {
          const DecodePoint& to = points[j];
          EXPECT_EQ(transfer_decode(c.encoding, std::string_view(c.in).substr(from.encoded, to.encoded - from.encoded))
                        .storage(),
                    whole.substr(from.decoded, to.decoded - from.decoded))
              << "points " << i << " " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brevant::archive
