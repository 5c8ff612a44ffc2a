/*
 * Keeps signature images as files named by the SHA-256 of their content, and turns them into
 * references that can be frozen as JSON and loaded again. Storing checks type and size, then
 * publishes under the digest name; the content ID also comes from the digest, so a body's "cid:"
 * links can be matched to files by listing the directory. Snapshots carry the full digest, and
 * loading from one checks the bytes against it. The functions share no state but the root
 * directory passed in, and the strict file name pattern decides which names they use in it.
 */
#include "outbound/signature_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace fs = std::filesystem;
namespace {

// One accepted type and the single extension its files are stored under. The table is read both
// ways, so each type and each extension may occur only once.
struct ImageType {
  std::string_view mime;
  std::string_view ext;
};

// Sorted by type, which is also the order the refusal message lists them in.
constexpr std::array<ImageType, 4> kImageTypes{{
    {"image/gif", "gif"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/webp", "webp"},
}};

std::optional<std::string_view> ext_for_mime(std::string_view mime) {
  for (const auto& t : kImageTypes) {
    if (t.mime == mime) return t.ext;
  }
  return std::nullopt;
}

std::optional<std::string_view> mime_for_ext(std::string_view ext) {
  for (const auto& t : kImageTypes) {
    if (t.ext == ext) return t.mime;
  }
  return std::nullopt;
}

// The whole name must be 64 lower-case hex digits, a dot and an extension. With no room for a
// slash or "..", a matching name joined to the root stays directly inside it. The extensions here
// must stay the same as those in kImageTypes, because validate_signature_image_file dereferences
// the type lookup unchecked.
const Regex& file_name_re() {
  static const Regex re("[0-9a-f]{64}\\.(?:png|jpg|gif|webp)");
  return re;
}

// Letter case is ignored for the attribute and the scheme, but the captured ID keeps its own and
// is later compared exactly. Only double-quoted values match.
const Regex& signature_cid_src_re() {
  static const Regex re("src=\"cid:([^\"]+)\"", Regex::Options{.caseless = true});
  return re;
}

std::string allowed_types_text() {
  std::string out;
  for (const auto& t : kImageTypes) {
    if (!out.empty()) out += "、";
    out += t.mime;
  }
  return out;
}

// A regular file (links followed) and its size, or none.
// A link planted under an image's name is no image: it is never followed.
std::optional<std::int64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// Line breaks are removed, not replaced, so "a\r\nb.png" becomes "ab.png". A name that is missing
// or blank after trimming gives way to the stored file name.
std::string display_name(const std::optional<std::string>& filename, const std::string& file) {
  if (!filename) return file;
  std::string cleaned;
  for (char c : *filename) {
    if (c != '\r' && c != '\n') cleaned += c;
  }
  cleaned = unicode::trim(cleaned);
  return cleaned.empty() ? file : cleaned;
}

// These keys are the stored snapshot format: snapshot_entry_from_json refuses an entry that lacks
// one of them.
json::Json ref_document(const SignatureImageRef& r) {
  json::Json doc = json::Json::object();
  doc["cid"] = r.cid;
  doc["sha256"] = r.sha256;
  doc["file"] = r.file;
  doc["filename"] = r.filename;
  doc["mime_type"] = r.mime_type;
  doc["size"] = r.size;
  return doc;
}

}  // namespace

json::Json SignatureImage::to_document() const { return ref_document(to_ref()); }

SignatureImageRef SignatureImage::to_ref() const {
  return SignatureImageRef{cid, sha256, file, filename, mime_type, size};
}

// Uses the first 16 of the digest's 64 hex digits. resolve_body_images computes the ID again from
// file names, so changing this form would break the links in bodies already written.
std::string signature_cid(std::string_view sha256_hex) {
  return "sig." + std::string(sha256_hex.substr(0, 16)) + ".brevant";
}

bool is_signature_image_file_name(std::string_view name) { return file_name_re().full_match(name); }

// Parameters after ";" are dropped before trimming and lower-casing: "Image/JPG; q=1" becomes
// "image/jpg" and then "image/jpeg". Types outside the table give none.
std::optional<std::string> normalize_signature_image_type(std::string_view mime_type) {
  std::string type = unicode::to_lower(unicode::trim(mime_type.substr(0, mime_type.find(';'))));
  if (type == "image/jpg") type = "image/jpeg";
  if (!ext_for_mime(type)) return std::nullopt;
  return type;
}

SignatureImage store_signature_image(const fs::path& root, const Bytes& content,
                                     const std::optional<std::string>& filename,
                                     const std::optional<std::string>& mime_type) {
  std::optional<std::string> type =
      mime_type ? normalize_signature_image_type(*mime_type) : std::nullopt;
  if (!type) {
    std::string shown = mime_type && !mime_type->empty() ? *mime_type : "未知类型";
    throw SignatureRegistryError("签名图片仅支持 " + allowed_types_text() + ": " + shown);
  }
  if (content.empty()) throw SignatureRegistryError("签名图片内容为空");
  if (static_cast<std::int64_t>(content.size()) > SIGNATURE_IMAGE_MAX_BYTES) {
    throw SignatureRegistryError("签名图片超过大小限制（" +
                                 std::to_string(SIGNATURE_IMAGE_MAX_BYTES / 1000000) + " MB）");
  }

  std::string digest = crypto::sha256_hex(content.view());
  std::string file = digest + "." + std::string(*ext_for_mime(*type));
  fs::path target = root / file;
  // The name is the content's digest, so a regular file already there stands for the same image
  // and is not written again.
  if (!regular_file_size(target)) {
    files::ensure_private_dir(root);
    // Each writer has its own temporary, and linking never replaces: a writer
    // that loses the race drops its copy, and nobody sees a partial image.
    files::TempFile tmp = files::TempFile::beside(target);
    tmp.write(content.view());
    tmp.sync();
    // A false result means the name was taken meanwhile. If a regular file holds it, another
    // writer stored the same image and this call succeeds too; anything else there is an error.
    if (!tmp.publish_no_replace(target) && !regular_file_size(target)) {
      throw_os_error("publish " + target.string(), EEXIST);
    }
  }
  return SignatureImage{signature_cid(digest), digest, file, display_name(filename, file), *type,
                        static_cast<std::int64_t>(content.size())};
}

// Judges by name, file kind and size alone; the content is not hashed here. The original upload
// name is unknown at this point, so the file name also serves as display name.
std::optional<SignatureImage> validate_signature_image_file(const fs::path& root,
                                                            std::string_view file) {
  if (!is_signature_image_file_name(file)) return std::nullopt;
  std::optional<std::int64_t> size = regular_file_size(root / std::string(file));
  if (!size || *size <= 0 || *size > SIGNATURE_IMAGE_MAX_BYTES) return std::nullopt;
  std::string name(file);
  std::string digest = name.substr(0, 64);
  // Position 65 follows the 64 digits and the dot. The name check above guarantees an extension
  // that the table knows.
  std::string mime(*mime_for_ext(name.substr(65)));
  return SignatureImage{signature_cid(digest), digest, name, name, mime, *size};
}

std::optional<Bytes> read_signature_image(const fs::path& root, const SignatureImage& image) {
  const fs::path path = root / image.file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Bytes> out;
  // Checking the open descriptor, not the path, ensures that the file measured is the one read,
  // even if the name is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= SIGNATURE_IMAGE_MAX_BYTES) {
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
      // A read may return fewer bytes than asked or be interrupted by a signal, hence the loop. A
      // file that shrank ends it early, and the length check below then gives none instead of a
      // partial image.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == content.size()) out = Bytes(content.data(), content.size());
  }
  ::close(fd);
  return out;
}

