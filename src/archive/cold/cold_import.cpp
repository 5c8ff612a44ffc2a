// Import of a cold-archive pack: decryption, validation and spooling of every
// message before anything is written, then one short publication per message
// and one restoring transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "archive/cold/cold_archive.h"
#include "archive/cold/internal/cold_files.h"
#include "archive/cold/internal/cold_io.h"
#include "storage/sqlite.h"
#include "storage/writers.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::archive {

namespace fs = std::filesystem;
using namespace cold_files;
using storage::Id;

namespace {

// The manifest's records in an import's work folder.
constexpr const char* kImportJournal = "locations.json";

std::shared_ptr<spdlog::logger> import_logger() { return log::get("app.cold_archive"); }

using cold_io::Fd;

std::string text_or(const Json& object, const char* key, std::string fallback) {
  if (object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
  return fallback;
}

// A classification record whose output names a category.
bool usable_classification(const Json& c) {
  if (!c.contains("output_json") || !c["output_json"].is_string()) return false;
  const auto output = parse_bounded(c["output_json"].get<std::string>());
  if (!output || !output->is_object() || !output->contains("category")) return false;
  const Json& category = (*output)["category"];
  if (category.is_null() || category == false) return false;
  if (category.is_string() && category.get<std::string>().empty()) return false;
  if (category.is_number() && category == 0) return false;
  if ((category.is_array() || category.is_object()) && category.empty()) return false;
  return true;
}

// The id a message had in the archive that exported it. The record is not
// checked on reading a pack: an older or a foreign one may lack it or hold
// anything, and only an id a page holds exactly (a JavaScript number) counts.
Id former_id(const Json& item) {
  constexpr std::int64_t kLargest = (std::int64_t{1} << 53) - 1;
  const auto id = item.contains("id") ? json::strict_int64(item["id"]) : std::nullopt;
  return id && *id > 0 && *id <= kLargest ? *id : 0;
}

struct RestoreCounts {
  std::int64_t entries = 0;
  std::int64_t classifications = 0;
};

void restore_one(storage::Session& s, Id artifact_id, const std::string& sha, const Json& item, UtcTime now,
                 RestoreCounts& counts) {
  // Local state, only where the message has none.
  if (item.contains("state") && item["state"].is_object()) {
    const Json& state = item["state"];
    auto flag = [&](const char* key) { return state.contains(key) && state[key].get<bool>(); };
    const bool read = flag("is_read"), starred = flag("is_starred"), hidden = flag("is_hidden");
    if ((read || starred || hidden) &&
        !s.scalar<std::int64_t>("SELECT 1 FROM local_message_states WHERE artifact_id = ?", artifact_id)) {
      storage::insert_local_state(s, storage::LocalMessageState{.artifact_id = artifact_id, .is_read = read,
                                                                .is_starred = starred, .is_hidden = hidden});
    }
  }
  if (item.contains("classification") && item["classification"].is_object()) {
    const Json& c = item["classification"];
    if (!usable_classification(c)) {
      import_logger()->warn("冷归档包分类记录缺少合法 category，已跳过: sha256={}", sha12(sha));
    } else if (!s.scalar<std::int64_t>(
                   "SELECT 1 FROM analysis_runs WHERE artifact_id = ? AND task_type = 'classification'", artifact_id)) {
      std::string provider = text_or(c, "provider", "import");
      if (provider == "user") provider = "import";
      std::optional<UtcTime> created;
      if (c.contains("created_at") && c["created_at"].is_string() && !c["created_at"].get<std::string>().empty()) {
        created = parse_iso(c["created_at"].get<std::string>());
      }
      s.execute(
          "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version,"
          " input_sha256, status, output_json, created_at, completed_at)"
          " VALUES (?, 'classification', ?, ?, ?, ?, ?, 'succeeded', ?, ?, ?)",
          artifact_id, provider, text_or(c, "model_name", ""), text_or(c, "model_revision", ""),
          text_or(c, "prompt_version", "imported"), sha, c["output_json"].get<std::string>(),
          format_db_time(created.value_or(now)), format_db_time(now));
      ++counts.classifications;
    }
  }
  if (!item.contains("entries") || !item["entries"].is_array()) return;
  for (const auto& raw : item["entries"]) {
    const ManifestLocation loc = normalized_location(raw);
    Id account_id = 0;
    if (auto id = s.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", loc.account)) {
      account_id = *id;
    } else {
      account_id = storage::insert_account(s, storage::Account{.email_address = loc.account});
    }
    const std::string role = loc.mailbox_role.value_or("other");
    Id mailbox_id = 0;
    {
      auto stmt = s.prepare("SELECT id, role FROM mailboxes WHERE account_id = ? AND remote_name = ?");
      stmt.bind_all(account_id, loc.mailbox);
      if (stmt.step()) {
        mailbox_id = stmt.row().get<Id>(0);
        const std::string current = stmt.row().get<std::string>(1);
        if (current == "other" && loc.mailbox_role && role != "other") {
          s.execute("UPDATE mailboxes SET role = ? WHERE id = ?", role, mailbox_id);
        }
      }
    }
    if (!mailbox_id) {
      mailbox_id =
          storage::insert_mailbox(s, storage::Mailbox{.account_id = account_id, .remote_name = loc.mailbox, .role = role});
    }
    Id epoch_id = 0;
    if (auto id = s.scalar<Id>("SELECT id FROM mailbox_epochs WHERE mailbox_id = ? AND uid_validity = ?", mailbox_id,
                               loc.uid_validity)) {
      epoch_id = *id;
    } else {
      // Superseded: never the synchroniser's cursor of a live mailbox.
      epoch_id = storage::insert_epoch(s, storage::MailboxEpoch{.mailbox_id = mailbox_id,
                                                                .uid_validity = loc.uid_validity,
                                                                .last_fetched_uid = loc.uid,
                                                                .status = "superseded"});
    }
    if (s.scalar<std::int64_t>("SELECT 1 FROM mailbox_entries WHERE epoch_id = ? AND imap_uid = ?", epoch_id,
                               loc.uid)) {
      continue;
    }
    const std::string state = loc.remote_state && (*loc.remote_state == "active" || *loc.remote_state == "gone")
                                  ? *loc.remote_state
                                  : std::string("gone");
    std::optional<UtcTime> internal_date;
    if (loc.internal_date && !loc.internal_date->empty()) internal_date = parse_iso(*loc.internal_date);
    storage::insert_entry(s, storage::MailboxEntry{.epoch_id = epoch_id,
                                                   .imap_uid = loc.uid,
                                                   .artifact_id = artifact_id,
                                                   .internal_date = internal_date,
                                                   .flags_json = archive::ArchiveService::flags_json(loc.flags),
                                                   .remote_state = state});
    if (state == "active") {
      storage::insert_location_event(s, storage::LocationEvent{.artifact_id = artifact_id,
                                                               .mailbox_id = mailbox_id,
                                                               .epoch_id = epoch_id,
                                                               .imap_uid = loc.uid,
                                                               .kind = "appeared",
                                                               .source = "import"});
    }
    ++counts.entries;
  }
}

}  // namespace

std::int64_t finish_interrupted_imports(storage::ArchiveDatabase& database, const fs::path& archive_root,
                                        UtcTime now) {
  const fs::path cold_root = archive_root / "cold";
  std::error_code ec;
  if (!fs::is_directory(cold_root, ec)) return 0;
  RestoreCounts counts;
  for (fs::directory_iterator it(cold_root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path journal = it->path() / kImportJournal;
    if (it->path().filename().string().rfind(".import-", 0) != 0 || !fs::is_regular_file(journal)) continue;
    try {
      const auto artifacts = parse_bounded(files::read_text(journal));
      if (!artifacts || !artifacts->is_array()) continue;
      auto session = database.session();
      auto tx = session.begin_write();
      for (const Json& item : *artifacts) {
        if (!item.is_object() || !item.contains("sha256") || !item["sha256"].is_string()) continue;
        const std::string sha = item["sha256"].get<std::string>();
        // Only what the import had published.
        if (auto id = session.scalar<Id>("SELECT id FROM message_artifacts WHERE raw_sha256 = ?", sha)) {
          restore_one(session, *id, sha, item, now, counts);
        }
      }
      tx.commit();
    } catch (const std::exception& e) {
      import_logger()->warn("未能补写中断的冷归档导入的邮件位置: {}", e.what());
    }
  }
  if (counts.entries > 0) import_logger()->info("已补写中断的冷归档导入留下的 {} 个邮件位置", counts.entries);
  return counts.entries;
}

// --- uploads ---------------------------------------------------------------------

ColdUpload::ColdUpload(fs::path path, int fd, std::uint64_t offset, std::uint64_t size, std::shared_ptr<void> claim)
    : path_(std::move(path)), fd_(fd), offset_(offset), size_(size), claim_(std::move(claim)) {}

ColdUpload::ColdUpload(ColdUpload&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      offset_(other.offset_),
      size_(other.size_),
      claim_(std::move(other.claim_)),
      room_before_(other.room_before_) {}

ColdUpload::~ColdUpload() { remove(); }

ColdUpload ColdUpload::create(const fs::path& cold_root) {
  files::ensure_private_dir(cold_root);
  const fs::path path = cold_root / ("upload-" + files::random_hex(16) + ".tspack");
  // Claimed before the file exists: a service built meanwhile (its first
  // use may be this very import) must not take it for a crash's leftover.
  auto claim = std::make_shared<files::WorkClaim>(path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error("open " + path.string(), errno);
  ::fchmod(fd, 0600);
  return ColdUpload(path, fd, 0, 0, std::move(claim));
}

ColdUpload ColdUpload::adopt(int fd, std::uint64_t offset, std::uint64_t size) {
  return ColdUpload({}, fd, offset, size, {});
}

void ColdUpload::write(const char* data, std::size_t size) {
  if (fd_ < 0 || path_.empty()) throw RuntimeError("upload is not open for writing");
  cold_io::write_all(fd_, data, size);
  size_ += size;
}

void ColdUpload::remove() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }
  claim_.reset();
}

// --- import ----------------------------------------------------------------------

namespace {

// Every message of the manifest into its own file of `spool`, checked
// against its digest and size; `total` adds up their bytes.
void spool_messages(const Container& container, const Json& artifacts, const fs::path& spool, std::int64_t& total,
                    std::int64_t max_blob_bytes, std::int64_t max_total_bytes, const std::stop_token& stop) {
  if (::mkdir(spool.c_str(), 0700) != 0) throw_os_error("mkdir " + spool.string(), errno);
  chmod_quiet(spool, 0700);
  for (const auto& item : artifacts) {
    tasks::check_cancelled(stop);
    const std::string sha = item["sha256"].get<std::string>();
    const auto size = json::strict_int64(item["size"]);
    if (!size || *size <= 0 || sha.size() != 64) throw ColdArchiveError("冷归档包清单条目无效");
    if (*size > max_blob_bytes) throw ColdArchiveError("冷归档包条目超过单封大小上限: " + sha12(sha));
    const fs::path target = spool / sha;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) throw_os_error("open " + target.string(), errno);
    const EntryCheck check = check_entry(container, sha, *size, out.fd, &total, max_total_bytes);
    switch (check) {
      case EntryCheck::ok:
        break;
      case EntryCheck::missing:
        throw ColdArchiveError("冷归档包缺少原始字节: " + sha12(sha));
      case EntryCheck::declared_size:
        throw ColdArchiveError("冷归档包条目大小与清单不符: " + sha12(sha));
      case EntryCheck::too_long:
        throw ColdArchiveError("冷归档包条目实际大小超过清单声明: " + sha12(sha));
      case EntryCheck::total_exceeded:
        throw ColdArchiveError("冷归档包解压总量超过上限");
      case EntryCheck::digest_mismatch:
        throw ColdArchiveError("冷归档包内容校验失败: " + sha12(sha));
    }
  }
}

}  // namespace

ColdImportResult ColdArchiveService::import_pack(std::string_view password, std::optional<std::string> pack_name,
                                                 std::optional<ColdUpload> upload, std::mutex* write_lock,
                                                 std::stop_token stop) {
  auto task = tasks::WorkerPool::shared().submit([this, pw = std::string(password), pack_name = std::move(pack_name),
                                                  upload = std::move(upload), write_lock, stop]() mutable {
    return import_now(std::move(pw), std::move(pack_name), std::move(upload), write_lock, stop);
  });
  return tasks::await_completion(std::move(task), stop, "导入冷归档");
}

ColdImportResult ColdArchiveService::import_now(std::string password, std::optional<std::string> pack_name,
                                                std::optional<ColdUpload> upload, std::mutex* write_lock,
                                                std::stop_token stop) {
  if (pack_name.has_value() == upload.has_value()) throw ColdArchiveError("需要提供包文件或包文件名之一");
  validate_password(password);
  fs::path source;
  std::int64_t pack_bytes = 0;
  if (pack_name) {
    source = pack_path(*pack_name);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw ColdArchiveError("冷归档包不存在: " + source.filename().string());
    }
    pack_bytes = st.st_size;
  } else {
    pack_bytes = static_cast<std::int64_t>(upload->size());
  }
  // The decrypted container is as large as the pack, and the spool at most
  // that again; an upload makes room for the spool once decrypted. A full
  // disk, now or later on, says so with the room there was when the import
  // was asked (before an upload took its share of it).
  const std::optional<std::int64_t> asked_room = upload ? upload->room_before() : std::nullopt;
  const files::DiskRoom room(cold_root_, upload ? pack_bytes : 2 * pack_bytes, "导入冷归档包", asked_room);
  room.require();
  const auto in_cold_folder = [&](auto&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      room.rethrow_if_full(e);
      throw;
    }
  };

  step("import.started");
  WorkDir work(cold_root_, ".import-");
  const fs::path container_path = work.path() / "container.zip";
  in_cold_folder([&] {
    if (upload) {
      decrypt_range(upload->fd(), upload->offset(), upload->size(), container_path, password, stop);
    } else {
      decrypt_stream(source, container_path, password, stop);
    }
  });
  // The upload is no longer needed: its room goes to the spool.
  if (upload) upload->remove();
  step("import.decrypted");
  tasks::check_cancelled(stop);
  Container container(container_path);
  const Json manifest = read_manifest_json(container);
  const Json& artifacts = validated_manifest_artifacts(manifest);
  // Where each message goes, kept until the import ends: a kill after the
  // first messages were published leaves their locations to be written at
  // the next start (finish_interrupted_imports), so they still belong to
  // their account (and go with its purge).
  in_cold_folder([&] { files::atomic_write(work.path() / kImportJournal, artifacts.dump()); });

  // Every message spooled and checked before the first is published; the
  // spool files are named by the validated digest alone.
  const fs::path spool = work.path() / "spool";
  std::int64_t total = 0;
  in_cold_folder([&] { spool_messages(container, artifacts, spool, total, max_blob_bytes_, max_total_bytes_, stop); });
  // The container is no longer needed: free its space before ingesting.
  {
    std::error_code ec;
    fs::remove(container_path, ec);
  }
  step("import.spooled");
  tasks::check_cancelled(stop);
  // The messages go into the store, maybe on another disk: room for them
  // all, looked at before the first. On the cold folder's disk, what the
  // import's own files took since it was asked counts.
  const bool beside_cold = files::same_file_system(blobs_.root(), cold_root_);
  const files::DiskRoom store_room(blobs_.root(), total, "导入冷归档包的邮件",
                                   beside_cold ? room.free() : std::nullopt);
  store_room.require();
  try {
    return ingest_spooled(artifacts, spool, write_lock, stop);
  } catch (const std::exception& e) {
    store_room.rethrow_if_full(e);
    throw;
  }
}

