#pragma once
// The archive's change stamp: when it differs, the derived indexes rebuild.
// Location events count because reconciliation changes only location states.
#include <cstdint>
#include <string>

#include "storage/sqlite.h"

namespace brevant::analysis {

struct ArchiveStamp {
  std::int64_t artifact_count = 0;
  std::int64_t max_artifact_id = 0;
  std::string mailbox_roles;  // "{id}:{role}" of every mailbox by id, joined by ";"
  std::int64_t max_location_event_id = 0;

  friend bool operator==(const ArchiveStamp&, const ArchiveStamp&) = default;
};

// Reads the four values; call inside a read transaction to read them together.
// Without `count` the message count is left 0 (it walks an index of every
// message; the other three read one end of a table or a few rows).
ArchiveStamp read_archive_stamp(storage::Connection& conn, bool count = true);

}  // namespace brevant::analysis
