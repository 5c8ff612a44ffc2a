// The local-service client against a stub HTTP server (the fake model
// server's raw answers): what each kind of answer becomes, the caps, the
// connect and answer stalls, what every request carries, and the sync wait.
#include "clients/archive_api_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_model_server.h"

namespace brevant::clients {
namespace {

using json::Json;
using test::FakeModelServer;
using test::FakeReply;

// Builds the exact bytes of an answer. Each line of `head` must bring its own "\r\n"; the blank
// line before the body is added here. Pass false for `length` when the head declares a length
// itself or the answer should have none. With an empty head and body and no length, what remains
// is a lone line end.
FakeReply raw(const std::string& head, const std::string& body, bool length = true) {
  FakeReply r;
  r.raw = head + (length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" + body;
  return r;
}

std::string root_of(const FakeModelServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// The text of the failure of `call`, or "" when it succeeded.
template <class F>
std::string failure(F&& call) {
  // Only ArchiveApiError is turned into text. Any other exception passes through and fails the
  // test, so a wrong kind of error cannot be mistaken for a wrong message.
  try {
    call();
  } catch (const ArchiveApiError& e) {
    return e.what();
  }
  return "";
}

TEST(ArchiveApiClient, AnswersTable) {
  FakeModelServer server;
  // The target of the redirect below. It has to stay without requests, which a client following
  // the 302 would break.
  FakeModelServer elsewhere;
  // The brackets and quotes add 4 bytes to the letters, so 60 letters just meet the cap of 64 and
  // 61 pass it by one.
  const std::string exact = "[\"" + std::string(60, 'a') + "\"]";  // 64 bytes
  ASSERT_EQ(exact.size(), 64u);
  const std::string over = "[\"" + std::string(61, 'a') + "\"]";  // 65 bytes
  // `expected` is compared only for the cases whose `error` is empty.
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;  // "" : success
    Json expected = nullptr;
  };
  // A success must be an object or a list: a bare string or number is refused although it is valid
  // JSON. For an error status the text comes from "detail", a string as it stands and an object or
  // list as compact JSON. When that gives nothing usable (an empty string, zero, a body that is
  // not JSON or is over the cap), the text falls back to the status number, so an oversized 500
  // reads as HTTP 500 and not as a breach of the cap.
  const std::vector<Case> cases{
      {"204", raw("HTTP/1.1 204 No Content\r\n", "", false), "", Json::object()},
      {"object", raw("HTTP/1.1 200 OK\r\n", R"({"a":"中文"})"), "", Json{{"a", "中文"}}},
      {"302 not followed",
       raw("HTTP/1.1 302 Found\r\nLocation: " + root_of(elsewhere) + "/api/v2/x\r\n", ""),
       "本地服务返回 HTTP 302"},
      {"bare string", raw("HTTP/1.1 200 OK\r\n", R"("hello")"), kInvalidJson},
      {"number", raw("HTTP/1.1 200 OK\r\n", "42"), kInvalidJson},
      {"not UTF-8", raw("HTTP/1.1 200 OK\r\n", "[\"\xff\"]"), kInvalidJson},
      {"exactly the cap", raw("HTTP/1.1 200 OK\r\n", exact), "", Json::array({std::string(60, 'a')})},
      {"one byte over, declared", raw("HTTP/1.1 200 OK\r\n", over), "本地服务响应超过 64 字节上限"},
      {"one byte over, streamed", raw("HTTP/1.1 200 OK\r\nConnection: close\r\n", over, false),
       "本地服务响应超过 64 字节上限"},
      // Refused on the declared length alone: the short body is never waited for.
      {"declared above the cap", raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n", "[]", false),
       "本地服务响应超过 64 字节上限"},
      {"detail object", raw("HTTP/1.1 409 Conflict\r\n", R"({"detail":{"code":"x.y","message":"不行","params":{}}})"),
       R"({"code":"x.y","message":"不行","params":{}})"},
      {"detail string", raw("HTTP/1.1 404 Not Found\r\n", R"({"detail":"Not Found"})"), "Not Found"},
      {"detail list", raw("HTTP/1.1 422 Unprocessable\r\n", R"({"detail":[{"loc":["body"]}]})"), R"([{"loc":["body"]}])"},
      {"empty detail", raw("HTTP/1.1 500 Oops\r\n", R"({"detail":""})"), "本地服务返回 HTTP 500"},
      {"zero detail", raw("HTTP/1.1 500 Oops\r\n", R"({"detail":0})"), "本地服务返回 HTTP 500"},
      {"error body not JSON", raw("HTTP/1.1 502 Bad Gateway\r\n", "<html>"), "本地服务返回 HTTP 502"},
      {"error body over the cap", raw("HTTP/1.1 500 Oops\r\n", R"({"detail":")" + std::string(100, 'd') + "\"}"),
       "本地服务返回 HTTP 500"},
      {"dropped without answer", raw("", "", false), "本地服务连接中断，未返回完整响应"},
  };
  // One client serves the whole table, so each failure must also leave it fit for the next call.
  ArchiveApiClient client(root_of(server), {.max_json_response_bytes = 64});
  for (const auto& c : cases) {
    server.push(c.reply);
    Json got;
    const std::string error = failure([&] { got = client.get("/api/v2/x"); });
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // Nesting nobody bounded is refused as invalid.
  server.push(raw("HTTP/1.1 200 OK\r\n", std::string(300, '[') + std::string(300, ']')));
  // A new client with the default options: the 600 bytes of brackets would break the 64-byte cap
  // of the client above before their 300 levels could matter.
  EXPECT_EQ(failure([&] { ArchiveApiClient(root_of(server)).get("/deep"); }), kInvalidJson);
}

TEST(ArchiveApiClient, StalledConnectAndStalledAnswerHaveTheirOwnTexts) {
  // A listener that never accepts and whose queue is full: connects stall.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the initialiser, so bind lets the kernel pick a free one. getsockname
  // later writes the chosen port back into `addr`, where the fillers and the address under test
  // take it from.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Three connects are more than a backlog of 0 holds. The sockets are non-blocking so that those
  // which cannot complete do not stall the test itself, and they stay open until the check is done
  // to keep the queue full.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The overall limit of 30 seconds is far away, so it is the connect limit of half a second that
  // ends this call. The text is the same as for a refused connection below.
  EXPECT_EQ(failure([&] { ArchiveApiClient(stalled, {.timeout = 30, .connect_timeout = 0.5}).get("/health"); }),
            kNoConnection);
  for (int fd : fillers) ::close(fd);
  ::close(listener);

  const std::string refused = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  EXPECT_EQ(failure([&] { ArchiveApiClient(refused).get("/health"); }), kNoConnection);

  // Connected and sent, then nothing comes back in time.
  FakeModelServer server;
  FakeReply held = FakeReply::chat("late");
  // The reply is held under this name until the release at the end of the test, long after the
  // client's half second has passed.
  held.hold = "never";
  server.push(held);
  EXPECT_EQ(failure([&] { ArchiveApiClient(root_of(server), {.timeout = 0.5}).get("/health"); }),
            "本地服务在 0.5 秒内未返回完整响应");
  server.release("never");
}

TEST(ArchiveApiClient, WhatEachRequestCarries) {
  FakeModelServer server;
  server.set_default(raw("HTTP/1.1 200 OK\r\n", "{}"));
  // The slashes at the end of the base are trimmed, but its path is kept and put before the path
  // of every request.
  ArchiveApiClient client(root_of(server) + "/prefix///", {.token = "tok"});
  EXPECT_EQ(client.base_url(), root_of(server) + "/prefix");
  // A POST without a body still sends an empty JSON object, the two bytes checked below. The last
  // argument of the next three calls is the confirmation text, and an empty one sends no header at
  // all.
  client.post("/api/v2/sync");
  client.patch("/api/v2/drafts/1", Json{{"subject", "主题"}}, "phrase:1");
  client.post("/api/v2/x", Json::object(), "");
  client.del("/api/v2/y", "del:2");
  client.get("/api/v2/messages", {{"q", "a b&c"}, {"limit", "5"}, {"名", "é"}});
  // The server lists the requests in the order they came, so the index below is the position of
  // the call above.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/prefix/api/v2/sync");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].headers.at("content-length"), "2");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_FALSE(requests[0].headers.count("x-brevant-confirm"));
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].body, R"({"subject":"主题"})");
  EXPECT_EQ(requests[1].headers.at("x-brevant-confirm"), "phrase:1");
  EXPECT_FALSE(requests[2].headers.count("x-brevant-confirm"));
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(requests[3].headers.at("x-brevant-confirm"), "del:2");
  // The query keeps the order given. In "a b&c" the space becomes "+" and "&" becomes "%26", so
  // the value cannot split into two parameters; "名" and "é" go out as their UTF-8 bytes, three and
  // two of them.
  EXPECT_EQ(requests[4].path, "/prefix/api/v2/messages?q=a+b%26c&limit=5&%E5%90%8D=%C3%A9");
  EXPECT_FALSE(requests[4].headers.count("content-type"));