std::vector<SignatureImage> resolve_body_images(const fs::path& root,
                                                const std::optional<std::string>& body_html) {
  std::vector<SignatureImage> out;
  if (!body_html || body_html->empty()) return out;
  std::set<std::string, std::less<>> cids;
  for (const auto& m : signature_cid_src_re().find_all(*body_html)) {
    if (m.groups.size() > 1 && m.groups[1]) cids.emplace(*m.groups[1]);
  }
  std::error_code ec;
  if (cids.empty() || !fs::is_directory(root, ec)) return out;

  std::vector<std::string> names;
  // An error while listing ends the loop without throwing; names gathered so far are still used.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting gives the same images in the same order, and so the
  // same snapshot, on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!is_signature_image_file_name(name)) continue;
    if (!cids.contains(signature_cid(name.substr(0, 64)))) continue;
    if (auto image = validate_signature_image_file(root, name)) out.push_back(std::move(*image));
  }
  return out;
}

// No images gives none rather than an empty JSON list.
std::optional<std::string> images_snapshot_json(const std::vector<SignatureImageRef>& images) {
  if (images.empty()) return std::nullopt;
  json::Json list = json::Json::array();
  for (const auto& image : images) list.push_back(ref_document(image));
  return json::dump_stored(list);
}

std::optional<std::string> body_images_snapshot_json(const fs::path& root,
                                                     const std::optional<std::string>& body_html) {
  std::vector<SignatureImageRef> refs;
  for (const auto& image : resolve_body_images(root, body_html)) refs.push_back(image.to_ref());
  return images_snapshot_json(refs);
}

