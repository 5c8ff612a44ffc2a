/*
 * Keeps mail drafts in the database and moves them between an editable state and numbered, frozen
 * versions that are ready to send. Callers create a draft, patch it and attach blobs while its
 * status is editing. Freezing then copies its text and attachment rows into version tables, so
 * later edits cannot reach what was frozen. A frozen draft may carry a schedule, which a sender
 * lists when due and then claims, or it may go back to editing if no live send attempt exists.
 * Database changes run in one write transaction per method, with the state check inside it and the
 * commit last, so an exception on the way leaves no partial change.
 */
#include "outbound/draft_service.h"

#include <algorithm>
#include <set>

#include "storage/writers.h"
#include "utils/json.h"
#include "utils/address.h"
#include "utils/unicode.h"

namespace brevant::outbound {

using storage::Connection;
using storage::DraftPart;
using storage::DraftVersion;
using storage::DraftVersionPart;
using storage::Id;
using storage::OptText;
using storage::OutboundDraft;
using storage::Row;
using storage::SqlValue;

namespace {

// Counted in code points, not bytes: attach_blob decodes the type before it measures it.
constexpr std::size_t MAX_MIME_TYPE_CHARS = 255;

// The order is a contract with read_draft, which reads by index: a column added in the middle
// shifts those after it. The "d." prefix obliges each query to alias drafts as d, and keeps id
// unambiguous where list_drafts joins accounts.
#define DRAFT_COLUMNS                                                                                  \
  "d.id, d.account_id, d.to_json, d.cc_json, d.bcc_json, d.subject, d.body_text, d.body_html, "        \
  "d.quote_text, d.quote_html, d.signature_text, d.signature_id, d.in_reply_to, d.references_json, " \
  "d.status, d.scheduled_at, d.current_version, d.created_at, d.updated_at"

// Same contract with read_version. These names carry no alias, so the list suits only queries on
// draft_versions alone.
#define VERSION_COLUMNS                                                                                 \
  "id, draft_id, version, to_json, cc_json, bcc_json, subject, body_text, quote_text, quote_html, "     \
  "signature_snapshot, signature_html, signature_images_json, body_html, body_images_json, in_reply_to, " \
  "references_json, brand_footer, frozen_at"

// Order expected by read_version_part.
#define VERSION_PART_COLUMNS "id, version_id, blob_id, position, filename, mime_type"

// Indexes follow DRAFT_COLUMNS. Columns read as plain std::string are those that create and update
// fill with text even when there is nothing to store; the OptText ones may be null.
OutboundDraft read_draft(const Row& r) {
  OutboundDraft d;
  d.id = r.get<Id>(0);
  d.account_id = r.get<Id>(1);
  d.to_json = r.get<std::string>(2);
  d.cc_json = r.get<std::string>(3);
  d.bcc_json = r.get<std::string>(4);
  d.subject = r.get<std::string>(5);
  d.body_text = r.get<std::string>(6);
  d.body_html = r.get<OptText>(7);
  d.quote_text = r.get<OptText>(8);
  d.quote_html = r.get<OptText>(9);
  d.signature_text = r.get<OptText>(10);
  d.signature_id = r.get<OptText>(11);
  d.in_reply_to = r.get<OptText>(12);
  d.references_json = r.get<OptText>(13);
  d.status = r.get<std::string>(14);
  d.scheduled_at = r.get<storage::OptTime>(15);
  d.current_version = r.get<std::int64_t>(16);
  d.created_at = r.get<storage::OptTime>(17);
  d.updated_at = r.get<storage::OptTime>(18);
  return d;
}

// Indexes follow VERSION_COLUMNS, whose order differs from the draft's: here quote_text comes
// before body_html, so the two readers cannot share code by position.
DraftVersion read_version(const Row& r) {
  DraftVersion v;
  v.id = r.get<Id>(0);
  v.draft_id = r.get<Id>(1);
  v.version = r.get<std::int64_t>(2);
  v.to_json = r.get<std::string>(3);
  v.cc_json = r.get<std::string>(4);
  v.bcc_json = r.get<std::string>(5);
  v.subject = r.get<std::string>(6);
  v.body_text = r.get<std::string>(7);
  v.quote_text = r.get<OptText>(8);
  v.quote_html = r.get<OptText>(9);
  v.signature_snapshot = r.get<OptText>(10);
  v.signature_html = r.get<OptText>(11);
  v.signature_images_json = r.get<OptText>(12);
  v.body_html = r.get<OptText>(13);
  v.body_images_json = r.get<OptText>(14);
  v.in_reply_to = r.get<OptText>(15);
  v.references_json = r.get<OptText>(16);
  v.brand_footer = r.get<OptText>(17);
  v.frozen_at = r.get<UtcTime>(18);
  return v;
}

// Filled by position, so the SELECT in list_attachments and the member order of DraftPart must
// both stay id, draft, blob, position, filename, type.
DraftPart read_part(const Row& r) {
  return DraftPart{r.get<Id>(0), r.get<Id>(1), r.get<Id>(2), r.get<std::int64_t>(3), r.get<std::string>(4),
                   r.get<std::string>(5)};
}

DraftVersionPart read_version_part(const Row& r) {
  return DraftVersionPart{r.get<Id>(0), r.get<Id>(1), r.get<Id>(2), r.get<std::int64_t>(3), r.get<std::string>(4),
                          r.get<std::string>(5)};
}

// Runs on the caller's connection, so inside a transaction it sees that transaction's own
// uncommitted writes. create, update and return_to_editing rely on this to return the row as
// stored.
std::optional<OutboundDraft> load_draft(Connection& conn, Id draft_id) {
  auto stmt = conn.prepare("SELECT " DRAFT_COLUMNS " FROM drafts d WHERE d.id = ?");
  stmt.bind_all(draft_id);
  if (!stmt.step()) return std::nullopt;
  return read_draft(stmt.row());
}

std::string not_found(Id draft_id) { return "草稿不存在: " + std::to_string(draft_id); }

OutboundDraft require_draft(Connection& conn, Id draft_id) {
  auto draft = load_draft(conn, draft_id);
  if (!draft) throw ValueError(not_found(draft_id));
  // The move is needed because *draft is not a plain local name; without it the whole draft would
  // be copied.
  return std::move(*draft);
}

// Call it after begin_write: the status it checks then cannot be changed by another writer before
// the caller's own write. The refusal text is the caller's, so each operation reports its own
// reason.
OutboundDraft require_editing(Connection& conn, Id draft_id, const char* refusal) {
  auto draft = require_draft(conn, draft_id);
  if (draft.status != DRAFT_EDITING) throw ValueError(refusal);
  return draft;
}

std::string normalize_account(std::string_view email) {
  return unicode::to_lower(unicode::python_trim(email));
}

// Empty text is stored as null.
SqlValue nullable_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return *text;
}

// A field without a value and one with empty text both become null. It cannot tell "not given"
// from "given as null", so callers test given() first.
SqlValue nullable_text(const Field<std::string>& field) {
  if (!field.has_value() || field.value().empty()) return nullptr;
  return field.value();
}

// Null means "clear the list" and is stored as an empty JSON array, not as SQL null. Only for
// given fields: anything that is not null is read through value().
SqlValue address_field(const Field<AddressList>& field) {
  if (field.is_null()) return address_list_json(std::nullopt);
  return address_list_json(field.value());
}

// Packs the ids into one bound value that json_each unpacks in SQL. The statement text stays the
// same for any number of ids, and no limit on bound parameters applies.
std::string json_id_array(std::span<const Id> ids) {
  json::Json arr = json::Json::array();
  for (Id id : ids) arr.push_back(id);
  return json::dump_compact_ascii(arr);
}

// The extension is written without its dot and in lower case, because mime_type_for_filename
// compares it exactly with a lower-cased suffix.
struct ExtensionType {
  const char* extension;
  const char* type;
};

// Lower-case extensions of the files people usually attach.
constexpr ExtensionType EXTENSION_TYPES[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"epub", "application/epub+zip"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
};

}  // namespace

