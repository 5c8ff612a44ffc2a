#pragma once
// What the runtime keeps per account for IMAP work: one client serving the
// synchroniser, remote moves and the Sent copy, closable when the account is
// dropped or the runtime closes. The production form wraps ImapArchiveClient;
// tests hand the runtime a factory of fakes.
#include <functional>
#include <memory>
#include <string>

#include "app/account_registry.h"
#include "remote/imap_archive_client.h"
#include "remote/ports.h"

namespace brevant::app {

class AccountRemoteClient : public remote::RemoteArchiveClient,
                            public remote::RemoteMutationClient,
                            public remote::SentAppender {
 public:
  using remote::RemoteArchiveClient::account_email;
  using remote::RemoteArchiveClient::discover_mailboxes;
  // Drops the connection; a later call connects again. Never blocks for long.
  virtual void close() = 0;
};

// Builds the client of one account from its registry entry and password.
using RemoteClientFactory =
    std::function<std::shared_ptr<AccountRemoteClient>(const AccountEntry& account, const std::string& password)>;

// ImapArchiveClient over the entry's IMAP server and port, logging in as the
// account's address.
std::shared_ptr<AccountRemoteClient> make_imap_account_client(const AccountEntry& account, const std::string& password,
                                                              remote::ImapClientOptions options = {});

}  // namespace brevant::app
