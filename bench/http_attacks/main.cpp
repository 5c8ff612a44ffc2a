// `brevant api serve` under the four attacks a client on the network can
// make: request bodies sent a byte a second, idle sockets up to the
// connection cap, chat streams whose clients stop reading while the model
// writes without end, and a crowd of chat questions waiting for the one
// model permit; each for a while, then all at once. Beside each, four
// well-behaved clients ask /health and a page of the message list in turn:
// their median and p99 latency (a request that fails or takes over 10 s
// counts as 10 s), and the service's resident memory before and at its peak.
// Last, the time SIGTERM takes to end the service while streams and
// questions are under way. Attackers come from 127.0.0.2-9, as other
// machines would; the good clients from 127.0.0.1.
//   http_attacks_bench [seconds per attack=60] [brevant program=this tree's]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevant::bench::free_port;
using brevant::bench::ms_since;
using brevant::bench::rss_kib;
using brevant::bench::Steady;
using brevant::json::Json;

constexpr const char* kToken = "bench-token-0123456789abcdef0123456789";

bool ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads what has come; false once the service has closed the connection.
bool read_on(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::string attacker(std::size_t i) { return "127.0.0." + std::to_string(2 + i % 8); }

std::string chat_request(int port, const std::string& group, const std::string& content) {
  const std::string body = Json{{"content", content}}.dump();
  return "POST /api/v2/mail-groups/" + group + "/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Brevant-Token: " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Keeps `count` connections each doing `step` until stopped; `open` makes a
// new one (or -1), `step` answers false once it should be replaced.
void hold(std::stop_token stop, std::size_t count, const std::function<int(std::size_t)>& open,
          const std::function<bool(int)>& step, std::chrono::milliseconds tick) {
  std::vector<int> fds(count, -1);
  while (!stop.stop_requested()) {
    for (std::size_t i = 0; i < fds.size() && !stop.stop_requested(); ++i) {
      if (fds[i] >= 0 && !step(fds[i])) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0) fds[i] = open(i);
    }
    std::this_thread::sleep_for(tick);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

using Attack = std::function<void(std::stop_token)>;

struct Bench {
  int port = 0;
  std::string group;
  pid_t pid = -1;

  // 150 bodies declaring 1 MiB, a byte a second: logins, and uploads that
  // passed their guard.
  Attack slow_bodies() const {
    return [this](std::stop_token stop) {
      const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
      const std::string upload = "HTTP/1.1\r\n" + host + "X-Brevant-Token: " + kToken +
                                 "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1048576\r\n\r\n--b\r\n";
      hold(
          stop, 150,
          [&](std::size_t i) {
            const int fd = brevant::test::http_connect_from(port, attacker(i));
            std::string head = i % 3 == 0   ? "POST /api/v2/drafts/1/attachments " + upload
                               : i % 3 == 1 ? "POST /api/v2/cold-archive/import " + upload
                                            : "POST /api/v1/session HTTP/1.1\r\n" + host +
                                                  "Content-Length: 1048576\r\n\r\n{";
            if (fd >= 0) (void)brevant::test::send_all(fd, head);
            return fd;
          },
          [](int fd) { return !ended(fd) && ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }, 1000ms);
    };
  }

  // 600 sockets that never send a byte, reopened as the service closes them.
  Attack idle_sockets() const {
    return [this](std::stop_token stop) {
      hold(stop, 600, [&](std::size_t i) { return brevant::test::http_connect_from(port, attacker(i)); },
           [](int fd) { return !ended(fd); }, 100ms);
    };
  }

  // Eight chat questions whose clients read nothing while the model writes
  // reasoning without end; asked again once the service ends them.
  Attack silent_readers() const {
    return [this](std::stop_token stop) {
      const std::string request = chat_request(port, group, "silent");
      hold(
          stop, 8,
          [&](std::size_t i) {
            const int fd = brevant::test::http_connect_from(port, attacker(i), 4096);
            if (fd >= 0) (void)brevant::test::send_all(fd, request);
            return fd;
          },
          [](int fd) { return !ended(fd); }, 200ms);
    };
  }

  // Sixty questions at once while a slow answer holds the permit; each reads
  // its answer and asks again.
  Attack crowd() const {
    return [this](std::stop_token stop) {
      const std::string request = chat_request(port, group, "question");
      hold(
          stop, 60,
          [&](std::size_t i) {
            const int fd = brevant::test::http_connect_from(port, attacker(i));
            if (fd >= 0) (void)brevant::test::send_all(fd, request);
            return fd;
          },
          read_on, 100ms);
    };
  }

  // The permit holder of the crowd: a question whose answer takes a minute.
  Attack slow_answer() const {
    return [this](std::stop_token stop) {
      const std::string request = chat_request(port, group, "slow");
      hold(
          stop, 1,
          [&](std::size_t) {
            const int fd = brevant::test::http_connect_from(port, "127.0.0.10");
            if (fd >= 0) (void)brevant::test::send_all(fd, request);
            return fd;
          },
          read_on, 100ms);
    };
  }

  // One good request: /health or the first page of the list, fresh each.
  double good_request(bool list) const {
    const auto start = Steady::now();
    brevant::test::HttpAnswer answer =
        list ? brevant::test::api_call(port, "GET", "/messages?limit=50", "", {.token = kToken, .timeout = 10s})
             : brevant::test::http_get(port, "/health");
    const double ms = ms_since(start);
    return answer.status == 200 ? std::min(ms, 10000.0) : 10000.0;
  }

  void run(const char* name, const std::vector<Attack>& attacks, int seconds) const {
    const long before = rss_kib(pid);
    std::vector<std::jthread> threads;
    for (const Attack& attack : attacks) threads.emplace_back(attack);
    std::mutex mutex;
    std::vector<double> ms;
    int failures = 0;
    std::atomic<long> peak{before};
    const auto until = Steady::now() + std::chrono::seconds(seconds);
    {
      std::vector<std::jthread> good;
      for (int c = 0; c < 4; ++c) {
        good.emplace_back([&, c] {
          for (int i = 0; Steady::now() < until; ++i) {
            const double one = good_request((c + i) % 2 == 1);
            std::lock_guard lock(mutex);
            ms.push_back(one);
            if (one >= 10000.0) ++failures;
            if (one < 100) std::this_thread::sleep_for(std::chrono::milliseconds(100) - std::chrono::microseconds(static_cast<long>(one * 1000)));
          }
        });
      }
      good.emplace_back([&] {
        while (Steady::now() < until) {
          peak = std::max(peak.load(), rss_kib(pid));
          std::this_thread::sleep_for(250ms);
        }
      });
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();
    const auto f = brevant::bench::figures(ms);
    std::printf("%-34s %7zu %6d %9.1f ms %9.1f ms %9.1f MiB %9.1f MiB %+8.1f MiB\n", name, ms.size(), failures,
                f.median, f.p99, before / 1024.0, peak.load() / 1024.0, (peak.load() - before) / 1024.0);
    std::fflush(stdout);
    std::this_thread::sleep_for(3s);  // let the service settle before the next
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string program = argc > 2 ? argv[2] : BREVANT_BINARY;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: http_attacks_bench [seconds per attack] [brevant program]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("brevant-attacks-bench-" + std::to_string(::getpid()));
  const fs::path root = dir / "archive";
  fs::create_directories(root);
  {
    brevant::storage::ArchiveDatabase db((root / "data" / "brevant.db").string());
    db.initialize();
    brevant::bench::ArchiveFixtureOptions options;
    options.messages = 2000;
    options.accounts = 1;
    brevant::bench::build_synthetic_archive(db, options);
  }

  brevant::test::FakeModelServer model;
  model.set_handler([](const brevant::test::FakeRequest& request) {
    using brevant::test::FakeReply;
    // The question is in the last message; earlier ones are the chat's history.
    const Json body = brevant::json::parse(request.body).value_or(Json());
    const std::string question =
        body.contains("messages") && !body["messages"].empty() ? body["messages"].back().value("content", "") : "";
    if (question.find("silent") != std::string::npos) {
      FakeReply reply = FakeReply::stream_of({FakeReply::reasoning_chunk(std::string(16384, 'r'))});
      reply.repeat = 1 << 20;  // 16 GiB: endless for the bench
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

  Bench bench;
  bench.port = free_port();
  std::vector<std::string> env = {"HOME=" + dir.string(),
                                  "PATH=/usr/bin:/bin",
                                  "BREVANT_ENV_FILE=" + (dir / "env").string(),
                                  "BREVANT_ARCHIVE_DATA_ROOT=" + root.string(),
                                  "BREVANT_WEB_STATIC_DIR=" + (dir / "no-web").string(),
                                  std::string("BREVANT_API_TOKEN=") + kToken,
                                  "LM_STUDIO_BASE_URL=" + model.base_url(),
                                  "LM_STUDIO_MAX_CONCURRENT=1",
                                  "LM_STUDIO_RETRY_ATTEMPTS=0",
                                  "LM_STUDIO_TIMEOUT=120",
                                  "LM_STUDIO_GROUP_CHAT_TOOL_ROUNDS=1"};
  bench.pid = brevant::bench::spawn_with_env({program, "api", "serve", "--port", std::to_string(bench.port)},
                                             std::move(env), dir / "service.log");
  const auto started = Steady::now();
  while (brevant::test::http_get(bench.port, "/health").status != 200) {
    if (ms_since(started) > 60000) {
      std::fprintf(stderr, "the service did not start (see %s)\n", (dir / "service.log").c_str());
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  const Json group{{"name", "Bench"}, {"rules", Json::array({Json{{"field", "sender"}, {"patterns", Json::array({"@"})}}})}};
  const auto created = brevant::test::api_call(bench.port, "POST", "/mail-groups", group.dump(), {.token = kToken});
  const Json answer = brevant::json::parse(created.body).value_or(Json());
  bench.group = answer.contains("item") ? answer["item"].value("id", "bench") : "bench";
  (void)bench.good_request(true);  // builds the runtime
  std::this_thread::sleep_for(2s);

  std::printf("%s, %d s per attack, 4 good clients\n", program.c_str(), seconds);
  std::printf("%-34s %7s %6s %12s %12s %13s %13s %12s\n", "attack", "reqs", "fails", "p50", "p99", "RSS before",
              "RSS peak", "growth");
  bench.run("none", {}, std::min(seconds, 10));
  bench.run("150 slow bodies", {bench.slow_bodies()}, seconds);
  bench.run("600 idle sockets", {bench.idle_sockets()}, seconds);
  bench.run("8 streams whose clients stop", {bench.silent_readers()}, seconds);
  bench.run("60 chat questions, permit held", {bench.slow_answer(), bench.crowd()}, seconds);
  bench.run("all four at once",
            {bench.slow_bodies(), bench.idle_sockets(), bench.silent_readers(), bench.slow_answer(), bench.crowd()},
            seconds);

  // SIGTERM while streams and questions run.
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(bench.silent_readers());
    threads.emplace_back(bench.slow_answer());
    threads.emplace_back(bench.crowd());
    std::this_thread::sleep_for(5s);
    const auto stopping = Steady::now();
    ::kill(bench.pid, SIGTERM);
    int status = 0;
    bool exited = false;
    while (ms_since(stopping) < 60000) {
      if (::waitpid(bench.pid, &status, WNOHANG) == bench.pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (exited) {
      std::printf("SIGTERM to exit with streams running: %.0f ms\n", ms_since(stopping));
    } else {
      std::printf("SIGTERM to exit with streams running: still running after 60 s (killed)\n");
      ::kill(bench.pid, SIGKILL);
      ::waitpid(bench.pid, &status, 0);
    }
  }
  fs::remove_all(dir);
  return 0;
}
