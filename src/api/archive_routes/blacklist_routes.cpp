// The sender blacklist: list, add, remove. Synchronisation skips new mail
// from a listed sender; archived mail stays where it is.
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "management/blacklist_value.h"

namespace brevant::api {
namespace {

// Lists, adds and removes blacklist entries kept by the runtime. Listing takes no write lock here;
// both changes take it first and pass a WriteLockHeld to the call as proof. Errors the list throws
// become HTTP answers in the handlers: 409 for an existing entry, 400 for a bad address, 404 for a
// failed removal.
Response list_blacklist(Request& request) {
  auto& runtime = archive_runtime(request);
  Json items = Json::array();
  for (const auto& entry : runtime.blacklist().list_entries()) items.push_back(management::blacklist_entry_value(entry));
  return json_response(Json{{"items", std::move(items)}});
}

Response add_blacklist(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  std::optional<std::string> address;
  // A null address skips the length check, so the client gets the missing issue and not one about
  // length.
  if (fields.raw("address").is_null()) {
    (void)fields.text("address");  // required: the missing issue
  } else {
    address = bounded_text(fields, "address", 3, management::MAX_BLACKLIST_ADDRESS_CHARS);
  }
  const auto display_name = bounded_text(fields, "display_name", 0, 200);
  // Stands before the lock, so a refused body never waits for it, and before address.value(),
  // which needs an address to be there.
  fields.finish();
  auto& runtime = archive_runtime(request);
  try {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    const auto entry = runtime.blacklist().add(held, address.value(), display_name);
    return json_response(Json{{"item", management::blacklist_entry_value(entry)}}, 201);
  } catch (const management::BlacklistExistsError& e) {
    throw HttpError(409, "blacklist.exists", e.what());
  } catch (const ValueError& e) {
    throw HttpError(400, "blacklist.invalidAddress", e.what());
  }
}

Response remove_blacklist(Request& request) {
  const std::string address = request.path_param("address");
  auto& runtime = archive_runtime(request);
  try {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    const auto entry = runtime.blacklist().remove(held, address);
    // The address comes from the removed entry, not from the path, so the client sees it as it was
    // listed.
    return json_response(Json{{"deleted", true}, {"address", entry.address}});
  } catch (const ValueError& e) {
    // Not listed, or not an address at all: either way there is no such entry.
    throw HttpError(404, "blacklist.notFound", e.what());
  }
}

}  // namespace

void register_blacklist_routes(Router& r) {
  r.get("/blacklist", Access::auth, list_blacklist);
  r.post("/blacklist", Access::write, add_blacklist);
  r.del("/blacklist/{address}", Access::write, remove_blacklist);
}

}  // namespace brevant::api