  // Without a token no Authorization header; bad paths never leave the client.
  ArchiveApiClient anonymous(root_of(server));
  anonymous.get("/health");
  EXPECT_FALSE(server.requests().back().headers.count("authorization"));
  // The paths start with two slashes, which URL resolution reads as a new host, or with no slash,
  // or are empty.
  for (const char* path : {"//evil.example/x", "api/v2/x", ""}) {
    EXPECT_EQ(failure([&] { anonymous.get(path); }), kBadPath) << path;
    EXPECT_EQ(failure([&] { anonymous.post(path); }), kBadPath) << path;
  }
  // Five calls of the first client and one of the anonymous client make 6, so the six refused
  // calls sent nothing.
  EXPECT_EQ(server.request_count(), 6u);

  // Binary answers keep every header.
  server.push(raw("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nX-Part: 3\r\n", std::string("\0\x01", 2)));
  BinaryAnswer bytes = anonymous.get_bytes("/api/v2/attachments/3");
  // The length is given because the first byte is NUL: a plain literal would end there and compare
  // as empty.
  EXPECT_EQ(bytes.body.view(), std::string_view("\0\x01", 2));
  EXPECT_EQ(bytes.headers.find("X-Part")->second, "3");
  EXPECT_EQ(server.requests().back().headers.at("accept"), "application/octet-stream");
  server.push(raw("HTTP/1.1 200 OK\r\n", "12345"));
  // The second argument is a cap for this call alone, here 4 bytes against a body of 5.
  EXPECT_EQ(failure([&] { anonymous.get_bytes("/b", 4); }), "本地服务响应超过 4 字节上限");
  // A cap of 0 is a mistake of the caller, so it raises ValueError and not the error for a failed
  // call.
  EXPECT_THROW(anonymous.get_bytes("/b", 0), ValueError);
}

TEST(ArchiveApiClient, BaseUrlsRefusedAtConstruction) {
  // The first text covers addresses that parse but have parts a base must not have: another
  // scheme, user information (even a bare "@"), a query, a fragment, or no host. The second is for
  // those that cannot be read, such as a port that is a word, 65536 as one above the highest port,
  // or an unclosed bracket.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ftp://127.0.0.1:8765", kBaseUrlNotPlain},  {"http://user@127.0.0.1", kBaseUrlNotPlain},
      {"http://@127.0.0.1", kBaseUrlNotPlain},     {"http://u:p@127.0.0.1", kBaseUrlNotPlain},
      {"http://127.0.0.1/?a=1", kBaseUrlNotPlain}, {"http://127.0.0.1/#top", kBaseUrlNotPlain},
      {"http:///api", kBaseUrlNotPlain},           {"127.0.0.1:8765", kBaseUrlNotPlain},
      {"http://127.0.0.1:http", kBadBaseUrl},      {"http://127.0.0.1:65536", kBadBaseUrl},
      {"http://[::1", kBadBaseUrl},
  };
  for (const auto& [url, text] : cases) {
    // Caught by hand because the text matters as well as the type, and the address is named when
    // the constructor accepts it.
    try {
      ArchiveApiClient client(url);
      ADD_FAILURE() << url << " accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), text) << url;
    }
  }
  // Each of these has an oddity that is still allowed: a bracketed IPv6 host with port 0, a scheme
  // in capitals, or a colon with no port after it.
  for (const char* ok : {"http://127.0.0.1:8765", "https://[::1]:0/", "HTTP://localhost", "http://h:/"})
    EXPECT_NO_THROW(ArchiveApiClient{ok}) << ok;
  EXPECT_THROW(ArchiveApiClient("http://127.0.0.1", {.max_json_response_bytes = 0}), ValueError);
}

