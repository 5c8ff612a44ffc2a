#pragma once
// `brevant api serve` over a synthetic archive of 2,000 messages with one
// mail group and a fake model server, and the attacks a client can make on
// it: request bodies sent a byte a second, bodies kept just above the rate
// floor, idle sockets, chat streams whose clients stop reading, and a crowd
// of chat questions waiting for the one model permit. Each attack keeps its
// connections up until stopped, reopening whatever the service closes; its
// connections come from the addresses `Source` names.
// For benchmarks that compile in the tests' loopback client and fake model
// server (tests/api/http_client.cpp, tests/support/fake_model_server.cpp).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "storage/database.h"
#include "support/archive_fixture.h"
#include "support/fake_model_server.h"
#include "support/service_process.h"
#include "support/timing.h"
#include "utils/json.h"

namespace brevant::bench {

inline constexpr const char* kAttackToken = "bench-token-0123456789abcdef0123456789";

// The address the i-th connection of an attack comes from.
using Source = std::function<std::string(std::size_t)>;
using Attack = std::function<void(std::stop_token)>;

// 127.0.0.<first> to 127.0.0.<first + count - 1>, in turn.
inline Source loopback_range(int first, int count) {
  return [first, count](std::size_t i) { return "127.0.0." + std::to_string(first + static_cast<int>(i % count)); };
}

// Whether the service has answered or closed the connection.
inline bool connection_ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads what has come; false once the service has closed the connection.
inline bool read_on(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Connections the attacks have opened, all together.
inline std::atomic<std::uint64_t> attack_connections{0};

// Keeps `count` connections each doing `step` every `tick` until stopped;
// `open` makes a new one (or -1), `step` answers false once it should be
// replaced.
inline void hold(std::stop_token stop, std::size_t count, const std::function<int(std::size_t)>& open,
                 const std::function<bool(int)>& step, std::chrono::milliseconds tick) {
  std::vector<int> fds(count, -1);
  while (!stop.stop_requested()) {
    for (std::size_t i = 0; i < fds.size() && !stop.stop_requested(); ++i) {
      if (fds[i] >= 0 && !step(fds[i])) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0 && (fds[i] = open(i)) >= 0) ++attack_connections;
    }
    std::this_thread::sleep_for(tick);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

class AttackService {
 public:
  // Builds the archive, starts the model and the service, and waits until
  // the service answers with its runtime built. Exits the process when it
  // does not start.
  explicit AttackService(const std::string& program) {
    namespace fs = std::filesystem;
    using json::Json;
    using namespace std::chrono_literals;
    // Several services may run side by side (an attacked one and its control).
    static std::atomic<int> services{0};
    dir_ = fs::temp_directory_path() /
           ("brevant-attack-service-" + std::to_string(::getpid()) + "-" + std::to_string(services++));
    const fs::path root = dir_ / "archive";
    fs::create_directories(root);
    {
      storage::ArchiveDatabase db((root / "data" / "brevant.db").string());
      db.initialize();
      ArchiveFixtureOptions options;
      options.messages = 2000;
      options.accounts = 1;
      build_synthetic_archive(db, options);
    }
    {
      // An account to write drafts from (nothing is ever sent).
      std::ofstream accounts(root / "accounts.yaml");
      accounts << "version: 1\naccounts:\n  - email: bench@x.test\n    imap_server: 127.0.0.1\n"
                  "    smtp_server: 127.0.0.1\n    password_env: BREVANT_BENCH_MAIL_PASSWORD\n";
    }
    model_.set_handler([](const test::FakeRequest& request) {
      using test::FakeReply;
      // The question is in the last message; earlier ones are the chat's history.
      const Json body = json::parse(request.body).value_or(Json());
      const std::string question =
          body.contains("messages") && !body["messages"].empty() ? body["messages"].back().value("content", "") : "";
      if (question.find("silent") != std::string::npos) {
        FakeReply reply = FakeReply::stream_of({FakeReply::reasoning_chunk(std::string(16384, 'r'))});
        reply.repeat = 1 << 20;  // 16 GiB: endless for a benchmark
        return reply;
      }
      if (question.find("slow") != std::string::npos) {
        FakeReply reply = FakeReply::stream_of({FakeReply::delta_chunk("慢")});
        reply.repeat = 600;
        reply.chunk_delay = 100ms;
        return reply;
      }
      return FakeReply::stream_of({FakeReply::delta_chunk("好的"), FakeReply::finish_chunk("stop")});
    });
    port = free_port();
    std::vector<std::string> env = {"HOME=" + dir_.string(),
                                    "PATH=/usr/bin:/bin",
                                    "BREVANT_ENV_FILE=" + (dir_ / "env").string(),
                                    "BREVANT_ARCHIVE_DATA_ROOT=" + root.string(),
                                    "BREVANT_WEB_STATIC_DIR=" + (dir_ / "no-web").string(),
                                    std::string("BREVANT_API_TOKEN=") + kAttackToken,
                                    "LM_STUDIO_BASE_URL=" + model_.base_url(),
                                    "LM_STUDIO_MAX_CONCURRENT=1",
                                    "LM_STUDIO_RETRY_ATTEMPTS=0",
                                    "LM_STUDIO_TIMEOUT=120",
                                    "LM_STUDIO_GROUP_CHAT_TOOL_ROUNDS=1",
                                    "BREVANT_BENCH_MAIL_PASSWORD=unused"};
    pid = spawn_with_env({program, "api", "serve", "--port", std::to_string(port)}, std::move(env),
                         dir_ / "service.log");
    const auto started = Steady::now();
    while (test::http_get(port, "/health").status != 200) {
      if (ms_since(started) > 60000) {
        std::fprintf(stderr, "the service did not start (see %s)\n", (dir_ / "service.log").c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(20ms);
    }
    const Json group{{"name", "Bench"},
                     {"rules", Json::array({Json{{"field", "sender"}, {"patterns", Json::array({"@"})}}})}};
    const auto created = test::api_call(port, "POST", "/mail-groups", group.dump(), {.token = kAttackToken});
    const Json answer = json::parse(created.body).value_or(Json());
    group_ = answer.contains("item") ? answer["item"].value("id", "bench") : "bench";
    const auto listed = test::api_call(port, "GET", "/messages?limit=50", "", {.token = kAttackToken});  // builds the runtime
    const Json page = json::parse(listed.body).value_or(Json());
    if (page.contains("items") && !page["items"].empty()) message_id = page["items"][0].value("id", std::int64_t{1});
    for (std::int64_t* draft : {&good_draft, &flood_draft}) {
      const auto made = test::api_call(port, "POST", "/drafts", Json{{"subject", "Bench"}}.dump(), {.token = kAttackToken});
      *draft = json::parse(made.body).value_or(Json()).value("id", std::int64_t{1});
    }
    std::this_thread::sleep_for(2s);
  }

  ~AttackService() {
    if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AttackService(const AttackService&) = delete;
  AttackService& operator=(const AttackService&) = delete;

  // Bodies declaring 1 MiB, `bytes` every `tick` after the head: logins, and
  // uploads that passed their guard (the draft need not exist: the handler
  // runs only once the body is in).
  Attack bodies(Source source, std::size_t count, std::size_t bytes, std::chrono::milliseconds tick) const {
    return [this, source = std::move(source), count, bytes, tick](std::stop_token stop) {
      const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
      const std::string upload = "HTTP/1.1\r\n" + host + "X-Brevant-Token: " + kAttackToken +
                                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1048576\r\n\r\n--b\r\n";
      const std::string piece(bytes, 'x');
      hold(
          stop, count,
          [&](std::size_t i) {
            const int fd = test::http_connect_from(port, source(i));
            const std::string head = i % 3 == 0   ? "POST /api/v2/drafts/1/attachments " + upload
                                     : i % 3 == 1 ? "POST /api/v2/cold-archive/import " + upload
                                                  : "POST /api/v1/session HTTP/1.1\r\n" + host +
                                                        "Content-Length: 1048576\r\n\r\n{";
            if (fd >= 0) (void)test::send_all(fd, head);
            return fd;
          },
          [&](int fd) {
            return !connection_ended(fd) &&
                   ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(piece.size());
          },
          tick);
    };
  }

  // Logins at full pace: 150 connections each declaring 1 MiB on the open
  // login route and sending 80 KiB every 0.25 s (320 KiB/s, above the pace
  // floor), reopened as soon as the service answers.
  Attack login_bodies(Source source, std::size_t count = 150) const {
    using namespace std::chrono_literals;
    return [this, source = std::move(source), count](std::stop_token stop) {
      const std::string head = "POST /api/v1/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{";
      const std::string piece(80 * 1024, 'x');
      hold(
          stop, count,
          [&](std::size_t i) {
            const int fd = test::http_connect_from(port, source(i));
            if (fd >= 0) (void)test::send_all(fd, head);
            return fd;
          },
          [&](int fd) {
            return !connection_ended(fd) && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
          },
          250ms);
    };
  }

  // An authenticated client's flood of writes: `count` kept-alive
  // connections each sending PATCH on one draft back to back, each waiting
  // for its answer before the next.
  Attack write_flood(Source source, std::size_t count = 16) const {
    return [this, source = std::move(source), count](std::stop_token stop) {
      const std::string body = json::Json{{"subject", "Flood"}}.dump();
      const std::string request = "PATCH /api/v2/drafts/" + std::to_string(flood_draft) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nX-Brevant-Token: " + kAttackToken +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      std::vector<std::jthread> writers;
      for (std::size_t i = 0; i < count; ++i) {
        writers.emplace_back([&, i] {
          while (!stop.stop_requested()) {
            const int fd = test::http_connect_from(port, source(i));
            if (fd < 0) continue;
            ++attack_connections;
            std::string pending;
            char buffer[8192];
            while (!stop.stop_requested() && test::send_all(fd, request)) {
              // One answer: its head, then its Content-Length bytes.
              bool answered = false;
              while (!answered) {
                const std::size_t end = pending.find("\r\n\r\n");
                if (end != std::string::npos) {
                  const std::size_t at = pending.find("Content-Length: ");
                  const std::size_t length = at < end ? std::stoul(pending.substr(at + 16)) : 0;
                  if (pending.size() >= end + 4 + length) {
                    pending.erase(0, end + 4 + length);
                    answered = true;
                    continue;
                  }
                }
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
              }
              if (!answered) break;
            }
            ::close(fd);
          }
        });
      }
    };
  }

  // A byte a second: far below the rate floor.
  Attack slow_bodies(Source source, std::size_t count = 150) const {
    using namespace std::chrono_literals;
    return bodies(std::move(source), count, 1, 1000ms);
  }

  // 4 KiB every half second: a quarter above the floor of 32 KiB in 5 s.
  Attack floor_bodies(Source source, std::size_t count = 150) const {
    using namespace std::chrono_literals;
    return bodies(std::move(source), count, 4096, 500ms);
  }

  // Sockets that never send a byte, reopened as soon as the service closes
  // them (looked at every `tick`).
  Attack idle_sockets(Source source, std::size_t count, std::chrono::milliseconds tick) const {
    return [this, source = std::move(source), count, tick](std::stop_token stop) {
      hold(stop, count, [&](std::size_t i) { return test::http_connect_from(port, source(i)); },
           [](int fd) { return !connection_ended(fd); }, tick);
    };
  }

  // `count` connections that each ask `content` in the chat (with a receive
  // buffer of `receive_buffer` bytes when that is set) and then do `step`
  // every `tick`; asked again once the service ends them.
  Attack questions(Source source, std::size_t count, const std::string& content, int receive_buffer,
                   std::function<bool(int)> step, std::chrono::milliseconds tick) const {
    return [this, source = std::move(source), count, request = chat_request(content), receive_buffer,
            step = std::move(step), tick](std::stop_token stop) {
      hold(
          stop, count,
          [&](std::size_t i) {
            const int fd = test::http_connect_from(port, source(i), receive_buffer);
            if (fd >= 0) (void)test::send_all(fd, request);
            return fd;
          },
          step, tick);
    };
  }

  // Questions whose clients read nothing while the model writes reasoning
  // without end.
  Attack silent_readers(Source source, std::size_t count = 8) const {
    using namespace std::chrono_literals;
    return questions(std::move(source), count, "silent", 4096, [](int fd) { return !connection_ended(fd); }, 200ms);
  }

  // Questions asked at once while a slow answer holds the permit; each reads
  // its answer.
  Attack crowd(Source source, std::size_t count = 60) const {
    using namespace std::chrono_literals;
    return questions(std::move(source), count, "question", 0, read_on, 100ms);
  }

  // The permit holder of the crowd: a question whose answer takes a minute.
  Attack slow_answer(std::string source) const {
    using namespace std::chrono_literals;
    return questions([source = std::move(source)](std::size_t) { return source; }, 1, "slow", 0, read_on, 100ms);
  }

  int port = 0;
  pid_t pid = -1;
  std::int64_t message_id = 1;   // a message the good clients open
  std::int64_t good_draft = 1;   // the draft the good clients write
  std::int64_t flood_draft = 1;  // the draft the flood writes

 private:
  std::string chat_request(const std::string& content) const {
    const std::string body = json::Json{{"content", content}}.dump();
    return "POST /api/v2/mail-groups/" + group_ + "/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Brevant-Token: " + kAttackToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  std::filesystem::path dir_;
  test::FakeModelServer model_;
  std::string group_;
};

}  // namespace brevant::bench
