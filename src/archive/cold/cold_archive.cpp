/*
 * Exports selected mails into password-encrypted pack files under the archive's "cold" folder,
 * lists those packs, and deletes the local copies of mails that a pack holds intact. An export
 * runs from a database snapshot through staged links, a plain zip container and an encrypted
 * temporary to a read-back check, an index record and a final rename. A deletion has two halves: a
 * plan read from the decrypted pack, then one write transaction that drops the recorded locations
 * and the mails left without any, with files removed after the commit. Temporaries are claimed by
 * name, so one run's clean-up spares another's work.
 */
#include "archive/cold/cold_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/cold/internal/cold_files.h"
#include "archive/cold/internal/cold_io.h"
#include "archive/internal/disk_blocks.h"
#include "archive/removal.h"
#include "storage/mail_list.h"
#include "storage/mail_group.h"
#include "storage/sqlite.h"
#include "storage/writers.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::archive {

namespace fs = std::filesystem;
using namespace cold_files;
using storage::Condition;
using storage::Id;
using storage::Sql;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("app.cold_archive"); }

constexpr std::string_view kStagingPrefix = ".staging-";

// The first ten characters are the date part, such as 2024-03-05; the time of day is cut off.
std::string iso_date(std::chrono::sys_days day) { return format_db_time(UtcTime(day)).substr(0, 10); }

using cold_io::Fd;

// O_EXCL turns a name that already exists, even as a link, into an error, so the caller never
// writes into someone else's file. Mode 0600 applies from the moment of creation, which leaves no
// interval in which other users could open it.
Fd create_exclusive(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.fd < 0) throw_os_error("open " + path.string(), errno);
  return fd;
}

std::optional<std::string> opt_iso(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return format_iso(*t);
}

// An absent value is written as null, so the key stays in the record and a reader need not tell
// "missing" from "unknown".
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Decrypts `pack` into `<work>/container.zip` and opens it.
fs::path decrypt_into(const fs::path& pack, const WorkDir& work, std::string_view password,
                      const std::stop_token& stop) {
  // The returned path lies inside the caller's work folder, so the caller must keep that WorkDir
  // alive for as long as it reads the container.
  const fs::path container = work.path() / "container.zip";
  decrypt_stream(pack, container, password, stop);
  return container;
}

}  // namespace

// --- selection ---------------------------------------------------------------

bool ColdSelection::is_empty() const {
  // An empty group or contact string counts as no condition, and contact_side alone does not count
  // as one either. Estimate and export both refuse an empty selection, which would otherwise put
  // no limit on what is taken.
  return !before && !after && (!group || group->empty()) && (!contact || contact->empty());
}

// Writes only the conditions that are set, by the same emptiness rule as is_empty. A cut-off of
// 2024-01-01 with contact "x" and side "any" gives just "before" and "contact"; the side appears
// only when it narrows the match. The result goes into the manifest and the index, so both
// describe a pack alike.
std::string ColdSelection::descriptor_json() const {
  Json d = Json::object();
  if (before) d["before"] = iso_date(*before);
  if (after) d["after"] = iso_date(*after);
  if (group && !group->empty()) d["group"] = *group;
  if (contact && !contact->empty()) {
    d["contact"] = *contact;
    if (contact_side != "any") d["contact_side"] = contact_side;
  }
  return json::dump_stored(d);
}

// --- construction, paths, listing ---------------------------------------------

ColdArchiveService::ColdArchiveService(storage::ArchiveDatabase& database, const archive::BlobStore& blobs,
                                       archive::ArchiveService& archive, const fs::path& archive_root,
                                       ColdQueryHost query_host, std::int64_t max_blob_bytes,
                                       std::int64_t max_total_bytes, ColdArchiveOptions options)
    : database_(database),
      blobs_(blobs),
      archive_(archive),
      query_host_(std::move(query_host)),
      max_blob_bytes_(max_blob_bytes),
      max_total_bytes_(max_total_bytes),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock::instance()) {
  // pack_path compares a fully resolved parent with cold_root_ for equality, so links in the root
  // have to be resolved here. A root that does not exist yet cannot be made canonical and stays as
  // files::resolve gave it.
  fs::path root = files::resolve(archive_root.string());
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (!ec) root = canonical;
  cold_root_ = root / "cold";
  files::ensure_private_dir(cold_root_, /*force_mode=*/true);
  cleanup_stale(/*at_construction=*/true);
}

// The hook runs synchronously in the thread that does the work, so an exception it throws ends the
// operation at that step, with the same unwinding as a real failure there.
void ColdArchiveService::step(std::string_view name) const {
  if (options_.on_step) options_.on_step(name);
}

// Does the same full sweep as the constructor, but without a service instance. A missing cold
// folder is left missing.
void remove_stale_cold_work(const fs::path& archive_root) noexcept {
  std::error_code ec;
  const fs::path cold_root = archive_root / "cold";
  if (fs::is_directory(cold_root, ec)) remove_unclaimed_work(cold_root, /*staging_only=*/false);
}

void ColdArchiveService::cleanup_stale(bool at_construction) {
  // The flag is inverted: construction sweeps every kind of unclaimed work, while the call at the
  // start of each export is limited to staging folders.
  remove_unclaimed_work(cold_root_, /*staging_only=*/!at_construction);
}

