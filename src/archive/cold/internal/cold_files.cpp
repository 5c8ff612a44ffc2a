/*
 * Opens a pack's ZIP container, checks its manifest and blobs, and makes and clears the temporary
 * entries of the cold folder. Data takes one path: Container opens the ZIP, read_manifest_json
 * extracts and parses the manifest, validated_manifest_artifacts judges it whole, and check_entry
 * then streams a blob against the size and digest listed there. Manifest faults throw
 * ColdArchiveError, while check_entry returns an EntryCheck and leaves the reaction to its caller.
 * Leftovers are recognised by name alone, so a WorkClaim is what keeps a running workflow's folder
 * from being cleared.
 */
#include "archive/cold/internal/cold_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "archive/cold/internal/cold_io.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::archive::cold_files {

namespace {

// Broken means the container or its manifest could not be opened, read or parsed; invalid means
// the JSON parsed but has the wrong shape.
constexpr const char* kManifestBroken = "冷归档包清单缺失或损坏";
constexpr const char* kManifestInvalid = "冷归档包清单无效";
constexpr const char* kLocationInvalid = "冷归档包远程位置记录无效";

std::string manifest_too_large() {
  return "冷归档包清单超过大小上限 (" + std::to_string(MAX_MANIFEST_BYTES) + " bytes)";
}

using cold_io::write_all;

bool is_text(const Json& v) { return v.is_string(); }

// Only lower-case digits pass, because the digest is used as text: it names the blob entry, is
// compared with the computed hex, and detects duplicates, which a second spelling in upper case
// would slip past.
bool valid_sha256(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Null and an empty object both pass, and keys other than these three are ignored; a listed key
// that is present must be a boolean.
bool valid_state(const Json& state) {
  if (state.is_null()) return true;
  if (!state.is_object()) return false;
  for (const char* key : {"is_read", "is_starred", "is_hidden"}) {
    if (state.contains(key) && !state[key].is_boolean()) return false;
  }
  return true;
}

// The limit of 320 counts the text as stored, surrounding blanks included, while the pattern sees
// it trimmed. "a@b" passes, since no dot is required; "a@b@c" does not.
bool valid_email(const std::string& text) {
  static const Regex email(R"(^[^@\s]+@[^@\s]+$)");
  if (unicode::code_point_count(text) > 320) return false;
  return email.full_match(unicode::trim(text));
}

// The limit is in code points, not bytes: 255 Chinese characters pass although they take 765 bytes
// in UTF-8.
bool text_within(const Json& v, std::size_t max, bool allow_empty) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (!allow_empty && s.empty()) return false;
  return unicode::code_point_count(s) <= max;
}

// Account, mailbox, uid_validity and uid are required, the rest optional. Of the optional fields
// only internal_date may be null. normalized_location reads the fields without further type
// checks, so loosening a rule here means changing it as well.
bool valid_location(const Json& loc) {
  if (!loc.is_object()) return false;
  if (!loc.contains("account") || !is_text(loc["account"]) || !valid_email(loc["account"].get<std::string>())) {
    return false;
  }
  if (!loc.contains("mailbox") || !text_within(loc["mailbox"], 1024, false)) return false;
  if (loc.contains("mailbox_role") && !loc["mailbox_role"].is_string()) return false;
  if (!loc.contains("uid_validity") || !text_within(loc["uid_validity"], 255, false)) return false;
  if (!loc.contains("uid")) return false;
  const auto uid = json::strict_int64(loc["uid"]);
  // IMAP UIDs are 32-bit; a larger one names no location a server can have.
  if (!uid || *uid <= 0 || *uid > 4294967295LL) return false;
  if (loc.contains("flags")) {
    const Json& flags = loc["flags"];
    if (!flags.is_array() || flags.size() > 100) return false;
    for (const auto& f : flags) {
      if (!text_within(f, 255, true)) return false;
    }
  }
  if (loc.contains("internal_date") && !loc["internal_date"].is_null() && !loc["internal_date"].is_string()) {
    return false;
  }
  if (loc.contains("remote_state") && !loc["remote_state"].is_string()) return false;
  return true;
}

// Arrays keep their order and only object keys are sorted, at each level: {"b":1,"a":[2,1]} is
// rebuilt as {"a":[2,1],"b":1}. It recurses once per nesting level.
Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_copy(value[k]);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_copy(v));
    return out;
  }
  return value;
}

}  // namespace

void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  // The error_code overload reports failures without throwing, which the destructor of WorkDir
  // needs. An empty path removes nothing.
  fs::remove_all(path, ec);
}

