#pragma once
// The normaliser for HTML written in the editor (signatures and draft
// bodies). The input is untrusted: every image becomes a cid: reference to a
// stored image of the image root or is dropped whole, the result is cleaned
// with the signature allow-list, and a plain-text face is derived. The display
// rewrite turns the stored cid: references back into image endpoint URLs.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/html_sanitizer.h"
#include "outbound/signature_images.h"
#include "utils/error.h"

namespace brevant::outbound {

BREVANT_ERROR_KIND(BodyHtmlError, ValueError);

inline constexpr std::size_t BODY_HTML_MAX_CHARS = 200000;
inline constexpr std::size_t BODY_MAX_IMAGES = 16;
inline constexpr const char* IMAGE_ENDPOINT_PREFIX = "/api/v2/signatures/images/";

struct NormalizedBody {
  std::string html;  // stored form; empty for an empty or blank input
  std::vector<SignatureImage> images;  // in order of first reference
  std::string plain_text;
};

// The allow-list shared by signatures and draft bodies.
const archive::HtmlPolicy& signature_html_policy();

// The image pass and the cleaning: images resolved through `known` (by
// Content-ID, file still present) or through an endpoint URL naming a valid
// stored file; anything else dropped. Returns the cleaned HTML and the images.
struct CleanedHtml {
  std::string html;
  std::vector<SignatureImage> images;
};
CleanedHtml clean_editor_html(const std::filesystem::path& image_root, std::string_view html,
                              const std::vector<SignatureImage>& known);

// BodyHtmlError "正文 HTML 超过长度限制（200 KB）" past BODY_HTML_MAX_CHARS code
// points (checked before parsing), "正文最多 16 张内嵌图片" past BODY_MAX_IMAGES.
NormalizedBody normalize_body_html(const std::filesystem::path& image_root, std::string_view html);

// Every src="cid:…" of a known image rewritten to the image endpoint; other
// Content-IDs left as they are.
std::string display_html(std::string_view html, const std::vector<SignatureImage>& images);
// None for an empty or missing body.
std::optional<std::string> display_body_html(const std::filesystem::path& image_root,
                                             const std::optional<std::string>& body_html);

}  // namespace brevant::outbound
