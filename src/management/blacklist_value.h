#pragma once
// The payload form of a blacklist entry, for the HTTP layer. Includes
// nlohmann-json: include from .cpp files only.
#include "storage/records.h"
#include "utils/json.h"

namespace brevant::management {

// {"address", "display_name" (or null), "created_at" (ISO 8601 or null)}
json::Json blacklist_entry_value(const storage::BlacklistEntry& entry);

}  // namespace brevant::management
