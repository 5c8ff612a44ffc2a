#include "analysis/archive_stamp.h"

namespace brevant::analysis {

ArchiveStamp read_archive_stamp(storage::Connection& conn) {
  ArchiveStamp stamp;
  {
    auto stmt = conn.prepare("SELECT count(*), coalesce(max(id), 0) FROM message_artifacts");
    if (stmt.step()) {
      stamp.artifact_count = stmt.row().get<std::int64_t>(0);
      stamp.max_artifact_id = stmt.row().get<std::int64_t>(1);
    }
  }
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
