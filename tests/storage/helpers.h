#pragma once
// Small archive fixtures shared by the storage tests.
#include <string>

#include "storage/database.h"
#include "storage/writers.h"

namespace brevant::storage::test_support {

// Adds one account, mailbox and active epoch; returns the epoch's ids.
struct Location {
  Id account_id = 0;
  Id mailbox_id = 0;
  Id epoch_id = 0;
};
Location add_location(Connection& conn, const std::string& address = "me@example.com",
                      const std::string& mailbox = "INBOX", const std::string& role = "inbox");

// Adds a blob and an artifact for it. `seed` makes digests unique.
Id add_artifact(Connection& conn, int seed, MessageArtifact fields = {});

// Adds an entry of `artifact` in `epoch`; returns its id.
Id add_entry(Connection& conn, Id epoch, Id artifact, std::int64_t uid, const std::string& flags = "[]");

std::int64_t count(Connection& conn, SqlText sql);

// An archive file at an older schema version: the current tables without
// the tables and columns that later versions added, and the version row set.
void make_archive_at_version(const std::filesystem::path& path, std::int64_t version);

}  // namespace brevant::storage::test_support
