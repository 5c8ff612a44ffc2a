#pragma once
// The cold archive: chosen mail moved out of the archive into password-
// encrypted packs (archive/cold/cold_pack.h) in the folder `cold` of the
// archive root, and back. Export writes and verifies a pack, deletion removes
// the local copies of what a pack provably holds, import brings a pack's
// messages and their local state, classification and locations back.
//
// Folder `cold` (0700; files 0600):
//   <pack name>                 packs ("brevant-cold-YYYYMMDDTHHMMSSZ-xxxxxxxx.tspack"),
//                               each written and checked before it is listed
//   index.json                  the packs this archive exported (display only)
//   .staging-*                  links to the files of an export in progress
//   .pack-*, .verify-*, .read-*, .import-*   work folders (plaintext)
//   .<pack name>.tmp-<hex>      a pack being written or checked
//   .index.json.tmp-<hex>       the index being written
//   upload-<32 hex>.tspack      an uploaded pack being imported
// What a killed workflow left of these is removed at the next start (and when
// the service is built); entries of workflows still running in this process
// are claimed and passed by. So no decrypted content outlives the process
// that made it, and no unchecked pack is ever listed.
//
// Locks: export holds the given write_lock only for its database snapshot
// and the staging of links; delete_planned expects the caller to hold it;
// import takes it for each short publication (a few messages at a time,
// as ingestion does) and once for its final restore. Key
// derivation, encryption, decryption, hashing and ZIP work never run under
// it. Nothing else here takes it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "archive/cold/cold_pack.h"
#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "storage/database.h"
#include "storage/mail_query.h"
#include "storage/write_lock.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::archive {

inline constexpr std::int64_t PACK_FORMAT_VERSION = 1;
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 67108864;
inline constexpr std::int64_t COLD_DEFAULT_MAX_BLOB_BYTES = 157286400;
inline constexpr std::int64_t COLD_DEFAULT_MAX_TOTAL_BYTES = 2147483648;

struct ColdSelection {
  std::optional<std::chrono::sys_days> before;
  std::optional<std::chrono::sys_days> after;
  std::optional<std::string> group;
  std::optional<std::string> contact;
  std::string contact_side = "any";

  bool is_empty() const;
  // {"before", "after", "group", "contact", "contact_side"} as set, as JSON text.
  std::string descriptor_json() const;
};

struct ColdEstimateResult {
  std::optional<std::string> cutoff;  // YYYY-MM-DD
  std::int64_t artifact_count = 0;
  std::int64_t blob_bytes = 0;
  std::string selection_json;
};

struct ColdExportResult {
  std::string pack_name;
  std::string pack_path;
  std::string pack_sha256;
  std::optional<std::string> cutoff;
  std::int64_t artifact_count = 0;
  std::int64_t blob_bytes = 0;
  std::int64_t max_artifact_id = 0;
  bool verified = false;
};

struct ColdPackInfo {
  std::string pack_name;
  std::int64_t size_bytes = 0;
  std::string modified_at;
  // From the pack's index record; none without one.
  std::optional<bool> verified;
  std::optional<std::string> selection_json;
  std::optional<std::int64_t> artifact_count;
  std::optional<std::string> created_at;
};

// (account trimmed and lower-cased, mailbox, uid_validity, uid)
using ColdLocation = std::tuple<std::string, std::string, std::string, std::int64_t>;

struct ColdDeletePlan {
  // Digests whose bytes were found complete and correct in the pack, in
  // manifest order; a digest the pack does not prove is never planned.
  std::vector<std::string> content_digests;
  std::map<std::string, std::set<ColdLocation>> recorded_locations;
  // Manifest digests left out because the pack's entry was missing or wrong.
  std::int64_t unverified_digests = 0;
};

struct ColdDeleteResult {
  std::int64_t deleted_artifacts = 0;
  std::int64_t missing_artifacts = 0;
  std::int64_t deleted_blobs = 0;
  std::int64_t freed_bytes = 0;
};

struct ColdImportResult {
  std::int64_t imported = 0;
  std::int64_t existing = 0;
  std::int64_t entries_restored = 0;
  std::int64_t classifications_restored = 0;
};

// The query host of selections, kept alive by the holder.
using ColdQueryHost = std::function<std::shared_ptr<const storage::MailQueryHost>()>;

