#include "api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/app.h"
#include "api/errors.h"
#include "api/http.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::api {

namespace {

using Clock = std::chrono::steady_clock;

// The body cap the middleware chose for the request on this thread, and
// whether its answer closes the connection: the pre-routing hook, the
// handler and the answer run on the same worker, one request after another.
thread_local std::uint64_t t_body_limit = 0;
thread_local bool t_close = false;
// The connection whose request this worker serves.
struct Connection;
thread_local Connection* t_connection = nullptr;
// A streamed answer the handler gave: the library's own writing of the
// answer is muted, and the connection goes back to the reader with it.
thread_local std::optional<Response> t_stream;
thread_local std::shared_ptr<const context::Snapshot> t_stream_context;

// The library compresses an answer with brotli at its fixed top quality
// whenever the client offers it, as every browser does: 100-250 ms for the
// interface's script and about 100 ms for a page of the message list, where
// gzip takes a few milliseconds for nearly the same size. So the library is
// shown gzip alone when the client accepts it, and no coding otherwise.
// The request object is the library's own and not const; its hook only hands
// it over as const.
void offer_gzip_only(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end()) return;
  bool gzip = false;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string name(item.substr(0, semi));
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "gzip") continue;
    // "gzip;q=0" refuses it.
    bool refused = false;
    std::string params(semi == std::string_view::npos ? std::string_view{} : item.substr(semi));
    std::erase_if(params, [](char c) { return c == ' ' || c == '\t'; });
    if (const std::size_t q = params.find(";q="); q != std::string::npos) {
      double weight = 1.0;
      std::from_chars(params.data() + q + 3, params.data() + params.size(), weight);
      refused = weight <= 0.0;
    }
    gzip = gzip || !refused;
  }
  it->second = gzip ? "gzip" : "";
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 300 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// The library answers 416 itself to a Range header it cannot parse (another
// unit, "Bytes=", a number past its integers), where a server ignores a
// Range it does not understand (RFC 9110, section 14.2), and it cuts any
// answer again by one it can. Ranges are the business of the one route that
// serves them (a part's content), which reads the header itself: so each
// Range line of a head is renamed in place to this name of the same length
// before the library reads it (set_range_aside), and convert() gives the
// route the header under its own name.
constexpr std::string_view kRangeAside = "X-Rng";
bool same_name(std::string_view a, std::string_view b);

Request convert(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [name, value] : in.headers) {
    out.headers.emplace(same_name(name, kRangeAside) ? std::string("Range") : name, value);
  }
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  out.client_address = in.remote_addr;
  return out;
}

void write_back(const Response& from, httplib::Response& to) {
  to.status = from.status;
  if (from.header("Connection") == "close") t_close = true;
  if (from.stream) {
    // Written by the reader, not by the library (see serve()).
    t_stream = from;
    t_stream_context = context::current();
    to.set_content("", "text/plain");
    return;
  }
  std::string content_type = from.content_type;
  for (const auto& [name, value] : from.headers) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (CaseInsensitiveLess{}(name, "Content-Type") == CaseInsensitiveLess{}("Content-Type", name)) {
      content_type = sanitize_header_value(value);
      continue;
    }
    to.headers.emplace(name, sanitize_header_value(value));
  }
  to.set_content(from.body, content_type.c_str());
}

// Linger after a refusal: the rest the client sends is read and dropped for
// a moment, so the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kKeepAliveRequests = 100;
// An idle connection is closed this long after the keep-alive time each
// answer announces: a client reusing it just within that time, its timers
// late on a busy machine, must not meet the close mid-request.
constexpr auto kKeepAliveGrace = std::chrono::milliseconds(2000);
// New connections accepted before the reader turns to the others again.
constexpr int kAcceptBatch = 64;
// How often deadlines are looked at, at most.
constexpr auto kExpiryTick = std::chrono::milliseconds(10);
// At a stop, how long the streams still running get to say their last event.
constexpr auto kStreamFarewell = std::chrono::milliseconds(3000);

int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? p.revents : 0;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  return !CaseInsensitiveLess{}(a, b) && !CaseInsensitiveLess{}(b, a);
}