// Turns a pack name into a path in two stages: the name must have the form of a pack name, and
// whatever it finally points to must lie directly in cold_root_. A link inside the folder to a
// file elsewhere, say /mnt/x/b, is refused because its parent is /mnt/x.
fs::path ColdArchiveService::pack_path(std::string_view pack_name) const {
  if (!is_pack_name(pack_name)) throw ColdArchiveError("无效的冷归档包文件名");
  const fs::path joined = cold_root_ / std::string(pack_name);
  // Links are followed by hand too, so that a dangling one still counts by
  // where it points.
  fs::path resolved = joined;
  std::error_code ec;
  // The limit of 40 hops ends the walk when links point at each other in a circle.
  for (int hops = 0; hops < 40 && fs::is_symlink(resolved, ec); ++hops) {
    const fs::path target = fs::read_symlink(resolved, ec);
    if (ec) break;
    // A relative link target is read from the folder that holds the link, not from the working
    // directory.
    resolved = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  // This call sets ec afresh, so an error left by the walk above does not decide the outcome. It
  // also accepts a path whose last part does not exist; a returned path is therefore no proof that
  // the pack is there, and the caller has to check.
  resolved = fs::weakly_canonical(resolved, ec);
  if (ec || resolved.parent_path() != cold_root_) throw ColdArchiveError("冷归档包路径越界");
  return resolved;
}

namespace {

// Returns the "packs" object, or an empty object when the index is missing, unreadable or of
// another shape. Callers need no error path: packs are found by reading the folder, and the index
// only adds details to them.
Json load_pack_index(const fs::path& cold_root) {
  const fs::path path = cold_root / "index.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  std::optional<Json> doc;
  try {
    doc = parse_bounded(files::read_text(path));
  } catch (const std::exception&) {
    // A read that throws and a parse that yields nothing both leave doc empty, so they share the
    // warning below.
    doc.reset();
  }
  if (!doc) {
    logger()->warn("冷归档包索引不可读，按空索引处理: {}", path.string());
    return Json::object();
  }
  if (!doc->is_object() || !doc->contains("packs") || !(*doc)["packs"].is_object()) return Json::object();
  return (*doc)["packs"];
}

// Writes the whole index to a temporary, syncs it, then renames it over index.json. A reader,
// which takes no lock, thus finds either the old index or the new one, never half of one.
void save_pack_index(const fs::path& cold_root, const Json& packs, const std::function<void()>& on_written) {
  const fs::path tmp = cold_root / (".index.json.tmp-" + files::random_hex(4));
  // Claimed before the file is created, so there is no moment at which a sweep could take it for a
  // leftover.
  files::WorkClaim claim(tmp);
  try {
    {
      Fd fd = create_exclusive(tmp);
      Json doc = Json::object();
      doc["packs"] = packs;
      // Keys sorted, two-space indentation, non-ASCII kept.
      nlohmann::json plain = nlohmann::json::parse(doc.dump());
      // Bytes that are not valid UTF-8 are replaced instead of making dump throw, so one bad
      // string cannot block the index.
      const std::string text = plain.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      cold_io::write_all(fd.fd, text.data(), text.size());
      if (::fsync(fd.fd) != 0) throw_os_error("fsync " + tmp.string(), errno);
    }
    chmod_quiet(tmp, 0600);
    // Called while the old index.json is still in place: if the callback throws, the temporary is
    // removed and the old index stays in force.
    on_written();
    if (::rename(tmp.c_str(), (cold_root / "index.json").c_str()) != 0) throw_os_error("rename index.json", errno);
    fsync_directory(cold_root);
  } catch (...) {
    // If the rename has already happened and only the directory sync failed, there is no temporary
    // left to remove; the new index stays and the caller still gets the error.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

}  // namespace

// Load, filter and save form one read-modify-write, so index_mutex_ is held across all three;
// otherwise two calls on this instance could start from the same index and one would overwrite the
// other's record.
void ColdArchiveService::record_pack_index(const std::string& pack_name, const std::string& record_json) {
  std::lock_guard guard(index_mutex_);
  Json packs = load_pack_index(cold_root_);
  Json kept = Json::object();
  for (auto it = packs.begin(); it != packs.end(); ++it) {
    std::error_code ec;
    // Records of packs that are gone are dropped here. The status is taken without following
    // links, so a record whose pack is a dangling link is kept.
    if (fs::exists(fs::symlink_status(cold_root_ / it.key(), ec))) kept[it.key()] = it.value();
  }
  // Added after the filter on purpose: an export records its pack before the pack takes its final
  // name, so the existence test above would throw this record out. The parse result is used
  // unchecked, which requires record_json to be valid JSON.
  kept[pack_name] = *json::parse(record_json);
  // The hook runs with index_mutex_ held, so it must not start anything that records a pack on the
  // same instance.
  save_pack_index(cold_root_, kept, [this] { step("export.index"); });
}

// The folder decides which packs exist and the index only fills in details, so a pack without a
// record is still listed, with those fields at their defaults. An index record without a file
// never shows up.
std::vector<ColdPackInfo> ColdArchiveService::list_packs() const {
  const Json index = load_pack_index(cold_root_);
  std::vector<ColdPackInfo> out;
  std::error_code ec;
  if (!fs::is_directory(cold_root_, ec)) return out;
  // An error while reading the folder ends the loop quietly, and the packs found up to then are
  // returned.
  for (fs::directory_iterator it(cold_root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_pack_name(name)) continue;
    struct stat st {};
    // stat follows links, so a link to a regular file is listed with the target's size and time,
    // while a dangling link or a folder is skipped.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ColdPackInfo info;
    info.pack_name = name;
    info.size_bytes = st.st_size;
    // The nanosecond part is cut to whole microseconds: 1234567 ns becomes 1234 µs.
    info.modified_at = format_iso(UtcTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
                                  std::chrono::microseconds(st.st_mtim.tv_nsec / 1000));
    // The index is const here, and indexing a const JSON object with a missing key is not allowed,
    // hence a contains test before each access. A field of the wrong type is passed over without
    // losing the rest of the record.
    if (index.contains(name) && index[name].is_object()) {
      const Json& rec = index[name];
      if (rec.contains("verified") && rec["verified"].is_boolean()) info.verified = rec["verified"].get<bool>();
      if (rec.contains("selection") && rec["selection"].is_object()) info.selection_json = json::dump_stored(rec["selection"]);
      if (rec.contains("artifact_count")) info.artifact_count = json::strict_int64(rec["artifact_count"]);
      if (rec.contains("created_at") && rec["created_at"].is_string()) info.created_at = rec["created_at"].get<std::string>();
    }
    out.push_back(std::move(info));
  }
  // Descending by name. The names share a fixed start followed by the export time, so newer packs
  // come first; the random suffix orders packs made at the same time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pack_name > b.pack_name; });
  return out;
}

// --- estimate ------------------------------------------------------------------

Condition ColdArchiveService::selection_criteria(const ColdSelection& selection) const {
  // Builds the condition from the statement that the mail list's query host supplies, so an export
  // takes what a list with the same filters covers. The condition refers to message_artifacts by
  // the alias m, which every query using it has to declare. A provider that is absent or returns
  // null is an error.
  std::shared_ptr<const storage::MailQueryHost> host = query_host_ ? query_host_() : nullptr;
  if (!host) throw ColdArchiveError("选择式冷归档需要查询宿主（列表口径）未注入");
  storage::ColdArchiveParams params;
  params.before = selection.before;
  params.after = selection.after;
  params.group = selection.group;
  params.contact = selection.contact;
  params.contact_side = selection.contact_side;
  const auto statement = storage::cold_archive_statement(*host, params);
  return statement.whole_set_where();
}

ColdEstimateResult ColdArchiveService::estimate(const ColdSelection& selection) const {
  if (selection.is_empty()) throw ColdArchiveError("至少需要一个选择条件（时间/邮件组/联系人）");
  const Condition where = selection_criteria(selection);
  database_.initialize();
  auto session = database_.session();
  // Both figures are read inside one read transaction, so a mail arriving between the two queries
  // cannot make the count and the bytes disagree.
  auto read = session.begin_read();
  ColdEstimateResult result;
  Sql count("SELECT COUNT(*) FROM message_artifacts m WHERE ");
  count << where;
  result.artifact_count = session.scalar<std::int64_t>(count).value_or(0);
  // Selecting blobs by id counts each one once. Two mails sharing a 1000-byte blob add 1000, not
  // 2000, which matches the export, where each content is stored once.
  Sql bytes("SELECT COALESCE(SUM(b.size), 0) FROM blobs b WHERE b.id IN (SELECT m.raw_blob_id FROM message_artifacts m WHERE ");
  bytes << where << ")";
  result.blob_bytes = session.scalar<std::int64_t>(bytes).value_or(0);
  read.commit();
  if (selection.before) result.cutoff = iso_date(*selection.before);
  result.selection_json = selection.descriptor_json();
  return result;
}

std::int64_t ColdArchiveService::blob_bytes_total() const {
  // Adds up the sizes recorded in the database, not the space used on disk. SUM over an empty
  // table is NULL, which COALESCE turns into 0.
  database_.initialize();
  auto session = database_.session();
  return session.scalar<std::int64_t>("SELECT COALESCE(SUM(size), 0) FROM blobs").value_or(0);
}

// --- export --------------------------------------------------------------------

struct ColdArchiveService::ExportSnapshot {
  struct BlobSpec {
    std::string sha256;
    std::string relative_key;
    std::int64_t size = 0;
    // Empty until the file has been staged; from then on it is the path in the staging folder, and
    // the container is built from that, not from the store.
    fs::path source;
  };
  Json artifacts = Json::array();
  std::vector<BlobSpec> blobs;
  std::int64_t max_artifact_id = 0;
  std::int64_t staged_room = 0;    // what the staging copies take on the cold disk
  std::int64_t manifest_room = 0;  // the manifest as counted before staging
};

// Works in three parts: read everything about the selected mails in one transaction, check that
// the disk has room, then link or copy the files into staging. needed is an output, set before the
// room check so that the caller can quote it even when that check throws.
ColdArchiveService::ExportSnapshot ColdArchiveService::snapshot(const Condition& where, const fs::path& staging,
                                                                std::int64_t& needed,
                                                                const std::stop_token& stop) const {
  ExportSnapshot snap;
  auto session = database_.session();
  auto read = session.begin_read();
  Sql select(
      "SELECT m.id, m.raw_sha256, m.subject, m.sent_at, b.relative_key, b.size, b.sha256"
      " FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE ");
  select << where << " ORDER BY m.id";
  std::vector<Id> ids;
  // Maps a mail's id to its index in the artifacts array. The three later queries return rows in
  // their own order and use it to find the record they belong to.
  std::map<Id, std::size_t> position;
  std::set<std::string> seen;
  auto rows = session.prepare(select);
  for (const auto& row : rows.rows()) {
    const Id id = row.get<Id>(0);
    Json item = Json::object();
    item["id"] = id;
    item["sha256"] = row.get<std::string>(6);
    item["size"] = row.get<std::int64_t>(5);
    item["subject"] = opt_json(row.get<std::optional<std::string>>(2));
    item["sent_at"] = opt_json(opt_iso(row.get<std::optional<UtcTime>>(3)));
    // Defaults for a mail without a local_message_states row; the next query overwrites them where
    // a row exists.
    item["state"] = Json{{"is_read", false}, {"is_starred", false}, {"is_hidden", false}};
    item["classification"] = nullptr;
    item["entries"] = Json::array();
    position[id] = snap.artifacts.size();
    snap.artifacts.push_back(std::move(item));
    ids.push_back(id);
    snap.max_artifact_id = std::max(snap.max_artifact_id, id);
    const std::string sha = row.get<std::string>(6);
    // Mails with the same digest share one blob entry but keep separate artifact records, so two
    // such mails give two manifest records and one file in the container.
    if (seen.insert(sha).second) snap.blobs.push_back({sha, row.get<std::string>(4), row.get<std::int64_t>(5), {}});
  }
  if (ids.empty()) throw ColdArchiveError("该日期之前没有可导出的邮件");

  Sql states("SELECT artifact_id, is_read, is_starred, is_hidden FROM local_message_states WHERE ");
  states << Condition::in_list("artifact_id", ids);
  auto stmt1 = session.prepare(states);
  for (const auto& row : stmt1.rows()) {
    Json& item = snap.artifacts[position.at(row.get<Id>(0))];
    item["state"] = Json{{"is_read", row.get<bool>(1)}, {"is_starred", row.get<bool>(2)}, {"is_hidden", row.get<bool>(3)}};
  }
  Sql locations(
      "SELECT e.artifact_id, a.email_address, mb.remote_name, mb.role, ep.uid_validity, e.imap_uid, e.flags_json,"
      " e.internal_date, e.remote_state FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
      " JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id WHERE ");
  locations << Condition::in_list("e.artifact_id", ids) << " ORDER BY e.id";
  auto stmt2 = session.prepare(locations);
  for (const auto& row : stmt2.rows()) {
    Json flags = Json::array();
    // Flags that do not parse as an array become an empty list, and items that are not strings are
    // left out, so one damaged row does not stop the export.
    if (auto parsed = json::parse(row.get<std::string>(6)); parsed && parsed->is_array()) {
      for (const auto& f : *parsed) {
        if (f.is_string()) flags.push_back(f);
      }
    }
    Json loc = Json::object();
    loc["account"] = row.get<std::string>(1);
    loc["mailbox"] = row.get<std::string>(2);
    loc["mailbox_role"] = row.get<std::string>(3);
    loc["uid_validity"] = row.get<std::string>(4);
    loc["uid"] = row.get<std::int64_t>(5);
    loc["flags"] = std::move(flags);
    loc["internal_date"] = opt_json(opt_iso(row.get<std::optional<UtcTime>>(7)));
    loc["remote_state"] = row.get<std::string>(8);
    snap.artifacts[position.at(row.get<Id>(0))]["entries"].push_back(std::move(loc));
  }
  Sql runs(
      "SELECT artifact_id, provider, model_name, model_revision, prompt_version, input_sha256, output_json, created_at"
      " FROM analysis_runs WHERE task_type = 'classification' AND status = 'succeeded' AND ");
  // The rows come in id order and each assignment replaces the one before, so the last successful
  // classification remains. With runs 4 and 9 for a mail, the record holds run 9.
  runs << Condition::in_list("artifact_id", ids) << " ORDER BY id";
  auto stmt3 = session.prepare(runs);
  for (const auto& row : stmt3.rows()) {
    Json c = Json::object();
    c["provider"] = row.get<std::string>(1);
    c["model_name"] = row.get<std::string>(2);
    c["model_revision"] = row.get<std::string>(3);
    c["prompt_version"] = row.get<std::string>(4);
    c["input_sha256"] = row.get<std::string>(5);
    c["output_json"] = opt_json(row.get<std::optional<std::string>>(6));
    c["created_at"] = opt_json(opt_iso(row.get<std::optional<UtcTime>>(7)));
    snap.artifacts[position.at(row.get<Id>(0))]["classification"] = std::move(c);
  }
  // All database reading ends here. The slower file work below uses only what has been collected,
  // so the read transaction is not held open for it.
  read.commit();

  // The room, before anything is staged: the container and the pack (with
  // the copy its check decrypts) take the messages twice, and on another
  // volume than the store the staging copies them once more, each file in
  // whole blocks.
  std::int64_t blob_total = 0, staged = 0;
  const std::int64_t block = files::block_size(staging);
  for (const auto& blob : snap.blobs) {
    blob_total += blob.size;
    staged += disk_blocks::in_blocks(blob.size, block);
  }
  // Hard links take no room for content, but they work only within one file system, which is why
  // the staged part falls away in this case alone.
  if (files::same_file_system(blobs_.root(), staging)) staged = 0;
  // Each message's entry in the container (its headers and central record)
  // and the pack's tag on each chunk, in the container and its checked copy.
  const std::int64_t framing = 2 * (static_cast<std::int64_t>(snap.blobs.size()) * 256 + 65536) +
                               (blob_total / static_cast<std::int64_t>(CHUNK_SIZE) + 1) * 64;
  snap.staged_room = staged;
  // The manifest, in the container and in its checked copy: its records are
  // all here, so the room said now is the whole.
  snap.manifest_room = static_cast<std::int64_t>(json::dump_stored(snap.artifacts).size()) + 4096;
  // Two mails of 5000 bytes on another volume with 4096-byte blocks need 2 * 10000 for container
  // and pack plus 2 * 8192 for staging, 36384 bytes before framing and manifest. On the store's
  // own volume it is 20000.
  needed = 2 * blob_total + framing + staged + 2 * snap.manifest_room;
  files::require_free_space(staging, needed, "导出冷归档包");

  // Links keep the exported contents even when the store's files go once
  // the lock is released.
  for (auto& blob : snap.blobs) {
    tasks::check_cancelled(stop);
    const fs::path source = blobs_.root() / blob.relative_key;
    const fs::path target = files::contained_path(staging, blob.relative_key);
    std::error_code ec;
    // A file gone from the store: the user is told which (by its key, not a
    // path of this machine) and how to find the others.
    const auto missing = [&] {
      throw ColdArchiveError("邮件文件缺失，无法导出: " + blob.relative_key + "（完整性检查会列出所有缺失的文件）");
    };
    // Looks at the entry itself without following links, so a link standing where the blob should
    // be counts as missing.
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) missing();
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw_os_error("mkdir " + target.parent_path().string(), ec.value());
    if (!fs::exists(fs::symlink_status(target, ec))) {
      // A link can fail for reasons other than a missing file, such as crossing volumes; all of
      // those fall back to a copy. ENOENT is reported as a missing file, since the blob can vanish
      // after the check above.
      if (::link(source.c_str(), target.c_str()) != 0) {
        if (errno == ENOENT) missing();
        try {
          fs::copy_file(source, target, fs::copy_options::none);
        } catch (const fs::filesystem_error& e) {
          if (e.code() == std::errc::no_such_file_or_directory) missing();
          // A full disk answers like every other write of the export.
          files::throw_as_os_error(e);
        }
        // A link shares the source's modification time by nature and a copy does not, so it is set
        // here to stage the same thing either way. A failure to set it is ignored.
        fs::last_write_time(target, fs::last_write_time(source, ec), ec);
      }
    }
    blob.source = target;
  }
  return snap;
}

// Checks everything that depends on the arguments alone before any work is queued, so a bad
// password or an empty selection fails at once and leaves nothing on disk.
ColdExportResult ColdArchiveService::export_pack(const ColdSelection& selection, std::string_view password,
                                                 std::optional<std::uint32_t> n, std::mutex* write_lock,
                                                 std::stop_token stop) {
  const std::uint32_t cost = n.value_or(options_.scrypt_n);
  validate_scrypt_params(cost, SCRYPT_R, SCRYPT_P);
  validate_password(password);
  if (selection.is_empty()) throw ColdArchiveError("至少需要一个选择条件（时间/邮件组/联系人）");
  // The worker itself locks write_lock while this thread waits for the result, so a caller that
  // already holds that mutex would wait for ever. The blocking wait also keeps the raw pointer and
  // the service valid while the task runs.
  auto task = tasks::WorkerPool::shared().submit(
      [this, selection, pw = std::string(password), cost, write_lock, stop]() mutable {
        return export_now(selection, std::move(pw), cost, write_lock, stop);
      });
  // Its own steps see the stop; a pack it published all the same (the stop
  // came after its last check) is answered as made.
  return task.get();
}

ColdExportResult ColdArchiveService::export_now(const ColdSelection& selection, std::string password, std::uint32_t n,
                                                std::mutex* write_lock, const std::stop_token& stop) {
  // A stop ends the snapshot's reads where they are too.
  const storage::CancellableWork cancellable(stop);
  // A full disk at any step says how much the export takes and how much was
  // free before it wrote anything.
  const files::DiskRoom room(cold_root_, "导出冷归档包");
  // Stays 0 until the snapshot has worked out the total. A full disk before that point is reported
  // without an amount, as the figure would mean nothing.
  std::int64_t needed = 0;
  try {
    return export_steps(selection, std::move(password), n, write_lock, needed, stop);
  } catch (const std::exception& e) {
    // Only a full disk is reworded; any other failure goes on unchanged. room.full ends by
    // throwing, so no path leaves this function without a result or an exception.
    if (!files::is_disk_full(e, cold_root_)) throw;
    room.full(needed > 0 ? std::optional(needed) : std::nullopt);
  }
}

// The order matters throughout: snapshot under the lock, container, encryption, read-back, index
// record, rename. Until the rename, a failure or a stop leaves no pack under a listed name.
ColdExportResult ColdArchiveService::export_steps(const ColdSelection& selection, std::string password,
                                                  std::uint32_t n, std::mutex* write_lock, std::int64_t& needed,
                                                  const std::stop_token& stop) {
  const Condition where = selection_criteria(selection);
  database_.initialize();
  cleanup_stale(false);
  // Claimed before it exists, so no clean-up of another export removes it.
  WorkDir staging_dir(cold_root_, kStagingPrefix);
  const fs::path& staging = staging_dir.path();

  std::optional<ExportSnapshot> snap;
  {
    // Starts out owning nothing, so a null write_lock means that no lock is taken. The block ends
    // right after the snapshot; building, encrypting and checking the pack then go on without
    // keeping other writers waiting.
    std::unique_lock<std::mutex> held;
    if (write_lock) held = std::unique_lock<std::mutex>(*write_lock);
    tasks::check_cancelled(stop);
    snap.emplace(snapshot(where, staging, needed, stop));
  }
  step("export.staged");
  tasks::check_cancelled(stop);

  // Read once, so the manifest's creation time and the time in the pack's name are the same
  // instant.
  const UtcTime now = clock_.now();
  std::int64_t blob_bytes = 0;
  for (const auto& b : snap->blobs) blob_bytes += b.size;
  // Has to be taken before the artifacts are moved into the manifest below, which leaves the
  // snapshot's array without them.
  const std::int64_t count = static_cast<std::int64_t>(snap->artifacts.size());
  std::optional<std::string> cutoff;
  if (selection.before) cutoff = iso_date(*selection.before);
  Json manifest = Json::object();
  manifest["format_version"] = PACK_FORMAT_VERSION;
  manifest["created_at"] = format_iso(now);
  manifest["cutoff"] = opt_json(cutoff);
  manifest["selection"] = *json::parse(selection.descriptor_json());
  manifest["artifact_count"] = count;
  manifest["blob_bytes"] = blob_bytes;
  manifest["artifacts"] = std::move(snap->artifacts);
  const std::string manifest_bytes = manifest_text(manifest);
  const std::string created_at = manifest["created_at"].get<std::string>();
  // Drops the JSON tree, which for a large export is big, before the long work starts. From here
  // on only the serialized text is needed.
  manifest = Json();

  const std::string pack_name = "brevant-cold-" + format_basic_utc(now) + "-" + files::random_hex(4) + ".tspack";
  const fs::path final_path = cold_root_ / pack_name;
  // The container, then the pack beside it; then the pack and the copy its
  // check decrypts.
  // Counted at the first check; only what the written form takes beyond that.
  needed += 2 * std::max<std::int64_t>(0, static_cast<std::int64_t>(manifest_bytes.size()) - snap->manifest_room);
  // The staging copies are on the disk already: the room still to find is
  // the rest (the stated room stays the whole).
  if (files::free_bytes(cold_root_).value_or(needed) < needed - snap->staged_room) throw DiskFullError(kDiskFullMessage);

  // The pack is written and checked under a name of its own and takes its
  // final name only once it passed, so a listed pack is always a checked one;
  // a killed export leaves only files the start-up sweep knows.
  const fs::path tmp = cold_root_ / ("." + pack_name + ".tmp-" + files::random_hex(4));
  files::WorkClaim tmp_claim(tmp);
  // Deletes the temporary on every way out until published is set. It is declared after the claim
  // and so destroyed before it, which means the file is removed while its name is still claimed.
  struct TmpGuard {
    const fs::path& path;
    bool published = false;
    ~TmpGuard() {
      std::error_code ec;
      if (!published) fs::remove(path, ec);
    }
  } tmp_guard{tmp};

  // The container, uncompressed: the manifest, then each message once.
  {
    // This block closes before the read-back starts, so the plain container is gone by the time
    // the check decrypts its own copy. That is why the room was counted as two copies of the
    // messages at a time, not three.
    WorkDir pack_dir(cold_root_, ".pack-");
    const fs::path container = pack_dir.path() / "container.zip";
    {
      int error = 0;
      zip_t* z = zip_open(container.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
      if (!z) throw OSError("无法创建冷归档容器: " + container.string());
      // Writing the container reads every message: a stop ends it between
      // two reads (the library then removes what it had written).
      zip_register_cancel_callback_with_state(
          z, [](zip_t*, void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; },
          nullptr, const_cast<std::stop_token*>(&stop));
      auto fail = [&](const std::string& what) {
        // Tested first because an interrupted zip_close also reports an error; without this a stop
        // would look like a failed write.
        if (stop.stop_requested()) {
          zip_discard(z);
          throw CancelledError();
        }
        // The text belongs to the archive handle, so it is copied, and the system error read,
        // before zip_discard frees the handle. Every branch of this lambda throws, so code after a
        // call to it can rely on success.
        const std::string detail = zip_strerror(z);
        const int system_error = zip_error_code_system(zip_get_error(z));
        zip_discard(z);
        if (is_disk_full_errno(system_error)) {
          log::get("archive.cold")->warn("写入冷归档容器 {}: {}", what, detail);
          throw DiskFullError(kDiskFullMessage);
        }
        throw OSError("写入冷归档容器失败 (" + what + "): " + detail);
      };
      // libzip does not copy this buffer, and the last argument of 0 leaves ownership here, so
      // manifest_bytes must stay unchanged until zip_close has returned.
      zip_source_t* src = zip_source_buffer(z, manifest_bytes.data(), manifest_bytes.size(), 0);
      if (!src) fail("manifest.json");
      zip_int64_t idx = zip_file_add(z, "manifest.json", src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) {
        // The archive takes over a source only when adding it succeeds; after a failure it still
        // belongs to this code and has to be freed here.
        zip_source_free(src);
        fail("manifest.json");
      }
      // Stored without compression, so the container takes the sizes that the room check counted.
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
      for (const auto& blob : snap->blobs) {
        const std::string name = "blobs/" + blob.sha256;
        // Adding the file only registers it; its content is read during zip_close. The staged
        // files must therefore stay in place until then.
        zip_source_t* file = zip_source_file(z, blob.source.c_str(), 0, 0);
        if (!file) fail(name);
        idx = zip_file_add(z, name.c_str(), file, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
          zip_source_free(file);
          fail(name);
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
      }
      // The real reading and writing happens here, so a full disk, an unreadable staged file or a
      // stop mostly surfaces at this call. After a failure the handle is still open, and fail
      // discards it.
      if (zip_close(z) != 0) fail("close");
    }
    step("export.container");
    tasks::check_cancelled(stop);

    Fd out = create_exclusive(tmp);
    Fd in(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw_os_error("open " + container.string(), errno);
    encrypt_stream(in.fd, out.fd, password, n, stop);
    out.reset();
    chmod_quiet(tmp, 0600);
  }

  // Read the new pack back: every message entry must hold exactly the bytes
  // the manifest names, or the pack is not kept.
  {
    WorkDir verify(cold_root_, ".verify-");
    const fs::path container = decrypt_into(tmp, verify, password, stop);
    step("export.verify");
    Container zip(container);
    const Json read_back = read_manifest_json(zip);
    // The stated number and the actual array length must both equal the count from the snapshot,
    // so a shortened array or a wrong number is caught.
    const bool counts_match = read_back.contains("artifact_count") &&
                              json::strict_int64(read_back["artifact_count"]) == count &&
                              read_back.contains("artifacts") && read_back["artifacts"].is_array() &&
                              static_cast<std::int64_t>(read_back["artifacts"].size()) == count;
    if (!counts_match) throw ColdArchiveError("导出包自校验失败：清单与导出内容不一致");
    for (const auto& blob : snap->blobs) {
      tasks::check_cancelled(stop);
      // Digest and size come from the snapshot still in memory, not from the manifest just read,
      // so a pack that is wrong but consistent with itself does not pass.
      if (check_entry(zip, blob.sha256, blob.size) != EntryCheck::ok) {
        throw ColdArchiveError("导出包自校验失败：清单与导出内容不一致");
      }
    }
  }

  // A separate copy for the index: the group's display name is added to it, while the manifest
  // inside the pack keeps the plain selection.
  Json selection_record = *json::parse(selection.descriptor_json());
  if (selection.group && !selection.group->empty()) {
    try {
      if (auto host = query_host_ ? query_host_() : nullptr) {
        for (const auto& g : storage::load_mail_group_set(*host).groups) {
          if (g.group_id == *selection.group) selection_record["group_name"] = g.name;
        }
      }
    } catch (const std::exception&) {
      // The name is only shown; a group file that does not load leaves it out.
    }
  }
  Json record = Json::object();
  record["created_at"] = created_at;
  record["artifact_count"] = count;
  record["blob_bytes"] = blob_bytes;
  record["selection"] = std::move(selection_record);
  // Can be set without a condition, because a failed read-back has already thrown.
  record["verified"] = true;
  // The last moment a stop leaves no pack: past it the pack is published.
  tasks::check_cancelled(stop);
  // Recorded before the pack takes its name: a listed pack always has its
  // record. A record whose pack never appeared is dropped by the next export.
  record_pack_index(pack_name, json::dump_stored(record));
  // Both names are in the same folder, so the rename switches at once and a listing never meets a
  // partly written pack.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) throw_os_error("rename " + final_path.string(), errno);
  // Set before the directory sync: if that throws, the pack already carries its final name and
  // stays, and the guard has nothing left to clean up.
  tmp_guard.published = true;
  fsync_directory(cold_root_);

  ColdExportResult result;
  result.pack_name = pack_name;
  result.pack_path = final_path.string();
  result.pack_sha256 = sha256_file(final_path);
  result.cutoff = cutoff;
  result.artifact_count = count;
  result.blob_bytes = blob_bytes;
  result.max_artifact_id = snap->max_artifact_id;
  result.verified = true;
  return result;
}

// --- deletion --------------------------------------------------------------------

ColdDeletePlan ColdArchiveService::read_delete_plan(std::string_view pack_name, std::string_view password,
                                                    std::stop_token stop) const {
  // Reads and checks the pack without touching the database, so the slow decryption can be done
  // before any write lock is taken. The plan it returns lists what the pack proves to contain.
  const fs::path path = pack_path(pack_name);
  validate_password(password);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ColdArchiveError("冷归档包不存在: " + path.filename().string());
  }
  // The pack is decrypted beside it, as large as it is.
  const files::DiskRoom room(cold_root_, static_cast<std::int64_t>(st.st_size), "读取冷归档包");
  room.require();
  // The path, password and stop token are copied into the task, but the service is used through
  // this, so it has to outlive the task.
  auto task = tasks::WorkerPool::shared().submit([this, path, pw = std::string(password), room, stop] {
    ColdDeletePlan plan;
    WorkDir work(cold_root_, ".read-");
    fs::path container;
    try {
      container = decrypt_into(path, work, pw, stop);
    } catch (const std::exception& e) {
      // Throws its own error for a full disk and returns otherwise; the bare throw then passes on
      // the original exception, a wrong password for instance.
      room.rethrow_if_full(e);
      throw;
    }
    step("delete.read");
    Container zip(container);
    const Json manifest = read_manifest_json(zip);
    const Json& artifacts = validated_manifest_artifacts(manifest);
    std::optional<std::string> first_unverified;
    for (const auto& item : artifacts) {
      tasks::check_cancelled(stop);
      const std::string sha = item["sha256"].get<std::string>();
      // The size is dereferenced without a test because validated_manifest_artifacts has already
      // vetted the records.
      const std::int64_t size = *json::strict_int64(item["size"]);
      // A manifest that decrypts proves the password, not the content: only
      // messages whose bytes are in the pack may lose their local copy.
      if (check_entry(zip, sha, size) != EntryCheck::ok) {
        ++plan.unverified_digests;
        if (!first_unverified) first_unverified = sha;
        logger()->warn("冷归档包缺少或损坏原始字节，本地副本保留: sha256={}", sha12(sha));
        continue;
      }
      plan.content_digests.push_back(sha);
      // Creates the entry even when the record lists no locations, so each verified digest has a
      // set, possibly empty. Records sharing a digest add to the same set.
      auto& set = plan.recorded_locations[sha];
      if (item.contains("entries") && item["entries"].is_array()) {
        for (const auto& loc : item["entries"]) {
          // Stored in normalized form, which the key built in delete_planned_now has to match
          // exactly for a location to be found.
          const auto l = normalized_location(loc);
          set.emplace(l.account, l.mailbox, l.uid_validity, l.uid);
        }
      }
    }
    // Fails only when nothing at all could be verified. One damaged message out of three gives a
    // plan for two and a count of one; a single damaged message on its own is an error.
    if (plan.content_digests.empty() && first_unverified) {
      throw ColdArchiveError("冷归档包内容校验失败: " + sha12(*first_unverified));
    }
    return plan;
  });
  return tasks::await_completion(std::move(task), stop, "读取冷归档包清单");
}

// The WriteLockHeld argument obliges the caller to keep other writers out for the whole call. The
// plan may have been made earlier, so the database is looked at afresh here.
ColdDeleteResult ColdArchiveService::delete_planned(const ColdDeletePlan& plan, const storage::WriteLockHeld& held,
                                                   const std::stop_token& stop) {
  // A full disk says how much room the deletion's log takes and how much
  // there was before it began.
  const files::DiskRoom room(database_.db_path().parent_path(), "删除冷归档包内邮件的本地副本");
  try {
    return delete_planned_now(plan, held, stop);
  } catch (const DiskFullError&) {
    // The estimate is based on the number of digests in the plan, the upper figure for what this
    // deletion could touch.
    room.full(archive::removal_room_estimate(database_, static_cast<std::int64_t>(plan.content_digests.size())));
  }
}

ColdDeleteResult ColdArchiveService::delete_planned_now(const ColdDeletePlan& plan, const storage::WriteLockHeld&,
                                                       const std::stop_token& stop) {
  database_.initialize();
  tasks::check_cancelled(stop);
  // Until the commit a stop rolls the whole deletion back; the files of a
  // committed one go whatever comes.
  std::optional<storage::CancellableWork> cancellable;
  cancellable.emplace(stop);
  auto session = database_.session();
  // Finding the mails, choosing their locations and deleting them share one write transaction, so
  // the choice cannot go stale before it is acted on.
  auto tx = session.begin_write();
  std::map<Id, std::string> found;  // artifact id -> digest
  {
    Sql q("SELECT m.id, m.raw_sha256 FROM message_artifacts m WHERE ");
    q << Condition::in_list("m.raw_sha256", plan.content_digests) << " ORDER BY m.id";
    auto stmt = session.prepare(q);
    for (const auto& row : stmt.rows()) found.emplace(row.get<Id>(0), row.get<std::string>(1));
  }
  if (found.empty()) throw ColdArchiveError("包内邮件已不在当前档案中");
  std::vector<Id> ids;
  for (const auto& [id, sha] : found) ids.push_back(id);

  std::vector<Id> covered;
  {
    Sql q(
        "SELECT e.id, e.artifact_id, a.email_address, mb.remote_name, ep.uid_validity, e.imap_uid"
        " FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
        " JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id WHERE ");
    q << Condition::in_list("e.artifact_id", ids);
    auto stmt4 = session.prepare(q);
    for (const auto& row : stmt4.rows()) {
      const auto recorded = plan.recorded_locations.find(found.at(row.get<Id>(1)));
      if (recorded == plan.recorded_locations.end()) continue;
      const ColdLocation key{unicode::to_lower(unicode::trim(row.get<std::string>(2))), row.get<std::string>(3),
                             row.get<std::string>(4), row.get<std::int64_t>(5)};
      // Only locations the pack recorded are dropped. If it names INBOX with UID 7 and the mail
      // has since also appeared in Work with UID 3, the INBOX entry goes, the Work entry stays,
      // and so does the mail.
      if (recorded->second.contains(key)) covered.push_back(row.get<Id>(0));
    }
  }
  if (!covered.empty()) {
    // Pending remote changes that start from these entries go first, so none is left pointing at a
    // removed entry.
    Sql moves("DELETE FROM remote_mutations WHERE ");
    moves << Condition::in_list("source_entry_id", covered);
    session.execute(moves);
    Sql entries("DELETE FROM mailbox_entries WHERE ");
    entries << Condition::in_list("id", covered);
    session.execute(entries);
  }
  // Asked after the entries are deleted and in the same session, so a mail that has just lost its
  // last location is included. It covers all mails found, not only those with a covered entry.
  const auto orphans = archive::artifact_ids_without_locations(session, ids);
  // Links and citations keep naming these ids: an import gives them back.
  const UtcTime now = clock_.now();
  for (const Id id : orphans) storage::retire_artifact_id(session, id, found.at(id), now);
  const auto removal = archive::delete_artifacts_rows(session, orphans);
  // Set up before the commit but finished after it, so a rollback cannot leave rows whose files
  // are already gone.
  archive::BlobFileRemoval removed_files(database_, blobs_, archive::keys_of(removal.removable_blobs));
  tx.commit();
  // Lifts the cancellation before the files are removed: the rows are gone for good by now, and
  // stopping midway would leave files that nothing refers to.
  cancellable.reset();
  step("delete.committed");
  const auto files = removed_files.finish();
  ColdDeleteResult result;
  result.deleted_artifacts = removal.deleted_artifacts;
  // With ten digests in the plan and eight mails found, this is 2. A mail kept because of another
  // location counts as found, so it shows up neither here nor among the deleted.
  result.missing_artifacts = static_cast<std::int64_t>(plan.content_digests.size() - found.size());
  result.deleted_blobs = files.first;
  result.freed_bytes = files.second;
  return result;
}

ColdDeleteResult ColdArchiveService::delete_exported(std::string_view pack_name, std::string_view password,
                                                     std::stop_token stop) {
  // The plan is a task of its own; the deletion runs here, the caller
  // keeping other writers out.
  const auto plan = read_delete_plan(pack_name, password, stop);
  // Local to this call, so it excludes nobody. It only supplies the guard that WriteLockHeld is
  // built from; the actual exclusion is the caller's duty.
  std::mutex unshared;
  std::lock_guard guard(unshared);
  return delete_planned(plan, storage::WriteLockHeld(guard), stop);
}

}  // namespace brevant::archive
