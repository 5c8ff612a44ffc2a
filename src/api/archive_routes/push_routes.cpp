// The phone app's device registrations for APNs pushes: list, register
// (an upsert by token), unregister. Device rows are not archive content, so
// they are written in short transactions of their own without write_lock.
#include <algorithm>
#include <cctype>

#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "core/notifiers/apns_notifier.h"
#include "storage/database.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

// Bounds the token on both registration and removal.
constexpr std::size_t MAX_TOKEN_CHARS = 128;
// Literal SQL only: the columns of a device value, in its key order.
#define DEVICE_COLUMNS "platform, token, device_name, enabled, created_at, last_seen_at"

// Gives the form in which tokens are stored and looked up. Registration and removal both use it,
// so "AB12" and "ab12" mean the same device.
std::string normalised_token(std::string_view token) { return unicode::ascii_lower(unicode::ascii_trim(token)); }

// Reads columns by position, so the indexes 0 to 5 must follow DEVICE_COLUMNS; a column inserted
// there shifts those after it.
Json device_value(const storage::Row& row) {
  return Json{{"platform", row.get_text(0)},
              {"token", row.get_text(1)},
              {"device_name", row.get_text(2)},
              {"enabled", row.get<bool>(3)},
              {"created_at", time_or_null(row.get<std::optional<UtcTime>>(4))},
              {"last_seen_at", time_or_null(row.get<std::optional<UtcTime>>(5))}};
}

Response list_devices(Request& request) {
  auto& runtime = archive_runtime(request);
  Json items = Json::array();
  {
    auto session = runtime.database().session();
    // The id settles ties between equal last_seen_at values, which keeps the order stable.
    auto stmt = session.prepare("SELECT " DEVICE_COLUMNS " FROM push_devices ORDER BY last_seen_at DESC, id DESC");
    for (const auto& row : stmt.rows()) items.push_back(device_value(row));
  }
  // A notifier is built from the current settings just to ask whether it is configured.
  const bool apns = notifiers::ApnsNotifier(request.app->settings()->push).configured();
  return json_response(Json{{"items", std::move(items)}, {"apns_enabled", apns}});
}

// Collects the problems of the whole body first, then inserts or refreshes the row, and answers
// with the device as stored.
Response register_device(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  const std::string platform = fields.optional_text("platform").value_or("ios");
  if (platform != "ios") {
    fields.add_issue({"literal_error", Json::array({"body", "platform"}), "Input should be 'ios'", platform,
                      Json{{"expected", "'ios'"}}});
  }
  const std::string token = required_text(fields, "token", 32, MAX_TOKEN_CHARS);
  const auto length = unicode::code_point_count(token);
  // Takes unsigned char because isxdigit is undefined for negative values, which bytes above 127
  // can be as plain char.
  const bool hex = std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  // The pattern is reported only when the length is within bounds, so a token of 10 characters
  // does not get a second issue for its content.
  if (length >= 32 && length <= MAX_TOKEN_CHARS && !hex) {
    fields.add_issue({"string_pattern_mismatch", Json::array({"body", "token"}),
                      "String should match pattern '^[0-9a-fA-F]+$'", token, Json{{"pattern", "^[0-9a-fA-F]+$"}}});
  }
  const std::string name = bounded_text(fields, "device_name", 0, 120).value_or("");
  fields.finish();

  const std::string key = normalised_token(token);
  const std::string trimmed_name(unicode::ascii_trim(name));
  auto& runtime = archive_runtime(request);
  // Both times at full precision from one clock, so that "most recently seen
  // first" holds between a new row and a refreshed one within one second.
  const std::string now = format_db_time(runtime.clock().now());
  auto session = runtime.database().session();
  {
    // The lookup is inside the write transaction, so that two registrations of one token cannot
    // both find no row and both insert.
    auto tx = session.begin_write();
    if (session.scalar<std::int64_t>("SELECT id FROM push_devices WHERE token = ?", key)) {
      // Registering again enables the device and keeps created_at. A blank name, including one of
      // spaces only, leaves the stored name as it was.
      session.execute(
          "UPDATE push_devices SET last_seen_at = ?, enabled = 1,"
          " device_name = CASE WHEN ? = '' THEN device_name ELSE ? END WHERE token = ?",
          now, trimmed_name, trimmed_name, key);
    } else {
      session.execute(
          "INSERT INTO push_devices (platform, token, device_name, enabled, created_at, last_seen_at)"
          " VALUES (?, ?, ?, 1, ?, ?)",
          platform, key, trimmed_name, now, now);
    }
    tx.commit();
  }
  // Read back instead of built from the input, because a refresh may keep an older name and
  // creation time.
  auto stmt = session.prepare("SELECT " DEVICE_COLUMNS " FROM push_devices WHERE token = ?");
  stmt.bind_all(key);
  // Reached if the row is deleted between the commit and this read.
  if (!stmt.step()) throw HttpError(500, "push.missing", "device row vanished");
  return json_response(device_value(stmt.row()));
}

// Deleting an unknown token changes no row and still answers removed = true, so repeating the call
// gives the same result.
Response unregister_device(Request& request) {
  const std::string key = normalised_token(request.path_param("token"));
  // Checked after normalising, so a token of blanks only counts as empty.
  if (key.empty() || unicode::code_point_count(key) > MAX_TOKEN_CHARS) {
    throw HttpError(422, "push.tokenInvalid", "device token 格式不正确");
  }
  auto& runtime = archive_runtime(request);
  auto session = runtime.database().session();
  auto tx = session.begin_write();
  session.execute("DELETE FROM push_devices WHERE token = ?", key);
  tx.commit();
  return json_response(Json{{"removed", true}});
}

#undef DEVICE_COLUMNS

}  // namespace

// The path parameter {token} must keep the name unregister_device asks for.
void register_push_routes(Router& r) {
  r.get("/push/devices", Access::auth, list_devices);
  r.post("/push/devices", Access::write, register_device);
  r.del("/push/devices/{token}", Access::write, unregister_device);
}

}  // namespace brevant::api
