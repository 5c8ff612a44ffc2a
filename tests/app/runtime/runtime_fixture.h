#pragma once
// An archive root with a registry, a runtime over it whose IMAP clients are
// recording fakes, and a second process (the probe) for the writer lock.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "app/archive_runtime.h"
#include "support/temp_dir.h"
#include "utils/env.h"

namespace brevant::app::test_runtime {

// What the fakes and the test see happen, in order.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakeRemoteClient final : public AccountRemoteClient {
 public:
  FakeRemoteClient(std::string email, std::string password, std::shared_ptr<EventLog> log)
      : email_(std::move(email)), password_(std::move(password)), log_(std::move(log)) {}
  const std::string& account_email() const override { return email_; }
  const std::string& password() const { return password_; }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token) override { return mailboxes; }
  remote::RemoteMailboxState mailbox_state(const std::string& name, std::stop_token) override {
    if (refused.contains(name)) throw remote::ImapError("IMAP SELECT 失败: NO no such mailbox");
    return {"1", 1};
  }
  // The messages of `contents` (empty mailboxes without), at most `limit`;
  // `on_fetch` runs first (it may block until `stop`).
  remote::FetchResult fetch_after(const std::string& name, std::int64_t after, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day>, std::stop_token stop,
                                  const remote::MessageDelivered&) override {
    if (on_fetch) on_fetch(stop);
    remote::FetchResult r{{"1", 1}, {}, {}};
    for (const auto& m : contents[name]) {
      if (m.uid <= after) continue;
      if (limit > 0 && static_cast<std::int64_t>(r.messages.size()) >= limit) break;
      r.messages.push_back(m);
      r.requested_uids.push_back(m.uid);
    }
    return r;
  }
  std::set<std::int64_t> list_uids(const std::string& name, std::stop_token) override {
    std::set<std::int64_t> uids;
    for (const auto& m : contents[name]) uids.insert(m.uid);
    return uids;
  }
  void move_message(const std::string&, const std::string&, std::int64_t, const std::string&,
                    std::stop_token) override {}
  void append_sent(const std::string&, const Bytes&, UtcTime, std::stop_token) override {}
  void close() override;

  bool fail_close = false;
  int closes = 0;
  std::vector<remote::RemoteMailboxInfo> mailboxes;
  std::map<std::string, std::vector<remote::RemoteRawMessage>> contents;
  std::set<std::string> refused;  // mailboxes SELECT refuses
  std::function<void(std::stop_token)> on_fetch;

 private:
  std::string email_;
  std::string password_;
  std::shared_ptr<EventLog> log_;
};

// Accepts every message; `on_send` runs inside the exchange (the delivery
// lock held, write_lock not).
class FakeSmtp final : public outbound::SmtpTransport {
 public:
  explicit FakeSmtp(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  outbound::SmtpSendResult send(const Bytes& raw, const std::string& sender,
                                const std::vector<std::string>& recipients, std::stop_token stop) override;
  std::function<void()> on_send;
  int sends() const;

 private:
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  int sends_ = 0;
};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest();

  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path lock_file() const { return root() / WRITER_LOCK_FILE_NAME; }
  void write_accounts(const std::string& yaml);
  // A registry entry that can send through smtp_ (password variable set).
  static std::string sending_account(const std::string& email, const std::string& password_env);
  // A draft of `account` to r@y.test, frozen with that schedule (none: not scheduled).
  storage::Id frozen_draft(ArchiveRuntime& runtime, const std::string& account, std::optional<UtcTime> scheduled_at,
                           const std::string& subject = "s");
  // Options whose client factory makes FakeRemoteClients into clients_ and
  // whose SMTP transports are smtp_.
  RuntimeOptions options();
  std::unique_ptr<ArchiveRuntime> make_runtime();
  std::unique_ptr<ArchiveRuntime> make_initialized();

  test::TempDir dir_;
  std::shared_ptr<config::Settings> settings_;
  env::ScopedOverride env_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::vector<std::shared_ptr<FakeRemoteClient>> clients_;
  std::shared_ptr<FakeSmtp> smtp_ = std::make_shared<FakeSmtp>(log_);
  // Applied to every fake client the factory makes.
  std::function<void(FakeRemoteClient&)> setup_client_;
};

// True when a fresh descriptor of `lock_file` can take the flock now (it is
// released again at once).
bool lock_is_free(const std::filesystem::path& lock_file);

// The probe run to its end: exit status and standard output.
struct ProbeResult {
  int exit_code = -1;
  std::string output;
};
ProbeResult run_probe(const std::filesystem::path& root);

// A probe holding the lock until killed.
class HoldingProbe {
 public:
  // Waits (up to 60 s) for "held"; with `with_child` the probe first starts
  // a `sleep` child by fork + exec, whose pid is child_pid().
  HoldingProbe(const std::filesystem::path& root, bool with_child);
  ~HoldingProbe();
  void kill_hard();  // SIGKILL and reap
  pid_t child_pid() const { return child_pid_; }

 private:
  pid_t pid_ = -1;
  pid_t child_pid_ = -1;
};

}  // namespace brevant::app::test_runtime
