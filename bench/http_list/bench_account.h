#pragma once
// The benchmark's own mail account: an IMAP server kept in memory (an INBOX
// and a Trash), reached by the service through the account client seam, so
// that a sync, a move to the Trash and its follow-up sync run through the
// real routes, services and writers without any network. Thread-safe: the
// benchmark adds mail while the service syncs and moves.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/remote_client.h"

namespace brevant::bench {

class BenchMailboxes {
 public:
  static constexpr const char* kInbox = "INBOX";
  static constexpr const char* kTrash = "Trash";

  // A new UIDVALIDITY per run: an archive kept from an earlier run holds
  // that run's mailboxes, which this server's UIDs must not continue.
  BenchMailboxes() : uid_validity_(std::to_string(std::time(nullptr))) {}

  // A new unread message in the INBOX, sent now; answers its Message-ID.
  std::string deliver(const std::string& subject) {
    std::lock_guard lock(mutex_);
    const int n = ++delivered_;
    const std::string message_id = "<bench-" + std::to_string(n) + "@bench.example>";
    std::string raw = "From: \"Bench Sender\" <sender" + std::to_string(n % 7) + "@vendor.example.io>\r\n"
                      "To: \"Bench\" <bench@example.test>\r\n"
                      "Subject: " + subject + " #b" + std::to_string(n) + "\r\n"
                      "Date: " + rfc5322_now() + "\r\n"
                      "Message-ID: " + message_id + "\r\n"
                      "MIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\n"
                      "请查收附件，谢谢。 The meeting is moved to Thursday. " + std::to_string(n) + "\r\n";
    boxes_[kInbox].add(Bytes(std::move(raw)));
    return message_id;
  }

  // Moves the message with that UID; false when it is not there.
  bool move(const std::string& from, std::int64_t uid, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto& source = boxes_[from].messages;
    auto it = source.find(uid);
    if (it == source.end()) return false;
    Bytes raw = std::move(it->second);
    source.erase(it);
    boxes_[to].add(std::move(raw));
    return true;
  }

  remote::RemoteMailboxState state(const std::string& mailbox) {
    std::lock_guard lock(mutex_);
    return {uid_validity_, boxes_[mailbox].next_uid};
  }

  remote::FetchResult fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit) {
    std::lock_guard lock(mutex_);
    Box& box = boxes_[mailbox];
    remote::FetchResult out;
    out.state = {uid_validity_, box.next_uid};
    for (auto it = box.messages.upper_bound(after_uid); it != box.messages.end() && limit > 0; ++it, --limit) {
      remote::RemoteRawMessage m;
      m.uid = it->first;
      m.raw = it->second;
      m.internal_date = remote::RemoteInternalDate{std::chrono::time_point_cast<std::chrono::microseconds>(
                                                       std::chrono::system_clock::now()),
                                                   0};
      m.size = static_cast<std::int64_t>(m.raw.size());
      out.requested_uids.push_back(m.uid);
      out.messages.push_back(std::move(m));
    }
    return out;
  }

  std::set<std::int64_t> uids(const std::string& mailbox) {
    std::lock_guard lock(mutex_);
    std::set<std::int64_t> out;
    for (const auto& [uid, raw] : boxes_[mailbox].messages) out.insert(uid);
    return out;
  }

 private:
  struct Box {
    std::int64_t next_uid = 1;
    std::map<std::int64_t, Bytes> messages;
    void add(Bytes raw) { messages.emplace(next_uid++, std::move(raw)); }
  };

  static std::string rfc5322_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
  }

  const std::string uid_validity_;
  std::mutex mutex_;
  std::map<std::string, Box> boxes_;
  int delivered_ = 0;
};

class BenchAccountClient final : public app::AccountRemoteClient {
 public:
  BenchAccountClient(std::string email, std::shared_ptr<BenchMailboxes> boxes)
      : email_(std::move(email)), boxes_(std::move(boxes)) {}
  const std::string& account_email() const override { return email_; }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token) override {
    return {{BenchMailboxes::kInbox, remote::kRoleInbox, "/", true}, {BenchMailboxes::kTrash, remote::kRoleTrash, "/", true}};
  }
  remote::RemoteMailboxState mailbox_state(const std::string& mailbox, std::stop_token) override {
    return boxes_->state(mailbox);
  }
  remote::FetchResult fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day>, std::stop_token,
                                  const remote::MessageDelivered&) override {
    return boxes_->fetch_after(mailbox, after_uid, limit);
  }
  std::set<std::int64_t> list_uids(const std::string& mailbox, std::stop_token) override { return boxes_->uids(mailbox); }
  void move_message(const std::string& source, const std::string&, std::int64_t uid, const std::string& destination,
                    std::stop_token) override {
    if (!boxes_->move(source, uid, destination)) throw remote::RemotePreconditionError("UID 不存在");
  }
  void append_sent(const std::string&, const Bytes&, UtcTime, std::stop_token) override {}
  void close() override {}

 private:
  std::string email_;
  std::shared_ptr<BenchMailboxes> boxes_;
};

}  // namespace brevant::bench
