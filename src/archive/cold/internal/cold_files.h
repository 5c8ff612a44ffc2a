#pragma once
// Pieces shared by the cold-archive workflows (archive/cold/cold_*.cpp): work
// folders, the container's entries, the manifest and its validation.
// Includes nlohmann-json and libzip: only for those .cpp files.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/cold/cold_archive.h"
#include "utils/json.h"
#include "utils/work_claims.h"

namespace brevant::archive::cold_files {

namespace fs = std::filesystem;
using Json = json::Json;

// Removes a folder tree; failures ignored.
void remove_tree(const fs::path& path) noexcept;
void fsync_directory(const fs::path& dir) noexcept;
void chmod_quiet(const fs::path& path, mode_t mode) noexcept;

// Whether an entry of the cold folder is one a workflow makes and a killed
// one leaves: staging and work folders, an upload, a pack or the index being
// written (".<pack name>.tmp-<hex>", ".index.json.tmp-<hex>").
bool is_work_name(std::string_view name);
// Only staging folders.
bool is_staging_name(std::string_view name);

// Removes the work entries of the cold folder (only staging folders when
// `staging_only`) that no workflow of this process claims
// (utils/work_claims.h).
void remove_unclaimed_work(const fs::path& cold_root, bool staging_only) noexcept;

// A private folder in the cold directory, removed on destruction.
class WorkDir {
 public:
  WorkDir(const fs::path& cold_root, std::string_view prefix);
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { remove_tree(path_); }
  const fs::path& path() const noexcept { return path_; }

 private:
  std::optional<files::WorkClaim> claim_;
  fs::path path_;
};

// An opened container, closed (discarding nothing: it is read only) on
// destruction. "冷归档包清单缺失或损坏" when the file is not a ZIP archive.
class Container {
 public:
  explicit Container(const fs::path& path);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();
  zip_t* get() const noexcept { return zip_; }

 private:
  zip_t* zip_ = nullptr;
};

// The manifest object of a container, read with the 64 MiB cap.
Json read_manifest_json(const Container& container);

// The manifest's artifacts once the whole manifest passed validation.
const Json& validated_manifest_artifacts(const Json& manifest);

// A valid location of the manifest, normalised.
struct ManifestLocation {
  std::string account;  // trimmed, lower case
  std::string mailbox;
  std::string uid_validity;
  std::int64_t uid = 0;
  std::optional<std::string> mailbox_role;
  std::vector<std::string> flags;
  std::optional<std::string> internal_date;
  std::optional<std::string> remote_state;
};
ManifestLocation normalized_location(const Json& location);

enum class EntryCheck {
  ok,
  missing,          // no "blobs/<sha>" entry
  declared_size,    // the ZIP declares another size
  too_long,         // more bytes than the manifest's size
  total_exceeded,   // the running total passed its limit
  digest_mismatch,  // other length or SHA-256 at the end, or a ZIP read error
};
// Streams the entry "blobs/<sha256>" in CHUNK_SIZE pieces, comparing with the
// manifest's size and digest; the bytes go to `out_fd` when it is >= 0.
// `total` (when given) counts every byte read against `total_limit`.
EntryCheck check_entry(const Container& container, const std::string& sha256, std::int64_t size, int out_fd = -1,
                       std::int64_t* total = nullptr, std::int64_t total_limit = 0);

// The manifest's text: keys sorted at every level, ", " and ": ".
std::string manifest_text(const Json& manifest);

// Parses JSON from a pack or the index with a bound on nesting; nullopt when
// it is not JSON or nests too deep.
std::optional<Json> parse_bounded(std::string_view text, int max_depth = 64);

std::string sha12(const std::string& sha256);

}  // namespace brevant::archive::cold_files