struct ColdArchiveOptions {
  const Clock* clock = nullptr;      // the system clock when null
  std::uint32_t scrypt_n = SCRYPT_N;  // N of new packs when export is given none
  // Told of each step of a workflow ("export.staged", "export.container",
  // "export.verify", "export.index", "delete.read", "delete.committed",
  // "import.started", "import.decrypted", "import.spooled", "import.ingested"
  // and "import.located" after each chunk is published and given its
  // locations); tests only.
  std::function<void(std::string_view step)> on_step;
};

// A pack upload on disk that an import takes over: the import reads it and
// closes it (removing a file of its own) once decrypted, or when it ends
// whatever the outcome; so does the destructor of an upload never handed
// over.
class ColdUpload {
 public:
  // A new, empty "upload-<32 hex>.tspack" (0600) in `cold_root` (made when
  // missing), which this process's clean-ups pass by while it exists.
  static ColdUpload create(const std::filesystem::path& cold_root);
  // The pack lies in the open file `fd` (taken over), `size` bytes from
  // `offset`: a request body the HTTP frame spooled, read where it lies.
  static ColdUpload adopt(int fd, std::uint64_t offset, std::uint64_t size);

  ColdUpload(ColdUpload&& other) noexcept;
  ColdUpload& operator=(ColdUpload&&) = delete;
  ColdUpload(const ColdUpload&) = delete;
  ColdUpload& operator=(const ColdUpload&) = delete;
  ~ColdUpload();

  // Appends to a created upload. OSError (DiskFullError when the disk is full).
  void write(const char* data, std::size_t size);
  // A created upload's file (empty for an adopted one).
  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  std::uint64_t offset() const noexcept { return offset_; }
  // The pack's size: as adopted, or what was written.
  std::uint64_t size() const noexcept { return size_; }
  // Closes it now, and removes a created file.
  void remove() noexcept;
  // The free room of the cold folder's disk when the import was asked,
  // before this upload (and the request body it came in) took any: an
  // import's full-disk texts give the room as it was then. Nothing when the
  // caller did not measure it.
  std::optional<std::int64_t> room_before() const noexcept { return room_before_; }
  void set_room_before(std::optional<std::int64_t> free) noexcept { room_before_ = free; }

 private:
  ColdUpload(std::filesystem::path path, int fd, std::uint64_t offset, std::uint64_t size,
             std::shared_ptr<void> claim);
  std::filesystem::path path_;  // a created upload's file
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  std::shared_ptr<void> claim_;  // the name claimed against clean-ups, if any
  std::optional<std::int64_t> room_before_;
};

// Removes from <archive_root>/cold, when that folder exists, what crashed
// workflows left: staging and work folders, uploads, packs and the index
// being written. The runtime runs it
// at start, holding the writer lock, so no decrypted content waits for the
// service's first use; failures are ignored.
void remove_stale_cold_work(const std::filesystem::path& archive_root) noexcept;
// At start, before remove_stale_cold_work and under the write lock: the
// locations (and local states) of the messages a killed import had already
// published, from the records it kept in its work folder. Returns how many
// locations were written; a folder that cannot be read is logged and left.
std::int64_t finish_interrupted_imports(storage::ArchiveDatabase& database, const std::filesystem::path& archive_root,
                                        UtcTime now);

class ColdArchiveService {
 public:
  // Creates <archive_root>/cold (0700) and removes what an earlier process
  // left in it: staging folders, work folders and uploads.
  ColdArchiveService(storage::ArchiveDatabase& database, const archive::BlobStore& blobs,
                     archive::ArchiveService& archive, const std::filesystem::path& archive_root,
                     ColdQueryHost query_host, std::int64_t max_blob_bytes = COLD_DEFAULT_MAX_BLOB_BYTES,
                     std::int64_t max_total_bytes = COLD_DEFAULT_MAX_TOTAL_BYTES, ColdArchiveOptions options = {});
  ColdArchiveService(const ColdArchiveService&) = delete;
  ColdArchiveService& operator=(const ColdArchiveService&) = delete;

  const std::filesystem::path& cold_root() const noexcept { return cold_root_; }
  std::int64_t max_blob_bytes() const noexcept { return max_blob_bytes_; }
  std::int64_t max_total_bytes() const noexcept { return max_total_bytes_; }

  // The pack files, newest name first, with their index records. Decrypts
  // nothing; a damaged index reads as empty.
  std::vector<ColdPackInfo> list_packs() const;

  // Counts the selection's messages and their distinct raw bytes. Reads only.
  // ColdArchiveError for an empty selection; MailQueryError passes through.
  ColdEstimateResult estimate(const ColdSelection& selection) const;
  // The sum of all blob rows' sizes.
  std::int64_t blob_bytes_total() const;

