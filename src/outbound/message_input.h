#pragma once
// From the stored rows of one frozen version and its send attempt to the
// builder's input: the thin layer between the archive tables and the pure
// MIME builder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/mime_builder.h"
#include "storage/records.h"

namespace brevant::outbound {

// A stored address list: JSON that is not a list reads as empty; items taken
// as text and trimmed, empty ones and repeats (exact comparison) dropped.
std::vector<std::string> read_address_list(std::string_view list_json);

// One version part with its blob row.
AttachmentSnapshot attachment_snapshot(const storage::DraftVersionPart& part,
                                       const storage::Blob& blob);

// The images of a version's snapshot text, loaded and verified. `label` names
// the snapshot in errors ("签名" or "正文"): ValueError "{label}图片快照不合法:
// {detail}" for text that is not JSON, "{label}图片快照必须是列表" for JSON
// that is not a list, "{label}图片存储根未配置，无法构建富签名" when images are
// listed but there is no image root, and the errors of a snapshot entry and of
// load_signature_image_bytes. Absent or empty text, or an empty list: none.
std::vector<SignatureImagePart> load_image_snapshot(
    const std::optional<std::filesystem::path>& image_root,
    const std::optional<std::string>& snapshot_json, std::string_view label);

// The build input of `version` sent by `attempt` from `sender`. To and Cc come
// from the version's lists (Bcc never reaches the message); attachments are
// the version's parts by ascending position; images as loaded above.
MessageInput message_input(const storage::DraftVersion& version,
                           const storage::SendAttempt& attempt, std::string sender,
                           std::vector<AttachmentSnapshot> attachments,
                           std::vector<SignatureImagePart> signature_images,
                           std::vector<SignatureImagePart> body_images);

}  // namespace brevant::outbound