void validate_address(std::string_view address) {
  // The address goes verbatim into the SMTP envelope and the To/Cc headers,
  // so a name form such as "张三<a@b>" or a list "a,b@c" must not pass as one
  // address: it would be refused at RCPT or read as other recipients.
  const bool breaks_envelope = std::any_of(address.begin(), address.end(), [](char c) {
    // Where char is signed, the bytes of UTF-8 text are negative and would count as below 32. The
    // cast keeps them out of the control range, so this test refuses only ASCII characters and
    // leaves the rest to is_plausible_address.
    const auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127 || std::string_view("<>,;\"()\\").find(c) != std::string_view::npos;
  });
  if (breaks_envelope || !is_plausible_address(address)) throw ValueError("收件人地址无效: " + std::string(address));
}

std::string address_list_json(const std::optional<AddressList>& addresses) {
  json::Json arr = json::Json::array();
  if (addresses) {
    std::set<std::string> seen;
    for (const auto& item : *addresses) {
      std::string address = unicode::python_trim(item);
      if (address.empty()) continue;
      validate_address(address);
      // The set takes its own copy first, which is why the string may then be moved into the
      // array.
      if (seen.insert(address).second) arr.push_back(std::move(address));
    }
  }
  return json::dump_stored(arr);
}

// Reduces a supplied name to a bare file name that is never empty: "C:\docs\..report.pdf." becomes
// "report.pdf", and ".bashrc" becomes "bashrc".
std::string clean_attachment_filename(std::string_view filename) {
  // Normalization must come first: NFKC turns full-width slashes, backslashes and dots into their
  // ASCII forms, which the steps below then handle. Run later, it could bring a separator back
  // into a finished name.
  std::string name = unicode::nfkc(filename);
  std::replace(name.begin(), name.end(), '\\', '/');
  // A name that ends in a separator, such as "docs/", is left empty here and ends as "unnamed".
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // Control characters are all ASCII, so a byte-wise pass keeps UTF-8 intact.
  for (char& c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = '_';
  }
  // Runs after the control characters were replaced, so a trailing tab is already "_" and stays:
  // "a.txt" plus a tab gives "a.txt_".
  name = unicode::python_trim(name);
  // Finds nothing both for an empty name and for one made only of dots, so "", "." and ".." all
  // take the fallback.
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return "unnamed";
  // Cuts dots at both ends and keeps inner ones. For "..a.b." the first other character is at 2
  // and the last at 4, so 4 - 2 + 1 = 3 characters remain: "a.b".
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  return name.empty() ? "unnamed" : name;
}