TEST(ArchiveApiClient, SyncAndWait) {
  FakeModelServer server;
  ArchiveApiClient client(root_of(server));
  // A failed job is answered, not raised.
  server.push(raw("HTTP/1.1 202 Accepted\r\n", R"({"job_id":"abc","status":"running"})"));
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"job_id":"abc","status":"running"})"));
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"job_id":"abc","status":"failed","error":"boom"})"));
  // The start and two reads of the job take the three replies in order; "running" leads to another
  // read and "failed" ends the wait.
  Json job = client.sync_and_wait(0.01, 30);
  EXPECT_EQ(job["status"], "failed");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v2/sync");
  EXPECT_EQ(requests[2].path, "/api/v2/sync/jobs/abc");

  // A limit of 0 still reads the job once.
  server.push(raw("HTTP/1.1 202 Accepted\r\n", R"({"job_id":"def"})"));
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"job_id":"def","status":"running"})"));
  EXPECT_EQ(failure([&] { client.sync_and_wait(0.01, 0); }), "同步任务 def 超时未完成");
  // Three requests from before plus one start and one read: the limit is looked at only after the
  // job has been read.
  EXPECT_EQ(server.request_count(), 5u);

  // An empty id leaves no job to follow, which has a text of its own.
  server.push(raw("HTTP/1.1 202 Accepted\r\n", R"({"job_id":""})"));
  EXPECT_EQ(failure([&] { client.sync_and_wait(0.01, 1); }), kNoSyncJobId);
  // This refusal names no job, and its detail is passed on to the caller unchanged.
  server.push(raw("HTTP/1.1 409 Conflict\r\n", R"({"detail":{"code":"sync.alreadyRunning","message":"m","params":{}}})"));
  EXPECT_EQ(failure([&] { client.sync_and_wait(0.01, 1); }),
            R"({"code":"sync.alreadyRunning","message":"m","params":{}})");

  // A sync already running: refused as it stands, or, when the caller means
  // to wait for a sync, that job is followed to its end.
  const std::string busy = R"({"detail":{"code":"sync.startFailed","message":"已有同步任务进行中","params":{"job_id":"run1"}}})";
  server.push(raw("HTTP/1.1 409 Conflict\r\n", busy));
  // The last argument is left out here, so the refusal is raised even though it carries the id of
  // the running job.
  EXPECT_EQ(failure([&] { client.sync_and_wait(0.01, 1); }),
            R"({"code":"sync.startFailed","message":"已有同步任务进行中","params":{"job_id":"run1"}})");
  server.push(raw("HTTP/1.1 409 Conflict\r\n", busy));
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"job_id":"run1","status":"running"})"));
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"job_id":"run1","status":"succeeded","result":{}})"));
  // With true as the last argument the id "run1" is taken from the params of the same refusal, and
  // that job is read until it has succeeded.
  job = client.sync_and_wait(0.01, 30, {}, {}, true);
  EXPECT_EQ(job["status"], "succeeded");
  EXPECT_EQ(server.requests().back().path, "/api/v2/sync/jobs/run1");
  // Another refusal is not a running job to join.
  server.push(raw("HTTP/1.1 409 Conflict\r\n", R"({"detail":{"code":"archive.writerLocked","message":"m","params":{}}})"));
  // The status is 409 again and joining is allowed, but the code differs and the params hold no
  // job id, so the refusal stands.
  EXPECT_EQ(failure([&] { client.sync_and_wait(0.01, 1, {}, {}, true); }),
            R"({"code":"archive.writerLocked","message":"m","params":{}})");
}


