/*
 * Gathers one frozen version, its send attempt and the prepared attachments and images into a
 * single MessageInput. message_input looks nothing up itself: it takes images and attachments as
 * arguments, in the types that load_image_snapshot and attachment_snapshot return. Reading an
 * address list is lenient and yields an empty list for bad JSON, while a malformed image snapshot
 * throws.
 */
#include "outbound/message_input.h"

#include <algorithm>

#include "utils/error.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::outbound {

std::vector<std::string> read_address_list(std::string_view list_json) {
  std::vector<std::string> out;
  std::optional<json::Json> parsed = json::parse(list_json);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // An item that is not a string is taken as its JSON text, so the number 12 reads as "12".
    std::string text = unicode::trim(item.is_string() ? item.get<std::string>() : item.dump());
    // Comparing after the trim makes " a@b" and "a@b" one entry, at the place of the first.
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

AttachmentSnapshot attachment_snapshot(const storage::DraftVersionPart& part,
                                       const storage::Blob& blob) {
  // Filled by position, so the order must match the members of AttachmentSnapshot. Nothing here
  // checks that the blob belongs to the part; the caller pairs them.
  return AttachmentSnapshot{part.filename, part.mime_type, blob.relative_key, blob.sha256,
                            blob.size};
}

std::vector<SignatureImagePart> load_image_snapshot(
    const std::optional<std::filesystem::path>& image_root,
    const std::optional<std::string>& snapshot_json, std::string_view label) {
  std::vector<SignatureImagePart> images;
  if (!snapshot_json || snapshot_json->empty()) return images;
  json::Json parsed;
  try {
    parsed = json::Json::parse(*snapshot_json);
  } catch (const json::Json::exception& e) {
    throw ValueError(std::string(label) + "图片快照不合法: " + e.what());
  }
  if (!parsed.is_array()) throw ValueError(std::string(label) + "图片快照必须是列表");
  std::vector<SignatureImageRef> refs;
  // Entries are read before the root is checked, so an invalid entry is reported even without a
  // root, and an empty list needs none.
  for (const auto& item : parsed) refs.push_back(snapshot_entry_from_json(item));
  if (refs.empty()) return images;
  if (!image_root) {
    throw ValueError(std::string(label) + "图片存储根未配置，无法构建富签名");
  }
  // Keeps the order of the snapshot; an image that throws abandons the whole list.
  for (const auto& ref : refs) images.push_back(load_signature_image_part(*image_root, ref));
  return images;
}

MessageInput message_input(const storage::DraftVersion& version,
                           const storage::SendAttempt& attempt, std::string sender,
                           std::vector<AttachmentSnapshot> attachments,
                           std::vector<SignatureImagePart> signature_images,
                           std::vector<SignatureImagePart> body_images) {
  MessageInput in;
  in.sender = std::move(sender);
  in.to = read_address_list(version.to_json);
  in.cc = read_address_list(version.cc_json);
  in.subject = version.subject;
  in.body_text = version.body_text;
  in.signature_text = version.signature_snapshot;
  // These three values come from the attempt and not from the version, so building again from the
  // same attempt row repeats them.
  in.message_id = attempt.client_message_id;
  in.message_date = attempt.message_date;
  in.idempotency_key = attempt.idempotency_key;
  in.attachments = std::move(attachments);
  in.in_reply_to = version.in_reply_to;
  in.references_json = version.references_json;
  in.signature_html = version.signature_html;
  in.signature_images = std::move(signature_images);
  in.body_html = version.body_html;
  in.body_images = std::move(body_images);
  in.quote_text = version.quote_text;
  in.quote_html = version.quote_html;
  in.brand_footer = version.brand_footer;
  return in;
}

}  // namespace brevant::outbound
