// The four ways a client on the network tried to take the service offline,
// over real sockets against the service with short bounds: request bodies
// sent a byte at a time, idle sockets up to the connection cap, a chat stream
// whose client stops reading while the model keeps writing, and a crowd of
// chat questions waiting for the one model permit. Each alone, then all at
// once: meanwhile /health and a list page keep answering, and each attack
// meets its bound (408, the stream ended and the model no longer read, the
// crowd answered busy at once). Then the bodies and idle sockets from
// 127.0.0.1, the good clients' own address, past its cap.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr std::size_t kMaxConnections = 96;
constexpr std::size_t kPerPeer = 48;
constexpr std::size_t kMaxWaitingRounds = 3;

// Whether the service has answered or closed the connection.
bool ended(int fd, std::string* seen = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0 && seen) seen->assign(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string source_of(std::size_t i) { return "127.0.0." + std::to_string(2 + i % 4); }
std::string local_source(std::size_t) { return "127.0.0.1"; }

// One attack: a thread that keeps it up until stopped, reopening whatever the
// service closes; its i-th connection comes from source(i).
using Attack = std::function<void(std::stop_token)>;
using Source = std::function<std::string(std::size_t)>;

class FrameAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<FakeModelServer>();
    model_->set_handler([](const FakeRequest& request) {
      // The question is in the last message; earlier ones are the chat's history.
      const Json body = json::parse(request.body).value_or(Json());
      const std::string question =
          body.contains("messages") && !body["messages"].empty() ? body["messages"].back().value("content", "") : "";
      if (question.find("silent") != std::string::npos) {
        // Reasoning without end: never kept, so only back-pressure bounds it.
        FakeReply reply = FakeReply::stream_of({FakeReply::reasoning_chunk(std::string(16384, 'r'))});
        reply.repeat = 1 << 16;  // 1 GiB
        return reply;
      }
      FakeReply reply = FakeReply::stream_of({FakeReply::delta_chunk("好的"), FakeReply::finish_chunk("stop")});
      if (question.find("gate") != std::string::npos) reply.hold = "gate";
      return reply;
    });
    ServiceSetup setup;
    setup.token = kToken;
    setup.stream_ping_interval = 200ms;
    setup.threads = 8;
    setup.server_options = [](api::ServerOptions& o) {
      o.max_connections = kMaxConnections;
      o.max_connections_per_peer = kPerPeer;
      o.first_request_timeout = 1s;
      o.head_timeout = 3s;
      o.body_window = 1s;
      o.body_window_bytes = 4096;
      o.stream_queue_bytes = 64 * 1024;
      o.stream_stall_timeout = 1500ms;
    };
    setup.runtime_factory = [](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      options.group_chat_acquire_timeout = 60.0;
      options.group_chat_max_waiting_rounds = kMaxWaitingRounds;
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    service_ = std::make_unique<TestService>(std::move(setup));
    auto& llm = service_->settings().llm;
    llm.base_url = model_->base_url();
    llm.retry_attempts = 0;
    llm.timeout = 60;
    llm.max_concurrent = 1;
    llm.group_chat_tool_rounds = 1;
    const auto root = service_->settings().archive.root_resolved();
    ArchiveBuilder builder(root);
    for (int uid = 1; uid <= 3; ++uid) {
      builder.add(MessageSpec{.from = "Boss <boss@corp.test>", .to = "me@example.com",
                              .subject = "Plan " + std::to_string(uid),
                              .message_id = "<p" + std::to_string(uid) + "@corp>", .body = "About the plan."},
                  location(uid));
    }
    const Json group{{"name", "Corp"},
                     {"rules", Json::array({Json{{"field", "sender"}, {"patterns", Json::array({"@corp.test"})}}})}};
    ASSERT_EQ(api_call(port(), "POST", "/mail-groups", group.dump(), {.token = kToken}).status, 201);
  }

  int port() const { return service_->port(); }

  // /health and a page of the message list answer (generously bounded: a
  // loaded test machine is slow, an attack that works blocks for good).
  void expect_answering(const char* while_) {
    HttpCall health;
    health.target = "/health";
    EXPECT_EQ(http_call(port(), health, "127.0.0.1", 15s).status, 200) << "/health while " << while_;
    EXPECT_EQ(api_call(port(), "GET", "/messages?limit=20", "", {.token = kToken, .timeout = 15s}).status, 200)
        << "the message list while " << while_;
  }

  // Runs the attacks, probes the service meanwhile, then `before_stop`.
  void run(const std::vector<Attack>& attacks, const char* name, const std::function<void()>& before_stop = {}) {
    std::vector<std::jthread> threads;
    for (const Attack& attack : attacks) threads.emplace_back(attack);
    std::this_thread::sleep_for(1500ms);  // let them fill what they can
    for (int i = 0; i < 4; ++i) {
      expect_answering(name);
      std::this_thread::sleep_for(300ms);
    }
    if (before_stop) before_stop();
    for (auto& t : threads) t.request_stop();
  }

  // Bodies that declare 1 MiB and bring `piece` bytes every `tick`: logins,
  // and uploads that passed their guard.
  Attack bodies(Source source, std::size_t count, std::size_t piece, std::chrono::milliseconds tick = 200ms) {
    return [this, source = std::move(source), count, piece, tick](std::stop_token stop) {
      const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
      // Uploads that passed their guard (the draft need not exist: the
      // handler runs only once the body is in).
      auto head = [&](std::size_t i) {
        const std::string upload = "HTTP/1.1\r\n" + host + "X-Brevant-Token: " + kToken +
                                   "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                   "Content-Length: 1048576\r\n\r\n--b\r\n";
        if (i % 3 == 0) return "POST /api/v2/drafts/1/attachments " + upload;
        if (i % 3 == 1) return "POST /api/v2/cold-archive/import " + upload;
        return "POST /api/v1/session HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n{";
      };
      const std::string bytes(piece, 'x');
      std::vector<int> fds(count, -1);
      while (!stop.stop_requested()) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          std::string seen;
          if (fds[i] >= 0 && ended(fds[i], &seen)) {
            ++bodies_ended_;
            if (seen.rfind("HTTP/1.1 408", 0) == 0) ++timed_out_;
            ::close(fds[i]);
            fds[i] = -1;
          }
          if (fds[i] < 0) {
            fds[i] = http_connect_from(port(), source(i));
            if (fds[i] >= 0 && !send_all(fds[i], head(i))) {
              ::close(fds[i]);
              fds[i] = -1;
            }
          } else {
            (void)::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
        std::this_thread::sleep_for(tick);
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    };
  }

  // A byte every 200 ms: far below the rate floor.
  Attack slow_bodies(Source source = source_of, std::size_t count = 40) { return bodies(std::move(source), count, 1); }

  // More sockets than the cap, never sending a byte, reopened `tick` after
  // the service closes them.
  Attack idle_sockets(Source source = source_of, std::chrono::milliseconds tick = 50ms) {
    return [this, source = std::move(source), tick](std::stop_token stop) {
      std::vector<int> fds(kMaxConnections + 24, -1);
      while (!stop.stop_requested()) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] >= 0 && ended(fds[i])) {
            ::close(fds[i]);
            fds[i] = -1;
          }
          if (fds[i] < 0) fds[i] = http_connect_from(port(), source(i));
        }
        std::this_thread::sleep_for(tick);
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    };
  }

  // A question whose client reads nothing of its answer; asked again once
  // the service ends it.
  Attack silent_reader() {
    return [this](std::stop_token stop) {
      const std::string body = Json{{"content", "silent"}}.dump();
      const std::string request = "POST /api/v2/mail-groups/corp/chat HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port()) + "\r\nX-Brevant-Token: " + kToken +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      int fd = -1;
      while (!stop.stop_requested()) {
        if (fd >= 0) {
          pollfd p{fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            ++silent_ended_;
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0) {
          fd = http_connect_from(port(), "127.0.0.6", 4096);
          if (fd >= 0 && !send_all(fd, request)) {
            ::close(fd);
            fd = -1;
          }
        }
        std::this_thread::sleep_for(100ms);
      }
      if (fd >= 0) ::close(fd);
    };
  }

  // Questions asked together while the one permit is taken; each reads its
  // answer to the end and notes how it ended.
  Attack crowd(int questions) {
    return [this, questions](std::stop_token stop) {
      std::vector<std::jthread> askers;
      for (int i = 0; i < questions && !stop.stop_requested(); ++i) {
        askers.emplace_back([this] {
          httplib::Client client("127.0.0.1", port());
          client.set_read_timeout(90, 0);
          httplib::Headers headers{{"X-Brevant-Token", kToken}};
          auto answer = client.Post("/api/v2/mail-groups/corp/chat", headers, Json{{"content", "问题"}}.dump(),
                                    "application/json");
          if (answer && answer->body.find("mailGroupChat.busy") != std::string::npos) ++busy_;
          if (answer && answer->body.find("\"done\"") != std::string::npos) ++answered_;
        });
      }
    };
  }

  // A question whose answer holds the one permit until release("gate").
  std::jthread hold_permit() {
    return std::jthread([this] {
      httplib::Client client("127.0.0.1", port());
      client.set_read_timeout(90, 0);
      (void)client.Post("/api/v2/mail-groups/corp/chat", {{"X-Brevant-Token", kToken}},
                        Json{{"content", "gate"}}.dump(), "application/json");
    });
  }

  std::unique_ptr<FakeModelServer> model_;
  std::unique_ptr<TestService> service_;
  std::atomic<int> bodies_ended_{0};  // answered 408, or closed for another connection
  std::atomic<int> timed_out_{0};
  std::atomic<int> silent_ended_{0};
  std::atomic<int> busy_{0};
  std::atomic<int> answered_{0};
};