// Looks only at the text after the last dot, ignoring ASCII case: "backup.tar.GZ" is judged as
// "gz". No dot, a dot at the very end, or an extension not in the table gives the generic binary
// type.
std::string mime_type_for_filename(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < filename.size()) {
    const std::string ext = unicode::ascii_lower(filename.substr(dot + 1));
    for (const auto& entry : EXTENSION_TYPES) {
      if (ext == entry.extension) return entry.type;
    }
  }
  return "application/octet-stream";
}

// The one source of sessions for the methods below, so initialize() has run before any of them
// prepares a statement.
storage::Session DraftService::open() {
  db_.initialize();
  return db_.session();
}

std::optional<OutboundDraft> DraftService::get(Id draft_id) {
  auto conn = open();
  return load_draft(conn, draft_id);
}

// An absent filter is bound as null, which switches its condition off; ?1 and ?2 are numbered so
// that one bound value serves both uses. A filter that is present but empty still applies and is
// compared as empty text. Newest change first, with the id settling equal times so the order is
// stable.
std::vector<OutboundDraft> DraftService::list_drafts(std::optional<std::string_view> status,
                                                     std::optional<std::string_view> account_email) {
  auto conn = open();
  auto stmt = conn.prepare("SELECT " DRAFT_COLUMNS
                           " FROM drafts d JOIN accounts a ON a.id = d.account_id"
                           " WHERE (?1 IS NULL OR d.status = ?1) AND (?2 IS NULL OR a.email_address = ?2)"
                           " ORDER BY d.updated_at DESC, d.id DESC");
  stmt.bind(1, status ? SqlValue(std::string(*status)) : SqlValue(nullptr));
  stmt.bind(2, account_email ? SqlValue(normalize_account(*account_email)) : SqlValue(nullptr));
  std::vector<OutboundDraft> out;
  for (const Row& r : stmt.rows()) out.push_back(read_draft(r));
  return out;
}

