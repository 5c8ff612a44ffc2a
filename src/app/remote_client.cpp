/*
 * Adapts remote::ImapArchiveClient to the AccountRemoteClient interface, so that one object per
 * account serves discovery, fetching, moves, Sent copies and mailbox creation. Each override
 * forwards its arguments to the single client_ member and adds no locking, retry or error
 * translation, so an exception from the client reaches the caller as it was thrown. The class is
 * private to this unit, and callers get it through make_imap_account_client as a shared pointer to
 * the interface.
 */
#include "app/remote_client.h"

namespace brevant::app {
namespace {

class ImapAccountClient final : public AccountRemoteClient {
 public:
  // The login name is the entry's normalized address, not a separately configured user name.
  ImapAccountClient(const AccountEntry& account, const std::string& password, remote::ImapClientOptions options)
      : client_(account.normalized_email(), password, account.imap_server, static_cast<int>(account.imap_port),
                std::move(options)) {}

  const std::string& account_email() const override { return client_.account_email(); }
  std::vector<remote::RemoteMailboxInfo> discover_mailboxes(std::stop_token stop) override {
    return client_.discover_mailboxes(stop);
  }
  void recall_mailbox_ids(const std::map<std::string, remote::KnownMailboxId>& known) override {
    client_.recall_mailbox_ids(known);
  }
  remote::RemoteMailboxState mailbox_state(const std::string& mailbox, std::stop_token stop) override {
    return client_.mailbox_state(mailbox, stop);
  }
  remote::FetchResult fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit,
                                  std::optional<std::chrono::year_month_day> since, std::stop_token stop,
                                  const remote::MessageDelivered& delivered) override {
    return client_.fetch_after(mailbox, after_uid, limit, since, stop, delivered);
  }
  std::set<std::int64_t> list_uids(const std::string& mailbox, std::stop_token stop) override {
    return client_.list_uids(mailbox, stop);
  }
  // uid_validity travels with uid because an IMAP UID names a message only within one UIDVALIDITY
  // of its mailbox; the two must come from the same listing.
  void move_message(const std::string& source_mailbox, const std::string& uid_validity, std::int64_t uid,
                    const std::string& destination_mailbox, std::stop_token stop) override {
    client_.move_message(source_mailbox, uid_validity, uid, destination_mailbox, stop);
  }
  void append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date, std::stop_token stop) override {
    client_.append_sent(mailbox, raw, message_date, stop);
  }
  void create_mailbox(const std::string& mailbox, std::stop_token stop) override {
    client_.create_mailbox(mailbox, stop);
  }
  void close() override { client_.close(); }

 private:
  // Held by value, so it lives exactly as long as the adapter.
  remote::ImapArchiveClient client_;
};

}  // namespace

std::shared_ptr<AccountRemoteClient> make_imap_account_client(const AccountEntry& account, const std::string& password,
                                                              remote::ImapClientOptions options) {
  return std::make_shared<ImapAccountClient>(account, password, std::move(options));
}

}  // namespace brevant::app