// One chunk of a chunked body.
std::string chunk_coded(std::string_view data) {
  char size[20];
  const auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// The queue between a streamed answer's producer thread and the reader,
// which writes it to the socket. Holds chunked-coded bytes.
struct StreamChannel {
  explicit StreamChannel(std::size_t cap) : capacity(cap) {}

  // The producer's write: blocks while the queue is full.
  bool write(std::string_view chunk) {
    std::unique_lock lock(mutex);
    if (chunk.empty()) return !over;
    space.wait(lock, [&] { return over || pending.size() < capacity; });
    if (over) return false;
    const bool was_empty = pending.empty();
    pending += chunk_coded(chunk);
    lock.unlock();
    if (was_empty && wake) wake();
    return true;
  }

  void producer_finished() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    if (wake) wake();
  }

  // The client's side is over: writes answer false, the producer is asked to stop.
  void end() {
    {
      std::lock_guard lock(mutex);
      over = true;
      pending.clear();
    }
    stop.request_stop();
    space.notify_all();
  }

  // The reader takes what is queued; answers whether the producer is done.
  bool take(std::string& into) {
    bool finished = false;
    {
      std::lock_guard lock(mutex);
      into.swap(pending);
      pending.clear();
      finished = done;
    }
    space.notify_all();
    return finished;
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable space;
  std::string pending;
  bool done = false;
  bool over = false;
  std::stop_source stop;
  std::function<void()> wake;  // tells the reader that bytes or the end are there
  int fd = -1;
};

// One peer address. Each of its connections whose first request has been
// read holds one of the address's slots until it ends, on whatever thread
// that is; a first request beyond them waits in a queue for one.
struct Peer {
  explicit Peer(int wake) : wake_fd(wake) {}
  std::atomic<std::size_t> slots{0};
  // Set while requests wait: a connection that ends on a worker then wakes
  // the reader.
  std::atomic<bool> waiting{false};
  const int wake_fd;
  // The reader's own: how many of the address's connections it holds that
  // are not streaming, and the requests waiting for a slot, oldest first.
  std::size_t held = 0;
  // The first requests waiting for a slot, each queue oldest first: those
  // with nothing left to read, which a worker answers as soon as they have
  // one, before those whose body is still to come and would hold their slot
  // for as long as the body takes.
  std::deque<std::weak_ptr<Connection>> ready_queue;
  std::deque<std::weak_ptr<Connection>> body_queue;
  bool queued() const { return !ready_queue.empty() || !body_queue.empty(); }
  // The reader's index of the connections it holds that may give way, by
  // kind, each lane oldest first: by when its member last made progress (a
  // byte of its head, a new state), bodies by when they began.
  struct Lanes {
    std::list<Connection*> lingering;  // after their answer, holding a slot
    std::list<Connection*> idle;       // waiting or reading a head, holding a slot
    std::list<Connection*> fresh;      // waiting or reading a first head, no slot yet
    std::list<Connection*> bodies;
    std::list<Connection*> queued;     // a first head waiting for its slot
  } lanes;
};

// One client connection. While the reader holds it, `buffer` collects the
// next request's head and, for a small body, the body; a large body goes to
// `spool`. A worker's stream then serves these, never the socket.
struct Connection {
  // `queued`: a complete first head waiting for one of its address's slots.
  enum class State { waiting, head, queued, body, draining, streaming };

  Connection(int socket, std::atomic<std::size_t>& open, std::shared_ptr<Peer> from)
      : fd(socket), open_count(open), peer(std::move(from)) {
    ++open_count;
  }
  ~Connection() {
    if (channel) channel->end();
    close_spool();
    ::close(fd);
    if (holds_slot) {
      --peer->slots;
      if (peer->waiting.load()) {
        const std::uint64_t one = 1;
        (void)!::write(peer->wake_fd, &one, sizeof one);
      }
    }
    --open_count;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void next_request() {
    scanned = line_start = head_start = fields = head_size = 0;
    request_line = false;
    content_length = 0;
    chunked = false;
    continue_sent = false;
    body_in_hand = 0;
  }
  void close_spool() {
    if (spool >= 0) ::close(spool);
    spool = -1;
  }

  int fd;
  std::atomic<std::size_t>& open_count;
  std::shared_ptr<Peer> peer;
  bool holds_slot = false;
  std::string peer_ip;
  int peer_port = 0;
  State state = State::waiting;
  Clock::time_point deadline;
  Clock::time_point opened;
  Clock::time_point since;      // when the current state began
  Clock::time_point last_read;  // when bytes last came (the opening before any)
  std::size_t served = 0;
  std::size_t drained = 0;
  bool registered = false;   // with epoll
  std::uint32_t events = 0;  // what for
  // Its place in the reader's index (see Peer::Lanes): set only while the
  // reader holds it, so that a worker's enter() never touches the index.
  bool indexed = false;
  std::list<Connection*>* lane = nullptr;
  std::list<Connection*>::iterator at;
  bool lingers = false;  // in the reader's list of all lingering connections
  std::list<Connection*>::iterator at_lingering;

  std::string buffer;
  // The head scan, resumed where the last bytes ended.
  std::size_t scanned = 0;
  std::size_t line_start = 0;
  std::size_t head_start = 0;  // after empty lines before the request line
  std::size_t fields = 0;
  bool request_line = false;
  // The complete head: its size and the body it announces.
  std::size_t head_size = 0;
  std::uint64_t content_length = 0;
  bool chunked = false;

  // The body being received.
  bool continue_sent = false;
  std::uint64_t body_in_hand = 0;
  int spool = -1;
  // The body went to a spool file (which a handler may have taken over).
  bool spooled = false;
  std::string body_path;   // the path of the request whose body is read
  std::string after_body;  // bytes past a spooled body (the next request)
  std::optional<std::int64_t> spool_room;  // free on the spool's disk before its first byte
  Clock::time_point body_deadline;
  Clock::time_point body_start;
  Clock::time_point window_start;
  std::uint64_t window_bytes = 0;

  // A streamed answer.
  std::shared_ptr<StreamChannel> channel;
  std::string out;
  std::size_t out_pos = 0;
  bool final_chunk = false;
  bool producer_spoke = false;  // the producer has written (the head is the reader's)
  Clock::time_point last_progress;
  Clock::time_point last_output;
  std::string keepalive;
  std::chrono::milliseconds keepalive_interval{0};
};

// Scans the bytes that arrived since the last call. 0: the head is not
// complete yet; 1: complete (head_start, head_size set); else the status of
// the refusal: 400 for a bare CR or LF, a folded line or a NUL, 501 for a
// method longer than any the service knows, 414 for a request line, 431 for
// a header line, too many header lines or the whole head.
int scan_head(Connection& c) {
  const std::string& b = c.buffer;
  for (std::size_t i = c.scanned; i < b.size(); ++i) {
    const char ch = b[i];
    if (i > c.line_start && b[i - 1] == '\r' && ch != '\n') return 400;
    if (ch == '\0') return 400;
    if (ch == '\n') {
      if (i == c.line_start || b[i - 1] != '\r') return 400;
      const std::size_t length = i - 1 - c.line_start;
      if (!c.request_line) {
        if (length == 0) {
          c.head_start = i + 1;
        } else {
          c.request_line = true;
        }
      } else if (length == 0) {
        c.scanned = i + 1;
        c.head_size = i + 1 - c.head_start;
        return 1;
      } else {
        if (b[c.line_start] == ' ' || b[c.line_start] == '\t') return 400;
        if (++c.fields > MAX_HEADER_FIELDS) return 431;
      }
      c.line_start = i + 1;
      continue;
    }
    // The line so far, its CR included.
    const std::size_t open = i + 1 - c.line_start;
    // No method of ours is longer: a line without a blank that far in names
    // one the service does not implement, however long it would go on.
    if (!c.request_line && open == MAX_METHOD_BYTES + 1 &&
        std::string_view(b.data() + c.line_start, open).find(' ') == std::string_view::npos) {
      return 501;
    }
    if (!c.request_line && open > MAX_REQUEST_LINE_BYTES + 1) return 414;
    if (c.request_line && open > MAX_HEADER_LINE_BYTES + 1) return 431;
    if (i + 1 > MAX_HEAD_BYTES) return 431;
  }
  c.scanned = b.size();
  return 0;
}

bool token_char(char ch) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         kMarks.find(ch) != std::string_view::npos;
}

bool control_char(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  return u < 0x20 || u == 0x7F;
}

bool lower_equal(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (ch != lower[i]) return false;
  }
  return true;
}

// The request line of a complete head (at the start of the buffer), read
// once here so that the middleware, the router and the library all see the
// same request: exactly a method token, a target and "HTTP/1.x", one blank
// between them, or 400 (505 for another HTTP version). A blank, tab or
// other control character in the target is refused, not split on. An
// absolute-form target is rewritten in place to its path and query, and its
// authority replaces every Host line, as RFC 9112 (section 3.2.2) asks; the
// trusted-host check then judges that authority.
int read_request_line(Connection& c) {
  std::string_view head(c.buffer.data(), c.head_size);
  const std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return 400;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return 400;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!std::all_of(method.begin(), method.end(), token_char)) return 400;
  if (std::any_of(target.begin(), target.end(), [](char ch) { return ch == ' ' || control_char(ch); })) return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    const bool http = version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
                      version[6] == '.' && digit(version[7]);
    return http ? 505 : 400;
  }
  if (target.front() == '/' || (target == "*" && method == "OPTIONS")) return 0;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return 400;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!lower_equal(scheme, "http") && !lower_equal(scheme, "https")) return 400;
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t path_at = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_at);
  // User information in the authority is deprecated and never ours.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return 400;
  std::string path(path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");
  std::string rewritten;
  rewritten.reserve(c.head_size + authority.size() + 8);
  rewritten.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  rewritten.append("Host: ").append(authority).append("\r\n");
  std::string_view fields = head.substr(eol + 2);
  while (fields.size() > 2) {
    const std::size_t end = fields.find("\r\n");
    const std::string_view field = fields.substr(0, end + 2);
    fields.remove_prefix(end + 2);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos && same_name(field.substr(0, colon), "Host")) continue;
    rewritten.append(field);
  }
  rewritten.append("\r\n");
  c.buffer.replace(0, c.head_size, rewritten);
  c.head_size = rewritten.size();
  return 0;
}

// read_framing's verdict on a Content-Length it cannot read.
constexpr int kLengthInvalid = -400;

// The framing of a complete head (at the start of the buffer): the declared
// length (the first one; the middleware refuses a second) and whether a
// transfer coding is named. 400 for a header line without a colon, or whose
// name is not a token: a blank before the colon is trimmed by some readers
// and kept by others, so "Transfer-Encoding : chunked" would frame the body
// one way here and another way there (RFC 9112, section 5.1); 400 for a
// control character in a value; kLengthInvalid for a length that is not a
// number.
int read_framing(Connection& c) {
  std::string_view head(c.buffer.data(), c.head_size);
  head.remove_prefix(head.find("\r\n") + 2);  // the request line
  bool length_seen = false;
  while (head.size() > 2) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), token_char)) return 400;
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    // Only a tab may stand among a value's characters (RFC 9110, 5.5).
    if (std::any_of(value.begin(), value.end(), [](char ch) { return ch != '\t' && control_char(ch); })) return 400;
    if (same_name(name, "Transfer-Encoding")) {
      c.chunked = true;
    } else if (same_name(name, "Content-Length") && !length_seen) {
      length_seen = true;
      std::uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // An empty or unreadable length frames nothing: 400 and close (RFC
      // 9112, 6.3), in the middleware's words.
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return kLengthInvalid;
      c.content_length = n;
    }
  }
  return 0;
}

