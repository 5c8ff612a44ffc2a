// The status overview, the monthly storage and the share card: aggregate
// numbers of the archive, read only. The overview's counts come from one
// read snapshot, so they agree with each other; backups, the thread index,
// the model probe and the cold packs are read outside it.
#include <filesystem>
#include <system_error>

#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/archive_status.h"
#include "storage/mail_list.h"
#include "storage/schema.h"
#include "utils/regex.h"
#include "web/share_card.h"

namespace brevant::api {
namespace {

namespace fs = std::filesystem;

// The sum of the sizes of the paths that exist; one that cannot be
// examined counts 0.
std::int64_t existing_file_bytes(std::initializer_list<fs::path> paths) {
  // A path that is missing or unreadable sets its own ec and is skipped, so one absent file
  // neither throws nor spoils the sum of the others.
  std::int64_t total = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

// Regular files of the cold folder named like a pack.
std::int64_t cold_pack_count(const fs::path& cold_root) {
  // Static, so the pattern is built on the first call and shared by later ones. The full match is
  // on the bare file name: tessor-cold-00000000T000000Z-0a1b2c3d.tspack counts, while the same
  // name with .tmp after it, or with upper-case hex digits, does not.
  static const Regex pack_name(R"(^(brevant|tessor)-cold-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}\.tspack$)");
  std::error_code ec;
  std::int64_t count = 0;
  // A folder that is absent or cannot be opened sets ec at once and the answer is 0. An error in
  // the middle of the walk ends the loop, and the packs counted up to then are returned instead of
  // an exception.
  for (fs::directory_iterator it(cold_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // type_ec is kept apart from ec on purpose: an entry whose type cannot be read is passed over,
    // and the walk goes on to the next one.
    if (it->is_regular_file(type_ec) && pack_name.full_match(it->path().filename().string())) ++count;
  }
  return count;
}

// Whether searches use the full-text index; when not, why and what mends it.
Json search_index_state(storage::ArchiveDatabase& database) {
  // Damage is tested before readiness because it has its own message, which also tells the user
  // that new mail is not being indexed. In both failing cases the answer carries ready false and a
  // problem text; a ready index answers problem null.
  if (database.full_text_problem()) {
    return Json{{"ready", false},
                {"problem", "搜索索引表已损坏：搜索暂用逐字匹配，新邮件暂不进入索引。请在维护中重建搜索索引。"}};
  }
  if (!storage::fts_ready(database)) {
    return Json{{"ready", false}, {"problem", "搜索索引暂不可用：搜索暂用逐字匹配。请在维护中重建搜索索引。"}};
  }
  return Json{{"ready", true}, {"problem", nullptr}};
}

// Counts the threads of the in-memory index, not rows of a database session, so the number can be
// slightly apart from the message counts read by the same request.
std::int64_t thread_count(app::ArchiveRuntime& runtime) {
  return static_cast<std::int64_t>(runtime.thread_index()->get()->size());
}

// Gathers everything first (counts, backups, threads, accounts, paths) and builds the JSON
// afterwards. The settings are taken once at the top, so all paths in one answer come from the
// same settings object.
Response get_status(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto settings = runtime.settings();
  auto pinned = runtime.query_host();
  const auto exclusion = storage::inbox_exclusion_filter(pinned.host);
  // The exclusion comes from the pinned host and goes into the same load as the counts. Counts and
  // categories are then read from this one result, which is what makes them agree; a further query
  // added below would not belong to it.
  const auto overview = storage::load_status_overview(runtime.database(), exclusion, &runtime.clock());
  const storage::ArchiveStatusCounts& counts = overview.counts;
  const std::vector<storage::CategoryCount>& categories = overview.categories;
  // Listing backups builds the backup service, which makes its folder; a
  // runtime that never backed up has none to list.
  const fs::path backup_root = settings->archive.backup_root_resolved();
  std::vector<archive::ArchiveBackupInfo> backups;
  if (std::error_code ec; fs::is_directory(backup_root, ec)) backups = runtime.backups()->list();
  const std::int64_t threads = thread_count(runtime);
  const app::AccountSet accounts = runtime.account_set();
  const bool llm_available = runtime.llm_available();
  const fs::path root = settings->archive.root_resolved();
  const fs::path cold_root = root / "cold";

  bool mail_configured = false;
  Json emails = Json::array();
  Json account_values = Json::array();
  for (const auto& entry : accounts.accounts()) {
    // The unread and sync maps are looked up by the normalized address, while the answer repeats
    // the address as it was configured. Looking up entry.email directly would miss accounts whose
    // spelling differs from the normalized form.
    const std::string address = entry.normalized_email();
    // One enabled account with a password is enough to make this true; a disabled account never
    // counts, even with a password stored.
    if (entry.enabled && !app::account_password(entry).empty()) mail_configured = true;
    emails.push_back(entry.email);
    const auto unread = counts.account_unreads.find(address);
    const auto synced = counts.account_sync.find(address);
    Json value = Json::object();
    value["email"] = entry.email;
    value["label"] = entry.label;
    value["enabled"] = entry.enabled;
    value["notify_enabled"] = entry.notify_enabled;
    value["retention_days"] = entry.retention_days;
    // An account without an entry in the maps is still listed: its unread count is 0 and its last
    // sync is null.
    value["unread"] = unread == counts.account_unreads.end() ? 0 : unread->second;
    value["last_sync_at"] = synced == counts.account_sync.end() ? Json(nullptr) : time_or_null(synced->second);
    account_values.push_back(std::move(value));
  }
  const auto first_enabled = accounts.first_enabled();

  Json classification = Json::array();
  for (const auto& c : categories) classification.push_back(Json{{"category", c.category}, {"count", c.count}});
  Json activity = Json::array();
  for (const auto& [date, count] : counts.activity) activity.push_back(Json{{"date", date}, {"count", count}});

  Json out = Json::object();
  out["schema"] = storage::ARCHIVE_SCHEMA_VERSION;
  out["data_root"] = root.string();
  out["messages"] = counts.messages;
  out["threads"] = threads;
  out["locations"] = counts.locations;
  out["blobs"] = counts.blob_count;
  out["mail_configured"] = mail_configured;
  // With no enabled account this is an empty string, not null, unlike the optional times in the
  // same answer.
  out["mail_email"] = first_enabled ? first_enabled->email : std::string();
  out["mail_emails"] = std::move(emails);
  out["accounts"] = std::move(account_values);
  out["llm_available"] = llm_available;
  out["counts"] = Json{{"incoming", counts.incoming}, {"sent", counts.sent}, {"unread", counts.unread},
                       {"starred", counts.starred}};
  const fs::path database = settings->archive.database_path();
  Json storage = Json::object();
  storage["blob_bytes"] = counts.blob_bytes;
  storage["blob_count"] = counts.blob_count;
  storage["backup_count"] = static_cast<std::int64_t>(backups.size());
  // The write-ahead log beside the database is counted too, since recent writes can still lie
  // there. With a database of 1000 bytes and a log of 200 the answer is 1200; without a log file
  // it is 1000.
  storage["database_bytes"] = existing_file_bytes({database, fs::path(database.string() + "-wal")});
  storage["database_path"] = database.string();
  storage["blob_root"] = settings->archive.blob_root().string();
  storage["backup_root"] = backup_root.string();
  storage["cold_root"] = cold_root.string();
  storage["cold_pack_count"] = cold_pack_count(cold_root);
  // Takes the first entry as the latest backup, so this line depends on list() answering the
  // newest first. When the backup folder does not exist the vector stays empty and the value is
  // null.
  storage["last_backup_at"] = backups.empty() ? Json(nullptr) : Json(backups.front().created_at);
  out["storage"] = std::move(storage);
  out["classification"] = std::move(classification);
  out["activity"] = std::move(activity);
  out["last_sync_at"] = time_or_null(counts.last_sync_at);
  // Asked of the database again, after the overview was loaded, so it tells the state of the index
  // at this moment and not that of the snapshot.
  out["search_index"] = search_index_state(runtime.database());
  return json_response(out);
}

Json bucket_json(const storage::StorageBucket& bucket) {
  return Json{{"count", bucket.count}, {"bytes", bucket.bytes}};
}

Response get_monthly_storage(Request& request) {
  auto& runtime = archive_runtime(request);
  storage::MonthlyStorage monthly;
  {
    // The inner block ends the session before any JSON is built, so it is held for the query
    // alone. Messages that fall under no month are answered apart, as the undated bucket.
    auto session = runtime.database().session();
    monthly = storage::monthly_storage(session);
  }
  Json months = Json::array();
  for (const auto& row : monthly.months) {
    months.push_back(Json{{"month", row.month}, {"count", row.storage.count}, {"bytes", row.storage.bytes}});
  }
  return json_response(Json{{"months", std::move(months)}, {"undated", bucket_json(monthly.undated)}});
}

Response get_share_card(Request& request) {
  auto& runtime = archive_runtime(request);
  storage::ShareableStats numbers;
  {
    // The session is closed at the end of this block, before thread_count asks the thread index
    // below, so the request does not hold a session while it waits for the index.
    auto session = runtime.database().session();
    numbers = storage::shareable_stats(session);
  }
  // One struct feeds both the JSON numbers and the drawing, so the card cannot show other figures
  // than the stats beside it. A new number has to be added here and to the values below.
  const web::ShareCardStats stats{.messages = numbers.messages,
                                  .incoming = numbers.incoming,
                                  .sent = numbers.sent,
                                  .threads = thread_count(runtime),
                                  .analysis_runs = numbers.analysis_runs,
                                  .blob_bytes = numbers.blob_bytes,
                                  .earliest = numbers.earliest,
                                  .latest = numbers.latest};
  Json values = Json::object();
  values["messages"] = stats.messages;
  values["sent"] = stats.sent;
  values["incoming"] = stats.incoming;
  values["blob_bytes"] = stats.blob_bytes;
  values["analysis_runs"] = stats.analysis_runs;
  values["earliest"] = text_or_null(stats.earliest);
  values["latest"] = text_or_null(stats.latest);
  values["threads"] = stats.threads;
  return json_response(
      Json{{"stats", std::move(values)}, {"svg", web::generate_share_card_svg(stats, *runtime.settings())}});
}

}  // namespace

// All three routes only read, so they ask for a signed-in caller and not for write access.
void register_status_routes(Router& r) {
  r.get("/status", Access::auth, get_status);
  r.get("/storage/monthly", Access::auth, get_monthly_storage);
  r.get("/stats/share-card", Access::auth, get_share_card);
}

}  // namespace brevant::api
