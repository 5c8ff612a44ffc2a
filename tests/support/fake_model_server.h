#pragma once
// An OpenAI-compatible model server on loopback (ephemeral port) for tests:
// each request to /chat/completions or /embeddings takes the next scripted
// reply (or the handler's, or the default one), and every request is recorded.
//
//   FakeModelServer server;
//   server.push(FakeReply::error(503, "busy"));
//   server.push(FakeReply::chat("hello"));
//   config.base_url = server.base_url();   // "http://127.0.0.1:<port>/v1"
//
// Streams are sent as server-sent events over a chunked answer, one "data:"
// event per scripted chunk, then "data: [DONE]". `hold` makes a reply wait
// until the test calls `release` with the same name; `abort_after` cuts a
// stream's connection after that many chunks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brevant::test {

struct FakeRequest {
  std::string method;
  std::string path;  // e.g. "/v1/chat/completions"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on
};

struct FakeReply {
  int status = 200;
  std::string body;                 // non-streamed answer (JSON text)
  std::vector<std::string> chunks;  // streamed: the data payload of each event
  bool stream = false;
  bool send_done = true;            // streamed: end with "data: [DONE]"
  int abort_after = -1;             // streamed: drop the connection after this many chunks
  std::chrono::milliseconds delay{0};  // before the answer starts
  std::chrono::milliseconds chunk_delay{0};  // streamed: between two chunks
  std::string hold;                 // wait for release(hold) before answering
  std::string raw;                  // sent as is instead of an HTTP answer, then the connection closes
  bool drop = false;                // the connection closes without a byte of answer
  int repeat = 1;                   // streamed: the chunks sent this many times over

  // {"choices":[{"message":{"content":...},"finish_reason":...}]}; `reasoning`
  // adds the message member "reasoning".
  static FakeReply chat(const std::string& content, const std::string& finish = "stop",
                        std::optional<std::string> reasoning = std::nullopt);
  // {"error":{"message":...}} with the status.
  static FakeReply error(int status, const std::string& message = "error");
  // A streamed answer from chunk payloads (each a JSON text).
  static FakeReply stream_of(std::vector<std::string> chunks);
  // A chunk payload: a delta with `content`, `reasoning_content` or a finish.
  static std::string delta_chunk(const std::string& content);
  static std::string reasoning_chunk(const std::string& reasoning);
  static std::string finish_chunk(const std::string& finish);
  // A tool-call piece; empty fields are left out.
  static std::string tool_chunk(int index, const std::string& id, const std::string& name,
                                const std::string& arguments);
  // {"data":[{"index":i,"embedding":v}...]} in the order given.
  static FakeReply embeddings(const std::vector<std::pair<int, std::vector<double>>>& items);
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

  void push(FakeReply reply);
  // Answers requests when the script is empty (before the default reply).
  void set_handler(std::function<FakeReply(const FakeRequest&)> handler);
  // The answer when nothing else applies; initially chat("ok").
  void set_default(FakeReply reply);

  void release(const std::string& hold);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Most requests being answered at the same time.
  int max_in_flight() const { return max_in_flight_.load(); }
  int in_flight() const { return in_flight_.load(); }
  int connections() const { return connections_.load(); }
  int open_connections() const { return open_connections_.load(); }
  // Stream chunks the socket took, over every stream.
  std::size_t chunks_sent() const { return chunks_sent_.load(); }
  // Waits until no connection is open; false on time-out.
  bool wait_for_no_open_connections(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void serve(std::stop_token stop);
  void handle(int fd, int number, std::stop_token stop);
  FakeReply next_reply(const FakeRequest& request);
  void wait_hold(const std::string& name, const std::stop_token& stop);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<FakeReply> script_;
  std::size_t script_pos_ = 0;
  std::function<FakeReply(const FakeRequest&)> handler_;
  FakeReply default_;
  std::set<std::string> released_;
  std::vector<FakeRequest> requests_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> open_connections_{0};
  std::atomic<std::size_t> chunks_sent_{0};
  std::vector<std::jthread> workers_;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace brevant::test
