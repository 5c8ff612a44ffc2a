#include "analysis/archive_stamp.h"

namespace brevant::analysis {

ArchiveStamp read_archive_stamp(storage::Connection& conn, bool count) {
  ArchiveStamp stamp;
  // Two statements: alone, count(*) walks the smallest index and max(id)
  // reads one end of the table; asked together they scan a wider index.
  if (count) stamp.artifact_count = conn.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts").value_or(0);
  stamp.max_artifact_id =
      conn.scalar<std::int64_t>("SELECT coalesce(max(id), 0) FROM message_artifacts").value_or(0);
  {
    auto stmt = conn.prepare("SELECT id, role FROM mailboxes ORDER BY id");
    for (const auto& row : stmt.rows()) {
      if (!stamp.mailbox_roles.empty()) stamp.mailbox_roles += ';';
      stamp.mailbox_roles += std::to_string(row.get<std::int64_t>(0));
      stamp.mailbox_roles += ':';
      stamp.mailbox_roles += row.get<std::string>(1);
    }
  }
  stamp.max_location_event_id = conn.scalar<std::int64_t>("SELECT coalesce(max(id), 0) FROM location_events").value_or(0);
  return stamp;
}

}  // namespace brevant::analysis
