#pragma once
// ArchiveApiClient: the blocking HTTP client through which the thin front ends
// (command line, sync daemon, MCP tools) reach the local service. One request
// per call on its own connection, no reuse, and redirects are never
// followed, so the token never travels to another address. A GET whose
// connection was closed before a single byte of answer came back (the
// service at its connection cap closes one) is sent again, at most twice;
// nothing else is retried, since the service may have acted on it. Every
// answer is read bounded by its cap (a declared Content-Length above it
// fails before the body is read; otherwise at most cap+1 bytes are taken
// in). Every failure of a call is an ArchiveApiError carrying the service's
// error `detail` or one of the client's own texts; a bad base URL is refused
// at construction with a ValueError; a stop request ends a call in flight
// with CancelledError. With `check_identity`, a call first makes sure that
// brevant is what answers at the address. No locks, no shared state beyond an optional
// RequestGate: a client may be built per call or kept; calls block the
// calling thread.
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/json.h"

namespace brevant::clients {

inline constexpr std::int64_t MAX_JSON_RESPONSE_BYTES = 4194304;
inline constexpr std::int64_t MAX_BINARY_RESPONSE_BYTES = 67108864;

// The client's own texts.
inline constexpr const char* kBadBaseUrl = "本地服务地址无效";
inline constexpr const char* kBaseUrlNotPlain = "本地服务地址必须是不含凭据/查询的 HTTP(S) URL";
inline constexpr const char* kBadJsonCap = "max_json_response_bytes 必须为正数";
inline constexpr const char* kBadCap = "响应大小上限必须为正数";
inline constexpr const char* kBadPath = "本地服务路径必须是站点内绝对路径";
inline constexpr const char* kInvalidJson = "本地服务返回了无效 JSON";
inline constexpr const char* kNoConnection = "无法连接 Brevant 服务，请先运行 `brevant api serve`";
inline constexpr const char* kNoSyncJobId = "本地服务未返回同步任务 ID";

// The detail of a failed call: the service's error `detail` (an object
// {code, message, params}, a validation list, or a string) or a fixed text.
// Its text is a string as itself, anything else as compact UTF-8 JSON.
class ArchiveApiError : public RuntimeError {
 public:
  explicit ArchiveApiError(json::Json detail);
  const char* type_name() const noexcept override { return "ArchiveApiError"; }
  const json::Json& detail() const noexcept { return detail_; }

 private:
  json::Json detail_;
};

// A bound on the requests in flight at once, shared by the clients of one
// process (the MCP server's tool calls): a request past it waits for a free
// place, first come first served, before it opens its connection.
class RequestGate {
 public:
  explicit RequestGate(std::size_t places);
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  class Place {
   public:
    explicit Place(RequestGate* gate) : gate_(gate) {}
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    RequestGate* gate_;
  };
  // Waits for a place; CancelledError when `stop` is requested meanwhile.
  Place enter(std::stop_token stop);
  std::size_t places() const noexcept { return places_; }

 private:
  const std::size_t places_;
  std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets in the order of arrival
};

struct ApiClientOptions {
  std::string token;      // empty: none sent
  double timeout = 120;   // seconds, each whole request (its retries included)
  // Seconds for the connection to be made (a failure there is the "cannot
  // connect" text); none: the whole time-out.
  std::optional<double> connect_timeout;
  std::int64_t max_json_response_bytes = MAX_JSON_RESPONSE_BYTES;
  // Ends a request in flight (and the waits between polls) with
  // CancelledError.
  std::stop_token stop;
  // Where given, every request holds a place in it while it runs.
  std::shared_ptr<RequestGate> gate;
  // Before each call, on a connection of its own: whether brevant answers
  // at the address (its bootstrap route names the application), within
  // kIdentityTimeout. Another program's answer, or none, fails the call
  // with the text of foreign_service_text, before the token or the request
  // has gone anywhere.
  bool check_identity = false;
};

// Seconds the identity check waits for the bootstrap answer.
inline constexpr double kIdentityTimeout = 10;

// Query pairs, sent in this order; values already in their text form.
using Query = std::vector<std::pair<std::string, std::string>>;

struct BinaryAnswer {
  Bytes body;
  std::multimap<std::string, std::string> headers;  // names as the server sent them
  long status = 200;  // 206 for a range served as asked
};

// Bytes [first, first + length) of a binary answer.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 1;
};

class ArchiveApiClient {
 public:
  // ValueError kBadBaseUrl (unsplittable, bad port), kBaseUrlNotPlain (not
  // http/https, no host, user or password, query or fragment), kBadJsonCap.
  explicit ArchiveApiClient(std::string base_url, ApiClientOptions options = {});

  const std::string& base_url() const noexcept { return base_url_; }

  // Parsed answers (object or array; an empty body is {}). `path` starts with
  // one "/" (else kBadPath before anything is sent). post and patch always
  // send a body ({} without a payload); the confirmation header goes only
  // with a non-empty phrase.
  json::Json get(const std::string& path, const Query& query = {}) const;
  json::Json post(const std::string& path, const std::optional<json::Json>& payload = std::nullopt,
                  const std::string& confirm = "") const;
  json::Json patch(const std::string& path, const std::optional<json::Json>& payload = std::nullopt,
                   const std::string& confirm = "") const;
  json::Json del(const std::string& path, const std::string& confirm = "") const;
  // The body bounded by `max_bytes` and every answer header. With a
  // `range`, only those bytes are asked for (a Range header); a server that
  // ignores it answers the whole (status 200), which `max_bytes` bounds.
  BinaryAnswer get_bytes(const std::string& path, std::int64_t max_bytes = MAX_BINARY_RESPONSE_BYTES,
                         std::optional<ByteRange> range = std::nullopt) const;

  // Starts a sync and polls its job every `poll_interval` seconds until it
  // is no longer running; the final payload, a failed job included. The job
  // is read once more before the deadline is tested (so a limit of 0 still
  // reads it once): "同步任务 {job_id} 超时未完成" past `timeout` seconds. A
  // stop request (`stop`, else the client's own) ends the wait with
  // CancelledError (the job runs on in the service). `on_running` sees each
  // payload still running (its progress counts).
  // With `join_running`, a sync already running (the 409 that names its
  // job) is waited for instead, as if this call had started it.
  json::Json sync_and_wait(double poll_interval = 1.0, double timeout = 600, std::stop_token stop = {},
                           const std::function<void(const json::Json& job)>& on_running = {},
                           bool join_running = false) const;

 private:
  json::Json json_call(const std::string& method, const std::string& path, const std::optional<json::Json>& body,
                       const std::string& confirm, std::stop_token stop) const;

  std::string base_url_;
  ApiClientOptions options_;
};

}  // namespace brevant::clients
