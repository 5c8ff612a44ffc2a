#pragma once
// Contact indexes per account scope, rebuilt when the archive stamp or the
// set of the user's own addresses changes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/archive_stamp.h"
#include "analysis/contacts.h"
#include "analysis/message_scope.h"
#include "storage/database.h"

namespace brevant::analysis {

class ContactIndexService {
 public:
  // `own_addresses` gives the registered accounts' addresses (lower-cased) on
  // every get.
  ContactIndexService(storage::ArchiveDatabase& database, std::shared_ptr<const MessageScope> scope,
                      std::function<std::set<std::string>()> own_addresses);

  // The index of one account's scope (trimmed, lower-cased), or of the whole
  // archive without an account.
  std::shared_ptr<const ContactIndex> get(std::optional<std::string_view> account = std::nullopt);
  // Drops every cached index; a rebuild running meanwhile is not kept.
  void reset();

 private:
  struct Cached {
    ArchiveStamp stamp;
    std::set<std::string> own;
    std::shared_ptr<const ContactIndex> index;
  };
  std::shared_ptr<const Cached> cached(const std::string& key);

  storage::ArchiveDatabase& database_;
  std::shared_ptr<const MessageScope> scope_;
  std::function<std::set<std::string>()> own_addresses_;
  std::mutex rebuild_mutex_;  // one for all scopes
  std::mutex cache_mutex_;    // guards cache_ and resets_; held briefly
  std::map<std::string, std::shared_ptr<const Cached>> cache_;
  std::uint64_t resets_ = 0;
};

// The contact rows of one scope (empty key: the whole archive's default
// views), by artifact id. Exposed for the benchmark.
std::vector<ContactRecord> read_contact_records(storage::Connection& conn, const MessageScope& scope,
                                                const std::string& account_key);

}  // namespace brevant::analysis
