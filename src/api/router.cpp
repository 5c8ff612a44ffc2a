/*
 * Holds a table of URL patterns and finds the entry that answers a method and path. Registration
 * goes through add(), which cuts the prefixed pattern into typed segments once; match() cuts the
 * request path the same way and compares it with the entries in registration order, so the first
 * fitting one wins. Routes and matches are handed out as pointers into the table, so all
 * registration has to be done before any of them is kept. Body caps are worked out separately from
 * a route's kind and the settings.
 */
#include "api/router.h"

#include <algorithm>
#include <stdexcept>

#include "core/config/settings.h"

namespace brevant::api {

namespace {

// Drops one leading slash and keeps empty segments: "/a/b" gives "a" and "b", "/a/" gives "a" and
// "", and both "/" and "" give a single "". A trailing slash therefore changes the segment count.
// The parts are views into path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A whole number, of any size: one that names nothing (past the 64-bit
// range of every id included) is the route's own "not found", never a
// malformed id.
bool is_whole_number(std::string_view text) {
  // One sign is allowed, so "-5" and "+7" pass, while "-" alone and an empty text do not.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::uint64_t body_limit_bytes(BodyLimit limit, const config::Settings& settings) {
  constexpr std::uint64_t kSlack = 1048576;
  switch (limit) {
    case BodyLimit::attachment:
      return static_cast<std::uint64_t>(settings.attachment.max_size_bytes()) + kSlack;
    case BodyLimit::cloud_attachment:
      return static_cast<std::uint64_t>(settings.cloud_attachment.max_size_bytes()) + kSlack;
    case BodyLimit::cold_import:
      return static_cast<std::uint64_t>(settings.archive.cold_import_max_total_bytes()) + kSlack;
    case BodyLimit::standard:
      // The standard kind leaves the switch for the plain API limit below, without the slack the
      // upload kinds get.
      break;
  }
  return static_cast<std::uint64_t>(settings.api.max_request_bytes);
}

std::uint64_t body_limit_bytes(const Route& route, const config::Settings& settings) {
  const std::uint64_t limit = body_limit_bytes(route.limit, settings);
  // A route's own cap can only lower the limit: 4096 under a limit of 1000000 gives 4096, while
  // 2000000 leaves it at 1000000.
  return route.max_body > 0 ? std::min(limit, route.max_body) : limit;
}

Router& Router::get(std::string_view pattern, Access access, Handler handler) {
  return add("GET", pattern, access, BodyLimit::standard, std::move(handler));
}
Router& Router::post(std::string_view pattern, Access access, Handler handler, std::uint64_t max_body) {
  return add("POST", pattern, access, BodyLimit::standard, std::move(handler), max_body);
}
Router& Router::put(std::string_view pattern, Access access, Handler handler, std::uint64_t max_body) {
  return add("PUT", pattern, access, BodyLimit::standard, std::move(handler), max_body);
}
Router& Router::patch(std::string_view pattern, Access access, Handler handler, std::uint64_t max_body) {
  return add("PATCH", pattern, access, BodyLimit::standard, std::move(handler), max_body);
}
Router& Router::del(std::string_view pattern, Access access, Handler handler) {
  return add("DELETE", pattern, access, BodyLimit::standard, std::move(handler));
}
Router& Router::upload(std::string_view method, std::string_view pattern, Access access, BodyLimit limit,
                       Handler handler, GateRefusal too_large) {
  // Passes 0 as the route's own cap, so the size limit of an upload comes from its kind alone.
  return add(method, pattern, access, limit, std::move(handler), 0, std::move(too_large));
}

// Every registration method ends here. A malformed pattern throws logic_error before the entry is
// stored, so the table stays as it was.
Router& Router::add(std::string_view method, std::string_view pattern, Access access, BodyLimit limit,
                    Handler handler, std::uint64_t max_body, GateRefusal too_large) {
  Entry entry;
  entry.route.method = std::string(method);
  entry.route.pattern = prefix_ + std::string(pattern);
  entry.route.access = access;
  entry.route.limit = limit;
  entry.route.max_body = max_body;
  entry.route.too_large = std::move(too_large);
  entry.route.handler = std::move(handler);
  // The parts point into entry.route.pattern, so the entry may be moved into the table only after
  // the loop has copied what it needs into the segments.
  const std::vector<std::string_view> parts = split_path(entry.route.pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    Segment segment;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      const std::size_t colon = inner.find(':');
      segment.text = std::string(inner.substr(0, colon));
      const std::string_view type = colon == std::string_view::npos ? "" : inner.substr(colon + 1);
      if (type.empty()) {
        segment.kind = Segment::Kind::any;
      } else if (type == "int") {
        segment.kind = Segment::Kind::integer;
      } else if (type == "path") {
        // Matching looks for a rest segment only at the end of an entry, so one placed earlier
        // would not be treated as the rest of the path.
        if (i + 1 != parts.size()) throw std::logic_error("a {name:path} segment must be last: " + entry.route.pattern);
        segment.kind = Segment::Kind::rest;
      } else {
        throw std::logic_error("unknown parameter type in route " + entry.route.pattern);
      }
    } else {
      segment.text = std::string(part);
    }
    entry.segments.push_back(std::move(segment));
  }
  entries_.push_back(std::move(entry));
  return *this;
}

// Runs in two modes: with params null it only tests the shape, otherwise it also fills in the
// values, and bad_ints must then be given as well. A non-numeric value for an integer segment does
// not fail the match; its name goes into bad_ints.
bool Router::shape_matches(const Entry& entry, const std::vector<std::string_view>& parts,
                           std::map<std::string, std::string>* params, std::vector<std::string>* bad_ints) {
  const auto& segments = entry.segments;
  const bool has_rest = !segments.empty() && segments.back().kind == Segment::Kind::rest;
  // A rest segment needs at least one part of its own, which may be empty: "/files/{p:path}"
  // accepts "/files/" with p empty, but not "/files".
  if (has_rest ? parts.size() < segments.size() : parts.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.kind == Segment::Kind::literal) {
      if (parts[i] != segment.text) return false;
    } else if (segment.kind != Segment::Kind::rest && parts[i].empty()) {
      return false;
    }
  }
  if (params == nullptr) return true;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    switch (segment.kind) {
      case Segment::Kind::literal:
        break;
      case Segment::Kind::any:
        (*params)[segment.text] = std::string(parts[i]);
        break;
      case Segment::Kind::integer:
        (*params)[segment.text] = std::string(parts[i]);
        if (!is_whole_number(parts[i])) bad_ints->push_back(segment.text);
        break;
      case Segment::Kind::rest: {
        // Puts back the slashes that splitting removed: "/files/a/b" gives "a/b" for
        // "/files/{p:path}".
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest += parts[j];
        }
        (*params)[segment.text] = std::move(rest);
        break;
      }
    }
  }
  return true;
}

// The pointers refer to elements of entries_, so a later registration can make them dangle when
// the vector grows.
std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(&entry.route);
  return out;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  if (!prefix_.empty()) {
    if (path.substr(0, prefix_.size()) != prefix_) return result;
    // A prefix has to end at a segment border: with "/api", the path "/api/x" goes on and "/apix"
    // is refused.
    if (path.size() > prefix_.size() && path[prefix_.size()] != '/') return result;
  }
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  const std::vector<std::string_view> parts = split_path(path);
  for (const Entry& entry : entries_) {
    if (!shape_matches(entry, parts, nullptr, nullptr)) continue;
    if (entry.route.method != wanted) {
      // Only noted, as a later entry of the same shape may have the right method; the flag is
      // cleared again when one is found.
      result.other_method = true;
      continue;
    }
    result.route = &entry.route;
    result.other_method = false;
    // Values are extracted only for the chosen entry, so params holds nothing from entries that
    // were passed over.
    shape_matches(entry, parts, &result.params, &result.bad_int_params);
    return result;
  }
  return result;
}

}  // namespace brevant::api
