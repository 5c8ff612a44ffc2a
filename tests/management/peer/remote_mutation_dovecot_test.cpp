// Remote moves against a real Dovecot: the archive is filled by the real
// synchroniser, moves go through the real IMAP adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "management/remote_mutation.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "remote/sync/sync_fixture.h"
#include "support/dovecot_server.h"
#include "support/wal_sync_probe.h"

using namespace brevant;
using namespace brevant::test;
using namespace std::chrono_literals;
using management::RemoteMutation;
using management::RemoteMutationService;

namespace {

std::string msg(int n) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: move " + std::to_string(n) +
         "\r\nMessage-ID: <move" + std::to_string(n) + "@example.test>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

// The password is an argument and not read from the server, so a test can also build a client
// whose login will be refused.
std::shared_ptr<remote::ImapArchiveClient> client_of(const DovecotServer& server, const std::string& password) {
  remote::ImapClientOptions o;
  o.security = remote::ImapSecurity::plain;
  o.timeouts.connect = 10s;
  o.timeouts.io = 30s;
  o.connect_budget = 20s;
  // Waits that the client makes through this hook return at once, so they add no time to a test.
  o.sleep = [](std::chrono::milliseconds, std::stop_token) {};
  return std::make_shared<remote::ImapArchiveClient>(server.user(), password, server.host(), server.imap_port(), o);
}

// Runs the real client's MOVE, then reports the connection lost: the command
// took effect but its answer never arrived.
class CutAfterMove : public remote::RemoteMutationClient {
 public:
  explicit CutAfterMove(std::shared_ptr<remote::ImapArchiveClient> inner) : inner_(std::move(inner)) {}
  const std::string& account_email() const override { return inner_->account_email(); }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token stop) override {
    return inner_->discover_mailboxes(stop);
  }
  void move_message(const std::string& source, const std::string& uid_validity, std::int64_t uid,
                    const std::string& destination, std::stop_token stop) override {
    // The order matters: the real move must finish before the error is thrown, so that the server
    // has changed by then. If the real move throws, its own error leaves here instead.
    inner_->move_message(source, uid_validity, uid, destination, stop);
    // The error's type and text both end up in the operation row, where the test compares them.
    throw remote::ImapAbortError("IMAP 连接已断开");
  }

 private:
  std::shared_ptr<remote::ImapArchiveClient> inner_;
};

// Notes, when MOVE is about to be sent, whether every commit so far (the
// claim among them) has reached the disk.
class ProbeAtMove : public remote::RemoteMutationClient {
 public:
  // The probe and the flag are held by reference, so both must outlive this client. The test
  // declares them before it creates the client.
  ProbeAtMove(std::shared_ptr<remote::ImapArchiveClient> inner, const WalSyncProbe& probe, bool& on_disk)
      : inner_(std::move(inner)), probe_(probe), on_disk_(on_disk) {}
  const std::string& account_email() const override { return inner_->account_email(); }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token stop) override {
    return inner_->discover_mailboxes(stop);
  }
  void move_message(const std::string& source, const std::string& uid_validity, std::int64_t uid,
                    const std::string& destination, std::stop_token stop) override {
    // This must be read before the move is passed on. Afterwards the service commits the outcome,
    // and the reading would no longer speak for the claim alone.
    on_disk_ = !probe_.unsynced();
    inner_->move_message(source, uid_validity, uid, destination, stop);
  }

 private:
  std::shared_ptr<remote::ImapArchiveClient> inner_;
  const WalSyncProbe& probe_;
  bool& on_disk_;
};

// Joins one server, one archive and one client logged in with the server's own password. Services
// made here use this object's database, locks and clock, and the default resolver captures its
// address, so the fixture must outlive them.
struct MoveFixture {
  explicit MoveFixture(DovecotServer& s) : server(s), client(client_of(s, s.password())) {}

  // Goes through the same client as the moves. Tests call it between moves because the archive
  // learns of a message's new place from a sync.
  void sync() {
    auto svc = db.service(*client);
    svc->sync_all();
  }
  RemoteMutationService service(std::function<std::shared_ptr<remote::RemoteMutationClient>(const std::string&)>
                                    resolver = {}) {
    // An empty std::function tests false, so a test that passes no resolver gets the working
    // client for whatever address is asked.
    if (!resolver) resolver = [this](const std::string&) { return client; };
    return RemoteMutationService(db.database, std::move(resolver), &db.write_lock, &db.activity_lock, db.clock);
  }
  // Needs a sync first. The tests append a single message, so the lowest id is that message's
  // artifact.
  std::int64_t artifact() { return db.count("SELECT MIN(id) FROM message_artifacts"); }
  // Asks the server and not the archive, so a test can set what really happened against what was
  // recorded.
  std::size_t on_server(const std::string& box) { return client->list_uids(box).size(); }

