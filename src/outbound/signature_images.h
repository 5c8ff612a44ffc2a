#pragma once
// The content-addressed store of images placed in HTML signatures and draft
// bodies (the image root), kept apart from the blob store. One file per
// distinct content, named "<sha256>.<ext>", with a Content-ID derived from the
// same digest; snapshots of the images a version refers to are frozen as JSON.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outbound/signature_error.h"
#include "utils/bytes.h"

namespace brevant::outbound {

// 5,000,000 bytes (decimal) per image.
inline constexpr std::int64_t SIGNATURE_IMAGE_MAX_BYTES = 5000000;

// One image as a signature or a snapshot refers to it.
struct SignatureImageRef {
  std::string cid;        // Content-ID, without angle brackets
  std::string sha256;     // lower-case hex digest of the content
  std::string file;       // stored file name in the image root
  std::string filename;   // display name
  std::string mime_type;  // image/png, image/jpeg, image/gif or image/webp
  std::int64_t size = 0;

  friend bool operator==(const SignatureImageRef&, const SignatureImageRef&) = default;
};

// A stored image; the same six fields.
struct SignatureImage {
  std::string cid;
  std::string sha256;
  std::string file;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;

  // {"cid", "sha256", "file", "filename", "mime_type", "size"} in this order.
  nlohmann::ordered_json to_document() const;
  SignatureImageRef to_ref() const;

  friend bool operator==(const SignatureImage&, const SignatureImage&) = default;
};

// A signature resolved for sending.
struct RichSignature {
  std::string html;        // cleaned signature HTML with cid: references
  std::string plain_text;  // plain-text face of the signature
  std::vector<SignatureImageRef> images;
};

// "sig." + the first 16 hex digits of the digest + ".brevant".
std::string signature_cid(std::string_view sha256_hex);

// True for "<64 lower-case hex>.<png|jpg|gif|webp>" and nothing else.
bool is_signature_image_file_name(std::string_view name);

// The image type for an upload's declared type ("image/jpg" and parameters
// accepted), or none when it is not one of the four.
std::optional<std::string> normalize_signature_image_type(std::string_view mime_type);

// Stores an upload under its digest (once per content; an existing file is left
// as it is). Refuses with SignatureRegistryError: a type other than the four,
// empty content, content over SIGNATURE_IMAGE_MAX_BYTES. Concurrent uploads of
// one picture each write their own temporary and publish without replacing.
SignatureImage store_signature_image(const std::filesystem::path& root, const Bytes& content,
                                     const std::optional<std::string>& filename,
                                     const std::optional<std::string>& mime_type);

// The stored image of that name, or none when the name is malformed, is not a
// regular file in the root, is empty or is over the limit. Does not hash.
std::optional<SignatureImage> validate_signature_image_file(const std::filesystem::path& root,
                                                            std::string_view file);
// The bytes of a validated image, read without following a link put in its
// place meanwhile; none when it is no longer a regular file within the limit.
std::optional<Bytes> read_signature_image(const std::filesystem::path& root, const SignatureImage& image);

// The stored images whose Content-IDs the HTML refers to by src="cid:…",
// ordered by file name. Missing and invalid images are skipped; never fails.
std::vector<SignatureImage> resolve_body_images(const std::filesystem::path& root,
                                                const std::optional<std::string>& body_html);

// Snapshot texts frozen into a version: a JSON array of the six-key objects,
// or none when there are no images.
std::optional<std::string> body_images_snapshot_json(const std::filesystem::path& root,
                                                     const std::optional<std::string>& body_html);
std::optional<std::string> signature_snapshot_json(const std::optional<RichSignature>& signature);
std::optional<std::string> images_snapshot_json(const std::vector<SignatureImageRef>& images);

// One parsed snapshot item. ValueError "签名图片快照条目必须是映射" when it is not
// an object, "签名图片快照条目缺少字段" when a key is missing.
SignatureImageRef snapshot_entry_from_json(const nlohmann::ordered_json& item);

// The bytes of a referenced image, checked against the reference: file name
// form and digest, presence, size limit and content digest (ValueError
// otherwise). A build refuses missing or altered images with this.
Bytes load_signature_image_bytes(const std::filesystem::path& root, const SignatureImageRef& ref);

}  // namespace brevant::outbound
