#pragma once
// A small archive with drafts, the delivery service over it, and fakes of the
// two ports delivery reaches the outside through.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "outbound/draft_service.h"
#include "outbound/outbound_service.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace brevant::outbound::test_delivery {

struct SmtpCall {
  Bytes raw;
  std::string sender;
  std::vector<std::string> recipients;
  bool write_lock_free = false;  // nobody held write_lock during the exchange
};

// Answers each send with `respond` (the final reply by default). `wait_for_stop`
// blocks until the stop token fires, then throws CancelledError, as the real
// transport does when its socket is cut.
class FakeSmtp final : public SmtpTransport {
 public:
  explicit FakeSmtp(std::mutex* write_lock = nullptr) : write_lock_(write_lock) {}
  std::function<SmtpSendResult(const SmtpCall&)> respond;
  bool wait_for_stop = false;
  std::atomic<bool> in_send{false};

  SmtpSendResult send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                      std::stop_token stop) override;
  std::vector<SmtpCall> calls() const;

 private:
  std::mutex* write_lock_;
  mutable std::mutex mutex_;
  std::vector<SmtpCall> calls_;
};

struct AppendCall {
  std::string mailbox;
  Bytes raw;
  UtcTime message_date;
};

class FakeAppender final : public remote::SentAppender {
 public:
  std::function<void()> fail;  // throws to fail the append
  bool wait_for_stop = false;
  std::atomic<bool> in_append{false};
  void append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date, std::stop_token stop) override;
  std::vector<AppendCall> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AppendCall> calls_;
};

class DeliveryArchive {
 public:
  DeliveryArchive();
  ~DeliveryArchive();

  test::TempDir dir;
  storage::ArchiveDatabase db;
  archive::BlobStore blobs;
  archive::ArchiveService archive;
  ManualClock clock;
  DraftService drafts;
  std::mutex write_lock;
  std::mutex delivery_lock;

  // A new draft of me@example.test (the account row made on the way).
  storage::Id draft(const std::vector<std::string>& to, const std::vector<std::string>& cc = {},
                    const std::vector<std::string>& bcc = {}, const std::string& subject = "Hello");
  storage::Id attach(storage::Id draft_id, const std::string& filename, const std::string& content);
  void set_policy(const std::string& policy, std::optional<std::string> mailbox = "Sent");

  // The service with the fixture's locks and clock; smtp_for answers `smtp`.
  std::unique_ptr<OutboundService> service(std::shared_ptr<SmtpTransport> smtp,
                                           OutboundServiceOptions options = {});

  storage::Session session();
  template <class... A>
  std::int64_t count(storage::SqlText sql, const A&... args) {
    auto conn = session();
    return conn.scalar<std::int64_t>(sql, args...).value_or(-1);
  }
  template <class... A>
  std::optional<std::string> text(storage::SqlText sql, const A&... args) {
    auto conn = session();
    return conn.scalar<std::string>(sql, args...);
  }
  template <class... A>
  void exec(storage::SqlText sql, const A&... args) {
    auto conn = session();
    conn.execute(sql, args...);
  }
  storage::SendAttempt attempt(storage::Id attempt_id);
  std::string draft_status(storage::Id draft_id);
  Bytes artifact_bytes(storage::Id artifact_id);
};

}  // namespace brevant::outbound::test_delivery