  DovecotServer& server;
  SyncArchive db;
  std::shared_ptr<remote::ImapArchiveClient> client;
};

TEST(RemoteMoveDovecot, MoveIsConfirmedRecordedAndNotRepeated) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", msg(1));
  MoveFixture f(server);
  f.sync();
  auto svc = f.service();
  const std::int64_t artifact = f.artifact();

  RemoteMutation first = svc.move_artifact(artifact, "trash");
  EXPECT_EQ(first.status, "succeeded");
  EXPECT_FALSE(first.error_message);
  EXPECT_EQ(first.destination_mailbox, "Trash");
  EXPECT_TRUE(first.started_at && first.completed_at);
  EXPECT_EQ(f.on_server("INBOX"), 0u);
  EXPECT_EQ(f.on_server("Trash"), 1u);
  // No sync has run since the move, so the service itself marked the source entry gone and wrote
  // the event.
  EXPECT_EQ(f.db.count("SELECT COUNT(*) FROM mailbox_entries WHERE remote_state = 'gone'"), 1);
  EXPECT_EQ(f.db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished' AND source = 'mutation'"), 1);

  // Asked again, before and after the destination is synced: the same row,
  // nothing sent.
  EXPECT_EQ(svc.move_artifact(artifact, "trash").id, first.id);
  f.sync();
  RemoteMutation again = svc.move_artifact(artifact, "trash");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.status, "succeeded");
  EXPECT_EQ(f.on_server("Trash"), 1u);
  // The three requests left one row, so the repeats were answered from it and not stored as new
  // operations.
  EXPECT_EQ(f.db.count("SELECT COUNT(*) FROM remote_mutations"), 1);
  EXPECT_EQ(svc.get(first.id).status, "succeeded");
}

// The third request names the same message and target as the first, yet must run. An operation is
// tied to its source entry and destination, and the copy that came back to INBOX is a new entry.
TEST(RemoteMoveDovecot, TrashThenInboxThenTrashMovesEachTime) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", msg(2));
  MoveFixture f(server);
  f.sync();
  auto svc = f.service();
  const std::int64_t artifact = f.artifact();

  RemoteMutation to_trash = svc.move_artifact(artifact, "trash");
  ASSERT_EQ(to_trash.status, "succeeded");
  // The first move ended the INBOX entry. Without this sync the archive would not know the copy in
  // Trash, and the next move would have no active source.
  f.sync();
  RemoteMutation back = svc.move_artifact(artifact, "inbox");
  ASSERT_EQ(back.status, "succeeded") << back.error_message.value_or("");
  EXPECT_EQ(f.on_server("INBOX"), 1u);
  f.sync();
  RemoteMutation trash_again = svc.move_artifact(artifact, "trash");
  EXPECT_EQ(trash_again.status, "succeeded") << trash_again.error_message.value_or("");
  // A new id shows that the first trash row did not answer this request.
  EXPECT_NE(trash_again.id, to_trash.id);
  EXPECT_EQ(f.on_server("INBOX"), 0u);
  EXPECT_EQ(f.on_server("Trash"), 1u);
}

// A refusal that surely came before MOVE was sent ends as failed, not unknown, and a failed row
// may be run again.
TEST(RemoteMoveDovecot, LoginRefusedEndsFailedAndCanBeAskedAgain) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", msg(3));
  MoveFixture f(server);
  f.sync();
  // The mailbox listing works; by the time MOVE is due the password no longer does.
  int calls = 0;
  auto wrong = client_of(server, "not-the-password");
  // Relies on the service asking for a client twice in one move: the first answer lists the
  // mailboxes, the second carries out the move. The counter is captured by reference and so must
  // outlive the service.
  auto svc = f.service([&](const std::string&) -> std::shared_ptr<remote::RemoteMutationClient> {
    return ++calls == 1 ? std::shared_ptr<remote::RemoteMutationClient>(f.client) : wrong;
  });
  const std::int64_t artifact = f.artifact();

  RemoteMutation failed = svc.move_artifact(artifact, "junk");
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.error_message);
  EXPECT_EQ(f.on_server("INBOX"), 1u);
  EXPECT_EQ(f.db.count("SELECT COUNT(*) FROM mailbox_entries WHERE remote_state = 'active'"), 1);

  // Certainly nothing happened, so asking again runs it.
  auto good = f.service();
  RemoteMutation retried = good.move_artifact(artifact, "junk");
  // The retry takes up the failed row again under the same id instead of adding a second one.
  EXPECT_EQ(retried.id, failed.id);
  EXPECT_EQ(retried.status, "succeeded");
  EXPECT_EQ(f.on_server("Junk"), 1u);
}

