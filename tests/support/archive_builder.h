#pragma once
// A fresh archive filled through the real writers: every message goes through
// ArchiveService::ingest_raw, so its rows are what ingestion stores. Shared by
// the ingestion, list, group and sync tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "storage/database.h"
#include "utils/time.h"

namespace brevant::test {

// A hand-made message; to_rfc822 turns it into CRLF bytes.
struct MessageSpec {
  std::string from = "Alice <alice@example.com>";
  std::string to = "Bob <bob@example.com>";
  std::string cc;        // no header when empty
  std::string reply_to;  // no header when empty
  std::string subject = "Hello";
  std::string message_id;   // "<...>"; no header when empty
  std::string in_reply_to;  // no header when empty
  std::string references;   // no header when empty
  std::string date = "Mon, 01 Jun 2026 09:30:00 +0000";
  std::string body = "Hello there.";
};
Bytes to_rfc822(const MessageSpec& spec);
// A message with `spec`'s headers, its body as a text part, and one
// attachment `filename` holding `content` (base64 in lines of 76).
Bytes with_attachment(const MessageSpec& spec, const std::string& filename, std::string_view content);
// A text body of at least `bytes` bytes: numbered lines, Chinese and ASCII.
std::string long_text(std::size_t bytes);

// A location in "INBOX" of "me@example.com" unless told otherwise.
archive::RemoteMessageLocation location(std::int64_t uid, const std::string& mailbox = "INBOX",
                                        const std::string& account = "me@example.com",
                                        const std::string& role = "inbox",
                                        std::vector<std::string> flags = {},
                                        const std::string& uid_validity = "1");

class ArchiveBuilder {
 public:
  // The database at <root>/data/brevant.db and the blobs at <root>/store/blobs,
  // the archive's own layout; initialised. `clock` must outlive the builder.
  explicit ArchiveBuilder(const std::filesystem::path& root, const Clock& clock = SystemClock::instance());

  storage::ArchiveDatabase& database() { return *database_; }
  const archive::BlobStore& blobs() const { return *blobs_; }
  archive::ArchiveService& service() { return *service_; }
  std::mutex& write_lock() { return write_lock_; }

  archive::IngestResult add(const Bytes& raw, std::optional<archive::RemoteMessageLocation> remote = std::nullopt);
  archive::IngestResult add(const MessageSpec& spec,
                            std::optional<archive::RemoteMessageLocation> remote = std::nullopt) {
    return add(to_rfc822(spec), std::move(remote));
  }

  // Counts the rows of one of the archive's tables (our own table names only).
  std::int64_t count(const std::string& table);

 private:
  std::unique_ptr<storage::ArchiveDatabase> database_;
  std::unique_ptr<archive::BlobStore> blobs_;
  std::unique_ptr<archive::ArchiveService> service_;
  std::mutex write_lock_;
};

}  // namespace brevant::test