// A connection closed before any byte of answer (the service at its
// connection cap) costs a GET nothing: it is sent again. A POST never is,
// since the service may have acted on it; nor is a GET that got part of an
// answer.
TEST(ArchiveApiClient, OnlyAGetThatGotNothingBackIsSentAgain) {
  FakeModelServer server;
  ArchiveApiClient client(root_of(server));
  FakeReply dropped;
  dropped.drop = true;
  // Two drops and then an answer: the third and last try succeeds, and the caller sees no error.
  server.push(dropped);
  server.push(dropped);
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"ok":true})"));
  EXPECT_EQ(client.get("/api/v2/status"), Json({{"ok", true}}));
  EXPECT_EQ(server.request_count(), 3u);

  server.push(dropped);
  server.push(dropped);
  server.push(dropped);
  // Must stay in the queue: the three drops use up the tries of the next call.
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"late":true})"));
  EXPECT_EQ(failure([&] { client.get("/api/v2/status"); }), "本地服务连接中断，未返回完整响应");
  EXPECT_EQ(server.request_count(), 6u) << "three tries in all";

  // Takes the reply left over above, which confirms that there was no fourth try and empties the
  // queue for the next step. It is request 7.
  EXPECT_EQ(client.get("/x"), Json({{"late", true}}));
  server.push(dropped);
  server.push(raw("HTTP/1.1 200 OK\r\n", R"({"second":true})"));
  EXPECT_EQ(failure([&] { client.post("/api/v2/sync"); }), "本地服务连接中断，未返回完整响应");
  EXPECT_EQ(server.request_count(), 8u) << "the POST was sent once";
  // The reply queued behind the drop is still there, so the POST did not come back for it.
  EXPECT_EQ(client.get("/x"), Json({{"second", true}}));
  // The head declares 10 bytes and only 2 follow. Part of an answer has arrived, so this GET is
  // not repeated and the count goes from 9 to 10.
  server.push(raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "{}", false));  // cut short
  EXPECT_EQ(failure([&] { client.get("/api/v2/status"); }), "本地服务连接中断，未返回完整响应");
  EXPECT_EQ(server.request_count(), 10u);
}

