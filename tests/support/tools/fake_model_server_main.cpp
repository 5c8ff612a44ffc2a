// The fake model server as a program, for shell checks of the command line and
// the service: prints "port <n>" and its base URL, answers every chat with the
// given text (or every embeddings request with a small vector) until SIGINT or
// SIGTERM, and logs each request's method and path to standard error.
//
//   fake_model_server [--reply TEXT] [--status CODE]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/fake_model_server.h"

int main(int argc, char** argv) {
  std::string reply = "ok";
  int status = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reply") == 0 && i + 1 < argc) {
      reply = argv[++i];
    } else if (std::strcmp(argv[i], "--status") == 0 && i + 1 < argc) {
      status = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--reply TEXT] [--status CODE]\n", argv[0]);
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
    if (status != 200) return brevant::test::FakeReply::error(status, "scripted failure");
    if (request.path.ends_with("/embeddings")) return brevant::test::FakeReply::embeddings({{0, {0.1, 0.2, 0.3}}});
    return brevant::test::FakeReply::chat(reply);
  });
  std::printf("port %d\n%s\n", server.port(), server.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
