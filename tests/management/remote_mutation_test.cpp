// Remote moves against a scripted client: the refusals before anything is
// written, and how each kind of client error ends the operation row.
#include "management/remote_mutation.h"

#include <functional>
#include <map>

#include "fixture.h"
#include "remote/types.h"

namespace brevant::management {
namespace {

// Answers from its own fields without a network. A test sets the mailbox list and the effect of a
// move beforehand, and reads the number of moves afterwards.
class ScriptedClient final : public remote::RemoteMutationClient {
 public:
  explicit ScriptedClient(std::string email) : email_(std::move(email)) {}
  const std::string& account_email() const override { return email_; }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token) override { return boxes; }
  void move_message(const std::string&, const std::string&, std::int64_t, const std::string&,
                    std::stop_token stop) override {
    // Counted before the script runs, so a move that ends in an exception is counted too.
    ++moves;
    // With no script the call simply returns, which the service takes as a confirmed move. The
    // test is needed because calling an empty std::function throws.
    if (on_move) on_move(stop);
  }

  // No mailbox has the junk role here, so a move to junk is refused unless a test changes the
  // list.
  std::vector<remote::RemoteMailboxInfo> boxes{{"INBOX", "inbox"}, {"Archive", "archive"}, {"Trash", "trash"}};
  std::function<void(std::stop_token)> on_move;
  int moves = 0;

 private:
  std::string email_;
};

class RemoteMoves : public testing::ArchiveTest {
 protected:
  RemoteMoves() { guard_.unlock(); }  // the service takes its own locks

  // An artifact with an active inbox copy in each given account.
  storage::Id message_in(const std::vector<std::string>& accounts) {
    storage::Id id = add_artifacts(1).front();
    auto conn = db_.session();
    for (const auto& account : accounts) {
      // Account, mailbox and epoch are looked up before they are inserted, so repeated calls for
      // one address put their messages into the same inbox.
      auto existing = conn.scalar<storage::Id>("SELECT id FROM accounts WHERE email_address = ?", account);
      storage::Id account_id = existing ? *existing : storage::insert_account(conn, {.email_address = account});
      auto box = conn.scalar<storage::Id>("SELECT id FROM mailboxes WHERE account_id = ?", account_id);
      storage::Id mailbox =
          box ? *box : storage::insert_mailbox(conn, {.account_id = account_id, .remote_name = "INBOX", .role = "inbox"});
      auto ep = conn.scalar<storage::Id>("SELECT id FROM mailbox_epochs WHERE mailbox_id = ?", mailbox);
      storage::Id epoch = ep ? *ep : storage::insert_epoch(conn, {.mailbox_id = mailbox, .uid_validity = "7"});
      // The counter runs on across calls and accounts, so no two entries share a UID. One message
      // in a, then one in both a and b, get the UIDs 1, then 2 and 3.
      storage::insert_entry(conn, {.epoch_id = epoch, .imap_uid = ++uid_, .artifact_id = id});
    }
    return id;
  }
  // Creates the client on first use and hands back the same one later. A bare call therefore has
  // an effect: it makes the address known to the service's resolver.
  ScriptedClient& client(const std::string& email) {
    auto& slot = clients_[email];
    if (!slot) slot = std::make_shared<ScriptedClient>(email);
    return *slot;
  }
  RemoteMutationService service() {
    return RemoteMutationService(db_, [this](const std::string& email) -> std::shared_ptr<remote::RemoteMutationClient> {
      // Looked up when the service asks, so clients added after the service was made are found.
      // Using find keeps an unknown address from being added to the map, and the null answer leads
      // to the "no client" refusal.
      auto it = clients_.find(email);
      if (it == clients_.end()) return nullptr;
      return it->second;
    });
  }
  std::int64_t operations() {
    auto conn = db_.session();
    // A missing value becomes -1, which cannot pass for the zero that the tests expect.
    return conn.scalar<std::int64_t>("SELECT COUNT(*) FROM remote_mutations").value_or(-1);
  }

  std::map<std::string, std::shared_ptr<ScriptedClient>> clients_;
  std::int64_t uid_ = 0;
};

TEST_F(RemoteMoves, RefusalsWriteNothing) {
  const std::string a = "a@x.test", b = "b@x.test";
  storage::Id single = message_in({a});
  storage::Id twice = message_in({a, b});
  storage::Id nowhere = add_artifacts(1).front();
  storage::Id clientless = message_in({"c@x.test"});
  client(a);
  client(b).boxes = {{"INBOX", "inbox"}, {"Trash", "trash"}, {"Archive", "archive", std::nullopt, false}};
  auto svc = service();

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"unknown role", [&] { svc.move_artifact(single, "sent"); }, "远程目标只允许 archive/trash/junk/inbox"},
      {"blank account", [&] { svc.move_artifact(single, "trash", std::string("  ")); }, "account 不能为空"},
      {"no location at all", [&] { svc.move_artifact(nowhere, "trash"); }, "该邮件没有可操作的活动远程位置"},
      {"account without a copy", [&] { svc.move_artifact(single, "trash", b); }, "该邮件没有可操作的活动远程位置"},
      {"no client for the account", [&] { svc.move_artifact(clientless, "trash"); },
       "账户 c@x.test 没有可用的 IMAP 客户端"},
      {"role only on an unselectable mailbox", [&] { svc.move_artifact(twice, "archive", b); },
       "邮箱服务商未公布 archive 目录"},
      {"role not published", [&] { svc.move_artifact(single, "junk"); }, "邮箱服务商未公布 junk 目录"},
  };
  // Some refusals arrive as ValueError and others as RuntimeError. Both are caught and the text
  // decides, so the table does not fix which type a case uses.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
  // One count after the loop covers the seven cases, since a row left by any of them would still
  // be there.
  EXPECT_EQ(operations(), 0);

  try {
    // The message has a copy in both accounts and none is named, so the service does not choose.
    // The error carries the candidates for the caller to pick from.
    svc.move_artifact(twice, "trash");
    ADD_FAILURE() << "several accounts: no error";
  } catch (const RemoteMoveAccountRequiredError& e) {
    EXPECT_EQ(e.accounts(), (std::vector<std::string>{a, b}));
  }
  EXPECT_EQ(svc.account_candidates(twice), (std::vector<std::string>{a, b}));
  EXPECT_EQ(operations(), 0);
  EXPECT_EQ(client(a).moves, 0);
}

