/*
 * Answers the remote archive interface from maps in memory, so synchroniser code can run without a
 * network. A mailbox has to be added before it is filled, fetched or listed, because the lookups
 * use at(), which throws for an unknown name. Fetching and listing both join the stored UIDs with
 * the unreadable ones, but only stored messages are handed back. Tests steer it through public
 * switches and hooks and read its counters; nothing is locked, so change them only while no other
 * thread is using the client.
 */
#pragma once
// An in-memory RemoteArchiveClient: mailboxes of UID-keyed messages, UIDs that
// are listed but never returned, and a hook run before each fetch so a test
// can change the mailbox, request a stop or replace the answer.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "remote/ports.h"
#include "utils/error.h"

namespace brevant::test {

struct FakeMailbox {
  remote::RemoteMailboxInfo info;
  std::string uid_validity = "1";
  std::map<std::int64_t, remote::RemoteRawMessage> messages;
  std::set<std::int64_t> unreadable;  // listed, never returned
};

class FakeArchiveClient final : public remote::RemoteArchiveClient {
 public:
  explicit FakeArchiveClient(std::string email = " Alice@Example.TEST ") : email_(std::move(email)) {}

  // Add each name once: a second call replaces the contents but lists the name twice. The returned
  // reference stays valid while further mailboxes are added, as std::map does not move its
  // elements.
  FakeMailbox& add_mailbox(const std::string& name, const std::string& role = "other", bool selectable = true) {
    FakeMailbox mb;
    mb.info = {name, role, std::string("/"), selectable};
    order_.push_back(name);
    return mailboxes_[name] = std::move(mb);
  }
  FakeMailbox& mailbox(const std::string& name) { return mailboxes_.at(name); }

  void put(const std::string& mailbox, std::int64_t uid, const std::string& raw,
           std::optional<std::int64_t> size = std::nullopt,
           std::optional<remote::RemoteInternalDate> date = std::nullopt) {
    remote::RemoteRawMessage m;
    m.uid = uid;
    m.raw = Bytes(raw);
    // A given size may differ from the real length of raw, so a test can make the two disagree.
    m.size = size ? size : std::optional<std::int64_t>(static_cast<std::int64_t>(raw.size()));
    m.internal_date = date;
    m.flags = {"\\Seen"};
    mailboxes_.at(mailbox).messages[uid] = std::move(m);
  }

  const std::string& account_email() const override { return email_; }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token) override {
    std::vector<remote::RemoteMailboxInfo> out;
    for (const auto& name : order_) out.push_back(mailboxes_.at(name).info);
    return out;
  }
  remote::RemoteMailboxState mailbox_state(const std::string& name, std::stop_token) override {
    ++state_calls;
    if (unreachable) throw remote::ImapConnectFailedError("IMAP 连接失败（已重试 4 次）: down");
    if (fail_state.contains(name)) throw ConnectionError("down");
    return {mailboxes_.at(name).uid_validity, 1};
  }
  remote::FetchResult fetch_after(const std::string& name, std::int64_t after_uid, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day> since, std::stop_token stop,
                                  const remote::MessageDelivered& delivered = {}) override {
    ++fetch_calls;
    last_since = since;
    if (before_fetch) before_fetch(fetch_calls, stop);
    // Checked after the hook, so a stop requested there cancels this same fetch before it returns
    // anything.
    if (stop.stop_requested()) throw CancelledError();
    if (replace_answer) {
      auto answer = replace_answer(fetch_calls);
      // An empty answer falls through to the normal fetch. A replaced one skips the delivered
      // callback.
      if (answer) return *answer;
    }
    const FakeMailbox& mb = mailboxes_.at(name);
    std::set<std::int64_t> all;
    for (const auto& [uid, m] : mb.messages) all.insert(uid);
    all.insert(mb.unreadable.begin(), mb.unreadable.end());
    remote::FetchResult r;
    r.state = {mb.uid_validity, 1};
    if (report_exists) r.exists = static_cast<std::int64_t>(mb.messages.size());
    // Unreadable UIDs use up the limit too. With messages 1, 2 and 4 and unreadable 3, a fetch
    // after 1 with limit 2 requests 2 and 3 but returns only message 2.
    for (auto it = all.upper_bound(after_uid); it != all.end() && std::ssize(r.requested_uids) < limit; ++it) {
      r.requested_uids.push_back(*it);
      if (auto m = mb.messages.find(*it); m != mb.messages.end()) r.messages.push_back(m->second);
    }
    if (delivered)
      for (std::size_t i = 0; i < r.messages.size(); ++i) delivered();
    return r;
  }
  std::set<std::int64_t> list_uids(const std::string& name, std::stop_token) override {
    const FakeMailbox& mb = mailboxes_.at(name);
    std::set<std::int64_t> all(mb.unreadable);
    for (const auto& [uid, m] : mb.messages) all.insert(uid);
    return all;
  }

  int fetch_calls = 0;
  int state_calls = 0;
  std::set<std::string> fail_state;  // mailboxes whose state cannot be read
  bool unreachable = false;          // no connection at all
  bool report_exists = false;        // answer the message count as EXISTS
  std::optional<std::chrono::year_month_day> last_since;
  std::function<void(int call, std::stop_token)> before_fetch;
  std::function<std::optional<remote::FetchResult>(int call)> replace_answer;

 private:
  std::string email_;
  // Keeps the order of adding for discovery, since the map below sorts by name.
  std::vector<std::string> order_;
  std::map<std::string, FakeMailbox> mailboxes_;
};

}  // namespace brevant::test
