#pragma once
// An account's IMAP client for route tests in which only the folder listing
// matters: `list_folders` answers it (and may throw, as a refused login
// does); every other call does nothing.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/remote_client.h"

namespace brevant::test {

class FolderOnlyClient final : public app::AccountRemoteClient {
 public:
  using Listing = std::function<std::vector<remote::RemoteMailboxInfo>()>;
  FolderOnlyClient(std::string email, Listing list_folders)
      : email_(std::move(email)), list_folders_(std::move(list_folders)) {}
  const std::string& account_email() const override { return email_; }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token) override { return list_folders_(); }
  remote::RemoteMailboxState mailbox_state(const std::string&, std::stop_token) override { return {"1", 1}; }
  remote::FetchResult fetch_after(const std::string&, std::int64_t, std::int64_t,
                                  std::optional<std::chrono::year_month_day>, std::stop_token,
                                  const remote::MessageDelivered&) override {
    return {{"1", 1}, {}, {}};
  }
  std::set<std::int64_t> list_uids(const std::string&, std::stop_token) override { return {}; }
  void move_message(const std::string&, const std::string&, std::int64_t, const std::string&,
                    std::stop_token) override {}
  void append_sent(const std::string&, const Bytes&, UtcTime, std::stop_token) override {}
  void close() override {}

 private:
  std::string email_;
  Listing list_folders_;
};

}  // namespace brevant::test
