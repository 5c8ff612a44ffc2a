/*
 * Checks how stored draft data becomes the input for building a message. Address lists are read
 * from JSON text, a draft version and a send attempt are merged into one structure, and signature
 * or body images are loaded from a snapshot under a storage root. Malformed address lists yield an
 * empty list, while malformed image snapshots raise an error.
 */
#include <gtest/gtest.h>

#include "mime_test_support.h"
#include "outbound/message_input.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace brevant::outbound {
namespace {

using test::error_of;

TEST(MessageInput, StoredAddressListsAreTrimmedAndDeduplicated) {
  // Trimming comes before the duplicate check, so " a@x " and "a@x" count as one. The comparison
  // is case-sensitive, which keeps "A@x", and first-seen order is preserved.
  EXPECT_EQ(read_address_list(R"([" a@x ", "", "a@x", "A@x", "b@x"])"),
            (std::vector<std::string>{"a@x", "A@x", "b@x"}));
  EXPECT_TRUE(read_address_list("not json").empty());
  EXPECT_TRUE(read_address_list(R"({"a": "b@x"})").empty());
}

TEST(MessageInput, VersionAndAttemptFillTheBuildInput) {
  storage::DraftVersion version;
  version.to_json = R"(["to@x"])";
  version.cc_json = R"(["cc@x"])";
  version.bcc_json = R"(["hidden@x"])";
  version.subject = "S";
  version.body_text = "B";
  version.signature_snapshot = "sig";
  version.in_reply_to = "r@x";
  version.brand_footer = "F";
  storage::SendAttempt attempt;
  attempt.idempotency_key = test_support::kKey;
  attempt.client_message_id = "id@x";
  attempt.message_date = test_support::base_input().message_date;
  storage::DraftVersionPart part;
  part.filename = "a.txt";
  part.mime_type = "text/plain";
  storage::Blob blob;
  blob.relative_key = "sha256/aa/bb/key";
  blob.sha256 = "digest";
  blob.size = 7;

  // Content comes from the version, while the message id and idempotency key come from the
  // attempt. An attachment takes its storage key and size from the blob.
  MessageInput in = message_input(version, attempt, "me@x", {attachment_snapshot(part, blob)}, {}, {});
  EXPECT_EQ(in.to, std::vector<std::string>{"to@x"});
  EXPECT_EQ(in.cc, std::vector<std::string>{"cc@x"});
  EXPECT_EQ(in.signature_text, "sig");
  EXPECT_EQ(in.message_id, "id@x");
  EXPECT_EQ(in.idempotency_key, test_support::kKey);
  EXPECT_EQ(in.brand_footer, "F");
  ASSERT_EQ(in.attachments.size(), 1u);
  EXPECT_EQ(in.attachments[0].relative_key, "sha256/aa/bb/key");
  EXPECT_EQ(in.attachments[0].size, 7);
}

TEST(MessageInput, ImageSnapshotsLoadOrFailWithTheirLabel) {
  test::TempDir tmp;
  // The image must be stored first, because the snapshot carries a reference and loading reads the
  // bytes back from the same root.
  SignatureImage stored = store_signature_image(tmp.path(), Bytes(std::string("png bytes")),
                                                std::string("logo.png"), "image/png");
  std::string snapshot = *images_snapshot_json({stored.to_ref()});

  auto images = load_image_snapshot(tmp.path(), snapshot, "签名");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].cid, stored.cid);
  EXPECT_EQ(images[0].content, Bytes(std::string("png bytes")));

  // A storage root is required only once there is an entry to load, so absent, empty and "[]"
  // snapshots work without one.
  EXPECT_TRUE(load_image_snapshot(std::nullopt, std::nullopt, "签名").empty());
  EXPECT_TRUE(load_image_snapshot(std::nullopt, "", "签名").empty());
  EXPECT_TRUE(load_image_snapshot(std::nullopt, "[]", "签名").empty());
  EXPECT_EQ(error_of([&] { load_image_snapshot(tmp.path(), "{\"a\": 1}", "正文"); }),
            "ValueError: 正文图片快照必须是列表");
  // Only the start is compared, since details of the parse failure follow the label and fixed
  // text.
  EXPECT_EQ(error_of([&] { load_image_snapshot(tmp.path(), "[1", "正文"); }).rfind("ValueError: 正文图片快照不合法: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { load_image_snapshot(std::nullopt, snapshot, "签名"); }),
            "ValueError: 签名图片存储根未配置，无法构建富签名");
  EXPECT_EQ(error_of([&] { load_image_snapshot(tmp.path(), "[1]", "签名"); }),
            "ValueError: 签名图片快照条目必须是映射");
}

}  // namespace
}  // namespace brevant::outbound
