// bench_imap_fetch [messages=2000] [bytes per message=8192] [batch=50]
// Loads the messages into a fresh Dovecot and times fetch_after over all of
// them, over implicit TLS, batch by batch as the synchroniser reads them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/args.h"
#include "remote/imap_archive_client.h"
#include "support/dovecot_server.h"

using namespace brevant;
using namespace std::chrono_literals;

namespace {

// Appends whole lines only while they still fit, so a message comes out at or just under `size`,
// short by less than one line: for n = 7 a line is 54 bytes. A `size` smaller than the headers
// gives the headers alone, with an empty body.
std::string make_message(int n, std::size_t size) {
  std::string m = "From: Bench <bench@example.test>\r\nTo: alice@example.test\r\nSubject: bench " +
                  std::to_string(n) + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string line = "The quick brown fox jumps over the lazy dog " + std::to_string(n) + " 你好\r\n";
  while (m.size() + line.size() <= size) m += line;
  return m;
}

// Overwrites `count` and `bytes` and returns the seconds taken. The time includes the last fetch,
// the one that finds nothing left.
double run(remote::ImapArchiveClient& client, std::int64_t batch, std::size_t& count, std::size_t& bytes) {
  count = bytes = 0;
  auto start = std::chrono::steady_clock::now();
  std::int64_t cursor = 0;
  for (;;) {
    remote::FetchResult r = client.fetch_after("INBOX", cursor, batch);
    // Tests the UIDs asked for, not the messages returned: a batch that yields no messages but did
    // ask for some must not end the run early.
    if (r.requested_uids.empty()) break;
    for (const auto& m : r.messages) bytes += m.raw.size();
    count += r.messages.size();
    // Moves past every UID requested, even one that brought no message back. This relies on the
    // list being in ascending order.
    cursor = r.requested_uids.back();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

constexpr const char* kUsage = "bench_imap_fetch [messages=2000] [bytes per message=8192] [batch=50]";

int main(int argc, char** argv) {
  const auto args = brevant::bench::positional_args(argc, argv, kUsage, 3);
  int messages = static_cast<int>(brevant::bench::count_arg(args, 0, 2000, kUsage));
  std::size_t size = static_cast<std::size_t>(brevant::bench::count_arg(args, 1, 8192, kUsage));
  std::int64_t batch = brevant::bench::count_arg(args, 2, 50, kUsage);
  // Has to come before the server is constructed, so that a machine that can't run it gets the
  // reason and exit code 1.
  if (std::string why = test::DovecotServer::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench_imap_fetch: %s\n", why.c_str());
    return 1;
  }
  test::DovecotServer server;
  std::vector<std::string> raws;
  raws.reserve(static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) raws.push_back(make_message(i, size));
  server.write_maildir_messages("INBOX", raws);
  // At the defaults these strings hold about 16 MB, no longer needed once written.
  raws.clear();

  remote::ImapClientOptions options;
  options.tls.ca_file = server.ca_file().string();
  remote::ImapArchiveClient client(server.user(), server.password(), server.tls_host(), server.imaps_port(), options);
  // Dovecot indexes the new Maildir files at the first access: keep that out of the timing.
  std::printf("loaded %zu messages of %zu bytes\n", client.list_uids("INBOX").size(), size);

  // By default this runs with batches of 50, then of 2000, which asks for the whole mailbox at
  // once.
  for (std::int64_t b : {batch, static_cast<std::int64_t>(messages)}) {
    std::size_t count = 0, bytes = 0;
    double secs = run(client, b, count, bytes);
    // MB here means 1e6 bytes of raw message, without protocol overhead.
    std::printf("batch %6lld: %zu messages, %.1f MB in %.3f s: %.0f messages/s, %.1f MB/s\n",
                static_cast<long long>(b), count, bytes / 1e6, secs, count / secs, bytes / 1e6 / secs);
  }
  client.close();
  return 0;
}
