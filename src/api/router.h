#pragma once
// Route tables. A route module is a short list of declarations and thin
// handlers:
//
//   // src/api/archive_routes/blacklist_routes.cpp
//   #include "api/route_module.h"
//   namespace brevant::api {
//   namespace {
//   Response list_entries(Request& request) {
//     auto& runtime = archive_runtime(request);          // builds and binds
//     return json_response(...);
//   }
//   }  // namespace
//   void register_blacklist_routes(Router& r) {
//     r.get("/blacklist", Access::auth, list_entries);
//     r.del("/blacklist/{entry_id:int}", Access::write, delete_entry);
//   }
//   }  // namespace brevant::api
//
// then one line in the ordered list of src/api/archive_routes.cpp. Routes are
// matched in registration order by their shape; a parameter matches any one
// segment and its type is checked afterwards (a bad value answers 422, never
// 404), so declare literal segments before a parameter in the same place.
// Pattern segments: literal text, `{name}` (any one segment), `{name:int}`
// (a whole number; one past the 64-bit range names no row, and reads as 0),
// `{name:path}` (the rest of the path, last only).
// The guard runs before the handler and before any body byte is read; a
// dangerous operation also calls require_confirmation (api/auth.h) first thing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::api {

// The guard a route declares.
enum class Access {
  open,   // no guard (service routes only)
  auth,   // require_auth
  write,  // require_write: authenticated, plus the CSRF token for sessions
};

// Which size cap the middleware applies to the body of a PUT, POST or PATCH.
enum class BodyLimit {
  standard,          // api.max_request_bytes
  attachment,        // attachment.max_size_bytes + 1 MiB
  cloud_attachment,  // cloud_attachment.max_size_bytes + 1 MiB
  cold_import,       // archive.cold_import_max_total_bytes + 1 MiB
};
std::uint64_t body_limit_bytes(BodyLimit limit, const config::Settings& settings);

using Handler = std::function<Response(Request&)>;
// The answer of the body gate to a declared length past a route's cap, in
// the route's own words (an upload names its own limit and the size).
using GateRefusal = std::function<Response(std::uint64_t declared, const config::Settings& settings)>;

struct Route {
  std::string method;   // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string pattern;  // full path, prefix included
  Access access = Access::auth;
  BodyLimit limit = BodyLimit::standard;
  // A cap of the route's own below its kind's (what its body can hold at
  // most, such as a login's), or 0.
  std::uint64_t max_body = 0;
  GateRefusal too_large;  // empty: 413 request.tooLarge
  Handler handler;
};

// The cap of a route's body: its kind's, or its own where that is lower.
std::uint64_t body_limit_bytes(const Route& route, const config::Settings& settings);

class Router {
 public:
  explicit Router(std::string prefix = "") : prefix_(std::move(prefix)) {}

  Router& get(std::string_view pattern, Access access, Handler handler);
  // `max_body`: the most the route's body can need, when that is well below
  // the standard cap (0: the standard cap).
  Router& post(std::string_view pattern, Access access, Handler handler, std::uint64_t max_body = 0);
  Router& put(std::string_view pattern, Access access, Handler handler, std::uint64_t max_body = 0);
  Router& patch(std::string_view pattern, Access access, Handler handler, std::uint64_t max_body = 0);
  Router& del(std::string_view pattern, Access access, Handler handler);
  // An upload: its body may go up to `limit` and the handler reads it as a
  // stream (Request::read_body) once its guard has passed.
  Router& upload(std::string_view method, std::string_view pattern, Access access, BodyLimit limit,
                 Handler handler, GateRefusal too_large = {});

  const std::string& prefix() const noexcept { return prefix_; }
  // In registration order.
  std::vector<const Route*> routes() const;

  struct Match {
    const Route* route = nullptr;                 // null: no route of that method and shape
    std::map<std::string, std::string> params;    // decoded segments by name
    std::vector<std::string> bad_int_params;      // names whose value is not a whole number
    bool other_method = false;                    // the path has routes, none for this method
  };
  // HEAD is looked up as GET.
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum class Kind { literal, any, integer, rest } kind = Kind::literal;
    std::string text;  // literal text or parameter name
  };
  struct Entry {
    Route route;
    std::vector<Segment> segments;
  };
  Router& add(std::string_view method, std::string_view pattern, Access access, BodyLimit limit, Handler handler,
              std::uint64_t max_body = 0, GateRefusal too_large = {});
  static bool shape_matches(const Entry& entry, const std::vector<std::string_view>& parts,
                            std::map<std::string, std::string>* params, std::vector<std::string>* bad_ints);

  std::string prefix_;
  std::vector<Entry> entries_;
};

}  // namespace brevant::api