// A stop request ends a call that is waiting for its answer, whatever its
// time-out; the wait for a place in the gate ends too.
TEST(ArchiveApiClient, AStopEndsTheCallInFlight) {
  FakeModelServer server;
  FakeReply held = FakeReply::chat("late");
  held.hold = "never";
  // Set as the default, so whichever call gets through is held, and so would be a second one.
  server.set_default(held);
  std::stop_source stop;
  auto gate = std::make_shared<RequestGate>(1);
  // With a time-out of 300 seconds and a gate of one place, only the stop can end the two calls
  // soon.
  ArchiveApiClient client(root_of(server), {.timeout = 300, .stop = stop.get_token(), .gate = gate});
  std::atomic<int> cancelled{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&] {
      // Only CancelledError is counted. Both threads may add at the same time, hence the atomic.
      try {
        client.get("/api/v2/status");
      } catch (const CancelledError&) {
        ++cancelled;
      }
    });
  }
  // One request has arrived, from either thread. The stop must wait for this, or it could come
  // before any call was in flight.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_FALSE(server.wait_for_requests(2, std::chrono::milliseconds(200))) << "the second waits for the place";
  stop.request_stop();
  // Joining first makes the count final before it is read.
  for (auto& t : calls) t.join();
  EXPECT_EQ(cancelled.load(), 2);
  server.release("never");
  // A stop already requested sends nothing.
  const std::size_t before = server.request_count();
  // The gate is free again by now, so it is the stop alone that refuses this call.
  EXPECT_THROW(client.get("/api/v2/status"), CancelledError);
  EXPECT_EQ(server.request_count(), before);
}