// Syncing a file does not make its name durable; a new or renamed entry needs its folder synced
// too. This is best effort, and the caller gets no sign of failure.
void fsync_directory(const fs::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void chmod_quiet(const fs::path& path, mode_t mode) noexcept { (void)::chmod(path.c_str(), mode); }

namespace {

// Work folders and files that hold decrypted content, an upload or a pack
// not yet checked.
constexpr std::string_view kStagingPrefix = ".staging-";
// remove_unclaimed_work leaves behind whatever matches neither this list nor the pack pattern in
// is_work_name, so a new kind of work folder needs its prefix here.
constexpr std::string_view kWorkPrefixes[] = {".staging-", ".verify-", ".read-", ".import-", ".pack-", "upload-",
                                              ".index.json.tmp-"};

}  // namespace

bool is_staging_name(std::string_view name) { return name.starts_with(kStagingPrefix); }

bool is_work_name(std::string_view name) {
  for (auto prefix : kWorkPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  // "." + pack name + ".tmp-" + hex: a pack being written or checked.
  const auto tmp = name.find(".tmp-");
  // For ".X.tmp-ab" the search finds position 2 and substr(1, 1) yields X, which must be a pack
  // name. For ".tmp-ab" the length wraps to the maximum, the rest "tmp-ab" is tested, and it is no
  // pack name.
  return name.starts_with(".") && tmp != std::string_view::npos && is_pack_name(name.substr(1, tmp - 1));
}

void remove_unclaimed_work(const fs::path& cold_root, bool staging_only) noexcept {
  files::remove_unclaimed(cold_root, staging_only ? is_staging_name : is_work_name);
}

// Draws a random name until mkdir succeeds. Only a name collision is retried, up to ten tries in
// all; other errors throw at once.
WorkDir::WorkDir(const fs::path& cold_root, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = cold_root / (std::string(prefix) + files::random_hex(8));
    // Claimed before the folder exists, so a cleanup running at the same time cannot find it
    // unclaimed. On destruction the tree is removed first and the claim released after it.
    claim_.emplace(candidate);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // The umask can take bits from the mode given to mkdir; this sets exactly 0700.
      chmod_quiet(candidate, 0700);
      path_ = std::move(candidate);
      return;
    }
    // Saved first, because releasing the claim may change errno.
    const int err = errno;
    claim_.reset();
    if (err != EEXIST || attempt > 8) throw_os_error("mkdir " + candidate.string(), err);
  }
}

Container::Container(const fs::path& path) {
  int error = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!zip_) throw ColdArchiveError(kManifestBroken);
}

Container::~Container() {
  // zip_discard frees the archive without writing and has no failure to report, so it suits a
  // destructor.
  if (zip_) zip_discard(zip_);
}

Json read_manifest_json(const Container& container) {
  zip_t* z = container.get();
  const zip_int64_t index = zip_name_locate(z, "manifest.json", 0);
  if (index < 0) throw ColdArchiveError(kManifestBroken);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) throw ColdArchiveError(kManifestBroken);
  const std::string_view name = st.name ? st.name : "";
  if ((!name.empty() && name.back() == '/') ||
      ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(MAX_MANIFEST_BYTES))) {
    throw ColdArchiveError(manifest_too_large());
  }
  zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!file) throw ColdArchiveError(kManifestBroken);
  std::string text;
  std::vector<char> buf(CHUNK_SIZE);
  bool failed = false;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    // The size checked above is only what the ZIP declares, and may be absent. Counting the
    // unpacked bytes before appending keeps the text within the cap whatever was declared.
    if (text.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(MAX_MANIFEST_BYTES)) {
      zip_fclose(file);
      throw ColdArchiveError(manifest_too_large());
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (zip_fclose(file) != 0) failed = true;
  if (failed) throw ColdArchiveError(kManifestBroken);
  auto parsed = parse_bounded(text);
  if (!parsed) throw ColdArchiveError(kManifestBroken);
  if (!parsed->is_object()) throw ColdArchiveError(kManifestInvalid);
  return std::move(*parsed);
}

// The result refers into `manifest`, which must outlive it. The version is judged before the rest,
// so a pack of another format gets its own message. An empty list passes, and absent or null
// totals are not compared.
const Json& validated_manifest_artifacts(const Json& manifest) {
  if (!manifest.contains("format_version")) throw ColdArchiveError(kManifestInvalid);
  const auto version = json::strict_int64(manifest["format_version"]);
  if (!version) throw ColdArchiveError(kManifestInvalid);
  if (*version != PACK_FORMAT_VERSION) throw ColdArchiveError("不支持的冷归档包格式: " + std::to_string(*version));
  if (!manifest.contains("artifacts") || !manifest["artifacts"].is_array()) throw ColdArchiveError(kManifestInvalid);
  const Json& artifacts = manifest["artifacts"];
  if (manifest.contains("artifact_count") && !manifest["artifact_count"].is_null()) {
    const auto count = json::strict_int64(manifest["artifact_count"]);
    if (!count || *count != static_cast<std::int64_t>(artifacts.size())) {
      throw ColdArchiveError("冷归档包清单邮件数量不一致");
    }
  }
  std::set<std::string> seen;
  std::int64_t total = 0;
  for (const auto& item : artifacts) {
    if (!item.is_object() || !item.contains("sha256") || !valid_sha256(item["sha256"]) || !item.contains("size")) {
      throw ColdArchiveError("冷归档包清单条目无效");
    }
    const auto size = json::strict_int64(item["size"]);
    // Sizes above zero also keep the running total from going negative, which the overflow test
    // below relies on.
    if (!size || *size <= 0) throw ColdArchiveError("冷归档包清单条目无效");
    if (!seen.insert(item["sha256"].get<std::string>()).second) throw ColdArchiveError("冷归档包清单含重复邮件");
    if (item.contains("state") && !valid_state(item["state"])) throw ColdArchiveError("冷归档包本地状态记录无效");
    if (item.contains("classification") && !item["classification"].is_null() && !item["classification"].is_object()) {
      throw ColdArchiveError("冷归档包分类记录无效");
    }
    if (item.contains("entries") && !item["entries"].is_null()) {
      if (!item["entries"].is_array()) throw ColdArchiveError(kLocationInvalid);
      for (const auto& loc : item["entries"]) {
        if (!valid_location(loc)) throw ColdArchiveError(kLocationInvalid);
      }
    }
    // Sizes are at most 2^63-1 each; the sum saturates instead of wrapping.
    total = *size > INT64_MAX - total ? INT64_MAX : total + *size;
  }
  if (manifest.contains("blob_bytes") && !manifest["blob_bytes"].is_null()) {
    const auto bytes = json::strict_int64(manifest["blob_bytes"]);
    // Sizes of 100 and 250 require 350 here; an empty list requires 0.
    if (!bytes || *bytes != total) throw ColdArchiveError("冷归档包清单字节总量不一致");
  }
  return artifacts;
}