TEST_F(FrameAttacks, SlowBodiesAreReadWithoutWorkersAndCutAtTheirRate) {
  run({slow_bodies()}, "40 bodies trickle");
  EXPECT_GT(timed_out_.load(), 0) << "no trickling body was answered 408";
}

TEST_F(FrameAttacks, IdleSocketsGiveWayToNewClients) { run({idle_sockets()}, "idle sockets hold the cap"); }

// From 127.0.0.1 itself, the address the page, the MCP server and scripts
// share with the attacker, past that address's cap: every good request on a
// fresh connection is answered, none reset or closed unanswered.
TEST_F(FrameAttacks, FromTheClientsOwnAddressPastItsCapNoGoodRequestFails) {
  struct Case {
    const char* name;
    Attack attack;
  };
  // Trickling bodies reopened as they are cut, so new connections keep
  // coming beside the good ones; bodies a quarter above the floor (4 KiB in
  // each 1 s window) that fill the address's slots; idle sockets reopened at
  // once.
  const Case cases[] = {
      {"slow bodies", bodies(local_source, 4 * kPerPeer, 1, 20ms)},
      {"bodies at the rate floor", bodies(local_source, kPerPeer, 1024)},
      {"idle sockets", idle_sockets(local_source, 1ms)},
  };
  for (const Case& c : cases) {
    std::jthread attack(c.attack);
    std::this_thread::sleep_for(500ms);  // let it fill the address's slots
    int failed = 0;
    for (int i = 0; i < 10; ++i) {
      HttpCall health;
      health.target = "/health";
      failed += http_call(port(), health, "127.0.0.1", 15s).status != 200;
      failed += api_call(port(), "GET", "/messages?limit=20", "", {.token = kToken, .timeout = 15s}).status != 200;
    }
    EXPECT_EQ(failed, 0) << "of 20 good requests while " << c.name << " come from 127.0.0.1";
  }
}