  // Writes, verifies (every entry read back) and records a new pack, which
  // takes its name only once verified and recorded. A stop ends it at its
  // next step, message or chunk with CancelledError, leaving no pack and no
  // work file; one that comes once the pack is being published is too late,
  // and the export answers as made. DiskFullError
  // before the container is written when the cold folder's disk lacks the
  // room of the container and the pack.
  ColdExportResult export_pack(const ColdSelection& selection, std::string_view password,
                               std::optional<std::uint32_t> n = std::nullopt, std::mutex* write_lock = nullptr,
                               std::stop_token stop = {});

  // Decrypts the named pack outside any lock, validates its manifest and
  // checks every message entry against it. DiskFullError before anything is
  // written when the cold folder's disk lacks the room of the decrypted copy.
  ColdDeletePlan read_delete_plan(std::string_view pack_name, std::string_view password,
                                  std::stop_token stop = {}) const;
  // One transaction, then the files; the caller holds write_lock throughout.
  // ColdArchiveError "包内邮件已不在当前档案中" when none of the messages is here;
  // DiskFullError saying the room its log takes and the room there was. A
  // stop before the commit rolls it all back (CancelledError); one after it
  // lets the files go. The plan's reading stops at its next chunk or entry.
  ColdDeleteResult delete_planned(const ColdDeletePlan& plan, const storage::WriteLockHeld& write_lock,
                                  const std::stop_token& stop = {});
  // Both phases, for a caller that keeps other writers out itself.
  ColdDeleteResult delete_exported(std::string_view pack_name, std::string_view password, std::stop_token stop = {});

  // Imports a pack by name or from an upload it takes over (exactly one).
  // Everything is decrypted, validated and spooled before the first message
  // is published; the upload goes once decrypted. A stop publishes nothing
  // more after the chunk of messages under way (those published keep what
  // the pack recorded of them), removes the work files, and then throws
  // CancelledError. DiskFullError before
  // anything is written when the cold folder's disk lacks the room the
  // decrypted container and the message spool take.
  ColdImportResult import_pack(std::string_view password, std::optional<std::string> pack_name,
                               std::optional<ColdUpload> upload, std::mutex* write_lock = nullptr,
                               std::stop_token stop = {});

  // The path of a named pack inside cold_root: "无效的冷归档包文件名", "冷归档包路径越界".
  std::filesystem::path pack_path(std::string_view pack_name) const;

 private:
  struct ExportSnapshot;
  // Sets `needed` to the room the export takes once the selection is read,
  // and refuses (DiskFullError) before staging anything when less is free.
  ExportSnapshot snapshot(const storage::Condition& where, const std::filesystem::path& staging,
                          std::int64_t& needed, const std::stop_token& stop) const;
  ColdExportResult export_now(const ColdSelection& selection, std::string password, std::uint32_t n,
                              std::mutex* write_lock, const std::stop_token& stop);
  ColdExportResult export_steps(const ColdSelection& selection, std::string password, std::uint32_t n,
                                std::mutex* write_lock, std::int64_t& needed, const std::stop_token& stop);
  ColdImportResult import_now(std::string password, std::optional<std::string> pack_name,
                              std::optional<ColdUpload> upload, std::mutex* write_lock, std::stop_token stop);
  // Publishes the spooled messages in chunks, then restores what the pack
  // recorded of them. A stop ends it before the next chunk: what was
  // published is restored, the rest is not.
  ColdImportResult ingest_spooled(const brevant::json::Json& artifacts, const std::filesystem::path& spool,
                                  std::mutex* write_lock, const std::stop_token& stop);
  storage::Condition selection_criteria(const ColdSelection& selection) const;
  void cleanup_stale(bool at_construction);
  ColdDeleteResult delete_planned_now(const ColdDeletePlan& plan, const storage::WriteLockHeld& write_lock,
                                      const std::stop_token& stop);
  void record_pack_index(const std::string& pack_name, const std::string& record_json);
  void step(std::string_view name) const;

  storage::ArchiveDatabase& database_;
  const archive::BlobStore& blobs_;
  archive::ArchiveService& archive_;
  std::filesystem::path cold_root_;
  ColdQueryHost query_host_;
  std::int64_t max_blob_bytes_;
  std::int64_t max_total_bytes_;
  ColdArchiveOptions options_;
  const Clock& clock_;
  std::mutex index_mutex_;
};

}  // namespace brevant::archive
