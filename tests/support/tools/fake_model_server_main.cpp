// The fake model server as a program, for shell checks of the command line and
// the service and for the browser tests: prints "port <n>" and its base URL,
// answers every chat with the given text (or every embeddings request with a
// small vector) until SIGINT or SIGTERM, and logs each request's method and
// path to standard error.
//
//   fake_model_server [--reply TEXT] [--status CODE] [--rules FILE]
//
// With --rules, FILE is read again for every chat request, so a test can change
// the answers while the server runs: {"rules": [{"contains": TEXT, "reply":
// TEXT, "status": CODE, "delay_ms": N}, ...]}. The first rule whose "contains"
// occurs in the request's message contents answers (a "status" other than 200
// answers that error), after "delay_ms" when given; no rule matching, or no
// readable file, falls back to --reply/--status.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/fake_model_server.h"
#include "utils/json.h"

namespace {

using brevant::json::Json;
using brevant::test::FakeReply;

// The chat messages' contents joined, so a rule can match text that the
// request body carries escaped (non-ASCII as \uXXXX).
std::string message_text(const std::string& body) {
  const auto parsed = brevant::json::parse(body);
  if (!parsed || !parsed->is_object() || !parsed->contains("messages") || !(*parsed)["messages"].is_array()) {
    return body;
  }
  std::string out;
  for (const auto& m : (*parsed)["messages"]) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
  }
  return out;
}

std::optional<FakeReply> rule_reply(const std::string& rules_path, const std::string& body) {
  if (rules_path.empty()) return std::nullopt;
  std::ifstream in(rules_path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto rules = brevant::json::parse(text.str());
  if (!rules || !rules->is_object() || !rules->contains("rules") || !(*rules)["rules"].is_array()) return std::nullopt;
  const std::string contents = message_text(body);
  for (const auto& rule : (*rules)["rules"]) {
    if (!rule.is_object()) continue;
    const std::string needle = rule.value("contains", std::string());
    if (contents.find(needle) == std::string::npos) continue;
    const int status = rule.value("status", 200);
    FakeReply reply = status != 200 ? FakeReply::error(status, "scripted failure")
                                    : FakeReply::chat(rule.value("reply", std::string("ok")));
    reply.delay = std::chrono::milliseconds(rule.value("delay_ms", 0));
    return reply;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reply = "ok";
  std::string rules_path;
  int status = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
      reply = argv[++i];
    } else if (std::strcmp(argv[i], "--status") == 0 && i + 1 < argc) {
      status = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rules") == 0 && i + 1 < argc) {
      rules_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reply TEXT] [--status CODE] [--rules FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  brevant::test::FakeModelServer server;
  server.set_handler([&](const brevant::test::FakeRequest& request) {
    std::fprintf(stderr, "%s %s\n", request.method.c_str(), request.path.c_str());
    if (request.path.ends_with("/embeddings")) {
      if (status != 200) return FakeReply::error(status, "scripted failure");
      return FakeReply::embeddings({{0, {0.1, 0.2, 0.3}}});
    }
    if (auto scripted = rule_reply(rules_path, request.body)) return *scripted;
    if (status != 200) return FakeReply::error(status, "scripted failure");
    return FakeReply::chat(reply);
  });
  std::printf("port %d\n%s\n", server.port(), server.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