std::optional<std::string> signature_snapshot_json(const std::optional<RichSignature>& signature) {
  if (!signature) return std::nullopt;
  return images_snapshot_json(signature->images);
}

SignatureImageRef snapshot_entry_from_json(const json::Json& item) {
  if (!item.is_object()) throw ValueError("签名图片快照条目必须是映射");
  for (const char* key : {"cid", "sha256", "file", "filename", "mime_type", "size"}) {
    if (!item.contains(key)) throw ValueError("签名图片快照条目缺少字段");
  }
  // A value that is not a string is kept as its JSON text, so a number 5 reads as "5". Only size
  // must be a real integer.
  auto text = [&](const char* key) -> std::string {
    const json::Json& v = item.at(key);
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  std::optional<std::int64_t> size = json::strict_int64(item.at("size"));
  if (!size) throw ValueError("签名图片快照条目缺少字段");
  return SignatureImageRef{text("cid"), text("sha256"), text("file"),
                           text("filename"), text("mime_type"), *size};
}

// Every failure becomes a ValueError naming the file. The name must agree with the recorded digest
// before the disk is touched, and the bytes must hash to it afterwards, so a file altered since
// the snapshot is refused.
Bytes load_signature_image_bytes(const fs::path& root, const SignatureImageRef& ref) {
  if (!is_signature_image_file_name(ref.file) || ref.file.substr(0, 64) != ref.sha256) {
    throw ValueError("签名图片文件名不合法: '" + ref.file + "'");
  }
  fs::path path = root / ref.file;
  std::optional<std::int64_t> size = regular_file_size(path);
  if (!size) throw ValueError("签名图片缺失: " + ref.file);
  // Refused before reading a huge file whole; the length read is checked too.
  if (*size > SIGNATURE_IMAGE_MAX_BYTES) throw ValueError("签名图片超过大小限制: " + ref.file);
  Bytes content;
  try {
    content = files::read_bytes(path);
  } catch (const OSError&) {
    throw ValueError("签名图片缺失: " + ref.file);
  }
  // The file can grow between the size check and the read.
  if (static_cast<std::int64_t>(content.size()) > SIGNATURE_IMAGE_MAX_BYTES) {
    throw ValueError("签名图片超过大小限制: " + ref.file);
  }
  if (crypto::sha256_hex(content.view()) != ref.sha256) {
    throw ValueError("签名图片内容与哈希不符: " + ref.file);
  }
  return content;
}

}  // namespace brevant::outbound
