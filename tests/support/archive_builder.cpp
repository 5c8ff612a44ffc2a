/*
 * Builds raw mail messages and a working archive for tests to store them in. The message functions
 * turn a MessageSpec into RFC 822 bytes, and ArchiveBuilder passes such bytes to the archive
 * service over a real database and blob store under one root directory. Tests can then check the
 * effect by counting table rows.
 */
#include "support/archive_builder.h"

#include <array>
#include <utility>

#include "utils/crypto.h"
#include "utils/error.h"

namespace brevant::test {

namespace {

// Leaves the header block open: each caller adds its own Content-Type and the blank line that ends
// the headers.
std::string headers_of(const MessageSpec& spec) {
  std::string out;
  auto header = [&](const char* name, const std::string& value) {
    // An empty field leaves its header out altogether, which lets a test build a message without,
    // say, a Message-ID.
    if (value.empty()) return;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  header("From", spec.from);
  header("To", spec.to);
  header("Cc", spec.cc);
  header("Reply-To", spec.reply_to);
  header("Subject", spec.subject);
  header("Date", spec.date);
  header("Message-ID", spec.message_id);
  header("In-Reply-To", spec.in_reply_to);
  header("References", spec.references);
  out += "MIME-Version: 1.0\r\n";
  return out;
}

}  // namespace

Bytes to_rfc822(const MessageSpec& spec) {
  std::string out = headers_of(spec);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  out += spec.body;
  out += "\r\n";
  return Bytes(std::move(out));
}

Bytes with_attachment(const MessageSpec& spec, const std::string& filename, std::string_view content) {
  const std::string encoded = crypto::base64_encode(content);
  std::string out = headers_of(spec);
  // The boundary is fixed as "b", so a body with a line starting with --b would be cut into extra
  // parts.
  out += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n";
  out += spec.body;
  out += "\r\n--b\r\nContent-Type: application/octet-stream; name=\"" + filename + "\"\r\n";
  out += "Content-Disposition: attachment; filename=\"" + filename + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // MIME limits base64 lines to 76 characters, so 200 encoded characters become lines of 76, 76
  // and 48. Empty content writes no line.
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  out += "--b--\r\n";
  return Bytes(std::move(out));
}

std::string long_text(std::size_t bytes) {
  std::string text;
  // Adds whole numbered lines until the size is reached, so the result has at least the requested
  // bytes and overshoots by less than one line. Asking for 0 gives an empty text.
  for (int i = 0; text.size() < bytes; ++i) text += "第 " + std::to_string(i) + " 行：一封很长的邮件正文 long text\r\n";
  return text;
}

archive::RemoteMessageLocation location(std::int64_t uid, const std::string& mailbox, const std::string& account,
                                        const std::string& role, std::vector<std::string> flags,
                                        const std::string& uid_validity) {
  archive::RemoteMessageLocation loc;
  loc.account_email = account;
  loc.mailbox_name = mailbox;
  loc.uid_validity = uid_validity;
  loc.imap_uid = uid;
  loc.mailbox_role = role;
  loc.flags = std::move(flags);
  return loc;
}

ArchiveBuilder::ArchiveBuilder(const std::filesystem::path& root, const Clock& clock)
    : database_(std::make_unique<storage::ArchiveDatabase>((root / "data" / "brevant.db").string())),
      blobs_(std::make_unique<archive::BlobStore>(root / "store" / "blobs")),
      service_(std::make_unique<archive::ArchiveService>(*database_, *blobs_, nullptr, clock)) {
  // Runs last, after the service has already been given the database, so the builder is ready for
  // add and count once constructed.
  database_->initialize();
}

archive::IngestResult ArchiveBuilder::add(const Bytes& raw, std::optional<archive::RemoteMessageLocation> remote) {
  // Each add passes the builder's one write_lock_, so all ingests through this object share the
  // same lock.
  return service_->ingest_raw(raw, remote, std::nullopt, write_lock_);
}

// A table name cannot be bound as an SQL parameter, so each countable table has its own fixed
// query and the argument only selects one. A new table needs a new entry here, with the array size
// raised to match.
std::int64_t ArchiveBuilder::count(const std::string& table) {
  struct CountQuery {
    std::string_view table;
    storage::SqlText sql;
  };
  static constexpr std::array<CountQuery, 10> kCounts{{
      {"blobs", "SELECT COUNT(*) FROM blobs"},
      {"message_artifacts", "SELECT COUNT(*) FROM message_artifacts"},
      {"mime_parts", "SELECT COUNT(*) FROM mime_parts"},
      {"accounts", "SELECT COUNT(*) FROM accounts"},
      {"mailboxes", "SELECT COUNT(*) FROM mailboxes"},
      {"mailbox_epochs", "SELECT COUNT(*) FROM mailbox_epochs"},
      {"mailbox_entries", "SELECT COUNT(*) FROM mailbox_entries"},
      {"mailbox_entry_observations", "SELECT COUNT(*) FROM mailbox_entry_observations"},
      {"location_events", "SELECT COUNT(*) FROM location_events"},
      {"local_message_states", "SELECT COUNT(*) FROM local_message_states"},
  }};
  for (const auto& query : kCounts) {
    if (query.table == table) {
      auto session = database_->session();
      return session.scalar<std::int64_t>(storage::Sql(query.sql)).value_or(0);
    }
  }
  // A misspelt name throws, where returning 0 could let a test that expects no rows pass by
  // mistake.
  throw ValueError("unknown table " + table);
}

}  // namespace brevant::test