ManifestLocation normalized_location(const Json& loc) {
  // Checked again, so the unguarded reads below hold even for a location that did not come through
  // validated_manifest_artifacts.
  if (!valid_location(loc)) throw ColdArchiveError(kLocationInvalid);
  ManifestLocation out;
  out.account = unicode::to_lower(unicode::trim(loc["account"].get<std::string>()));
  out.mailbox = loc["mailbox"].get<std::string>();
  out.uid_validity = loc["uid_validity"].get<std::string>();
  out.uid = *json::strict_int64(loc["uid"]);
  if (loc.contains("mailbox_role")) out.mailbox_role = loc["mailbox_role"].get<std::string>();
  if (loc.contains("flags")) {
    for (const auto& f : loc["flags"]) out.flags.push_back(f.get<std::string>());
  }
  if (loc.contains("internal_date") && loc["internal_date"].is_string()) {
    out.internal_date = loc["internal_date"].get<std::string>();
  }
  if (loc.contains("remote_state")) out.remote_state = loc["remote_state"].get<std::string>();
  return out;
}

// Any result but ok, or an exception from a failed write, can leave part of the blob in `out_fd`
// and its bytes counted in `total`; the caller has to discard the output.
EntryCheck check_entry(const Container& container, const std::string& sha256, std::int64_t size, int out_fd,
                       std::int64_t* total, std::int64_t total_limit) {
  zip_t* z = container.get();
  const std::string name = "blobs/" + sha256;
  const zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  if (index < 0) return EntryCheck::missing;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) return EntryCheck::digest_mismatch;
  if (!(st.valid & ZIP_STAT_SIZE) || st.size != static_cast<zip_uint64_t>(size)) return EntryCheck::declared_size;
  zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!file) return EntryCheck::digest_mismatch;
  // Closes the entry on the early returns and when write_all throws.
  struct Closer {
    zip_file_t* f;
    ~Closer() {
      if (f) zip_fclose(f);
    }
  } closer{file};
  crypto::Sha256 hash;
  std::vector<char> buf(CHUNK_SIZE);
  std::int64_t read = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) return EntryCheck::digest_mismatch;  // the ZIP's own checksum or a read failed
    if (n == 0) break;
    read += n;
    // Tested before hashing and writing, so `out_fd` never receives more than `size` bytes.
    if (read > size) return EntryCheck::too_long;
    if (total) {
      *total += n;
      // The counter carries over between calls: at 900 of 1000, a piece of 150 raises it to 1050
      // and ends the check before that piece is written.
      if (*total > total_limit) return EntryCheck::total_exceeded;
    }
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (out_fd >= 0) write_all(out_fd, buf.data(), static_cast<std::size_t>(n));
  }
  // Disarms the guard, so the entry is closed once and the result of closing can be checked.
  closer.f = nullptr;
  if (zip_fclose(file) != 0) return EntryCheck::digest_mismatch;
  if (read != size || hash.finish_hex() != sha256) return EntryCheck::digest_mismatch;
  return EntryCheck::ok;
}

std::string manifest_text(const Json& manifest) { return json::dump_stored(sorted_copy(manifest)); }

// Counts open brackets outside strings before the parser runs, so deep nesting is refused without
// parsing it. With a limit of 1, "[[1]]" fails at the second bracket. Unbalanced brackets are left
// for json::parse to judge.
std::optional<Json> parse_bounded(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return json::parse(text);
}

// A string shorter than 12 characters comes back whole.
std::string sha12(const std::string& sha256) { return sha256.substr(0, 12); }

}  // namespace brevant::archive::cold_files
