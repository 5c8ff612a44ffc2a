/*
 * Follows signature and body pictures from upload to the bytes that go into a message, using real
 * files in temporary directories. Storing names a file by the SHA-256 of its content plus an
 * extension for its type; validation and the HTML lookup then work from that directory, and
 * loading works from a snapshot reference. The Content-ID depends on the digest alone, so the same
 * bytes stored under two types give two files with one Content-ID, which several tests rely on.
 * The expected error texts are compared in full, so changing a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "outbound/signature_images.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/tasks.h"

namespace brevant::outbound {
namespace {
namespace fs = std::filesystem;

// Eight bytes of PNG signature and fifteen of text, 23 in all, the size expected in the JSON
// below. It is no complete image, and the tests store it as JPEG too, so the type comes from the
// caller and not from the bytes.
const Bytes kPicture("\x89PNG\r\n\x1a\n-picture-bytes-", 23);

// Directory iteration has no defined order, hence the sort. Hidden names are listed as well, so a
// leftover temporary file would show up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using test::error_of;

TEST(SignatureCid, DerivesFromTheDigest) {
  std::string digest = crypto::sha256_hex("x");
  EXPECT_EQ(signature_cid(digest), "sig." + digest.substr(0, 16) + ".brevant");
}

TEST(StoreSignatureImage, OneFilePerContentAndType) {
  test::TempDir tmp;
  // Neither directory level exists yet, so storing must create both.
  fs::path root = tmp / "nested" / "signature-images";
  std::string digest = crypto::sha256_hex(kPicture.view());

  // The display name loses its outer spaces and its line break, and `image/jpg` is stored as
  // `image/jpeg`. The next call gives the same type in capitals with a parameter and must arrive
  // at the same file.
  SignatureImage a = store_signature_image(root, kPicture, std::string(" logo\r\n.jpg "), "image/jpg");
  SignatureImage b = store_signature_image(root, kPicture, std::nullopt, " IMAGE/JPEG; q=1");
  EXPECT_EQ(a.file, digest + ".jpg");
  EXPECT_EQ(a.mime_type, "image/jpeg");
  EXPECT_EQ(a.filename, "logo.jpg");
  EXPECT_EQ(b.filename, b.file);  // no display name given: the stored name
  EXPECT_EQ(a.cid, b.cid);
  EXPECT_EQ(a.size, static_cast<std::int64_t>(kPicture.size()));
  EXPECT_EQ(entries(root), std::vector<std::string>{digest + ".jpg"});
  EXPECT_EQ(files::read_bytes(root / a.file), kPicture);

  // The same bytes as PNG: a second file with the same Content-ID.
  SignatureImage c = store_signature_image(root, kPicture, std::string("x.png"), "image/png");
  EXPECT_EQ(c.cid, a.cid);
  EXPECT_EQ(entries(root), (std::vector<std::string>{digest + ".jpg", digest + ".png"}));

  // Compares the exact text, including key order and the space after each comma and colon, because
  // the snapshot is kept as a string.
  auto doc = json::dump_stored(c.to_document());
  EXPECT_EQ(doc, "{\"cid\": \"" + c.cid + "\", \"sha256\": \"" + digest + "\", \"file\": \"" +
                     c.file + "\", \"filename\": \"x.png\", \"mime_type\": \"image/png\", \"size\": 23}");
}

TEST(StoreSignatureImage, RefusesBadUploadsBeforeWriting) {
  test::TempDir tmp;
  fs::path root = tmp / "images";
  std::string allowed = "image/gif、image/jpeg、image/png、image/webp";
  EXPECT_EQ(error_of([&] { store_signature_image(root, kPicture, std::nullopt, "image/svg+xml"); }),
            "SignatureRegistryError: 签名图片仅支持 " + allowed + ": image/svg+xml");
  // A missing type is refused like a wrong one, with a placeholder text where the type would
  // stand.
  EXPECT_EQ(error_of([&] { store_signature_image(root, kPicture, std::nullopt, std::nullopt); }),
            "SignatureRegistryError: 签名图片仅支持 " + allowed + ": 未知类型");
  EXPECT_EQ(error_of([&] { store_signature_image(root, Bytes(), std::nullopt, "image/png"); }),
            "SignatureRegistryError: 签名图片内容为空");
  Bytes too_big(std::string(SIGNATURE_IMAGE_MAX_BYTES + 1, 'x'));
  EXPECT_EQ(error_of([&] { store_signature_image(root, too_big, std::nullopt, "image/png"); }),
            "SignatureRegistryError: 签名图片超过大小限制（5 MB）");
  // None of the four refusals may even create the directory, so the checks have to come before any
  // file system work.
  EXPECT_FALSE(fs::exists(root));
  // A SignatureRegistryError is a value error.
  EXPECT_THROW(store_signature_image(root, Bytes(), std::nullopt, "image/png"), ValueError);
}

// The limit is inclusive: exactly SIGNATURE_IMAGE_MAX_BYTES is accepted both on storing and on
// validation.
TEST(StoreSignatureImage, ExactLimitIsStoredAndValidated) {
  test::TempDir tmp;
  Bytes exact(std::string(SIGNATURE_IMAGE_MAX_BYTES, 'x'));
  SignatureImage image = store_signature_image(tmp.path(), exact, std::nullopt, "image/gif");
  auto valid = validate_signature_image_file(tmp.path(), image.file);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->size, SIGNATURE_IMAGE_MAX_BYTES);
  EXPECT_EQ(valid->mime_type, "image/gif");
  // The directory holds no display name, so validation reports the stored name instead.
  EXPECT_EQ(valid->filename, image.file);
  EXPECT_EQ(valid->cid, image.cid);

  // One byte more, planted directly, is ignored by validation.
  std::string big_name = std::string(64, 'a') + ".gif";
  test::write_file(tmp / big_name, std::string(SIGNATURE_IMAGE_MAX_BYTES + 1, 'x'));
  EXPECT_FALSE(validate_signature_image_file(tmp.path(), big_name));
}

TEST(ValidateSignatureImageFile, IgnoresMalformedMissingAndEmpty) {
  test::TempDir tmp;
  std::string hex(64, 'b');
  test::write_file(tmp / (hex + ".png"), "");
  test::write_file(tmp / (std::string(64, 'B') + ".png"), "x");
  test::write_file(tmp / (hex + ".bmp"), "x");
  fs::create_directory(tmp / (std::string(64, 'c') + ".png"));
  // In order: an empty file, uppercase hex digits, an extension that is not allowed, a directory
  // with a valid name, a file that does not exist, a path that climbs out, and a valid name with
  // something after it. Each gives an empty result and not an exception.
  for (std::string name : {hex + ".png", std::string(64, 'B') + ".png", hex + ".bmp",
                           std::string(64, 'c') + ".png", std::string(64, 'd') + ".png",
                           "../" + hex + ".png", hex + ".png.tmp"}) {
    EXPECT_FALSE(validate_signature_image_file(tmp.path(), name)) << name;
  }
}

// Two writers of one picture at once: each has its own temporary, nothing is
// replaced, and no partial file is ever published or left behind.
TEST(StoreSignatureImage, ConcurrentWritersOfOnePicturePublishOneWholeFile) {
  test::TempDir tmp;
  Bytes content(std::string(2 * 1024 * 1024, 'q'));
  std::string file = crypto::sha256_hex(content.view()) + ".webp";
  // A writer that crashed or is still writing under the old fixed temporary
  // name must not be able to feed its half-written file to us.
  test::write_file(tmp / ("." + file + ".tmp"), "half");
  for (int round = 0; round < 5; ++round) {
    // Removing the file makes both writers start from nothing in every round. In the first round
    // there is nothing to remove, which is not an error.
    fs::remove(tmp / file);
    std::atomic<int> ok{0};
    {
      tasks::WorkerPool pool(2, "image-writers");
      std::vector<std::future<void>> done;
      for (int i = 0; i < 2; ++i) {
        done.push_back(pool.submit([&] {
          store_signature_image(tmp.path(), content, std::nullopt, "image/webp");
          ++ok;
        }));
      }
      // Waits for both writers and rethrows anything they threw. The tasks capture locals by
      // reference, so they must be finished before the block ends.
      for (auto& f : done) f.get();
    }
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(files::read_bytes(tmp / file), content);
    // Exactly two names may remain: the planted temporary, which sorts first because a dot
    // precedes the hex digits, and the published file.
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"." + file + ".tmp", file}));
  }
  EXPECT_EQ(files::read_text(tmp / ("." + file + ".tmp")), "half");
}

TEST(ResolveBodyImages, FindsDoubleQuotedCidReferencesInNameOrder) {
  test::TempDir tmp;
  fs::path root = tmp / "images";
  SignatureImage png = store_signature_image(root, kPicture, std::nullopt, "image/png");
  SignatureImage jpg = store_signature_image(root, kPicture, std::nullopt, "image/jpeg");
  SignatureImage other = store_signature_image(root, Bytes(std::string("other")), std::nullopt, "image/gif");
  SignatureImage unused = store_signature_image(root, Bytes(std::string("unused")), std::nullopt, "image/gif");

  // The tag, attribute and scheme in capitals must match too. The last reference names no stored
  // file and is skipped without an error.
  std::string html = "<p><IMG SRC=\"CID:" + other.cid + "\"><img src=\"cid:" + png.cid +
                     "\"><img src=\"cid:sig.0000000000000000.brevant\"></p>";
  auto images = resolve_body_images(root, html);
  // Two files share the picture's Content-ID: both come back, by file name.
  std::vector<SignatureImage> expected{png, jpg, other};
  // The digests decide which file comes first, so the expected order is computed and not written
  // out. It differs from the order of the references in the HTML.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.file < b.file; });
  ASSERT_EQ(images.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(images[i].file, expected[i].file);
    EXPECT_EQ(images[i].filename, expected[i].file);
  }
  (void)unused;

  // Single-quoted references are not recognised. No HTML and a missing directory also give an
  // empty list, not an error.
  EXPECT_TRUE(resolve_body_images(root, "<img src='cid:" + png.cid + "'>").empty());
  EXPECT_TRUE(resolve_body_images(root, std::nullopt).empty());
  EXPECT_TRUE(resolve_body_images(tmp / "absent", html).empty());
  EXPECT_FALSE(body_images_snapshot_json(root, "<p>no images</p>").has_value());

  // A removed file drops out of the snapshot; the HTML is not touched.
  fs::remove(root / other.file);
  auto snapshot = body_images_snapshot_json(root, html);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->find(other.cid), std::string::npos);
  auto parsed = json::parse(*snapshot);
  ASSERT_TRUE(parsed && parsed->is_array());
  // The HTML still refers to the removed picture; the two entries left are the PNG and JPEG files
  // that share one Content-ID.
  EXPECT_EQ(parsed->size(), 2u);
}

TEST(ImageSnapshot, WritesTheStoredFormAndReadsItBack) {
  SignatureImageRef ref{"sig.0123456789abcdef.brevant", std::string(64, 'e'),
                        std::string(64, 'e') + ".png", "标志.png", "image/png", 42};
  EXPECT_FALSE(signature_snapshot_json(std::nullopt));
  // No signature and a signature without images both give no snapshot at all, not an empty array.
  EXPECT_FALSE(signature_snapshot_json(RichSignature{"<p>x</p>", "x", {}}));
  // The same reference twice is written twice; the snapshot neither merges nor reorders entries.
  auto text = signature_snapshot_json(RichSignature{"<p>x</p>", "x", {ref, ref}});
  ASSERT_TRUE(text);
  std::string item = "{\"cid\": \"sig.0123456789abcdef.brevant\", \"sha256\": \"" + ref.sha256 +
                     "\", \"file\": \"" + ref.file +
                     "\", \"filename\": \"标志.png\", \"mime_type\": \"image/png\", \"size\": 42}";
  EXPECT_EQ(*text, "[" + item + ", " + item + "]");

  auto parsed = json::parse(*text);
  EXPECT_EQ(snapshot_entry_from_json((*parsed)[0]), ref);
  json::Json extra = (*parsed)[0];
  // An unknown key is ignored on reading, whereas a missing one is an error.
  extra["more"] = 1;
  EXPECT_EQ(snapshot_entry_from_json(extra), ref);
  json::Json missing = (*parsed)[0];
  missing.erase("mime_type");
  EXPECT_EQ(error_of([&] { snapshot_entry_from_json(missing); }), "ValueError: 签名图片快照条目缺少字段");
  EXPECT_EQ(error_of([&] { snapshot_entry_from_json(json::Json::array()); }),
            "ValueError: 签名图片快照条目必须是映射");
}

TEST(LoadSignatureImageBytes, RefusesMissingOrAlteredImages) {
  test::TempDir tmp;
  SignatureImage image = store_signature_image(tmp.path(), kPicture, std::nullopt, "image/png");
  SignatureImageRef ref = image.to_ref();
  EXPECT_EQ(load_signature_image_bytes(tmp.path(), ref), kPicture);

  SignatureImageRef wrong_digest = ref;
  // The file name must agree with the digest in the reference. A mismatch is therefore reported as
  // a bad name, although the file exists and is intact.
  wrong_digest.sha256 = std::string(64, 'f');
  SignatureImageRef climbing = ref;
  climbing.file = "../" + ref.file;
  EXPECT_EQ(error_of([&] { load_signature_image_bytes(tmp.path(), wrong_digest); }),
            "ValueError: 签名图片文件名不合法: '" + ref.file + "'");
  EXPECT_EQ(error_of([&] { load_signature_image_bytes(tmp.path(), climbing); }),
            "ValueError: 签名图片文件名不合法: '../" + ref.file + "'");

  test::write_file(tmp / ref.file, "altered");
  EXPECT_EQ(error_of([&] { load_signature_image_bytes(tmp.path(), ref); }),
            "ValueError: 签名图片内容与哈希不符: " + ref.file);
  // This content is both too large and wrong for its digest. The expected error is the size, so
  // that check comes before the hash comparison.
  test::write_file(tmp / ref.file, std::string(SIGNATURE_IMAGE_MAX_BYTES + 1, 'x'));
  EXPECT_EQ(error_of([&] { load_signature_image_bytes(tmp.path(), ref); }),
            "ValueError: 签名图片超过大小限制: " + ref.file);
  fs::remove(tmp / ref.file);
  EXPECT_EQ(error_of([&] { load_signature_image_bytes(tmp.path(), ref); }),
            "ValueError: 签名图片缺失: " + ref.file);
}

}  // namespace
}  // namespace brevant::outbound
