/*
 * Loads, checks, queries and rewrites the YAML file of HTML signatures, and turns a stored entry
 * into what a send or the editor needs. SignatureSet::load reads each item through read_entry and
 * read_image; a fault in one signature refuses the whole file, while a default that names an
 * unknown id is dropped. No set is cached here: a change means loading, building a new
 * SignatureSet and passing it to save_signature_set. New ids come from registry_slug, which the
 * template registry shares.
 */
#include "app/signature_registry.h"

#include <system_error>

#include "archive/text_decoding.h"
#include "core/config/settings.h"
#include "outbound/body_html.h"
#include "utils/files.h"
#include "utils/address.h"
#include "utils/unicode.h"

namespace brevant::app {
namespace fs = std::filesystem;
namespace {

// Texts where a text is expected; a scalar of another kind reads as written.
std::string text_of(const yaml::Value* value) {
  // A missing key and an explicit null both read as empty text, so callers test for emptiness
  // only. Lists and mappings throw.
  if (!value || value->is_null()) return {};
  switch (value->kind()) {
    case yaml::Value::Kind::string:
      return value->as_string();
    case yaml::Value::Kind::boolean:
      return value->as_bool() ? "true" : "false";
    case yaml::Value::Kind::integer:
      return std::to_string(value->as_int());
    case yaml::Value::Kind::real:
      // Only the first line of the emitted YAML is kept, which drops the line end; without a
      // newline, find gives npos and substr keeps the whole text.
      return yaml::emit(*value).substr(0, yaml::emit(*value).find('\n'));
    default:
      throw SignatureRegistryError("signatures.yaml 的文本字段类型不合法");
  }
}

// Expects a name that has already passed is_signature_image_file_name, because every extension
// other than png, jpg and gif is answered as webp.
std::string mime_for_file(std::string_view file) {
  const auto ext = file.substr(file.rfind('.') + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  return "image/webp";
}

outbound::SignatureImage read_image(const yaml::Value& item, const std::string& entry_name) {
  if (!item.is_mapping()) throw SignatureRegistryError("签名图片必须是映射");
  outbound::SignatureImage image;
  image.sha256 = unicode::trim(text_of(item.find("sha256")));
  image.file = unicode::trim(text_of(item.find("file")));
  // The part before the first dot must equal sha256, so the file name and the recorded hash cannot
  // disagree. This runs before the fallbacks below, which derive the Content-ID, display name and
  // type from these two fields.
  const bool name_ok = outbound::is_signature_image_file_name(image.file) &&
                       image.file.substr(0, image.file.find('.')) == image.sha256;
  if (!name_ok) throw SignatureRegistryError(entry_name + ": 签名图片文件名不合法: '" + image.file + "'");
  image.cid = unicode::trim(text_of(item.find("cid")));
  if (image.cid.empty()) image.cid = outbound::signature_cid(image.sha256);
  image.filename = unicode::trim(text_of(item.find("filename")));
  if (image.filename.empty()) image.filename = image.file;
  image.mime_type = unicode::trim(text_of(item.find("mime_type")));
  if (image.mime_type.empty()) image.mime_type = mime_for_file(image.file);
  const yaml::Value* size = item.find("size");
  // A missing, null or empty size reads as 0. A quoted number such as "12" is a string, not an
  // integer, and is refused.
  if (!size || size->is_null() || (size->is_string() && size->as_string().empty())) {
    image.size = 0;
  } else if (size->is_int()) {
    image.size = size->as_int();
  } else {
    throw SignatureRegistryError(entry_name + ": 签名图片 size 必须是整数");
  }
  return image;
}

SignatureEntry read_entry(const yaml::Value& item) {
  if (!item.is_mapping()) throw SignatureRegistryError("每个签名必须是映射");
  SignatureEntry entry;
  entry.id = unicode::trim(text_of(item.find("id")));
  entry.name = unicode::trim(text_of(item.find("name")));
  // Tested after trimming, so an id of blanks counts as missing. html and plain_text below are
  // kept untrimmed.
  if (entry.id.empty() || entry.name.empty()) throw SignatureRegistryError("签名缺少 id 或 name");
  entry.html = text_of(item.find("html"));
  entry.plain_text = text_of(item.find("plain_text"));
  if (const auto* images = item.find("images"); images && !images->is_null()) {
    if (!images->is_list()) throw SignatureRegistryError("签名的 images 必须是列表");
    std::set<std::string> seen;
    for (const auto& raw : images->as_list()) {
      auto image = read_image(raw, entry.name);
      // A repeated Content-ID keeps the first image and silently drops the later one, which holds
      // the rule of one image per Content-ID.
      if (seen.insert(image.cid).second) entry.images.push_back(std::move(image));
    }
  }
  const auto* account = item.find("account");
  // An empty or blank account becomes none, that is, a generic signature; a malformed address
  // throws and so fails the whole load.
  entry.account = normalize_signature_account(account && !account->is_null()
                                                  ? std::optional<std::string>(text_of(account))
                                                  : std::nullopt);
  return entry;
}

}  // namespace

// The keys must stay the same as those read by read_entry and read_image, or a saved signature
// would not load back. An absent account is written as null, which read_entry takes as generic.
yaml::Value SignatureEntry::to_document() const {
  yaml::List image_docs;
  for (const auto& image : images) {
    image_docs.push_back(yaml::Mapping{{"cid", image.cid},
                                       {"sha256", image.sha256},
                                       {"file", image.file},
                                       {"filename", image.filename},
                                       {"mime_type", image.mime_type},
                                       {"size", image.size}});
  }
  return yaml::Mapping{{"id", id},
                       {"name", name},
                       {"html", html},
                       {"plain_text", plain_text},
                       {"images", std::move(image_docs)},
                       {"account", account ? yaml::Value(*account) : yaml::Value()}};
}

SignatureSet::SignatureSet(std::vector<SignatureEntry> signatures, std::string default_id,
                           std::map<std::string, std::string> account_defaults)
    : signatures_(std::move(signatures)),
      default_id_(std::move(default_id)),
      account_defaults_(std::move(account_defaults)) {}

std::optional<SignatureSet> SignatureSet::load(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a path whose status cannot be read also answers
  // none.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  yaml::Value doc;
  try {
    doc = yaml::parse(files::read_text(path));
  } catch (const yaml::YamlError& e) {
    throw SignatureRegistryError(std::string("signatures.yaml 解析失败: ") + e.what());
  }
  // An empty file counts as an empty mapping and yields a set with no signatures, unlike a missing
  // file, which yields none.
  if (doc.is_empty()) doc = yaml::Mapping{};
  if (!doc.is_mapping()) throw SignatureRegistryError("signatures.yaml 顶层必须是映射");

  if (const auto* version = doc.find("version"); version && !version->is_null()) {
    if (!version->is_int() || version->as_int() < 1) {
      throw SignatureRegistryError("不支持的 signatures.yaml 版本: " + yaml::describe(*version));
    }
  }
  std::vector<SignatureEntry> entries;
  if (const auto* list = doc.find("signatures"); list && !list->is_null()) {
    if (!list->is_list()) throw SignatureRegistryError("signatures.yaml 的 signatures 必须是列表");
    std::set<std::string> ids;
    for (const auto& item : list->as_list()) {
      entries.push_back(read_entry(item));
      // Ids are compared after trimming, so "a" and " a " clash. Uniqueness matters because find
      // answers the first match.
      if (!ids.insert(entries.back().id).second) throw SignatureRegistryError("signatures.yaml 存在重复的签名 id");
    }
  }
  // Built without defaults first, so that find can check each default id against the loaded
  // signatures.
  SignatureSet set(std::move(entries), {}, {});
  std::string default_id = unicode::trim(text_of(doc.find("default_signature")));
  // An unknown id leaves the default empty. An empty id never matches, since read_entry refuses
  // signatures without one.
  if (set.find(default_id)) set.default_id_ = std::move(default_id);
  if (const auto* defaults = doc.find("account_defaults"); defaults && defaults->is_mapping()) {
    for (const auto& [key, value] : defaults->as_mapping()) {
      const std::string address = unicode::to_lower(unicode::trim(key));
      std::string id;
      try {
        // A value that is a list or mapping costs only its own account default. The same mistake
        // in default_signature above is not caught and fails the load.
        id = unicode::trim(text_of(&value));
      } catch (const SignatureRegistryError&) {
        continue;
      }
      if (!address.empty() && set.find(id)) set.account_defaults_.emplace(address, id);
    }
  }
  return set;
}

// The pointer refers into signatures_ and is valid only while this set lives and is not assigned
// to.
const SignatureEntry* SignatureSet::find(std::string_view id) const {
  for (const auto& entry : signatures_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string SignatureSet::default_for(const std::optional<std::string>& address) const {
  std::optional<std::string> wanted;
  if (address) wanted = unicode::to_lower(unicode::trim(*address));
  if (wanted) {
    if (auto it = account_defaults_.find(*wanted); it != account_defaults_.end() && find(it->second)) {
      return it->second;
    }
  }
  if (!default_id_.empty()) {
    if (const auto* entry = find(default_id_); entry && (!entry->account || entry->account == wanted)) {
      return default_id_;
    }
  }
  return {};
}

// Writes the keys that load reads; a key added on one side must be added on the other, or a save
// would lose it.
yaml::Value SignatureSet::to_document() const {
  yaml::Mapping defaults;
  for (const auto& [address, id] : account_defaults_) defaults.set(address, id);
  yaml::List docs;
  for (const auto& entry : signatures_) docs.push_back(entry.to_document());
  return yaml::Mapping{{"version", SIGNATURES_SCHEMA_VERSION},
                       {"default_signature", default_id_},
                       {"account_defaults", std::move(defaults)},
                       {"signatures", std::move(docs)}};
}

// The id is not checked against the set; an unknown one is written by a save and dropped at the
// next load.
SignatureSet with_default(const SignatureSet& set, std::string id) {
  return SignatureSet(set.signatures(), std::move(id), set.account_defaults());
}

void save_signature_set(const fs::path& path, const SignatureSet& set) {
  // A bare file name has an empty parent path, so the current directory stands in for it. A
  // failure to create directories throws.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir);
  files::atomic_write(path, yaml::emit(set.to_document()), {.settle_after_rename = true});
}

std::optional<std::string> normalize_signature_account(const std::optional<std::string>& value) {
  const std::string raw = value.value_or("");
  const std::string address = unicode::to_lower(unicode::trim(raw));
  if (address.empty()) return std::nullopt;
  const bool ok = is_plausible_address(address);
  if (!ok) throw SignatureRegistryError("签名账户绑定不是合法的邮件地址: " + raw);
  if (unicode::code_point_count(address) > SIGNATURE_ACCOUNT_MAX_CHARS) {
    throw SignatureRegistryError("签名账户绑定不能超过 " + std::to_string(SIGNATURE_ACCOUNT_MAX_CHARS) + " 字");
  }
  return address;
}

fs::path signatures_path(const config::Settings& settings) {
  const std::string& configured = settings.signature_registry.path;
  if (!configured.empty()) return files::expand_user(configured);
  return settings.archive.root_resolved() / "signatures.yaml";
}

// Derived from signatures_path, so configuring another registry path moves the image directory
// with it.
fs::path signature_image_root(const config::Settings& settings) {
  return signatures_path(settings).parent_path() / "signature-images";
}

std::string signature_slug(std::string_view name, const std::set<std::string>& existing) {
  return registry_slug(name, "signature", existing);
}

// "  My Sig #1 " gives "my-sig-1". A dash is written only when a kept character follows and base
// already has text, so an id never starts or ends with a dash and a run of dropped characters
// yields just one.
std::string registry_slug(std::string_view name, std::string_view fallback, const std::set<std::string>& existing) {
  const std::string lowered = unicode::to_lower(unicode::trim(name));
  std::string base;
  bool pending_dash = false;
  // Walk code points: keep a-z, 0-9 and CJK unified ideographs.
  for (std::size_t i = 0; i < lowered.size();) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    // The lead byte gives the length of the UTF-8 sequence. A stray byte, or a sequence cut off by
    // the end of the text, counts as one byte so that the reads below stay in bounds.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > lowered.size()) len = 1;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (lowered[i + 1] & 0x3F);
    // For example, E7 AD BE gives 0x7000 + 0xB40 + 0x3E = U+7B7E, which is kept. Four-byte
    // sequences are not decoded: cp stays at the lead byte, which falls outside the kept ranges.
    if (len == 3) cp = ((c & 0x0F) << 12) | ((lowered[i + 1] & 0x3F) << 6) | (lowered[i + 2] & 0x3F);
    const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || (cp >= 0x4E00 && cp <= 0x9FFF);
    if (keep) {
      if (pending_dash && !base.empty()) base += '-';
      pending_dash = false;
      base.append(lowered, i, len);
    } else {
      pending_dash = true;
    }
    i += len;
  }
  if (base.empty()) base = fallback;
  if (!existing.contains(base)) return base;
  // Numbering starts at 2, the unsuffixed id being the first. The loop ends because existing is
  // finite.
  for (int n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!existing.contains(candidate)) return candidate;
  }
}

std::optional<outbound::RichSignature> resolve_signature(const config::Settings& settings,
                                                         const std::optional<std::string>& signature_id) {
  if (!signature_id || signature_id->empty()) return std::nullopt;
  std::optional<SignatureSet> set;
  try {
    set = SignatureSet::load(signatures_path(settings));
  } catch (const SignatureRegistryError&) {
    return std::nullopt;  // a broken file never blocks sending
  }
  if (!set) return std::nullopt;
  // entry points into the local set and must not outlive this function.
  const auto* entry = set->find(*signature_id);
  if (!entry) return std::nullopt;
  outbound::RichSignature signature{entry->html, entry->plain_text, {}};
  for (const auto& image : entry->images) signature.images.push_back(image.to_ref());
  return signature;
}

// The id is taken as given, without a check for emptiness or clashes, so the caller picks it
// first, for example with signature_slug. The account stays unset and has to be filled in by the
// caller.
SignatureEntry build_signature_entry(const fs::path& image_root, std::string signature_id, std::string_view name,
                                     std::string_view html, const std::vector<outbound::SignatureImage>& known_images) {
  std::string clean_name = unicode::trim(name);
  if (clean_name.empty()) throw SignatureRegistryError("签名名称不能为空");
  if (unicode::code_point_count(clean_name) > SIGNATURE_NAME_MAX_CHARS) {
    throw SignatureRegistryError("签名名称不能超过 " + std::to_string(SIGNATURE_NAME_MAX_CHARS) + " 字");
  }
  if (unicode::code_point_count(html) > SIGNATURE_HTML_MAX_CHARS) {
    throw SignatureRegistryError("签名 HTML 超过长度限制（" + std::to_string(SIGNATURE_HTML_MAX_CHARS / 1000) + " KB）");
  }
  // Cleaning comes after the length check, so oversized input is never parsed, and before the
  // image check, which counts the images in the cleaned result.
  auto cleaned = outbound::clean_editor_html(image_root, html, known_images);
  if (cleaned.images.size() > SIGNATURE_MAX_IMAGES) {
    throw SignatureRegistryError("单个签名最多 " + std::to_string(SIGNATURE_MAX_IMAGES) + " 张图片");
  }
  SignatureEntry entry;
  entry.id = std::move(signature_id);
  entry.name = std::move(clean_name);
  // Must run before the next line moves cleaned.html away. The plain text is derived from the
  // cleaned HTML, so both forms describe the same content.
  entry.plain_text = unicode::trim(archive::html_to_text(cleaned.html));
  entry.html = std::move(cleaned.html);
  entry.images = std::move(cleaned.images);
  return entry;
}

std::string display_signature_html(const SignatureEntry& entry) {
  return outbound::display_html(entry.html, entry.images);
}

}  // namespace brevant::app