std::vector<DraftPart> DraftService::list_attachments(Id draft_id) {
  auto conn = open();
  auto stmt = conn.prepare(
      "SELECT id, draft_id, blob_id, position, filename, mime_type FROM draft_parts"
      " WHERE draft_id = ? ORDER BY position");
  stmt.bind_all(draft_id);
  std::vector<DraftPart> out;
  for (const Row& r : stmt.rows()) out.push_back(read_part(r));
  return out;
}

// Ids without a blob row are simply missing from the map, so callers must look up rather than
// index blindly. A repeated id yields one entry.
std::map<Id, std::int64_t> DraftService::blob_sizes(std::span<const Id> blob_ids) {
  std::map<Id, std::int64_t> out;
  if (blob_ids.empty()) return out;
  auto conn = open();
  auto stmt = conn.prepare("SELECT id, size FROM blobs WHERE id IN (SELECT value FROM json_each(?))");
  stmt.bind_all(json_id_array(blob_ids));
  for (const Row& r : stmt.rows()) out.emplace(r.get<Id>(0), r.get<std::int64_t>(1));
  return out;
}

// Filters the given ids down to those that belong to the artifact. The result follows neither the
// order nor the repeats of the input: asking for 7, 7, 9 where only 7 belongs gives a single 7.
std::vector<Id> DraftService::owned_part_ids(Id artifact_id, std::span<const Id> part_ids) {
  std::vector<Id> out;
  if (part_ids.empty()) return out;
  auto conn = open();
  auto stmt = conn.prepare(
      "SELECT id FROM mime_parts WHERE artifact_id = ? AND id IN (SELECT value FROM json_each(?))");
  stmt.bind_all(artifact_id, json_id_array(part_ids));
  for (const Row& r : stmt.rows()) out.push_back(r.get<Id>(0));
  return out;
}

std::optional<DraftVersion> DraftService::get_version(Id version_id) {
  auto conn = open();
  auto stmt = conn.prepare("SELECT " VERSION_COLUMNS " FROM draft_versions WHERE id = ?");
  stmt.bind_all(version_id);
  if (!stmt.step()) return std::nullopt;
  return read_version(stmt.row());
}

// Numbers start at 1, because freeze adds one to a counter that create sets to 0; a draft that was
// never frozen therefore has no version to find.
std::optional<DraftVersion> DraftService::find_version(Id draft_id, std::int64_t version) {
  auto conn = open();
  auto stmt = conn.prepare("SELECT " VERSION_COLUMNS " FROM draft_versions WHERE draft_id = ? AND version = ?");
  stmt.bind_all(draft_id, version);
  if (!stmt.step()) return std::nullopt;
  return read_version(stmt.row());
}

std::vector<DraftVersion> DraftService::list_versions(Id draft_id) {
  auto conn = open();
  auto stmt = conn.prepare("SELECT " VERSION_COLUMNS " FROM draft_versions WHERE draft_id = ? ORDER BY version");
  stmt.bind_all(draft_id);
  std::vector<DraftVersion> out;
  for (const Row& r : stmt.rows()) out.push_back(read_version(r));
  return out;
}

std::vector<DraftVersionPart> DraftService::list_version_parts(Id version_id) {
  auto conn = open();
  auto stmt = conn.prepare("SELECT " VERSION_PART_COLUMNS
                           " FROM draft_version_parts WHERE version_id = ? ORDER BY position");
  stmt.bind_all(version_id);
  std::vector<DraftVersionPart> out;
  for (const Row& r : stmt.rows()) out.push_back(read_version_part(r));
  return out;
}

// Lists candidates only, earliest first, and reserves nothing. A caller must still win
// claim_scheduled for each id before sending it, since the schedule may be gone by then.
std::vector<Id> DraftService::list_due_scheduled(UtcTime now, std::int64_t limit) {
  auto conn = open();
  auto stmt = conn.prepare(
      "SELECT id FROM drafts WHERE status = 'frozen' AND scheduled_at IS NOT NULL AND scheduled_at <= ?"
      " ORDER BY scheduled_at, id LIMIT ?");
  // SQLite reads a negative LIMIT as no limit at all, so -1 is raised to 0 and returns no rows
  // instead of the whole backlog.
  stmt.bind_all(format_db_time(now), std::max<std::int64_t>(limit, 0));
  std::vector<Id> out;
  for (const Row& r : stmt.rows()) out.push_back(r.get<Id>(0));
  return out;
}