ColdImportResult ColdArchiveService::ingest_spooled(const Json& artifacts, const fs::path& spool,
                                                    std::mutex* write_lock, const std::stop_token& stop) {
  std::mutex unshared;
  std::mutex& lock = write_lock ? *write_lock : unshared;
  ColdImportResult result;
  const UtcTime now = clock_.now();
  RestoreCounts counts;
  // Each chunk's messages get their mailbox locations as soon as the chunk
  // is published: what is left after a stop is the one chunk it cut short,
  // however much was published before it. Not cut by the stop: once
  // published, a message keeps its account.
  const auto write_locations = [&](const std::vector<std::pair<Id, const Json*>>& published) {
    if (published.empty()) return;
    std::lock_guard guard(lock);
    auto session = database_.session();
    auto tx = session.begin_write();
    for (const auto& [artifact_id, item] : published) {
      if (!session.scalar<std::int64_t>("SELECT 1 FROM message_artifacts WHERE id = ?", artifact_id)) continue;
      restore_one(session, artifact_id, (*item)["sha256"].get<std::string>(), *item, now, counts);
    }
    tx.commit();
  };
  // Published in order, a few messages per call so that storing and parsing
  // run on several threads; what is held in memory stays bounded by the
  // chunk, whatever the pack's size.
  constexpr std::size_t kChunkBytes = 16 * 1048576;
  constexpr std::size_t kChunkMessages = 64;
  archive::BatchOptions batch;
  batch.max_bytes = max_blob_bytes_;
  std::size_t next = 0;
  while (next < artifacts.size() && !stop.stop_requested()) {
    std::vector<Bytes> raws;
    std::vector<const Json*> chunk;
    std::size_t bytes = 0;
    while (next < artifacts.size() && chunk.size() < kChunkMessages && (chunk.empty() || bytes < kChunkBytes)) {
      const Json& item = artifacts[next++];
      raws.push_back(files::read_bytes(spool / item["sha256"].get<std::string>()));
      bytes += raws.back().size();
      chunk.push_back(&item);
    }
    std::vector<archive::IngestItem> items;
    for (std::size_t i = 0; i < raws.size(); ++i) {
      items.push_back({&raws[i], std::nullopt, former_id(*chunk[i])});
    }
    std::vector<archive::IngestResult> results;
    try {
      // A stop ends the chunk's transaction (and a wait for the database's
      // lock) where it is; what of the chunk was published before it is
      // found by its digest.
      const storage::CancellableWork cancellable(stop);
      results = archive_.ingest_batch(items, lock, batch);
    } catch (const CancelledError&) {
      std::vector<std::pair<Id, const Json*>> published;
      {
        auto session = database_.session();
        for (const Json* item : chunk) {
          if (auto id = session.scalar<Id>("SELECT id FROM message_artifacts WHERE raw_sha256 = ?",
                                           (*item)["sha256"].get<std::string>())) {
            published.emplace_back(*id, item);
          }
        }
      }
      write_locations(published);
      break;
    }
    std::vector<std::pair<Id, const Json*>> published;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].artifact_created) ++result.imported;
      else ++result.existing;
      published.emplace_back(results[i].artifact_id, chunk[i]);
    }
    step("import.ingested");
    write_locations(published);
    step("import.located");
  }
  result.entries_restored = counts.entries;
  result.classifications_restored = counts.classifications;
  return result;
}

}  // namespace brevant::archive