// See kRangeAside. The head is complete, at the start of the buffer, and
// its lines have passed read_framing.
void set_range_aside(Connection& c) {
  std::size_t at = c.buffer.find("\r\n") + 2;
  while (at + 2 < c.head_size) {
    const std::size_t end = c.buffer.find("\r\n", at);
    const std::size_t colon = c.buffer.find(':', at);
    if (colon - at == kRangeAside.size()) {
      const std::string_view name = std::string_view(c.buffer).substr(at, colon - at);
      // A client's own line of the set-aside name is renamed too, so that
      // only a Range the client sent reaches the route as one.
      if (same_name(name, kRangeAside)) c.buffer[colon - 1] = '~';
      else if (same_name(name, "Range")) c.buffer.replace(at, kRangeAside.size(), kRangeAside);
    }
    at = end + 2;
  }
}

// A complete head as the middleware sees it, decoded as the library decodes
// it later. False for a request line the library would refuse.
bool parse_head(std::string_view head, Request& out) {
  const std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || first == 0) return false;
  out.method = std::string(line.substr(0, first));
  const std::string target(line.substr(first + 1, second - first - 1));
  const std::size_t query = target.find('?');
  out.path = httplib::detail::decode_url(target.substr(0, query), false);
  if (query != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(query + 1), params);
    for (auto& [name, value] : params) out.query.emplace(name, value);
  }
  std::string_view rest = head.substr(eol + 2);
  while (rest.size() > 2) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    out.headers.emplace(std::string(field.substr(0, colon)), std::string(trim_blanks(field.substr(colon + 1))));
  }
  return true;
}

