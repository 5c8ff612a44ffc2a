#include "delivery_fixture.h"

#include <chrono>
#include <thread>

#include "storage/writers.h"

namespace brevant::outbound::test_delivery {

using namespace std::chrono_literals;
using storage::Id;

namespace {
// Does not return normally: without a stop request it keeps polling.
void wait_until_stopped(const std::stop_token& stop) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  throw CancelledError();
}
}  // namespace

SmtpSendResult FakeSmtp::send(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients,
                              std::stop_token stop) {
  SmtpCall call{raw, sender, recipients, false};
  if (write_lock_ && write_lock_->try_lock()) {
    call.write_lock_free = true;
    write_lock_->unlock();
  }
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  // Set after the call is recorded, so a test that waits for this flag will find the call in
  // calls().
  in_send = true;
  if (wait_for_stop) wait_until_stopped(stop);
  // Runs outside mutex_, so the callback may itself use calls().
  if (respond) return respond(call);
  return std::string("2.0.0 Ok: queued");
}

std::vector<SmtpCall> FakeSmtp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeAppender::append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date,
                               std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({mailbox, raw, message_date});
  }
  in_append = true;
  if (wait_for_stop) wait_until_stopped(stop);
  if (fail) fail();
}

std::vector<AppendCall> FakeAppender::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Members are built in the order the header declares them: dir comes first because the database
// and blobs live in it, and it is destroyed last. The account row has to exist before drafts name
// its address.
DeliveryArchive::DeliveryArchive()
    : db((dir.path() / "data" / "brevant.db").string()),
      blobs(dir.path() / "blobs"),
      archive(db, blobs),
      clock(*parse_db_time("2026-03-01 10:00:00.250000")),
      drafts(db, blobs, clock) {
  storage::Account account;
  account.email_address = "me@example.test";
  auto conn = session();
  storage::insert_account(conn, account);
}

DeliveryArchive::~DeliveryArchive() = default;

storage::Session DeliveryArchive::session() {
  db.initialize();
  return db.session();
}

Id DeliveryArchive::draft(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                          const std::vector<std::string>& bcc, const std::string& subject) {
  NewDraft d;
  d.account_email = "me@example.test";
  d.to = to;
  d.cc = cc;
  d.bcc = bcc;
  d.subject = subject;
  d.body_text = "Hi there,\nsee the attachment.\n";
  // The drafts service takes WriteLockHeld as proof of the lock, so the lock must span the whole
  // call.
  std::unique_lock lock(write_lock);
  return drafts.create(storage::WriteLockHeld(lock), d).id;
}

Id DeliveryArchive::attach(Id draft_id, const std::string& filename, const std::string& content) {
  std::unique_lock lock(write_lock);
  return drafts.add_attachment(storage::WriteLockHeld(lock), draft_id, filename, Bytes(content)).blob_id;
}

void DeliveryArchive::set_policy(const std::string& policy, std::optional<std::string> mailbox) {
  exec("UPDATE accounts SET sent_copy_policy = ?, sent_mailbox_name = ?", policy, mailbox);
}

std::unique_ptr<OutboundService> DeliveryArchive::service(std::shared_ptr<SmtpTransport> smtp,
                                                          OutboundServiceOptions options) {
  // A caller's own smtp_for is kept, but locks and clock are replaced regardless. They are passed
  // by address, so the fixture must outlive the service.
  if (!options.smtp_for) {
    options.smtp_for = [smtp](const std::string&) { return smtp; };
  }
  options.write_lock = &write_lock;
  options.delivery_lock = &delivery_lock;
  options.clock = &clock;
  return std::make_unique<OutboundService>(db, blobs, archive, drafts, std::move(options));
}

storage::SendAttempt DeliveryArchive::attempt(Id attempt_id) {
  auto conn = session();
  auto a = find_send_attempt(conn, attempt_id);
  if (!a) throw RuntimeError("no attempt " + std::to_string(attempt_id));
  return *a;
}

std::string DeliveryArchive::draft_status(Id draft_id) {
  // An unknown draft reads as an empty status and does not throw.
  return text("SELECT status FROM drafts WHERE id = ?", draft_id).value_or("");
}

Bytes DeliveryArchive::artifact_bytes(Id artifact_id) {
  auto key = text("SELECT b.relative_key FROM message_artifacts a JOIN blobs b ON b.id = a.raw_blob_id WHERE a.id = ?",
                  artifact_id);
  if (!key) throw RuntimeError("no artifact " + std::to_string(artifact_id));
  return blobs.read_bytes(*key);
}

}  // namespace brevant::outbound::test_delivery
