#pragma once
// Small archives for the index tests, written through the storage writers.
#include <memory>
#include <optional>
#include <string>

#include "analysis/message_scope.h"
#include "storage/database.h"
#include "storage/writers.h"
#include "support/temp_dir.h"

namespace brevant::analysis::test_support {

class Archive {
 public:
  Archive();
  storage::ArchiveDatabase& db() { return *db_; }
  std::shared_ptr<const MessageScope> scope() const { return scope_; }

  // A mailbox of `account` with one active epoch; returns the epoch id.
  storage::Id mailbox(const std::string& account, const std::string& name, const std::string& role);
  storage::Id message(storage::MessageArtifact fields);
  // An active entry of the message in the epoch, with its "appeared" event.
  storage::Id place(storage::Id epoch, storage::Id artifact);
  // Marks the entry gone and records the "vanished" event.
  void vanish(storage::Id entry);
  // A send attempt from a draft of `account` that produced `artifact`.
  void sent_by(const std::string& account, storage::Id artifact);
  storage::Id account_id(const std::string& address);

 private:
  test::TempDir dir_;
  std::unique_ptr<storage::ArchiveDatabase> db_;
  std::shared_ptr<const MessageScope> scope_;
  int seed_ = 0;
  std::int64_t uid_ = 0;
};

std::string address_list(std::initializer_list<std::pair<const char*, const char*>> items);

}  // namespace brevant::analysis::test_support
