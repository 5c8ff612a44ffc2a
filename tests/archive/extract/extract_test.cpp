/*
 * Drives MimePartExtractor against a temporary archive and checks both what it returns and how it
 * refuses. A message goes in through ArchiveBuilder, its part rows come back from the database,
 * and extract or open then leads from a part id to bytes that are compared with a recorded digest,
 * a literal or a second extraction. The refusal cases change one side, either the raw blob file on
 * disk or the row in mime_parts, and read the message of the resulting exception. The ranged cases
 * add a PartIndexCache, which answers only after an earlier open or extract of the same part.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/mime_part_extractor.h"
#include "archive/mime_tree.h"
#include "storage/message_detail.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"

namespace brevant::archive {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CRLF and other bytes as stored, which the digest and offset checks depend on.
// The stream state is not tested, so a path that cannot be opened gives empty Bytes.
Bytes corpus_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Bytes(std::move(data));
}

struct PartRow {
  storage::Id id;
  std::string path;
  std::optional<std::string> sha256;
};

// Members are built in declaration order: the archive needs dir.path(), and the extractor needs
// the archive's database and blobs, so the three must stay in this order.
class ExtractTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ArchiveBuilder archive{dir.path()};
  // Given no PartIndexCache, so it serves as the baseline that the indexed extractors below are
  // compared with.
  MimePartExtractor extractor{archive.database(), archive.blobs()};

  // Rows are copied into plain values, so callers can use them after the session is gone. Each
  // call queries again and sees updates made in between.
  std::vector<PartRow> parts_of(storage::Id artifact) {
    auto session = archive.database().session();
    std::vector<PartRow> out;
    for (const auto& p : storage::artifact_parts(session, artifact)) out.push_back({p.id, p.part_path, p.decoded_sha256});
    return out;
  }
  // A missing path records a non-fatal failure and returns 0, so the calling test runs on and may
  // report follow-up failures for that id.
  storage::Id part_id(storage::Id artifact, const std::string& path) {
    for (const auto& p : parts_of(artifact)) {
      if (p.path == path) return p.id;
    }
    ADD_FAILURE() << "no part " << path;
    return 0;
  }
  fs::path raw_path(storage::Id artifact) {
    auto session = archive.database().session();
    auto raw = storage::raw_message_row(session, artifact);
    return archive.blobs().resolve(raw->second.relative_key);
  }
  // Changes the index row only. The raw blob keeps its bytes, which lets a recorded path disagree
  // with the message's real structure.
  void set_path(storage::Id part, const std::string& path) {
    auto session = archive.database().session();
    session.execute("UPDATE mime_parts SET part_path = ? WHERE id = ?", path, part);
  }
};

// Catches E and types derived from it; another exception leaves the function and fails the test by
// itself. Normal completion gives a text that no expected message equals.
template <class E>
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "(no error)";
}

TEST_F(ExtractTest, EveryLeafOfTheCorpusMatchesItsRecordedDigest) {
  int leaves = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(BREVANT_SOURCE_DIR) / "tests/data/mime")) {
    storage::Id artifact = archive.add(corpus_file(entry.path())).artifact_id;
    for (const PartRow& p : parts_of(artifact)) {
      SCOPED_TRACE(entry.path().filename().string() + " part " + p.path);
      if (!p.sha256) continue;  // containers record no digest
      ExtractedPart got = extractor.extract(p.id);
      // Hashes the returned bytes afresh instead of relying on the digest the extractor reports.
      EXPECT_EQ(crypto::sha256_hex(got.content.view()), *p.sha256);
      ++leaves;
    }
  }
  // Keeps the test from passing without checking anything, as it would if the directory were empty
  // or held containers only.
  EXPECT_GT(leaves, 20);
}

TEST_F(ExtractTest, OneFlippedByteOfTheRawBlobFailsEveryPart) {
  storage::Id artifact = archive.add(corpus_file(fs::path(BREVANT_SOURCE_DIR) / "tests/data/mime/nested.eml")).artifact_id;
  fs::path path = raw_path(artifact);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  {
    // Opening for both in and out keeps the existing contents; out alone would truncate the file.
    // Overwriting offset 40 leaves the size unchanged, so only a check of the bytes can notice.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('#');
  }
  // The loop includes the containers 0 and 1, which on an intact blob are refused for having no
  // content. Here they report the blob instead, so its verification comes first.
  for (const PartRow& p : parts_of(artifact)) {
    EXPECT_EQ(failure_of<MimePartIOError>([&] { extractor.extract(p.id); }), "原始邮件 Blob 校验失败") << p.path;
  }
  // A missing file is reported with the same message as an altered one.
  fs::remove(path);
  EXPECT_EQ(failure_of<MimePartIOError>([&] { extractor.extract(parts_of(artifact).front().id); }),
            "原始邮件 Blob 校验失败");
}

TEST_F(ExtractTest, ContainersAndAttachedMessages) {
  storage::Id artifact = archive.add(corpus_file(fs::path(BREVANT_SOURCE_DIR) / "tests/data/mime/nested.eml")).artifact_id;
  // 3 is the attached message/rfc822: the enclosed message as a whole.
  ExtractedPart enclosed = extractor.extract(part_id(artifact, "3"));
  EXPECT_EQ(enclosed.content_type, "message/rfc822");
  EXPECT_EQ(enclosed.filename, "unnamed");
  MimeTree inner = MimeTree::parse(enclosed.content);
  EXPECT_EQ(inner.root().content_type, "multipart/mixed");
  EXPECT_EQ(inner.root().children.size(), 2u);
  // A part inside it, numbered through the enclosed message.
  ExtractedPart pdf = extractor.extract(part_id(artifact, "3.1.2"));
  EXPECT_EQ(pdf.content.view(), "%PDF-1.4\n");
  EXPECT_EQ(pdf.filename, "report.pdf");

  ExtractedPart text = extractor.extract(part_id(artifact, "1.1"));
  // Stops the test before the dereference below if no charset was recorded.
  ASSERT_TRUE(text.charset);
  EXPECT_EQ(*text.charset, "utf-8");
  EXPECT_EQ(decode_part_text(text.content, text.charset), "Hello Bob,\n你好 soft break.");

  // Two children: nothing to export.
  for (const char* path : {"0", "1"}) {
    EXPECT_EQ(failure_of<MimePartNotFoundError>([&] { extractor.extract(part_id(artifact, path)); }),
              "MIME part 没有可导出的内容");
  }
}

// A message without multipart consists of its root alone, under path 0. In nested.eml the same
// path names a container and is refused; here it yields the body.
TEST_F(ExtractTest, SinglePartMessageAsPartZero) {
  test::MessageSpec spec;
  spec.body = "Just text.";
  storage::Id artifact = archive.add(spec).artifact_id;
  ExtractedPart got = extractor.extract(part_id(artifact, "0"));
  EXPECT_EQ(got.content.view(), "Just text.\r\n");
  EXPECT_EQ(got.filename, "unnamed");
  EXPECT_EQ(got.charset, std::optional<std::string>("utf-8"));
}

TEST_F(ExtractTest, RefusalsNameTheirCause) {
  storage::Id artifact = archive.add(corpus_file(fs::path(BREVANT_SOURCE_DIR) / "tests/data/mime/nested.eml")).artifact_id;
  EXPECT_EQ(failure_of<MimePartNotFoundError>([&] { extractor.extract(987654); }), "MIME part 不存在: 987654");

  storage::Id part = part_id(artifact, "2");
  // The row is found each time, so the failure comes from its path. 2.x is malformed; the other
  // three parse but lead to no node: 9 is beyond the root's children, 2.1 asks a leaf for a child,
  // and 1.0 uses zero where children count from 1.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"2.x", "无效 MIME part path: 2.x"},
      {"9", "MIME part path 不存在: 9"},
      {"2.1", "MIME part path 不存在: 2.1"},
      {"1.0", "MIME part path 不存在: 1.0"},
  };
  for (const Case& c : cases) {
    set_path(part, c.path);
    EXPECT_EQ(failure_of<MimePartNotFoundError>([&] { extractor.extract(part); }), c.message);
  }
  // A recorded digest that the bytes do not meet: an I/O failure, not a not-found.
  set_path(part, "2");
  {
    auto session = archive.database().session();
    session.execute("UPDATE mime_parts SET decoded_sha256 = ? WHERE id = ?", std::string(64, '0'), part);
  }
  // Handlers are tried in order, so a not-found error is reported as the wrong kind even if the
  // second handler could also take it.
  try {
    extractor.extract(part);
    ADD_FAILURE() << "no error";
  } catch (const MimePartNotFoundError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const MimePartIOError& e) {
    EXPECT_EQ(e.message(), "附件解码哈希与档案索引不一致");
  }
}

// One part of each way content is written: base64 in lines of 76 with a
// stray character, quoted-printable with soft breaks and escapes, 8bit as it
// stands, uuencode, and an attached message.
std::string ranged_message() {
  std::string binary;
  // The i / 7 term breaks the period of 256 that i * 37 alone would have: i = 0 gives 0, while i =
  // 256 gives 9508 % 256 = 36. A range read from the wrong offset is therefore likely to differ.
  for (int i = 0; i < 400; ++i) binary += static_cast<char>((i * 37 + i / 7) % 256);
  const std::string encoded = crypto::base64_encode(binary);
  std::string base64;
  // The 400 bytes become 536 characters with padding, so seven lines of 76 and one of 4. The stray
  // character ends the third line (i = 152); a decoder must skip it without shifting later
  // offsets.
  for (std::size_t i = 0; i < encoded.size(); i += 76) base64 += encoded.substr(i, 76) + (i == 152 ? "!\r\n" : "\r\n");
  std::string qp;
  for (int i = 0; i < 12; ++i) qp += "line " + std::to_string(i) + " a=3Db=C3=A9" + (i % 3 == 2 ? "\r\n" : "=\r\n");
  // In the uuencoded part, # announces three bytes and 86)C decodes to "abc", just enough for the
  // size check in the range test.
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: Ranges\r\nMessage-ID: <ranges@x>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         qp +
         "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64 +
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         "Plain 8bit text, 你好, as it stands in the message.\r\nA second line.\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
         "begin 644 f.txt\r\n#86)C\r\n`\r\nend\r\n"
         "--b\r\nContent-Type: message/rfc822\r\n\r\n"
         "From: c@example.com\r\nSubject: Inner\r\n\r\nThe enclosed message.\r\n"
         "--b--\r\n";
}

// Ranges read from the index (the raw blob around each range only) are the
// whole content's bytes exactly, for every start and many lengths, with
// restart points every few bytes so that ranges begin and end on each side
// of them.
TEST_F(ExtractTest, RangesFromTheIndexAreTheContentsBytesEverywhere) {
  storage::Id artifact = archive.add(Bytes(ranged_message())).artifact_id;
  // Declared before the extractor that receives its address, so it is destroyed after it.
  PartIndexCache indexes(8, 5);
  MimePartExtractor indexed{archive.database(), archive.blobs(), &indexes};
  for (const char* path : {"1", "2", "3", "4", "5"}) {
    SCOPED_TRACE(path);
    const storage::Id id = part_id(artifact, path);
    const ExtractedPart whole = extractor.extract(id);
    const std::string content = whole.content.storage();
    ASSERT_GT(content.size(), 2u);
    // Nothing has gone through this cache for the part yet, so the first open is served without an
    // index. It also leaves one behind, which the second open must find.
    const OpenedPart first = indexed.open(id);
    EXPECT_FALSE(first.indexed());
    EXPECT_EQ(first.read(1, 5).storage(), content.substr(1, 5));
    const OpenedPart opened = indexed.open(id);
    ASSERT_TRUE(opened.indexed());
    EXPECT_EQ(opened.size, content.size());
    EXPECT_EQ(opened.about.sha256, whole.sha256);
    EXPECT_EQ(opened.about.filename, whole.filename);
    EXPECT_EQ(opened.about.content_type, whole.content_type);
    EXPECT_EQ(opened.about.charset, whole.charset);
    EXPECT_TRUE(opened.about.content.empty());
    // Runs up to and including the end, where substr still returns an empty string. Beyond it
    // substr would throw, so that case is checked separately below with a literal.
    for (std::uint64_t at = 0; at <= content.size(); ++at) {
      // The braces need a single element type, hence the casts to match content.size(). That last
      // count runs past the end for each start but 0, so clamping is covered too.
      for (std::uint64_t count : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4},
                                  std::uint64_t{5}, std::uint64_t{6}, std::uint64_t{11}, content.size()}) {
        ASSERT_EQ(opened.read(at, count).storage(), content.substr(at, count)) << at << "+" << count;
      }
    }
    EXPECT_EQ(opened.read(content.size() + 7, 3).storage(), "");
  }
}

// An index is used only while the raw blob file is the one verified: a
// copy put in its place, a file that grew, or a recorded digest the content
// no longer meets sends the read back to a whole extraction, which refuses.
TEST_F(ExtractTest, AnIndexServesOnlyTheBlobItWasVerifiedOn) {
  storage::Id artifact = archive.add(Bytes(ranged_message())).artifact_id;
  const storage::Id id = part_id(artifact, "2");
  const fs::path path = raw_path(artifact);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  const std::string original = corpus_file(path).storage();
  PartIndexCache indexes;
  MimePartExtractor indexed{archive.database(), archive.blobs(), &indexes};
  // Open and read sit in one call because either may be the one that refuses.
  auto refusal = [&] { return failure_of<MimePartIOError>([&] { indexed.open(id).read(0, 10); }); };

  indexed.extract(id);
  ASSERT_TRUE(indexed.open(id).indexed());
  // The same bytes but one, in a new file renamed over the blob.
  std::string altered = original;
  // The base64 text starts 48 bytes after the start of "data.bin", so offset 200 is its byte 152:
  // the 75th character of the second line, given 78 bytes per line with CRLF. Size and line
  // structure stay the same.
  altered[original.find("data.bin") + 200] ^= 1;
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // rename.
    std::ofstream(path.string() + ".new", std::ios::binary) << altered;
  }
  fs::rename(path.string() + ".new", path);
  EXPECT_EQ(refusal(), "原始邮件 Blob 校验失败");

  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
  }
  indexed.extract(id);
  const OpenedPart opened = indexed.open(id);
  ASSERT_TRUE(opened.indexed());
  {
    // The added byte lies outside the range read next, yet the read must refuse, because the file
    // as a whole is no longer the verified one.
    std::ofstream(path, std::ios::binary | std::ios::app) << "x";
  }
  // Opened before the change: its next read is refused too.
  EXPECT_EQ(failure_of<MimePartIOError>([&] { opened.read(0, 10); }), "原始邮件 Blob 校验失败");
  EXPECT_EQ(refusal(), "原始邮件 Blob 校验失败");

  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
  }
  // Builds the index anew, so that the digest change below meets a usable one and the refusal
  // cannot come from a cold cache.
  indexed.extract(id);
  ASSERT_TRUE(indexed.open(id).indexed());
  {
    auto session = archive.database().session();
    session.execute("UPDATE mime_parts SET decoded_sha256 = ? WHERE id = ?", std::string(64, '0'), id);
  }
  EXPECT_EQ(refusal(), "附件解码哈希与档案索引不一致");
}

TEST(CidReferences, OnlyImageSourcesCount) {
  // Ids are compared after entities are decoded and blanks and angle brackets stripped, and a >
  // inside a quoted attribute does not end the tag. One id is taken per tag, from the first
  // attribute ending in src, so data-src wins over a later src. The delimiter x is needed where
  // the HTML itself contains a parenthesis followed by a quote.
  struct Case {
    std::string html;
    std::set<std::string> ids;
  } cases[] = {
      {R"(<IMG SRC="CID:&lt;logo@x&gt;">)", {"logo@x"}},
      {R"(<img alt='a > b' src='cid: <a@b> '>)", {"a@b"}},
      {R"(<img src=cid:plain@x width=3>)", {"plain@x"}},
      {R"(<img src="https://example.com/x.png">)", {}},
      {R"x(<div style="background:url(cid:bg@x)"></div>)x", {}},
      {R"(<imgx src="cid:no@x">)", {}},
      {R"(<img data-src="cid:first@x" src="cid:second@x">)", {"first@x"}},
      {R"(<img src="cid:one@x"><p>text</p><img src = "cid:two@x" >)", {"one@x", "two@x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_cid_references(c.html), c.ids) << c.html;
}

}  // namespace
}  // namespace brevant::archive