TEST_F(RemoteMoves, EachClientErrorEndsInItsOwnStatus) {
  const std::string a = "a@x.test";
  struct Case {
    const char* name;
    std::function<void(std::stop_token)> on_move;
    std::string status;
    std::string error;
  };
  // A failed row keeps the client's text as it is, while an unknown one gets the kind of error in
  // front: the standard exception "boom" is stored as "Error: boom". What separates the two is
  // whether the command may have reached the server.
  const Case cases[] = {
      {"precondition: the message alone",
       [](std::stop_token) { throw remote::RemotePreconditionError("UIDVALIDITY 已变化"); }, "failed",
       "UIDVALIDITY 已变化"},
      {"refused before the command was sent",
       [](std::stop_token) { throw remote::RemoteNotSentError("ConnectionError: 连接被拒绝"); }, "failed",
       "ConnectionError: 连接被拒绝"},
      {"cut after the command was sent", [](std::stop_token) { throw ConnectionError("连接中断"); }, "unknown",
       "ConnectionError: 连接中断"},
      {"a stray standard exception", [](std::stop_token) { throw std::runtime_error("boom"); }, "unknown",
       "Error: boom"},
      {"confirmed", [](std::stop_token) {}, "succeeded", ""},
  };
  auto svc = service();
  for (const auto& c : cases) {
    // Each case needs a new message, because a repeated request for the same one can be answered
    // from its earlier row.
    storage::Id id = message_in({a});
    client(a).on_move = c.on_move;
    RemoteMutation op = svc.move_artifact(id, "archive");
    EXPECT_EQ(op.status, c.status) << c.name;
    EXPECT_EQ(op.error_message.value_or(""), c.error) << c.name;
    EXPECT_TRUE(op.completed_at) << c.name;
    // Reads the row back, so the returned value and the stored one must agree.
    EXPECT_EQ(svc.get(op.id).status, c.status) << c.name;
  }
}

// The source's "vanished" event is dated by the move, not by the database.
TEST_F(RemoteMoves, AConfirmedMoveDatesItsVanishedEventWithTheMovesTime) {
  const std::string a = "a@x.test";
  storage::Id id = message_in({a});
  client(a);
  // Built by hand because the helper passes no clock. The two null arguments stand where the other
  // suite passes its locks.
  RemoteMutationService svc(db_, [this](const std::string& email) -> std::shared_ptr<remote::RemoteMutationClient> {
    return clients_.at(email);
  }, nullptr, nullptr, clock_);
  RemoteMutation op = svc.move_artifact(id, "archive");
  ASSERT_EQ(op.status, "succeeded");
  auto conn = db_.session();
  // The clock is not moved during the test, so the event must carry second 0.
  EXPECT_EQ(conn.scalar<std::string>("SELECT created_at FROM location_events WHERE kind = 'vanished' AND artifact_id = ?", id),
            format_db_time(testing::at_seconds(0)));
}

TEST_F(RemoteMoves, ACancelledMoveIsUnknownAndTheCancellationPropagates) {
  const std::string a = "a@x.test";
  storage::Id id = message_in({a});
  std::stop_source stop;
  client(a).on_move = [&](std::stop_token) {
    // The stop is requested before the exception leaves, so the service has to write the outcome
    // while its own token is already stopped.
    stop.request_stop();
    throw CancelledError("cancelled mid-command");
  };
  auto svc = service();
  // The caller still gets the cancellation, so there is no returned row to look at and the test
  // reads the table instead.
  EXPECT_THROW(svc.move_artifact(id, "archive", std::nullopt, stop.get_token()), CancelledError);
  auto conn = db_.session();
  auto stmt = conn.prepare("SELECT id, status, error_message FROM remote_mutations");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.row().get<std::string>(1), "unknown");
  EXPECT_EQ(stmt.row().get<std::string>(2), "CancelledError: 远程 IMAP 移动被取消，结果未知");
  // Nothing runs it again by itself: a repeat answers the same row.
  client(a).on_move = nullptr;
  // The script is gone, so a second run would succeed. The answer "unknown" shows that the stored
  // row was used.
  EXPECT_EQ(svc.move_artifact(id, "archive").status, "unknown");
  EXPECT_EQ(client(a).moves, 1);
  // An id without a row is an error, not an empty result.
  EXPECT_THROW(svc.get(999), ValueError);
}

}  // namespace
}  // namespace brevant::management
