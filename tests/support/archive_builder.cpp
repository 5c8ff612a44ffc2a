#include "support/archive_builder.h"

#include <array>
#include <utility>

#include "utils/error.h"

namespace brevant::test {

Bytes to_rfc822(const MessageSpec& spec) {
  std::string out;
  auto header = [&](const char* name, const std::string& value) {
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
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  out += spec.body;
  out += "\r\n";
  return Bytes(std::move(out));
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
  database_->initialize();
}

archive::IngestResult ArchiveBuilder::add(const Bytes& raw, std::optional<archive::RemoteMessageLocation> remote) {
  return service_->ingest_raw(raw, remote, std::nullopt, write_lock_);
}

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
  throw ValueError("unknown table " + table);
}

}  // namespace brevant::test
