// The fake model server as a program, for shell checks of the command line and
// the service and for the browser tests: prints "port <n>" and its base URL,
// answers every chat with the given text (or every embeddings request with a
// small vector) until SIGINT or SIGTERM, and logs each request's method and
// path to standard error, followed by the "contains" of the rule that
// answered it in brackets (empty brackets when no rule did), so a test can
// count the calls of one task apart from the rest (availability probes, the
// work after a sync).
//
//   fake_model_server [--reply TEXT] [--status CODE] [--script FILE]
//
// With --script, FILE is read again for every request, so a test changes the
// answers between its steps by rewriting it. It holds one JSON object:
//   "status"   an error status for every chat request (the model server failing)
//   "reply"    the text of a non-streamed chat answer
//   "stream"   pieces of a streamed answer, one delta event each
//   "thinking" pieces of streamed reasoning, sent before the answer
//   "delay_ms" wait before a streamed answer starts
//   "chunk_delay_ms" wait between two streamed events
//   "rules"    [{"contains", "reply", "status", "delay_ms"}, ...]: the first rule
//              whose "contains" occurs in the request's message contents answers
//              a non-streamed request instead, so one script serves each task
//              by the words of its prompt
// Members left out keep the command line's answer; a file that cannot be read
// or parsed answers 500, so a broken script shows instead of passing quietly.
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

using brevant::test::FakeReply;
using brevant::test::FakeRequest;
using brevant::json::Json;

// The chat messages' contents joined, so a rule matches text that the request
// body carries escaped (non-ASCII as \uXXXX).
std::string message_text(const std::string& body) {
  const auto parsed = brevant::json::parse(body);
  std::string out;
  if (!parsed || !parsed->is_object()) return body;
  for (const auto& m : parsed->value("messages", Json::array())) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
  }
  return out;
}

std::optional<FakeReply> rule_reply(const Json& script, const FakeRequest& request, std::string& rule_tag) {
  const Json rules = script.value("rules", Json::array());
  if (!rules.is_array() || rules.empty()) return std::nullopt;
  const std::string contents = message_text(request.body);
  for (const auto& rule : rules) {
    if (!rule.is_object() || contents.find(rule.value("contains", std::string())) == std::string::npos) continue;
    const int status = rule.value("status", 200);
    FakeReply out = status != 200 ? FakeReply::error(status, "scripted failure")
                                  : FakeReply::chat(rule.value("reply", std::string("ok")));
    out.delay = std::chrono::milliseconds(rule.value("delay_ms", 0));
    rule_tag = rule.value("contains", std::string());
    return out;
  }
  return std::nullopt;
}

bool wants_stream(const FakeRequest& request) {
  const auto body = brevant::json::parse(request.body);
  return body && body->is_object() && body->value("stream", false);
}

FakeReply scripted(const std::string& path, const FakeRequest& request, const std::string& reply, int status,
                   std::string& rule_tag) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto script = brevant::json::parse(text.str());
  if (!in || !script || !script->is_object()) return FakeReply::error(500, "unreadable script " + path);
  const int scripted_status = script->value("status", status);
  if (scripted_status != 200) return FakeReply::error(scripted_status, "scripted failure");
  if (!wants_stream(request)) {
    if (auto ruled = rule_reply(*script, request, rule_tag)) return *ruled;
    return FakeReply::chat(script->value("reply", reply));
  }
  std::vector<std::string> chunks;
  for (const auto& piece : script->value("thinking", Json::array())) {
    if (piece.is_string()) chunks.push_back(FakeReply::reasoning_chunk(piece.get<std::string>()));
  }
  const Json pieces = script->value("stream", Json::array({script->value("reply", reply)}));
  for (const auto& piece : pieces) {
    if (piece.is_string()) chunks.push_back(FakeReply::delta_chunk(piece.get<std::string>()));
  }
  chunks.push_back(FakeReply::finish_chunk("stop"));
  FakeReply out = FakeReply::stream_of(std::move(chunks));
  out.delay = std::chrono::milliseconds(script->value("delay_ms", 0));
  out.chunk_delay = std::chrono::milliseconds(script->value("chunk_delay_ms", 0));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reply = "ok";
  std::string script;
  int status = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
      reply = argv[++i];
    } else if (std::strcmp(argv[i], "--status") == 0 && i + 1 < argc) {
      status = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reply TEXT] [--status CODE] [--script FILE]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  brevant::test::FakeModelServer server;
  server.set_handler([&](const FakeRequest& request) {
    const bool embeddings = request.path.ends_with("/embeddings");
    std::string rule_tag;
    FakeReply out = !script.empty() && !embeddings ? scripted(script, request, reply, status, rule_tag)
                    : status != 200               ? FakeReply::error(status, "scripted failure")
                    : embeddings                  ? FakeReply::embeddings({{0, {0.1, 0.2, 0.3}}})
                                                  : FakeReply::chat(reply);
    std::fprintf(stderr, "%s %s [%s]\n", request.method.c_str(), request.path.c_str(), rule_tag.c_str());
    return out;
  });
  std::printf("port %d\n%s\n", server.port(), server.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