TEST_F(FrameAttacks, AStreamWhoseClientStopsReadingStopsReadingTheModelAndEnds) {
  run({silent_reader()}, "a chat client reads nothing", [this] {
    for (int i = 0; i < 400 && silent_ended_.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_GT(silent_ended_.load(), 0) << "the stream of a client that reads nothing was never ended";
  // Ended streams release the model: its connections close, and of the
  // endless answer only what the queues and socket buffers hold was read.
  EXPECT_TRUE(model_->wait_for_no_open_connections(20s));
  const std::size_t sent = model_->chunks_sent();
  EXPECT_LT(sent, 8192u) << "16 KiB chunks the model got to send";
}

TEST_F(FrameAttacks, ACrowdOfQuestionsWaitsWithoutWorkersAndTheRestIsBusyAtOnce) {
  std::jthread first = hold_permit();
  ASSERT_TRUE(model_->wait_for_requests(1));
  {
    std::jthread crowd_thread(crowd(20));
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 3; ++i) expect_answering("20 questions wait for the permit");
    // All but the few allowed to wait are told at once that the model is busy.
    for (int i = 0; i < 400 && busy_.load() < 20 - static_cast<int>(kMaxWaitingRounds); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(busy_.load(), 20 - static_cast<int>(kMaxWaitingRounds));
    model_->release("gate");
  }
  EXPECT_EQ(answered_.load(), static_cast<int>(kMaxWaitingRounds));
}

TEST_F(FrameAttacks, AllFourAtOnce) {
  std::jthread first = hold_permit();
  ASSERT_TRUE(model_->wait_for_requests(1));
  run({slow_bodies(), idle_sockets(), silent_reader(), crowd(20)}, "all four attacks run",
      [this] { model_->release("gate"); });
  // Beside the idle sockets the trickling bodies are the first to give way.
  EXPECT_GT(bodies_ended_.load(), 0);
  EXPECT_GE(busy_.load(), 1);
}

}  // namespace
}  // namespace brevant::test