// However many calls run at once, no more requests are in flight than the
// gate has places, and every call is answered.
TEST(ArchiveApiClient, AGateBoundsTheRequestsInFlight) {
  FakeModelServer server;
  FakeReply slow = raw("HTTP/1.1 200 OK\r\n", R"({"ok":true})");
  // The delay keeps each request open long enough for others to overlap with it. Without it the
  // calls could finish one by one and the bound would never be tested.
  slow.delay = std::chrono::milliseconds(20);
  server.set_default(slow);
  auto gate = std::make_shared<RequestGate>(3);
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 24; ++i) {
    calls.emplace_back([&] {
      // Every thread has its own client and all share one gate, so the bound holds across clients
      // and not just within one.
      ArchiveApiClient client(root_of(server), {.gate = gate});
      if (client.get("/api/v2/status") == Json({{"ok", true}})) ++answered;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(answered.load(), 24);
  // The upper bound is the rule under test. The lower one shows that requests did overlap, since a
  // gate that let them through singly would also stay under 3; it asks for 2 because thread timing
  // may never fill the third place.
  EXPECT_LE(server.max_in_flight(), 3);
  EXPECT_GE(server.max_in_flight(), 2);
}

}  // namespace
}  // namespace brevant::clients

namespace brevant::clients {
namespace {

// With the identity check, a call goes out only once the bootstrap route
// named brevant; another program's answer fails the call with the program
// named, and neither the token nor the request reaches it.
TEST(ArchiveApiClient, TheIdentityCheckKeepsAnotherProgramsAnswerOut) {
  // `error` is only a part of the message, because the full text also holds the port and process
  // id of the run.
  struct Case {
    std::string name;
    FakeReply bootstrap;
    std::string error;  // "" : the call goes through
  };
  const std::vector<Case> cases{
      {"brevant", raw("HTTP/1.1 200 OK\r\n", R"({"app":"brevant","version":"0.4.0"})"), ""},
      {"JSON of another program", raw("HTTP/1.1 200 OK\r\n", R"({"app":"other","ok":true})"),
       "上不是 brevant 服务（/api/v1/bootstrap 的回答不是 brevant 的）"},
      {"not found", raw("HTTP/1.1 404 Not Found\r\n", R"({"detail":"Not Found"})"), "上不是 brevant 服务（本地服务返回 HTTP 404）"},
      {"not JSON", raw("HTTP/1.1 200 OK\r\n", "<html>"), "上不是 brevant 服务（/api/v1/bootstrap 的回答不是 brevant 的）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    // Every other path gets a valid answer too. A call that slipped past the check would therefore
    // succeed and show up among the requests, not fail for some other reason.
    server.set_handler([&](const test::FakeRequest& request) {
      if (request.path == "/api/v1/bootstrap") return c.bootstrap;
      return raw("HTTP/1.1 200 OK\r\n", R"({"app":"other","ok":true})");
    });
    ArchiveApiClient client(root_of(server), {.token = "tok", .check_identity = true});
    const std::string error = failure([&] { client.get("/api/v2/status"); });
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/api/v1/bootstrap");
    // The client does have a token, but the bootstrap request goes out without it, as the program
    // listening is not yet known.
    EXPECT_FALSE(requests[0].headers.count("authorization"));
    // For brevant itself the call follows the check, so the last request is the one the test made.
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(requests.back().path, "/api/v2/status");
      continue;
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The stub server runs inside the test process, so the process named as holding the port is
    // the test itself.
    EXPECT_NE(error.find("端口 " + std::to_string(server.port()) + " 被其他程序占用（PID " + std::to_string(::getpid()) + " "),
              std::string::npos)
        << error;
    // Nothing but the bootstrap route was asked, so the real request never left the client.
    for (const auto& r : requests) EXPECT_EQ(r.path, "/api/v1/bootstrap");
  }
  // Nothing listens: the usual text, no holder to name.
  ArchiveApiClient nobody("http://127.0.0.1:" + std::to_string(test::free_loopback_port()), {.check_identity = true});
  // The identity check meets the refused connection first, yet the caller gets the same text as
  // without the check.
  EXPECT_EQ(failure([&] { nobody.get("/api/v2/status"); }), kNoConnection);
}

}  // namespace
}  // namespace brevant::clients
