#pragma once
// The gateway's HTTP client over libcurl: a pool of reusable connections
// (each slot an easy handle driven through its own multi handle, so that a
// transfer can be woken and aborted from another thread) and one transfer at
// a time per slot.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct curl_slist;

namespace brevant::llm::detail {

struct Slot;

// The HTTP client: idle slots kept for reuse until `close`.
class HttpPool {
 public:
  HttpPool();
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  std::unique_ptr<Slot, void (*)(Slot*)> acquire();
  void release(std::unique_ptr<Slot, void (*)(Slot*)> slot);
  // Drops every idle connection; slots released later are dropped too.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Slot, void (*)(Slot*)>> idle_;
  bool closed_ = false;
};

using SlotPtr = std::unique_ptr<Slot, void (*)(Slot*)>;

struct HttpRequest {
  std::string url;
  std::string body;  // JSON, POSTed
  std::string bearer;
  long total_timeout_ms = 0;   // 0: none (streams use the idle bound)
  long connect_timeout_ms = 10000;
  long idle_timeout_s = 0;     // abort when no byte came for this long; 0: none
  bool event_stream = false;
};

// One POST on one slot. `on_data` receives the body bytes; returning false
// aborts the transfer (a size cap). Not thread-safe except `abort`.
class Transfer {
 public:
  using DataFn = std::function<bool(std::string_view)>;
  Transfer(Slot& slot, const HttpRequest& request, DataFn on_data);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the transfer until it ends (true) or until `pause` says the
  // consumer has something to take (false).
  bool drive(const std::function<bool()>& pause = {});
  bool finished() const { return finished_; }
  bool aborted() const { return aborted_.load(); }
  // HTTP status once headers came, else 0.
  long status() const;
  // After the end: empty on success, else the transport's failure text.
  const std::string& failure() const { return failure_; }
  bool timed_out() const { return timed_out_; }
  // Thread-safe: stops the transfer and wakes `drive`.
  void abort();

 private:
  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self);

  Slot& slot_;
  DataFn on_data_;
  ::curl_slist* headers_ = nullptr;
  std::string body_;
  char errbuf_[256] = {};
  std::atomic<bool> aborted_{false};
  bool added_ = false;
  bool finished_ = false;
  bool timed_out_ = false;
  bool refused_by_sink_ = false;
  std::string failure_;
};

}  // namespace brevant::llm::detail