TEST(RemoteMoveDovecot, ConnectionCutAfterMoveEndsUnknownAndIsNotRepeated) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", msg(4));
  MoveFixture f(server);
  f.sync();
  auto cut = std::make_shared<CutAfterMove>(f.client);
  auto svc = f.service([&](const std::string&) { return cut; });
  const std::int64_t artifact = f.artifact();

  RemoteMutation unknown = svc.move_artifact(artifact, "archive");
  EXPECT_EQ(unknown.status, "unknown");
  EXPECT_EQ(unknown.error_message.value_or(""), "ImapAbortError: IMAP 连接已断开");
  // The server did carry out the move although the row says unknown, which is why a repeat must
  // not send it.
  EXPECT_EQ(f.on_server("Archive"), 1u);
  // The source stays as synced (no guess), and the move is not sent again.
  EXPECT_EQ(f.db.count("SELECT COUNT(*) FROM mailbox_entries WHERE remote_state = 'active'"), 1);
  auto plain = f.service();
  // This service has a working client, so the answer can only come from the stored row. A second
  // run would have ended differently.
  EXPECT_EQ(plain.move_artifact(artifact, "archive").status, "unknown");
  EXPECT_EQ(f.on_server("Archive"), 1u);
}

TEST(RemoteMoveDovecot, RunningMovesBecomeUnknownAtStart) {
  BREVANT_REQUIRE_DOVECOT();
  DovecotServer server;
  server.append("INBOX", msg(5));
  MoveFixture f(server);
  f.sync();
  const std::int64_t artifact = f.artifact();
  const std::int64_t entry = f.db.count("SELECT MIN(id) FROM mailbox_entries");
  {
    // The row is planted as running, the state a process leaves when it stops in the middle of a
    // move. The block closes the session before recovery starts.
    auto conn = f.db.database.session();
    conn.execute(
        "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox,"
        " idempotency_key, status) VALUES (?, ?, 'move', 'Trash', ?, 'running')",
        entry, artifact, management::remote_move_idempotency_key("x", entry, "Trash"));
  }
  // The result is the number of rows changed: 1 here, then 0 on the second call because the row is
  // no longer running.
  EXPECT_EQ(RemoteMutationService::recover_interrupted(f.db.database, f.db.clock), 1);
  EXPECT_EQ(f.db.count("SELECT COUNT(*) FROM remote_mutations WHERE status = 'unknown'"
                       " AND error_message = '进程在远程 IMAP 操作期间中断，结果未知' AND completed_at IS NOT NULL"),
            1);
  EXPECT_EQ(RemoteMutationService::recover_interrupted(f.db.database, f.db.clock), 0);
  // Recovery settles the row alone. The message is still where it was on the server.
  EXPECT_EQ(f.on_server("INBOX"), 1u);
}

}  // namespace

// A power loss after MOVE was sent must not take the claim back, or the next
// start would find the move "queued" and could send it a second time.
TEST(RemoteMoveDovecot, TheClaimIsOnDiskBeforeMoveIsSent) {
  BREVANT_REQUIRE_DOVECOT();
  // Created before the fixture, so the archive's first commits already fall within the probe's
  // lifetime.
  WalSyncProbe probe;
  DovecotServer server;
  server.append("INBOX", msg(9));
  MoveFixture f(server);
  f.sync();
  // Starts as false, so the last check also fails if the move is never passed to the client.
  bool on_disk = false;
  auto probing = std::make_shared<ProbeAtMove>(f.client, probe, on_disk);
  auto svc = f.service([&](const std::string&) -> std::shared_ptr<remote::RemoteMutationClient> { return probing; });
  EXPECT_EQ(svc.move_artifact(f.artifact(), "trash").status, "succeeded");
  EXPECT_TRUE(on_disk);
}
