/*
 * Turns one blacklist entry into a JSON object whose three keys are present every time, an absent
 * name or time becoming null.
 */
#include "management/blacklist_value.h"

namespace brevant::management {

json::Json blacklist_entry_value(const storage::BlacklistEntry& entry) {
  json::Json value = json::Json::object();
  value["address"] = entry.address;
  value["display_name"] = entry.display_name ? json::Json(*entry.display_name) : json::Json(nullptr);
  value["created_at"] = entry.created_at ? json::Json(format_iso(*entry.created_at)) : json::Json(nullptr);
  return value;
}

}  // namespace brevant::management
