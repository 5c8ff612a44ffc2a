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

class ExtractTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ArchiveBuilder archive{dir.path()};
  MimePartExtractor extractor{archive.database(), archive.blobs()};

  std::vector<PartRow> parts_of(storage::Id artifact) {
    auto session = archive.database().session();
    std::vector<PartRow> out;
    for (const auto& p : storage::artifact_parts(session, artifact)) out.push_back({p.id, p.part_path, p.decoded_sha256});
    return out;
  }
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
  void set_path(storage::Id part, const std::string& path) {
    auto session = archive.database().session();
    session.execute("UPDATE mime_parts SET part_path = ? WHERE id = ?", path, part);
  }
};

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
      EXPECT_EQ(crypto::sha256_hex(got.content.view()), *p.sha256);
      ++leaves;
    }
  }
  EXPECT_GT(leaves, 20);
}

TEST_F(ExtractTest, OneFlippedByteOfTheRawBlobFailsEveryPart) {
  storage::Id artifact = archive.add(corpus_file(fs::path(BREVANT_SOURCE_DIR) / "tests/data/mime/nested.eml")).artifact_id;
  fs::path path = raw_path(artifact);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('#');
  }
  for (const PartRow& p : parts_of(artifact)) {
    EXPECT_EQ(failure_of<MimePartIOError>([&] { extractor.extract(p.id); }), "原始邮件 Blob 校验失败") << p.path;
  }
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
  ASSERT_TRUE(text.charset);
  EXPECT_EQ(*text.charset, "utf-8");
  EXPECT_EQ(decode_part_text(text.content, text.charset), "Hello Bob,\n你好 soft break.");

  // Two children: nothing to export.
  for (const char* path : {"0", "1"}) {
    EXPECT_EQ(failure_of<MimePartNotFoundError>([&] { extractor.extract(part_id(artifact, path)); }),
              "MIME part 没有可导出的内容");
  }
}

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
  try {
    extractor.extract(part);
    ADD_FAILURE() << "no error";
  } catch (const MimePartNotFoundError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const MimePartIOError& e) {
    EXPECT_EQ(e.message(), "附件解码哈希与档案索引不一致");
  }
}

TEST(CidReferences, OnlyImageSourcesCount) {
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