// The account is created on first use. The unnamed lock argument is not read: its type makes
// callers show that they hold the write lock.
OutboundDraft DraftService::create(const storage::WriteLockHeld&, const NewDraft& input) {
  const std::string account = normalize_account(input.account_email);
  if (account.empty()) throw ValueError("邮箱账户不能为空");
  // Address checks before any write.
  const std::string to = address_list_json(input.to);
  const std::string cc = address_list_json(input.cc);
  const std::string bcc = address_list_json(input.bcc);

  auto conn = open();
  // The account lookup, its possible insert and the draft insert share this transaction, so a
  // failed draft insert does not leave a new account behind.
  auto tx = conn.begin_write();
  auto account_id = conn.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", account);
  if (!account_id) {
    storage::Account row;
    row.email_address = account;
    account_id = storage::insert_account(conn, row);
  }
  const std::string now = format_db_time(clock_.now());
  // Version 0 means "never frozen"; the first freeze writes version 1. Both time columns take the
  // same instant.
  const Id id = storage::Insert("drafts")
                    .set("account_id", *account_id)
                    .set("to_json", to)
                    .set("cc_json", cc)
                    .set("bcc_json", bcc)
                    .set("subject", input.subject)
                    .set("body_text", input.body_text)
                    .set("body_html", nullable_text(input.body_html))
                    .set("quote_text", nullable_text(input.quote_text))
                    .set("quote_html", nullable_text(input.quote_html))
                    .set("signature_text", storage::to_sql_value(input.signature_text))
                    .set("signature_id", nullable_text(input.signature_id))
                    .set("in_reply_to", storage::to_sql_value(input.in_reply_to))
                    .set("references_json", storage::to_sql_value(input.references_json))
                    .set("status", std::string(DRAFT_EDITING))
                    .set("current_version", std::int64_t{0})
                    .set("created_at", now)
                    .set("updated_at", now)
                    .run(conn);
  auto draft = require_draft(conn, id);
  tx.commit();
  return draft;
}

// A patch: columns whose field was not given keep their value. The edit is refused unless the
// draft is still in editing.
OutboundDraft DraftService::update(const storage::WriteLockHeld&, Id draft_id, const DraftChanges& c) {
  auto conn = open();
  auto tx = conn.begin_write();
  const auto before = require_editing(conn, draft_id, "冻结后的草稿不能编辑");
  // Optimistic check: the caller sends back the updated_at it last read, and any difference means
  // someone else wrote in between. The error carries the stored time. Without a base time the
  // check is skipped and the last writer wins.
  if (c.base_updated_at && before.updated_at != c.base_updated_at) throw DraftConflictError(before.updated_at);
  UtcTime stamp = clock_.now();
  // Keeps updated_at strictly rising, even if the clock stands still or steps back. With
  // 10:00:00.000005 stored and the same time on the clock, the stamp becomes 10:00:00.000006.
  // Otherwise two edits could share a stamp, and a stale base time would pass the conflict check.
  if (before.updated_at && stamp <= *before.updated_at) stamp = *before.updated_at + std::chrono::microseconds(1);
  auto upd = storage::update_drafts();
  if (c.to.given()) upd.set("to_json", address_field(c.to));
  if (c.cc.given()) upd.set("cc_json", address_field(c.cc));
  if (c.bcc.given()) upd.set("bcc_json", address_field(c.bcc));
  // Subject and body text are read back as plain strings, so a null field is stored as empty text.
  // The optional columns below become null instead.
  if (c.subject.given()) upd.set("subject", c.subject.has_value() ? c.subject.value() : std::string());
  if (c.body_text.given()) upd.set("body_text", c.body_text.has_value() ? c.body_text.value() : std::string());
  if (c.body_html.given()) upd.set("body_html", nullable_text(c.body_html));
  if (c.quote_text.given()) upd.set("quote_text", nullable_text(c.quote_text));
  if (c.quote_html.given()) upd.set("quote_html", nullable_text(c.quote_html));
  if (c.signature_text.given()) {
    // Unlike its neighbours, an empty signature stays empty text and is not folded to null, so "no
    // text" and "not set" remain distinct.
    upd.set("signature_text", c.signature_text.has_value() ? SqlValue(c.signature_text.value()) : SqlValue(nullptr));
  }
  if (c.signature_id.given()) upd.set("signature_id", nullable_text(c.signature_id));
  if (c.in_reply_to.given()) upd.set("in_reply_to", nullable_text(c.in_reply_to));
  if (c.references_json.given()) upd.set("references_json", nullable_text(c.references_json));
  // The adjusted stamp must be passed here, not a fresh clock reading, or the rising order set up
  // above is lost.
  upd.where(storage::Condition::eq("id", draft_id)).run(conn, stamp);
  auto draft = require_draft(conn, draft_id);
  tx.commit();
  return draft;
}