// The stream a worker hands the library for one request: the head and body
// the reader collected (the buffer, then the spool file), never the socket;
// answers go to the socket, each write bounded by the time-out. While a
// streamed answer is pending the library's own writing is dropped.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, std::chrono::milliseconds timeout) : c_(c), timeout_(timeout) {
    // What 100-continue the library writes again was already sent.
    swallow_continue_ = c.continue_sent;
  }

  bool is_readable() const override { return pos_ < c_.buffer.size() || spool_left() > 0; }

  bool is_writable() const override {
    const int events = wait_for(c_.fd, POLLOUT, timeout_);
    if (events == 0) reset_on_stall();
    return events != 0 && !(events & (POLLERR | POLLHUP | POLLNVAL));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ < c_.buffer.size() && (c_.spool < 0 || pos_ < c_.head_size)) {
      const std::size_t limit = c_.spool < 0 ? c_.buffer.size() : c_.head_size;
      const std::size_t n = std::min(size, limit - pos_);
      std::memcpy(ptr, c_.buffer.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    const std::uint64_t left = spool_left();
    if (left == 0) return 0;
    for (;;) {
      const ssize_t n = ::pread(c_.spool, ptr, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)),
                                static_cast<off_t>(spool_pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) spool_pos_ += static_cast<std::uint64_t>(n);
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (t_stream) return static_cast<ssize_t>(size);
    if (swallow_continue_) {
      swallow_continue_ = false;
      if (std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) return static_cast<ssize_t>(size);
    }
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!(wait_for(c_.fd, POLLOUT, timeout_) & POLLOUT)) {
        reset_on_stall();
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, text, sizeof text, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = text;
      port = std::atoi(service);
    }
  }

  int socket() const override { return c_.fd; }

 private:
  std::uint64_t spool_left() const { return c_.spool < 0 ? 0 : c_.content_length - spool_pos_; }

  // The client took nothing for the whole time-out (a pipeliner that never
  // reads its answers): the connection, which ends with this failed write,
  // ends with a reset, so the answers queued in the socket's buffer do not
  // keep it open behind a window that never opens.
  void reset_on_stall() const {
    const struct ::linger reset{1, 0};
    ::setsockopt(c_.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  Connection& c_;
  std::chrono::milliseconds timeout_;
  std::size_t pos_ = 0;
  std::uint64_t spool_pos_ = 0;
  bool swallow_continue_ = false;
};

// The library's request processing, reached from our own connection
// handling: parsing the (already bounded) head, routing, reading the body
// for the handler, writing the answer.
class FrameServer final : public httplib::Server {
 public:
  bool serve(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
  // The library ends a streamed answer once its listening socket is gone:
  // it is shown ours while we serve, and none from stop() on.
  void set_listening(int fd) { svr_sock_ = fd; }
};

// An answer the reader sends itself, whole, before it closes the connection.
std::string closing_answer(const Response& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    if (same_name(name, "Connection") || same_name(name, "Content-Length") || same_name(name, "Content-Type")) {
      continue;
    }
    out += sanitize_header_value(name) + ": " + sanitize_header_value(value) + "\r\n";
  }
  out += "Content-Type: " + sanitize_header_value(r.content_type) +
         "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
  return out;
}

// A refusal of the head reader: the service's error form.
std::string refusal_text(int status) {
  Response r = json_response(Json{{"detail", reason_phrase(status)}}, status);
  r.set_header("Cache-Control", "no-store");
  add_security_headers("", r);
  return closing_answer(r);
}

// The head of a streamed answer: chunked, and the connection ends with it.
std::string stream_head(const Response& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
  std::string content_type = r.content_type;
  for (const auto& [name, value] : r.headers) {
    if (same_name(name, "Connection") || same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding")) {
      continue;
    }
    if (same_name(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    out += sanitize_header_value(name) + ": " + sanitize_header_value(value) + "\r\n";
  }
  out += "Content-Type: " + sanitize_header_value(content_type) +
         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return out;
}

std::string peer_text(const sockaddr_storage& addr, socklen_t len, int& port) {
  char text[NI_MAXHOST];
  char service[NI_MAXSERV];
  port = 0;
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, text, sizeof text, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  port = std::atoi(service);
  return text;
}

// An unnamed file for a body in the archive's folder: nothing is left
// behind whatever happens to the process. -1 with errno set on failure.
int open_spool(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  const std::filesystem::path path = dir / (".body-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(Clock::now().time_since_epoch().count()) + ".part");
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

// A failure to spool a body: a full disk answers as everywhere else (saying
// how much the body needed and how much was free before it was spooled),
// anything else as the spool's own failure.
Response spool_failure(int err, std::optional<std::int64_t> free, std::string_view path, std::uint64_t needed) {
  if (is_disk_full_errno(err)) {
    return error_response(std::make_exception_ptr(
        disk_full_error(path, files::disk_full_text("接收请求体", static_cast<std::int64_t>(needed), free))));
  }
  const std::string reason = std::strerror(err);
  return json_response(Json{{"detail", api_error("request.spoolFailed", "无法暂存请求体：" + reason,
                                                 Json{{"reason", reason}})}},
                       500);
}

}  // namespace

struct HttpServer::Impl {
  App& app;
  ServerOptions options;
  FrameServer library;
  std::unique_ptr<tasks::WorkerPool> workers;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> stopping{false};
  // Only the first stop() asks the app to end its streams: a later one (the
  // destructor's, after an explicit stop) may come once the app is gone.
  std::atomic<bool> stop_begun{false};

  // stop() may come before run() (a signal at start-up): both meet here.
  std::mutex state_mutex;
  bool stop_requested = false;

  // Connections workers hand back to the reader and streams with bytes to
  // write; `reader_gone` once run() has left its loop, after which they are
  // closed instead.
  std::mutex returned_mutex;
  std::vector<std::shared_ptr<Connection>> returned;
  std::vector<std::weak_ptr<StreamChannel>> ready;
  bool reader_gone = false;

  // The producers of streamed answers, each a thread of its own; joined
  // once ended (by the reader) and at the end of run().
  struct Producer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex producers_mutex;
  std::vector<Producer> producers;

  // Reader state (the run() thread only).
  std::unordered_map<int, std::shared_ptr<Connection>> connections;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;
  // What chooses a connection to give way looks only here, never at all of
  // them: the lingering ones of every address, oldest first, and the
  // addresses by how many connections the reader holds of each, most first.
  std::list<Connection*> lingering;
  std::set<std::pair<std::size_t, Peer*>, std::greater<>> by_held;
  // Peers whose first requests wait for a slot.
  std::vector<std::shared_ptr<Peer>> waiting_peers;
  // Something may have made room for them: a connection came back from a
  // worker, or the time that judges bodies passed.
  bool look_for_room = false;
  Clock::time_point next_check = Clock::time_point::max();
  Clock::time_point last_expiry{};
  Clock::time_point accept_paused_until{};

  Impl(App& a, ServerOptions o) : app(a), options(std::move(o)) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd < 0 || wake_fd < 0) throw_os_error("无法创建 HTTP 事件循环", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    configure_library();
  }

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(wake_fd);
    ::close(epoll_fd);
  }

  void configure_library();

  // --- the reader ---------------------------------------------------------

  void watch(Connection& c, Clock::time_point deadline) {
    c.deadline = deadline;
    next_check = std::min(next_check, c.deadline);
  }
  void watch(Connection& c, Clock::duration timeout) { watch(c, Clock::now() + timeout); }

  void enter(Connection& c, Connection::State state) {
    c.state = state;
    c.since = Clock::now();
    if (c.indexed) index(c);
  }

  // The lane of a held connection's state; none for a stream.
  static std::list<Connection*>* lane_of(Connection& c) {
    Peer::Lanes& lanes = c.peer->lanes;
    switch (c.state) {
      case Connection::State::draining:
        return c.holds_slot ? &lanes.lingering : nullptr;
      case Connection::State::waiting:
      case Connection::State::head:
        return c.holds_slot ? &lanes.idle : &lanes.fresh;
      case Connection::State::body:
        return &lanes.bodies;
      case Connection::State::queued:
        return &lanes.queued;
      case Connection::State::streaming:
        break;
    }
    return nullptr;
  }

  // Moves a held connection to the end of the lane of its state: it made
  // progress, or its state changed. Moved nodes are spliced, not allocated.
  void index(Connection& c) {
    std::list<Connection*>* lane = lane_of(c);
    if (lane && c.lane) {
      lane->splice(lane->end(), *c.lane, c.at);
    } else if (lane) {
      c.at = lane->insert(lane->end(), &c);
    } else if (c.lane) {
      c.lane->erase(c.at);
    }
    c.lane = lane;
    const bool lingers = c.state == Connection::State::draining;
    if (lingers && c.lingers) {
      lingering.splice(lingering.end(), lingering, c.at_lingering);
    } else if (lingers) {
      c.at_lingering = lingering.insert(lingering.end(), &c);
    } else if (c.lingers) {
      lingering.erase(c.at_lingering);
    }
    c.lingers = lingers;
  }

  void unindex(Connection& c) {
    if (c.lane) c.lane->erase(c.at);
    if (c.lingers) lingering.erase(c.at_lingering);
    c.lane = nullptr;
    c.lingers = false;
    c.indexed = false;
  }

  // The address's place among those by how many they hold: its node is
  // moved, not freed and made again, as connections come and go.
  void set_held(Peer& peer, std::size_t held) {
    if (peer.held > 0 && held > 0) {
      auto node = by_held.extract({peer.held, &peer});
      node.value().first = held;
      by_held.insert(std::move(node));
    } else if (peer.held > 0) {
      by_held.erase({peer.held, &peer});
    } else if (held > 0) {
      by_held.emplace(held, &peer);
    }
    peer.held = held;
  }

  void set_events(Connection& c, std::uint32_t events) {
    if (c.registered && c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.registered = true;
    c.events = events;
  }

  // The reader takes a connection, or lets it go (to a worker, or to close).
  void keep(std::shared_ptr<Connection> c) {
    if (c->state != Connection::State::streaming) set_held(*c->peer, c->peer->held + 1);
    c->indexed = true;
    index(*c);
    const int fd = c->fd;
    connections.emplace(fd, std::move(c));
  }
  std::shared_ptr<Connection> let_go(std::unordered_map<int, std::shared_ptr<Connection>>::iterator it) {
    std::shared_ptr<Connection> c = std::move(it->second);
    connections.erase(it);
    unindex(*c);
    if (c->state != Connection::State::streaming) set_held(*c->peer, c->peer->held - 1);
    return c;
  }

  void close_connection(int fd) {
    auto it = connections.find(fd);
    if (it != connections.end()) let_go(it);
  }

  // How readily a connection the reader holds gives way to another, by how
  // long it has held its place without progress: its tier (lower first) and
  // its order within the tier (lower first); nothing when it must not give
  // way (a stream, a body that keeps pace).
  //   0  lingering after its answer;
  //   1  an idle kept-alive connection, its next head trickling, a body
  //      below the rate floor (oldest first: a body that has only just
  //      begun goes last);
  //   2  a body slower than the pace its deadline allows, slowest first;
  //   3  a new connection whose first request has not come (whatever it
  //      has sent is read first: see give_way());
  //   4  a first request waiting for a slot of its address, newest first:
  //      only when that address holds the most and nothing else is left.
  struct Yield {
    int tier = 0;
    double order = 0;
  };
  static double at(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
  std::optional<Yield> yield_of(const Connection& c, Clock::time_point now) const {
    switch (c.state) {
      case Connection::State::draining:
        return Yield{0, at(c.since)};
      case Connection::State::waiting:
      case Connection::State::head:
        if (!c.holds_slot) return Yield{3, at(c.last_read)};
        return Yield{1, at(c.state == Connection::State::waiting ? c.since : c.last_read)};
      case Connection::State::body: {
        const double seconds = std::chrono::duration<double>(now - c.body_start).count();
        const double got = static_cast<double>(c.body_in_hand);
        const double floor = static_cast<double>(options.body_window_bytes) /
                             std::chrono::duration<double>(options.body_window).count();
        if (got < floor * seconds) return Yield{1, at(c.body_start)};
        if (got < static_cast<double>(options.body_bytes_per_second) * seconds) return Yield{2, got / seconds};
        return std::nullopt;
      }
      case Connection::State::queued:
        return Yield{4, -at(c.since)};
      case Connection::State::streaming:
        break;
    }
    return std::nullopt;
  }

  // Closes a connection to make room for another, after reading what it has
  // sent: a request that has arrived is served, never lost unread (one that
  // waits for its slot is told 503). Answers whether it was closed; false
  // when what it had sent changed its standing (the caller then chooses
  // again).
  bool give_way(int fd) {
    auto it = connections.find(fd);
    const Connection::State state = it->second->state;
    if (state == Connection::State::queued) {
      static const std::string busy = refusal_text(503);
      (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (state == Connection::State::waiting || state == Connection::State::head) {
      const Clock::time_point before = it->second->last_read;
      readable(fd, EPOLLIN);
      it = connections.find(fd);
      if (it == connections.end()) return true;  // gone to a worker, or closed
      if (it->second->last_read != before || it->second->state != state) return false;
    }
    close_connection(fd);
    return true;
  }

  // The best-placed of an address's connections after its lingering ones:
  // tier, then order. Each lane is in order already, so only its first
  // member counts; bodies are looked at as far as one could still come
  // first. With `slots_only`, only those that hold one of its slots.
  Connection* best_of(const Peer& peer, bool slots_only, Clock::time_point now) const {
    const Peer::Lanes& lanes = peer.lanes;
    Connection* best = nullptr;
    Yield by;
    const auto consider = [&](Connection* c) {
      const std::optional<Yield> y = yield_of(*c, now);
      if (y && (!best || std::tie(y->tier, y->order) < std::tie(by.tier, by.order))) {
        best = c;
        by = *y;
      }
    };
    if (!lanes.idle.empty()) consider(lanes.idle.front());
    for (Connection* c : lanes.bodies) {
      // Those after began later still: none comes before a place in tier 1.
      if (best && by.tier == 1 && at(c->body_start) >= by.order) break;
      consider(c);
    }
    if (best || slots_only) return best;
    if (!lanes.fresh.empty()) return lanes.fresh.front();
    if (!lanes.queued.empty()) return lanes.queued.back();  // newest first
    return nullptr;
  }

  // The best-placed victim of all: a lingering connection, oldest first,
  // whoever holds it; then the address that holds the most gives way (so a
  // crowd of idle sockets from a few addresses goes before anybody else's),
  // by tier and order among addresses that hold as many. -1 when none may.
  int choose_victim() const {
    if (!lingering.empty()) return lingering.front()->fd;
    const auto now = Clock::now();
    for (auto it = by_held.begin(); it != by_held.end();) {
      Connection* best = nullptr;
      Yield by;
      for (const std::size_t held = it->first; it != by_held.end() && it->first == held; ++it) {
        Connection* c = best_of(*it->second, false, now);
        const std::optional<Yield> y = c ? yield_of(*c, now) : std::nullopt;
        if (y && (!best || std::tie(y->tier, y->order) < std::tie(by.tier, by.order))) {
          best = c;
          by = *y;
        }
      }
      if (best) return best->fd;
    }
    return -1;
  }

  // The best-placed of `peer`'s connections that hold one of its slots.
  int choose_victim(const Peer& peer) const {
    if (!peer.lanes.lingering.empty()) return peer.lanes.lingering.front()->fd;
    const Connection* c = best_of(peer, true, Clock::now());
    return c ? c->fd : -1;
  }

  // Closes connections `choose` names, until `count` is below `cap`;
  // whether it is.
  template <typename Choose>
  bool make_room(const std::atomic<std::size_t>& count, std::size_t cap, const Choose& choose) {
    for (int attempt = 0; attempt < 8 && count.load() >= cap; ++attempt) {
      const int victim = choose();
      if (victim < 0) return false;
      give_way(victim);
    }
    return count.load() < cap;
  }

  // A slot of `peer` for a first request: one of the address's own
  // connections that holds one without progress gives way; never one whose
  // first request has not been read (it holds no slot).
  bool make_room_for(Peer& peer) {
    return make_room(peer.slots, options.max_connections_per_peer, [&] { return choose_victim(peer); });
  }

  // Room for a new connection at the cap of all connections.
  bool make_room() {
    return make_room(open_connections, options.max_connections, [&] { return choose_victim(); });
  }

  // Whether a complete head's request has nothing left to read: no body, or
  // all of it in the buffer already.
  static bool nothing_to_read(const Connection& c) {
    return !c.chunked && c.buffer.size() - c.head_size >= c.content_length;
  }

  // A complete first head takes one of its address's slots, or waits for
  // one behind those of its kind already waiting (a request with nothing
  // left to read behind those alone).
  bool claim_slot(Connection& c) {
    Peer& peer = *c.peer;
    if (peer.queued()) admit_waiting(peer, true);
    const bool ready = nothing_to_read(c);
    const bool behind = !peer.ready_queue.empty() || (!ready && !peer.body_queue.empty());
    if (behind || (peer.slots.load() >= options.max_connections_per_peer && !make_room_for(peer))) {
      if (!peer.queued()) {
        peer.waiting = true;
        waiting_peers.push_back(c.peer);
      }
      (ready ? peer.ready_queue : peer.body_queue).push_back(connections.at(c.fd));
      enter(c, Connection::State::queued);
      // Nothing more is read meanwhile; the head deadline still runs.
      set_events(c, 0);
      return false;
    }
    c.holds_slot = true;
    ++peer.slots;
    index(c);
    return true;
  }

  // The peer's waiting first requests, oldest first, as slots come free
  // (or, when `look`, as its connections give way).
  void admit_waiting(Peer& peer, bool look) {
    for (std::deque<std::weak_ptr<Connection>>* queue : {&peer.ready_queue, &peer.body_queue}) {
      while (!queue->empty()) {
        const std::shared_ptr<Connection> c = queue->front().lock();
        if (!c || c->state != Connection::State::queued) {
          queue->pop_front();
          continue;
        }
        // No slot: the bodies wait behind the ready requests.
        if (peer.slots.load() >= options.max_connections_per_peer && !(look && make_room_for(peer))) return;
        queue->pop_front();
        c->holds_slot = true;
        ++peer.slots;
        enter(*c, Connection::State::head);
        set_events(*c, EPOLLIN);
        // Its head is judged again: what its guard saw may have changed.
        start_request(c->fd, *c);
      }
    }
    if (!peer.queued()) peer.waiting = false;
  }

  void admit_all_waiting() {
    const bool look = std::exchange(look_for_room, false);
    for (std::size_t i = 0; i < waiting_peers.size(); ++i) {
      // Copied: admitting may add a peer to the list.
      const std::shared_ptr<Peer> peer = waiting_peers[i];
      admit_waiting(*peer, look);
    }
    std::erase_if(waiting_peers, [](const std::shared_ptr<Peer>& p) { return !p->queued(); });
  }

  void accept_all() {
    // A bounded batch, so that the connections already accepted are read
    // before more are let in.
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting for a moment instead of
          // spinning on a listening socket that stays readable.
          epoll_event ev{};
          ev.data.fd = listen_fd;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
          next_check = std::min(next_check, accept_paused_until);
        }
        return;
      }
      if (open_connections.load() >= options.max_connections && !make_room()) {
        ::close(fd);
        continue;
      }
      int peer_port = 0;
      std::string ip = peer_text(addr, len, peer_port);
      std::shared_ptr<Peer>& peer = peers[ip];
      if (!peer) peer = std::make_shared<Peer>(wake_fd);
      auto c = std::make_shared<Connection>(fd, open_connections, peer);
      c->peer_ip = std::move(ip);
      c->peer_port = peer_port;
      enter(*c, Connection::State::waiting);
      c->opened = c->last_read = c->since;
      watch(*c, options.first_request_timeout);
      set_events(*c, EPOLLIN);
      keep(std::move(c));
      // Its request, when it is there already, is read before anything
      // else is chosen to give way.
      readable(fd, EPOLLIN);
    }
  }

  // Answers a refusal, then keeps reading and dropping for a moment.
  void refuse(Connection& c, const std::string& answer) {
    (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linger(c);
  }
  void refuse(Connection& c, int status) { refuse(c, refusal_text(status)); }

  void linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    enter(c, Connection::State::draining);
    c.drained = 0;
    c.close_spool();
    c.spooled = false;
    std::string().swap(c.buffer);
    std::string().swap(c.after_body);
    set_events(c, EPOLLIN);
    watch(c, kLinger);
  }

  void drain(int fd, Connection& c) {
    char junk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, junk, sizeof junk, 0);
      if (n > 0) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained > kLingerBytes) return close_connection(fd);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close_connection(fd);
    }
  }

  // A complete request: the connection leaves the reader for a worker.
  void dispatch(int fd) {
    std::shared_ptr<Connection> c = let_go(connections.find(fd));
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    c->registered = false;
    (void)workers->submit([this, c = std::move(c)]() mutable { serve(std::move(c)); });
  }

  static bool announces_body(const Connection& c) { return c.content_length > 0 || c.chunked; }

  // A complete head whose connection holds its slot: a worker answers it,
  // or its body is read first (`judged`: its head, when judged already).
  // Answers true when the connection left the reader.
  bool start_request(int fd, Connection& c, std::optional<Request> judged = std::nullopt) {
    if (!announces_body(c)) {
      dispatch(fd);
      return true;
    }
    if (!judged && !(judged = judge_head(c))) return false;
    return start_body(fd, c, *judged);
  }

  // A complete head that announces a body, as the middleware and the route's
  // guard decide on it alone; nothing when refused (answered, and the
  // connection lingers).
  std::optional<Request> judge_head(Connection& c) {
    Request head;
    if (!parse_head(std::string_view(c.buffer.data(), c.head_size), head)) {
      refuse(c, 400);
      return std::nullopt;
    }
    head.client_address = c.peer_ip;
    std::optional<Response> refusal;
    try {
      refusal = app.admit_body(head);
    } catch (const std::exception& e) {
      log::get("api")->error("HTTP 请求头检查失败: {}", e.what());
      refusal = Response::text(500, "Internal Server Error");
    }
    if (refusal) {
      refuse(c, closing_answer(*refusal));
      return std::nullopt;
    }
    return head;
  }

  // The body of a head the middleware and the guard passed is read here.
  bool start_body(int fd, Connection& c, const Request& head) {
    const auto now = Clock::now();
    enter(c, Connection::State::body);
    c.body_start = now;
    c.window_start = now;
    c.window_bytes = 0;
    c.body_deadline = now + options.body_timeout_base +
                      std::chrono::milliseconds(c.content_length * 1000 / std::max<std::uint64_t>(1, options.body_bytes_per_second));
    if (same_name(head.header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      c.continue_sent = true;
    }
    std::string early = c.buffer.substr(c.head_size);
    c.buffer.resize(c.head_size);
    if (c.content_length > options.body_memory_bytes) {
      // A body the disk cannot take is refused before its first byte.
      c.spool_room = files::free_bytes(app.body_spool_dir());
      if (c.spool_room && static_cast<std::uint64_t>(*c.spool_room) < c.content_length) {
        refuse(c, closing_answer(with_error_headers(
                      spool_failure(ENOSPC, c.spool_room, head.path, c.content_length), head.path)));
        return false;
      }
      c.spool = open_spool(app.body_spool_dir());
      if (c.spool < 0) {
        refuse(c, closing_answer(with_error_headers(
                      spool_failure(errno, c.spool_room, head.path, c.content_length), head.path)));
        return false;
      }
      c.spooled = true;
      c.body_path = head.path;
    }
    watch(c, std::min(c.window_start + options.body_window, c.body_deadline));
    return take_body(fd, c, early.data(), early.size());
  }

  static Response with_error_headers(Response r, std::string_view path) {
    r.set_header("Cache-Control", "no-store");
    add_security_headers(path, r);
    return r;
  }

  // Bytes of the body (and maybe of what follows it). Answers true when the
  // connection left the reader.
  bool take_body(int fd, Connection& c, const char* data, std::size_t n) {
    const std::uint64_t want = c.content_length - c.body_in_hand;
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(want, n));
    if (c.spool < 0) {
      c.buffer.append(data, n);
    } else {
      for (std::size_t done = 0; done < part;) {
        const ssize_t w = ::pwrite(c.spool, data + done, part - done, static_cast<off_t>(c.body_in_hand + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          const int err = w < 0 ? errno : ENOSPC;
          const std::string path = std::move(c.body_path);
          refuse(c, closing_answer(with_error_headers(spool_failure(err, c.spool_room, path, c.content_length), path)));
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
      c.after_body.append(data + part, n - part);
    }
    c.body_in_hand += part;
    c.window_bytes += part;
    if (c.body_in_hand < c.content_length) return false;
    dispatch(fd);
    return true;
  }

  // Whether the head in the buffer is complete, refused, or still coming.
  // Answers true when the connection left the reader.
  bool examine(int fd, Connection& c) {
    int verdict = scan_head(c);
    if (verdict == 0) return false;
    if (verdict == 1) {
      c.buffer.erase(0, c.head_start);
      c.head_start = 0;
      if ((verdict = read_request_line(c)) == 0 && (verdict = read_framing(c)) == 0) {
        std::optional<Request> judged;
        if (!c.holds_slot) {
          // A head refused on its own (a body its route does not take, a
          // guard that fails) is answered at once: it takes no slot, and
          // waits behind nobody's request.
          if (announces_body(c) && !(judged = judge_head(c))) return false;
          if (!claim_slot(c)) return false;
        }
        return start_request(fd, c, std::move(judged));
      }
    }
    if (verdict == kLengthInvalid) {
      static const std::string invalid = closing_answer(json_response(
          Json{{"detail", api_error("request.contentLengthInvalid", "Content-Length 无效")}}, 400));
      refuse(c, invalid);
      return false;
    }
    refuse(c, verdict);
    return false;
  }

  void readable(int fd, std::uint32_t events) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    if (c.state == Connection::State::draining) return drain(fd, c);
    if (c.state == Connection::State::queued) {
      if (events & (EPOLLHUP | EPOLLERR)) close_connection(fd);
      return;
    }
    if (c.state == Connection::State::streaming) {
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Nothing is read from a streaming client but the news that it left.
        char junk[4096];
        const ssize_t n = ::recv(fd, junk, sizeof junk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            (events & (EPOLLHUP | EPOLLERR))) {
          return close_connection(fd);
        }
        if (n > 0 && (c.drained += static_cast<std::size_t>(n)) > kLingerBytes) return close_connection(fd);
      }
      if (events & EPOLLOUT) pump(fd, c);
      return;
    }
    char chunk[kReadChunk];
    // A fast body is read a few chunks at a time, so others get their turn.
    for (int turns = 0; turns < 16; ++turns) {
      const std::size_t room = c.state == Connection::State::body && c.spool < 0
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         kReadChunk, c.content_length - c.body_in_hand))
                                   : kReadChunk;
      const ssize_t n = ::recv(fd, chunk, std::max<std::size_t>(room, 1), 0);
      if (n == 0) return close_connection(fd);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_connection(fd);
      }
      c.last_read = Clock::now();
      if (c.state == Connection::State::head) index(c);
      if (c.state == Connection::State::body) {
        if (take_body(fd, c, chunk, static_cast<std::size_t>(n)) || c.state != Connection::State::body) return;
        continue;
      }
      if (c.state == Connection::State::waiting) {
        // A new connection's head deadline runs from its start; a kept-alive
        // one's from the first byte of its next request.
        enter(c, Connection::State::head);
        watch(c, c.served > 0 ? c.since + options.head_timeout : c.opened + options.head_timeout);
      }
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      if (examine(fd, c) || c.state != Connection::State::head) return;
      if (static_cast<std::size_t>(n) < kReadChunk) return;
    }
  }

  // Writes what a streamed answer has queued, as far as the socket takes it.
  void pump(int fd, Connection& c) {
    const auto now = Clock::now();
    for (;;) {
      if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
        if (c.final_chunk) return close_connection(fd);  // all sent
        const bool done = c.channel->take(c.out);
        if (!c.out.empty()) {
          c.last_output = now;
          c.producer_spoke = true;
        }
        if (c.out.empty() && done) {
          c.out = "0\r\n\r\n";
          c.final_chunk = true;
        }
        if (c.out.empty()) {
          set_events(c, EPOLLIN | EPOLLRDHUP);
          break;
        }
      }
      const ssize_t n = ::send(fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_pos += static_cast<std::size_t>(n);
        c.last_progress = now;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        set_events(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
        break;
      }
      return close_connection(fd);
    }
    stream_deadline(c);
  }

  // The stall bound while bytes wait for the client, else the next
  // keep-alive comment.
  void stream_deadline(Connection& c) {
    if (c.out_pos < c.out.size()) return watch(c, c.last_progress + options.stream_stall_timeout);
    // Keep-alive comments fill the silences between the producer's chunks,
    // from its first one on.
    if (c.keepalive.empty() || c.keepalive_interval.count() <= 0 || !c.producer_spoke) {
      return watch(c, Clock::time_point::max());
    }
    watch(c, c.last_output + c.keepalive_interval);
  }

  // Connections back from workers: wait for their next request, linger, or
  // stream.
  void take_returned() {
    std::vector<std::shared_ptr<Connection>> back;
    std::vector<std::weak_ptr<StreamChannel>> streams;
    {
      std::lock_guard lock(returned_mutex);
      back.swap(returned);
      streams.swap(ready);
    }
    look_for_room = look_for_room || !back.empty();
    for (auto& c : back) {
      const int fd = c->fd;
      Connection& held = *c;
      keep(std::move(c));
      switch (held.state) {
        case Connection::State::draining:
          set_events(held, EPOLLIN);
          watch(held, kLinger);
          break;
        case Connection::State::streaming:
          held.last_progress = held.last_output = Clock::now();
          set_events(held, EPOLLIN | EPOLLRDHUP);
          pump(fd, held);
          break;
        default: {
          held.next_request();
          const bool more = !held.buffer.empty();
          enter(held, more ? Connection::State::head : Connection::State::waiting);
          watch(held, more ? options.head_timeout : options.keep_alive_timeout + kKeepAliveGrace);
          set_events(held, EPOLLIN);
          if (more) examine(fd, held);
        }
      }
    }
    for (auto& weak : streams) {
      auto channel = weak.lock();
      if (!channel) continue;
      auto it = connections.find(channel->fd);
      if (it != connections.end() && it->second->channel == channel) pump(channel->fd, *it->second);
    }
  }

  // Deadlines: a head not complete in time is answered 408, and so is a
  // body behind its rate or its total time; an idle connection, a lingering
  // one and a stream the client stopped reading are closed.
  void expire() {
    const auto now = Clock::now();
    reap_producers();
    if (now < next_check) return;
    // At most one pass each tick: with hundreds of connections some deadline
    // is always near.
    if (now < last_expiry + kExpiryTick) {
      next_check = last_expiry + kExpiryTick;
      return;
    }
    last_expiry = now;
    next_check = Clock::time_point::max();
    // Bodies grow slower than their pace as time passes: waiting requests
    // look again for one that gives way.
    if (!waiting_peers.empty()) {
      look_for_room = true;
      next_check = now + kExpiryTick;
    }
    if (accept_paused_until != Clock::time_point{} && now >= accept_paused_until) {
      accept_paused_until = {};
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    } else if (accept_paused_until != Clock::time_point{}) {
      next_check = accept_paused_until;
    }
    std::vector<int> closing, pings;
    for (auto& [fd, c] : connections) {
      if (c->deadline > now) {
        next_check = std::min(next_check, c->deadline);
        continue;
      }
      switch (c->state) {
        case Connection::State::head:
          refuse(*c, 408);
          break;
        case Connection::State::queued:
          // No slot of its address came free in time.
          refuse(*c, 503);
          break;
        case Connection::State::body: {
          const std::uint64_t due =
              std::min<std::uint64_t>(options.body_window_bytes, c->content_length - c->body_in_hand + c->window_bytes);
          if (now >= c->body_deadline || c->window_bytes < due) {
            refuse(*c, 408);
          } else {
            c->window_start = now;
            c->window_bytes = 0;
            watch(*c, std::min(now + options.body_window, c->body_deadline));
          }
          break;
        }
        case Connection::State::streaming:
          if (c->out_pos < c->out.size()) {
            // The client took nothing for too long: reset, so what waits in
            // the socket's buffer is dropped at once instead of queued
            // behind a window that never opens.
            const struct ::linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            closing.push_back(fd);
          } else {
            pings.push_back(fd);
          }
          break;
        default:
          closing.push_back(fd);
      }
      auto found = connections.find(fd);
      if (found != connections.end()) next_check = std::min(next_check, found->second->deadline);
    }
    for (int fd : closing) close_connection(fd);
    for (int fd : pings) {
      auto found = connections.find(fd);
      if (found == connections.end()) continue;
      Connection& c = *found->second;
      c.out = c.keepalive;
      c.out_pos = 0;
      c.last_output = now;
      pump(fd, c);
    }
    // Peers without connections.
    if (peers.size() > 4 * options.max_connections) {
      std::erase_if(peers, [](const auto& entry) { return entry.second.use_count() == 1; });
    }
  }

  int wait_ms() const {
    if (next_check == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  void loop() {
    epoll_event events[64];
    while (!stopping.load()) {
      const int n = ::epoll_wait(epoll_fd, events, 64, wait_ms());
      if (n < 0 && errno != EINTR) {
        log::get("api")->error("HTTP 事件循环失败: {}", std::strerror(errno));
        break;
      }
      // New connections last: what the others sent is read first.
      bool accepting = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd) {
          accepting = true;
        } else if (fd == wake_fd) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd, &count, sizeof count);
          take_returned();
        } else {
          readable(fd, events[i].events);
        }
      }
      if (accepting) accept_all();
      expire();
      if (!waiting_peers.empty()) admit_all_waiting();
    }
  }

  // --- the workers ----------------------------------------------------------

  void give_back(std::shared_ptr<Connection> c) {
    std::lock_guard lock(returned_mutex);
    if (reader_gone) return;
    returned.push_back(std::move(c));
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void stream_ready(const std::shared_ptr<StreamChannel>& channel) {
    std::lock_guard lock(returned_mutex);
    if (reader_gone) return;
    ready.push_back(channel);
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // The rest of the request (its unread body included) is dropped; what
  // followed it stays for the next request.
  static void finish_request(Connection& c) {
    if (c.spooled) {
      c.close_spool();
      c.spooled = false;
      c.buffer = std::move(c.after_body);
      c.after_body.clear();
    } else {
      c.buffer.erase(0, std::min<std::size_t>(c.buffer.size(), c.head_size + c.content_length));
    }
  }

  void serve(std::shared_ptr<Connection> shared) {
    Connection& c = *shared;
    ConnectionStream stream(c, options.io_timeout);
    t_connection = &c;
    t_body_limit = 0;
    t_close = false;
    t_stream.reset();
    t_stream_context.reset();
    bool client_closed = false;
    const bool last = stopping.load() || c.served + 1 >= kKeepAliveRequests;
    bool answered = false;
    set_range_aside(c);
    try {
      answered = library.serve(stream, last, client_closed);
    } catch (const std::exception& e) {
      log::get("api")->error("HTTP 请求处理失败: {}", e.what());
    }
    t_connection = nullptr;
    finish_request(c);
    ++c.served;
    if (t_stream) {
      start_stream(std::move(shared), std::move(*t_stream), std::move(t_stream_context));
      t_stream.reset();
      return;
    }
    if (!answered) return;  // the peer went away or a write failed
    if (!client_closed && !t_close && !last && !stopping.load()) {
      c.state = Connection::State::waiting;
      return give_back(std::move(shared));
    }
    if (c.buffer.empty()) return;
    // The client sent more than this request: drop it for a moment so the
    // client still reads the answer.
    ::shutdown(c.fd, SHUT_WR);
    enter(c, Connection::State::draining);
    std::string().swap(c.buffer);
    give_back(std::move(shared));
  }

  // A streamed answer: the reader writes it from the channel its producer
  // fills on a thread of its own.
  void start_stream(std::shared_ptr<Connection> shared, Response response,
                    std::shared_ptr<const context::Snapshot> ctx) {
    Connection& c = *shared;
    auto channel = std::make_shared<StreamChannel>(options.stream_queue_bytes);
    channel->fd = c.fd;
    c.out = stream_head(response);
    c.out_pos = 0;
    std::weak_ptr<StreamChannel> weak = channel;
    channel->wake = [this, weak] {
      if (auto ch = weak.lock()) stream_ready(ch);
    };
    c.channel = channel;
    c.keepalive = response.stream_keepalive.empty() ? std::string() : chunk_coded(response.stream_keepalive);
    c.keepalive_interval = response.stream_keepalive_interval;
    c.drained = 0;
    enter(c, Connection::State::streaming);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(producers_mutex);
      producers.push_back(Producer{
          tasks::spawn_thread("brevant-http-stream",
                              [channel, producer = std::move(response.stream), ctx = std::move(ctx),
                               ended](std::stop_token) {
                                context::Scope scope(ctx);
                                try {
                                  producer([&](std::string_view chunk) { return channel->write(chunk); },
                                           channel->stop.get_token());
                                } catch (const std::exception& e) {
                                  log::get("api")->error("流式回答失败: {}", e.what());
                                }
                                channel->producer_finished();
                                *ended = true;
                              }),
          ended});
    }
    give_back(std::move(shared));
  }

  // After the loop: what streams queued before the stop (a last event) is
  // sent, as far as the sockets take it at once.
  void flush_streams() {
    std::vector<std::weak_ptr<StreamChannel>> streams;
    {
      std::lock_guard lock(returned_mutex);
      streams.swap(ready);
    }
    for (auto& weak : streams) {
      auto channel = weak.lock();
      if (!channel) continue;
      auto it = connections.find(channel->fd);
      if (it != connections.end() && it->second->channel == channel) pump(channel->fd, *it->second);
    }
  }

  void reap_producers() {
    std::vector<Producer> done;
    {
      std::lock_guard lock(producers_mutex);
      for (auto it = producers.begin(); it != producers.end();) {
        if (*it->ended) {
          done.push_back(std::move(*it));
          it = producers.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Each has returned from its work: joining takes no time.
  }
};

void HttpServer::Impl::configure_library() {
  library.set_payload_max_length(static_cast<std::size_t>(app.largest_body_limit()));
  library.set_keep_alive_max_count(kKeepAliveRequests);
  library.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(options.keep_alive_timeout.count() / 1000)));
  library.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    offer_gzip_only(req);
    Request head = convert(req);
    std::uint64_t limit = 0;
    std::optional<Response> refusal = app.admit(head, &limit);
    if (refusal) {
      write_back(*refusal, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    t_body_limit = limit;
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Request request = convert(req);
    write_back(app.dispatch(request), res);
  };
  auto streamed = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request request = convert(req);
    std::uint64_t length = 0;
    try {
      length = std::stoull(std::string(request.header("Content-Length")));
    } catch (const std::exception&) {
      length = 0;
    }
    const bool multipart = req.is_multipart_form_data();
    BodySource source = [&reader, multipart](const std::function<bool(const char*, std::size_t)>& sink) {
      if (multipart) {
        // Raw bytes are not available for a multipart body; its parts'
        // contents are handed over one after another.
        return reader([](const httplib::MultipartFormData&) { return true; },
                      [&sink](const char* data, std::size_t n) { return sink(data, n); });
      }
      return reader([&sink](const char* data, std::size_t n) { return sink(data, n); });
    };
    MultipartSource parts = [&reader, multipart](const std::function<bool(const MultipartHeader&)>& on_part,
                                                 const std::function<bool(const char*, std::size_t)>& on_data) {
      if (!multipart) return false;
      return reader(
          [&on_part](const httplib::MultipartFormData& file) {
            return on_part(MultipartHeader{file.name, clean_upload_filename(file.filename), file.content_type});
          },
          [&on_data](const char* data, std::size_t n) { return on_data(data, n); });
    };
    request.set_body_source(std::move(source), length, t_body_limit, std::move(parts));
    if (Connection* c = t_connection; c && !multipart && length == c->content_length && length > 0) {
      // The body is read where the reader left it, never copied: in the
      // buffer after its head, or in the spool file, mapped.
      if (!c->spooled) {
        request.set_body_bytes(std::string_view(c->buffer).substr(c->head_size, length));
      } else if (c->spool >= 0) {
        void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, c->spool, 0);
        if (at != MAP_FAILED) {
          std::shared_ptr<const void> mapping(at, [length](const void* p) { ::munmap(const_cast<void*>(p), length); });
          request.set_body_bytes(std::string_view(static_cast<const char*>(at), length), std::move(mapping));
        }
      }
    }
    if (Connection* c = t_connection; c && c->spooled) {
      // The spool file holds the body from its first byte: a handler may
      // take it over once it has read the body, instead of copying it.
      request.set_spool([c] { return std::exchange(c->spool, -1); });
      request.set_spool_room(c->spool_room);
    }
    write_back(app.dispatch(request), res);
  };
  const std::string any = ".*";
  // Only PUT, POST and PATCH take a body (the middleware refuses one on any
  // other method before it is read).
  library.Get(any, plain);
  library.Options(any, plain);
  library.Delete(any, plain);
  library.Post(any, httplib::Server::HandlerWithContentReader(streamed));
  library.Put(any, httplib::Server::HandlerWithContentReader(streamed));
  library.Patch(any, httplib::Server::HandlerWithContentReader(streamed));

  // The library's own refusals (malformed request line, an unknown method)
  // come with an empty body: give them the service's form.
  library.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
        t_close = true;
        Response r = json_response(Json{{"detail", reason_phrase(res.status)}}, res.status);
        r.set_header("Cache-Control", "no-store");
        add_security_headers(req.path, r);
        const int status = res.status;
        write_back(r, res);
        res.status = status;
        return httplib::Server::HandlerResponse::Handled;
      }));
  library.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    t_close = true;
    Response r = error_response(error);
    add_security_headers(req.path, r);
    write_back(r, res);
  });
}

