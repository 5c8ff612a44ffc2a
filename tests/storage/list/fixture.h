#pragma once
// A small archive for the list tests, written through the storage writers
// with address lists in the stored JSON form ingestion writes.
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/writers.h"
#include "support/temp_dir.h"

namespace brevant::storage::list_test {

struct Addr {
  std::string name;
  std::string address;
};

struct Msg {
  std::optional<std::string> subject = std::string("hello");
  std::vector<Addr> from{{"Alice", "alice@example.com"}};
  std::vector<Addr> to{{"Me", "me@example.com"}};
  std::vector<Addr> cc;
  std::optional<UtcTime> sent_at;
  std::optional<std::string> body;
};

// "[{"name": ..., "address": ...}, ...]" exactly as ingestion stores it.
std::string address_json(const std::vector<Addr>& list);

UtcTime at(int day, int second = 0);

class Archive {
 public:
  Archive();
  Connection& conn() { return conn_; }
  ArchiveDatabase& db() { return db_; }

  Id add(const Msg& msg);
  // An account's mailbox with an active epoch; returns the epoch id.
  Id mailbox(const std::string& account, const std::string& role, const std::string& name = "");
  void place(Id epoch, Id artifact);
  void state(Id artifact, bool read, bool starred, bool hidden);
  // A draft of `account` with one version whose send attempt has `status`.
  void send_attempt(const std::string& account, Id artifact, const std::string& status);

 private:
  test::TempDir dir_;
  ArchiveDatabase db_;
  Connection conn_;
  int seed_ = 0;
  std::int64_t uid_ = 0;
};

}  // namespace brevant::storage::list_test