void DraftService::delete_draft(const storage::WriteLockHeld&, Id draft_id) {
  auto conn = open();
  auto tx = conn.begin_write();
  require_editing(conn, draft_id, "冻结后的草稿不能删除");
  // A draft that came back to editing after a send that failed or whose
  // outcome is unknown keeps that attempt: it says what may have reached
  // the recipients, so neither it nor its version may go.
  if (conn.scalar<std::int64_t>("SELECT EXISTS (SELECT 1 FROM send_attempts sa JOIN draft_versions v"
                                " ON v.id = sa.draft_version_id WHERE v.draft_id = ?)",
                                draft_id)
          .value_or(0)) {
    throw ValueError(kDraftWithAttemptsMessage);
  }
  // Only the link rows go. The blobs stay, because attach_blob lets several drafts and versions
  // share one blob row.
  conn.execute("DELETE FROM draft_parts WHERE draft_id = ?", draft_id);
  // Versions and their parts go by cascade.
  conn.execute("DELETE FROM drafts WHERE id = ?", draft_id);
  tx.commit();
}

// Stores the bytes first, then hands their hash, key and size to attach_blob, which holds the
// name, type and status rules for both ways of attaching.
DraftPart DraftService::add_attachment(const storage::WriteLockHeld& held, Id draft_id, std::string_view filename,
                                       const Bytes& content, std::optional<std::string_view> mime_type,
                                       std::optional<std::int64_t> max_bytes) {
  return attach_blob(held, draft_id, filename, blobs_.put_bytes(content, max_bytes), mime_type);
}

// For content that is already in the blob store. Name and type are settled before the transaction
// opens, so invalid input never takes the database write lock.
DraftPart DraftService::attach_blob(const storage::WriteLockHeld&, Id draft_id, std::string_view filename,
                                    const archive::BlobInfo& info, std::optional<std::string_view> mime_type) {
  const std::string name = clean_attachment_filename(filename);
  // An empty type counts as absent. The guess uses the cleaned name, so "report.pdf." is still
  // recognised as a PDF once its final dot is gone.
  std::string type = mime_type && !mime_type->empty() ? std::string(*mime_type) : mime_type_for_filename(name);
  // A multipart type names a structure of parts, which a file's bytes are not.
  if (unicode::ascii_lower(unicode::ascii_trim(type)).starts_with("multipart/")) type = "application/octet-stream";
  // A line break in the type could start a new header line if it is written into a mail header,
  // hence the refusal.
  if (type.find('/') == std::string::npos || type.find_first_of("\r\n") != std::string::npos ||
      unicode::to_u32(type).size() > MAX_MIME_TYPE_CHARS) {
    throw ValueError("无效的 MIME 类型");
  }

  auto conn = open();
  auto tx = conn.begin_write();
  require_editing(conn, draft_id, "冻结后的草稿不能添加附件");
  // Content is identified by its hash: attaching the same bytes twice gives two draft_parts rows
  // that point to one blobs row.
  auto blob_id = conn.scalar<Id>("SELECT id FROM blobs WHERE sha256 = ?", info.sha256);
  if (!blob_id) {
    storage::Blob row;
    row.sha256 = info.sha256;
    row.relative_key = info.relative_key;
    row.size = info.size;
    row.state = "verified";
    row.verified_at = clock_.now();
    blob_id = storage::insert_blob(conn, row);
  }
  // Uses the highest position, not the count, because removals leave gaps: with 1 and 3 left the
  // next is 4, while counting would give 3 again. An empty draft starts at 1.
  const auto position =
      conn.scalar<std::int64_t>("SELECT COALESCE(MAX(position), 0) + 1 FROM draft_parts WHERE draft_id = ?",
                                draft_id)
          .value_or(1);
  const Id part_id = storage::Insert("draft_parts")
                         .set("draft_id", draft_id)
                         .set("blob_id", *blob_id)
                         .set("position", position)
                         .set("filename", name)
                         .set("mime_type", type)
                         .run(conn);
  tx.commit();
  return DraftPart{part_id, draft_id, *blob_id, position, name, type};
}