HttpServer::HttpServer(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  const std::string& host = impl_->options.host;
  const int wanted = impl_->options.port;
  auto refused = [&]() -> OSError {
    if (wanted == 0) return OSError("无法监听 " + host + "（无可用端口）");
    return OSError("无法监听 " + host + ":" + std::to_string(wanted) + "（端口已被占用或地址不可用）");
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(wanted).c_str(), &hints, &found) != 0) throw refused();
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections take it from the listening socket: no call per
    // connection.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A connection is handed to accept() once its first bytes have come (or
    // after a second without any): sockets opened and left silent wait in
    // the kernel, not in the accept queue ahead of the clients that have
    // sent their request, which would otherwise wait for the reader to take
    // and close every one of them first.
    const int defer_seconds = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw refused();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) (void)peer_text(addr, len, port);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  impl_->listen_fd = fd;
  impl_->library.set_listening(fd);
  port_ = port;
  return port_;
}

void HttpServer::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mutex);
    if (s.stop_requested) return;
  }
  s.workers = std::make_unique<tasks::WorkerPool>(s.options.threads, "brevant-http");
  s.loop();
  s.flush_streams();
  {
    std::lock_guard lock(s.returned_mutex);
    s.reader_gone = true;
    s.returned.clear();
  }
  // Closing the connections ends their streams: each producer is told to
  // stop, and is joined once it has.
  s.connections.clear();
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, s.listen_fd, nullptr);
  ::close(s.listen_fd);
  s.listen_fd = -1;
  // Requests already handed over are answered; then the workers end.
  s.workers.reset();
  std::vector<Impl::Producer> producers;
  {
    std::lock_guard lock(s.producers_mutex);
    producers.swap(s.producers);
  }
  for (auto& producer : producers) producer.thread.request_stop();
  producers.clear();
}

void HttpServer::stop() {
  if (!impl_ || impl_->stop_begun.exchange(true)) return;
  // The streams still running say that the service stops, and end.
  impl_->app.prepare_stop(kStreamFarewell);
  {
    std::lock_guard lock(impl_->state_mutex);
    impl_->stop_requested = true;
  }
  impl_->stopping = true;
  impl_->library.set_listening(INVALID_SOCKET);
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace brevant::api
