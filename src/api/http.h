#pragma once
// The service's own request and answer types. The HTTP server library stays
// behind src/api/server.cpp: routes, guards and middleware see only these.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

namespace brevant::api {

struct AuthContext;
class App;

// Header names compare without regard to ASCII case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
  using is_transparent = void;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// Hands the body's bytes, as they arrive, to the sink; the sink answers false
// to stop. Answers false when the peer went away or a read failed.
using BodySource = std::function<bool(const std::function<bool(const char*, std::size_t)>& sink)>;

// One part of a multipart/form-data body, announced before its bytes.
struct MultipartHeader {
  std::string name;
  std::string filename;
  std::string content_type;
};
// An uploaded file's name as routes see it: bidirectional controls (which
// make "txt.exe" read as "exe.txt") dropped, and at most
// MAX_UPLOAD_FILENAME_BYTES of UTF-8, cut at a character and keeping a short
// extension.
inline constexpr std::size_t MAX_UPLOAD_FILENAME_BYTES = 255;
std::string clean_upload_filename(std::string_view name);

// Where the content of part `index` of a multipart body lies in the raw body
// (`size` bytes read from `fd`), given each part's content size as the
// reader handed it over up to that part: its offset, or nothing when the body
// does not have that shape. Reads only the delimiters and part headers.
std::optional<std::uint64_t> multipart_content_offset(int fd, std::uint64_t size, std::string_view content_type,
                                                      const std::vector<std::uint64_t>& part_sizes,
                                                      std::size_t index);

// Reads a multipart body: on_part for each part's header, then on_data for its
// bytes; either answers false to stop. False when the body ended early or is
// not well-formed multipart.
using MultipartSource = std::function<bool(const std::function<bool(const MultipartHeader&)>& on_part,
                                           const std::function<bool(const char*, std::size_t)>& on_data)>;

class Request {
 public:
  std::string method;  // upper case, as sent
  std::string path;    // decoded path, without the query
  HeaderMap headers;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;  // filled by the router
  std::string client_address;                      // the peer's IP text; empty when unknown
  bool secure = false;                             // came over https
  App* app = nullptr;                              // the application serving it

  // The first value of a header, or "" when absent.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query parameter, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
  // A path parameter the route declared (empty when it did not).
  const std::string& path_param(std::string_view name) const;
  // The value of a cookie from the `Cookie` header, or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;

  // The whole body, read once on first use: where it lies when the server
  // handed it over whole (set_body_bytes), else collected from the body
  // source. Valid while the request lives. Routes that declare no body get "".
  std::string_view body();
  // Streams the body (upload routes); false when it ended early.
  bool read_body(const std::function<bool(const char*, std::size_t)>& sink);
  // Streams a multipart/form-data body part by part (upload routes).
  bool read_multipart(const std::function<bool(const MultipartHeader&)>& on_part,
                      const std::function<bool(const char*, std::size_t)>& on_data);
  bool is_multipart() const;
  bool body_consumed() const noexcept { return body_consumed_; }
  // The declared Content-Length (already checked by the middleware), or 0.
  std::uint64_t content_length() const noexcept { return content_length_; }
  // Whether the server spooled the body to a file while it arrived (a large
  // one); known before the body is read.
  bool body_spooled() const noexcept { return static_cast<bool>(take_spool_); }
  // Once the body has been read whole: the spool file's descriptor, which
  // holds the body's content_length() bytes from offset 0, handed over to the
  // caller (who closes it); -1 when there is none or it was taken. An upload
  // is then read where it lies instead of being copied.
  int take_spooled_body();
  void set_spool(std::function<int()> take) { take_spool_ = std::move(take); }
  // For a spooled body: the free room of the spool's disk before its first
  // byte (nothing when it could not be asked), the room there was when the
  // request came.
  std::optional<std::int64_t> spool_room() const noexcept { return spool_room_; }
  void set_spool_room(std::optional<std::int64_t> room) noexcept { spool_room_ = room; }

  // Set by the route's guard; null on unguarded routes.
  const AuthContext* auth() const noexcept { return auth_.get(); }

  void set_body_source(BodySource source, std::uint64_t content_length, std::uint64_t limit,
                       MultipartSource multipart = {});
  // The whole body where it already lies (the connection's buffer, a mapped
  // spool file), which body() then answers without copying it; `keep` holds
  // what keeps those bytes (a mapping) for as long as the request lives.
  void set_body_bytes(std::string_view bytes, std::shared_ptr<const void> keep = {}) {
    body_view_ = bytes;
    body_keep_ = std::move(keep);
    has_body_view_ = true;
  }
  void set_auth(std::shared_ptr<const AuthContext> auth) { auth_ = std::move(auth); }

  // The request's database-generation binding (set once by the runtime
  // locator, released with the request) and the runtime it reached.
  bool bound() const noexcept { return binding_ != nullptr; }
  void keep_binding(std::shared_ptr<void> binding) { binding_ = std::move(binding); }
  void keep_runtime(std::shared_ptr<void> runtime) { runtime_ = std::move(runtime); }

 private:
  BodySource source_;
  MultipartSource multipart_;
  std::uint64_t content_length_ = 0;
  std::uint64_t body_limit_ = 0;
  bool body_consumed_ = false;
  bool body_ok_ = true;
  std::function<int()> take_spool_;
  std::optional<std::int64_t> spool_room_;
  std::string body_;
  std::string_view body_view_;
  std::shared_ptr<const void> body_keep_;
  bool has_body_view_ = false;
  std::shared_ptr<const AuthContext> auth_;
  std::shared_ptr<void> runtime_;
  std::shared_ptr<void> binding_;  // released before the runtime reference
};

// Produces a streamed answer chunk by chunk on a thread of its own, after the
// handler has returned and with the handler's context (its database binding
// included) installed. write(data) queues one chunk: it blocks while the
// client is not reading and the answer's queue is full, and answers false
// once the answer is over for the client (it went away, read nothing for too
// long, or the service is stopping); write("") only asks that. `stop` is
// requested at that same moment, so a producer that waits on something other
// than write ends too.
using StreamProducer =
    std::function<void(const std::function<bool(std::string_view)>& write, std::stop_token stop)>;

class Response {
 public:
  int status = 200;
  HeaderMap headers;
  std::string body;
  std::string content_type = "application/json";
  StreamProducer stream;  // when set, sent chunked instead of `body`
  // Sent by the service itself whenever a stream has been silent this long
  // (a keep-alive comment of an event stream); nothing when empty.
  std::string stream_keepalive;
  std::chrono::milliseconds stream_keepalive_interval{0};

  // Replaces the header. CR, LF and NUL become blanks, so a value built from
  // mail text can never split the answer.
  void set_header(std::string_view name, std::string_view value);
  // Adds another line of the header (Set-Cookie).
  void add_header(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// Header value with CR, LF and NUL replaced by blanks.
std::string sanitize_header_value(std::string_view value);

}  // namespace brevant::api