void DraftService::remove_attachment(const storage::WriteLockHeld&, Id draft_id, Id part_id) {
  auto conn = open();
  auto tx = conn.begin_write();
  require_editing(conn, draft_id, "冻结后的草稿不能移除附件");
  // The draft id is part of the condition, so a part id of another draft matches nothing and is
  // reported below. Remaining parts keep their positions, and the blob is not deleted.
  conn.execute("DELETE FROM draft_parts WHERE id = ? AND draft_id = ?", part_id, draft_id);
  // Must directly follow the DELETE, since changes() reports on the latest statement.
  if (conn.changes() != 1) throw ValueError("附件不属于该草稿: " + std::to_string(part_id));
  tx.commit();
}

// May be repeated: a draft already frozen or sent answers with its current version and ignores the
// new input, including a new schedule. Only an editing draft gets a new snapshot.
DraftSnapshot DraftService::freeze(const storage::WriteLockHeld&, Id draft_id, const FreezeInput& input) {
  auto conn = open();
  auto tx = conn.begin_write();
  const auto draft = require_draft(conn, draft_id);
  if (draft.status == DRAFT_FROZEN || draft.status == DRAFT_SENT) {
    auto version_id = conn.scalar<Id>("SELECT id FROM draft_versions WHERE draft_id = ? AND version = ?",
                                      draft_id, draft.current_version);
    // current_version names the snapshot of a frozen or sent draft, so a missing row means
    // inconsistent data and not a caller's mistake, hence the different error type.
    if (!version_id) throw RuntimeError("冻结草稿缺少版本快照");
    return DraftSnapshot{draft_id, *version_id, draft.current_version};
  }
  if (draft.status != DRAFT_EDITING) throw ValueError("草稿状态不允许冻结: " + draft.status);

  // The counter is not reset when a draft returns to editing. Frozen as 1, edited and frozen
  // again, it becomes 2, and version 1 stays as it was.
  const std::int64_t number = draft.current_version + 1;
  const UtcTime now = clock_.now();
  // The draft's own signature text is used only when the input has none; a plain signature that is
  // present but empty still wins. Signature HTML, image lists and the footer come from the input
  // alone, as the draft has no such columns.
  const Id version_id =
      storage::Insert("draft_versions")
          .set("draft_id", draft_id)
          .set("version", number)
          .set("to_json", draft.to_json)
          .set("cc_json", draft.cc_json)
          .set("bcc_json", draft.bcc_json)
          .set("subject", draft.subject)
          .set("body_text", draft.body_text)
          .set("quote_text", storage::to_sql_value(draft.quote_text))
          .set("quote_html", storage::to_sql_value(draft.quote_html))
          .set("signature_snapshot",
               storage::to_sql_value(input.signature_plain ? input.signature_plain : draft.signature_text))
          .set("signature_html", storage::to_sql_value(input.signature_html))
          .set("signature_images_json", storage::to_sql_value(input.signature_images_json))
          .set("body_html", storage::to_sql_value(draft.body_html))
          .set("body_images_json", storage::to_sql_value(input.body_images_json))
          .set("in_reply_to", storage::to_sql_value(draft.in_reply_to))
          .set("references_json", storage::to_sql_value(draft.references_json))
          .set("brand_footer", storage::to_sql_value(input.brand_footer))
          .set("frozen_at", format_db_time(now))
          .run(conn);
  // Copies the rows, not the content: both tables point to the same blobs. Later changes to the
  // draft's attachments do not touch these copies.
  conn.execute(
      "INSERT INTO draft_version_parts (version_id, blob_id, position, filename, mime_type)"
      " SELECT ?, blob_id, position, filename, mime_type FROM draft_parts WHERE draft_id = ? ORDER BY position",
      version_id, draft_id);
  // Status, version number and schedule change in one statement within the transaction that
  // inserted the snapshot, so no reader sees a frozen draft whose version is missing. Without a
  // requested time the schedule is set to null.
  storage::update_drafts()
      .set("status", std::string(DRAFT_FROZEN))
      .set("current_version", number)
      .set("scheduled_at", storage::to_sql_value(input.scheduled_at))
      .where(storage::Condition::eq("id", draft_id))
      .run(conn, now);
  tx.commit();
  return DraftSnapshot{draft_id, version_id, number};
}

