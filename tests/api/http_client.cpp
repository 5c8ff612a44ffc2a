/*
 * Writes HTTP/1.1 requests as plain strings, sends them over TCP and turns the bytes that come
 * back into an HttpAnswer. http_get and api_call fill in an HttpCall, http_call writes it out as
 * text, and http_raw connects, sends, reads and parses. http_streamed does the same for a body
 * produced in pieces, which upload_generated_file supplies. Each exchange opens its own socket and
 * closes it before parsing, so calls share no connection. Reading ends when the peer closes or the
 * time-out passes, which is why the requests built here ask for "Connection: close".
 */
#include "api/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "utils/crypto.h"

namespace brevant::test {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Joins the data of a chunked body. In "4\r\nWiki\r\n0\r\n\r\n" the size line ends at index 1, so
// 4 bytes are taken from index 3 and pos moves to 3 + 4 + 2 = 9, where size 0 ends the loop. A
// body cut off inside a chunk still yields the bytes that arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // stoul stops at the first character that is no hex digit, so a chunk extension after ";" is
    // ignored.
    const std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

HttpAnswer parse(std::string raw) {
  HttpAnswer answer;
  answer.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  // Without a status line and the blank line that ends the head, status stays 0 and only raw is
  // filled.
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  // "HTTP/1.1 " is nine characters long, so the status digits start at index 9.
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header line ends at `end` itself, so pos becomes end + 2 and the loop stops before
  // the body.
  while (pos < end) {
    const std::size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      answer.headers.emplace(lower(line.substr(0, colon)), value);
    }
    pos = eol + 2;
  }
  answer.body = raw.substr(end + 4);
  if (lower(answer.header("transfer-encoding")) == "chunked") answer.body = dechunk(answer.body);
  return answer;
}

std::string read_answer(int fd, std::chrono::seconds timeout) {
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  // Polling in slices of 200 ms lets the deadline be checked while the peer stays silent. Running
  // out of time is no error: the bytes received so far are returned.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return raw;
}

}  // namespace

// A missing header and an empty one both give ""; has() tells them apart.
std::string HttpAnswer::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

int http_connect(int port, const std::string& address) {
  // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it picks the family.
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int http_connect_from(int port, const std::string& source, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP settles its window scaling in the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // The port stays 0, so bind fixes the source address and the kernel picks a free port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

HttpAnswer http_raw(int port, const std::string& bytes, const std::string& address, std::chrono::seconds timeout) {
  const int fd = http_connect(port, address);
  if (fd < 0) return {};
  // The server may refuse and close before all was sent.
  (void)send_all(fd, bytes);
  std::string raw = read_answer(fd, timeout);
  ::close(fd);
  return parse(std::move(raw));
}

HttpAnswer http_call(int port, const HttpCall& call, const std::string& address, std::chrono::seconds timeout) {
  std::string request = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (call.add_host) {
    // An IPv6 address needs brackets here, or its colons would run into the port: "[::1]:8080".
    request += "Host: " + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
               std::to_string(port) + "\r\n";
  }
  for (const auto& [name, value] : call.headers) request += name + ": " + value + "\r\n";
  const bool carries = call.method == "POST" || call.method == "PUT" || call.method == "PATCH";
  // A POST without a body still declares "Content-Length: 0", while a GET without one declares
  // nothing.
  if (call.add_content_length && (carries || !call.body.empty())) {
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + call.body;
  return http_raw(port, request, address, timeout);
}

HttpAnswer http_get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  HttpCall call;
  call.target = target;
  call.headers = std::move(headers);
  return http_call(port, call);
}

HttpAnswer api_call(int port, const std::string& method, const std::string& target, const std::string& body,
                    ApiCall options) {
  HttpCall c;
  c.method = method;
  c.target = "/api/v2" + target;
  if (!options.token.empty()) c.headers.emplace_back("X-Brevant-Token", options.token);
  if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : options.extra) c.headers.push_back(std::move(h));
  c.body = body;
  return http_call(port, c, "127.0.0.1", options.timeout);
}

HttpAnswer http_streamed(int port, const std::string& head, const std::function<std::string_view()>& next,
                         std::chrono::seconds timeout) {
  const int fd = http_connect(port);
  if (fd < 0) return {};
  // After a failed send the answer is still read, since a server may refuse an upload before
  // taking all of it. The time-out covers only this reading, not the sending.
  if (send_all(fd, head)) {
    for (std::string_view piece = next(); !piece.empty(); piece = next())
      if (!send_all(fd, piece)) break;
  }
  std::string raw = read_answer(fd, timeout);
  ::close(fd);
  return parse(std::move(raw));
}

StreamedUpload upload_generated_file(int port, const std::string& target, const std::string& token,
                                     const std::string& filename, std::uint64_t size, std::size_t piece,
                                     std::chrono::seconds timeout) {
  const std::string boundary = "----brevant-streamed-upload";
  const std::string preamble = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) head += "X-Brevant-Token: " + token + "\r\n";
  head += "Content-Type: multipart/form-data; boundary=" + boundary +
          "\r\nContent-Length: " + std::to_string(preamble.size() + size + closing.size()) +
          "\r\nConnection: close\r\n\r\n";

  crypto::Sha256 digest;
  std::string buffer;
  std::uint64_t sent = 0;
  // The body is handed out as preamble, content pieces and closing boundary, then an empty view
  // that tells http_streamed to stop.
  enum { opening, content, ending, done } stage = opening;
  auto next = [&]() -> std::string_view {
    switch (stage) {
      case opening:
        stage = content;
        return preamble;
      case content:
        if (sent < size) {
          // With size 2.5 MiB and piece 1 MiB the pieces are 1, 1 and 0.5 MiB. piece must be above
          // 0, since an empty view would end the body early.
          buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - sent)));
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            const std::uint64_t at = sent + i;
            // Bytes 0, 1 and 2 are 0, 131 and 11 (262 % 251). The second term shifts the pattern
            // by 7 with each MiB.
            buffer[i] = static_cast<char>((at * 131 + (at >> 20) * 7) % 251);
          }
          sent += buffer.size();
          digest.update(buffer);
          // The view points into buffer, which the next call overwrites; http_streamed sends a
          // piece completely before asking for another.
          return buffer;
        }
        // Reached at once when size is 0, so an empty file still gets its closing boundary.
        stage = ending;
        [[fallthrough]];
      case ending:
        stage = done;
        return closing;
      case done:
        break;
    }
    return {};
  };
  StreamedUpload out;
  out.answer = http_streamed(port, head, next, timeout);
  // Must follow http_streamed, because the digest is fed while the pieces are handed out.
  out.sha256 = digest.finish_hex();
  return out;
}

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  crypto::Sha256 digest;
  std::string buffer(std::size_t(1) << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail bit, so gcount tells how many bytes
    // of buffer are fresh.
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.finish_hex();
}

}  // namespace brevant::test
