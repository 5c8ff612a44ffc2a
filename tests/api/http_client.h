#pragma once
// A small HTTP/1.1 client over a raw loopback socket, so tests control every
// byte they send (missing or false Content-Length, foreign Host, spoofed
// headers) and see every byte of the answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::test {

struct HttpAnswer {
  int status = 0;                                    // 0: no answer
  std::multimap<std::string, std::string> headers;   // names lower-cased
  std::string body;
  std::string raw;                                   // everything received

  std::string header(const std::string& lower_name) const;
  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  bool add_host = true;            // "Host: 127.0.0.1:<port>"
  bool add_content_length = true;  // for a non-empty body, or methods that carry one
};

// A connected loopback socket, or -1 when nothing listens there.
int http_connect(int port, const std::string& address = "127.0.0.1");
// A connection to 127.0.0.1 from another loopback address (as a second
// machine on the network would come), with a small receive buffer when
// `receive_buffer` is set; -1 on failure.
int http_connect_from(int port, const std::string& source, int receive_buffer = 0);
// Sends every byte; false once the peer has gone.
bool send_all(int fd, std::string_view bytes);

// Sends one request with "Connection: close" and reads the answer to the end.
HttpAnswer http_call(int port, const HttpCall& call, const std::string& address = "127.0.0.1",
                     std::chrono::seconds timeout = std::chrono::seconds(30));
// Sends raw bytes and reads until the peer closes.
HttpAnswer http_raw(int port, const std::string& bytes, const std::string& address = "127.0.0.1",
                    std::chrono::seconds timeout = std::chrono::seconds(30));

HttpAnswer http_get(int port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {});

// A call of a resource route: "/api/v2" + target, "X-Brevant-Token" when a
// token is given, a JSON body when there is one, then the extra headers.
struct ApiCall {
  std::string token;
  std::vector<std::pair<std::string, std::string>> extra;
  std::chrono::seconds timeout = std::chrono::seconds(30);
};
HttpAnswer api_call(int port, const std::string& method, const std::string& target, const std::string& body,
                    ApiCall options = {});

// Sends the head, then the body piece by piece as `next` hands it out (an
// empty piece ends it), and reads the answer to the end: the body never sits
// in memory whole. Sending stops when the peer stops taking bytes.
HttpAnswer http_streamed(int port, const std::string& head, const std::function<std::string_view()>& next,
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// A multipart/form-data upload of one generated file of `size` bytes in the
// part "file", sent in pieces of `piece` bytes with a declared length. The
// content depends on every byte's position, so a lost, doubled or moved
// piece changes its digest.
struct StreamedUpload {
  HttpAnswer answer;
  std::string sha256;  // lower-case hex of the file's content
};
StreamedUpload upload_generated_file(int port, const std::string& target, const std::string& token,
                                     const std::string& filename, std::uint64_t size,
                                     std::size_t piece = std::size_t(1) << 20,
                                     std::chrono::seconds timeout = std::chrono::seconds(300));

// Lower-case hex SHA-256 of a file, read in 1 MiB pieces; "" when it cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace brevant::test