// Takes no lock argument itself; unfreeze and unschedule ask their callers for it. Frozen is the
// only state it accepts.
OutboundDraft DraftService::return_to_editing(Id draft_id) {
  auto conn = open();
  auto tx = conn.begin_write();
  const auto draft = require_draft(conn, draft_id);
  if (draft.status != DRAFT_FROZEN) throw ValueError("草稿状态不允许退回编辑: " + draft.status);
  // Attempts under way or already delivered block the return, since editing would then allow a
  // second send of the same mail. Attempts in another status do not block it here, but still
  // prevent delete_draft.
  const auto live = conn.scalar<std::int64_t>(
      "SELECT COUNT(*) FROM send_attempts sa JOIN draft_versions v ON v.id = sa.draft_version_id"
      " WHERE v.draft_id = ? AND sa.status IN ('preparing', 'prepared', 'sending', 'accepted', 'complete')",
      draft_id);
  if (live.value_or(0) > 0) throw ValueError("存在进行中或已投递的发送尝试，不能退回编辑");
  storage::update_drafts()
      .set("status", std::string(DRAFT_EDITING))
      .set("scheduled_at", nullptr)
      .where(storage::Condition::eq("id", draft_id))
      .run(conn, clock_.now());
  auto updated = require_draft(conn, draft_id);
  tx.commit();
  return updated;
}

OutboundDraft DraftService::unfreeze(const storage::WriteLockHeld&, Id draft_id) { return return_to_editing(draft_id); }

// Does more than clear the time: the draft becomes editable again. A missing draft and one without
// a schedule give the same error. The status and attempt checks are made inside
// return_to_editing's own transaction.
OutboundDraft DraftService::unschedule(const storage::WriteLockHeld&, Id draft_id) {
  const auto draft = get(draft_id);
  if (!draft || !draft->scheduled_at) throw ValueError("草稿没有排定的发送: " + std::to_string(draft_id));
  return return_to_editing(draft_id);
}

// Answers true to the one caller that may send; the draft stays frozen but is no longer listed as
// due. The now argument decides whether the time has come, while the service clock stamps the
// change, so pass the same now as to list_due_scheduled.
bool DraftService::claim_scheduled(const storage::WriteLockHeld&, Id draft_id, UtcTime now) {
  auto conn = open();
  auto tx = conn.begin_write();
  // Compare-and-clear in one statement: of concurrent claimers only the one
  // whose update still finds the schedule changes a row.
  const std::int64_t changed =
      storage::update_drafts()
          .set("scheduled_at", nullptr)
          .where(storage::Condition::all_of({
              storage::Condition::eq("id", draft_id),
              storage::Condition::sql("status = 'frozen'"),
              storage::Condition::is_not_null("scheduled_at"),
              storage::Condition::sql("scheduled_at <= ?", {format_db_time(now)}),
          }))
          .run(conn, clock_.now());
  if (changed != 1) return false;  // the rollback leaves nothing behind
  tx.commit();
  return true;
}

// Drops the schedule whatever the status and leaves the status alone. A draft that is missing or
// has no schedule is no error: the second condition then matches no row, so its update time does
// not move either.
void DraftService::clear_scheduled(const storage::WriteLockHeld&, Id draft_id) {
  auto conn = open();
  auto tx = conn.begin_write();
  storage::update_drafts()
      .set("scheduled_at", nullptr)
      .where(storage::Condition::all_of({
          storage::Condition::eq("id", draft_id),
          storage::Condition::is_not_null("scheduled_at"),
      }))
      .run(conn, clock_.now());
  tx.commit();
}

}  // namespace brevant::outbound
