// bench_sync [messages=20000] [batch=50]
// Loads N messages of mixed sizes into a fresh Dovecot and times a full first
// sync of the account into a fresh archive, over implicit TLS, with fsync on.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "remote/imap_archive_client.h"
#include "remote/mailbox_sync.h"
#include "storage/database.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"

using namespace brevant;

namespace {

// Mostly small text mail, some medium, a few large ones with an attachment.
std::size_t size_for(int n) {
  const int bucket = n % 20;
  if (bucket == 0) return 512 * 1024;
  if (bucket < 4) return 64 * 1024;
  if (bucket < 10) return 12 * 1024;
  return 3 * 1024;
}

std::string make_message(int n, std::size_t size) {
  std::string m = "From: Sender " + std::to_string(n % 97) + " <s" + std::to_string(n % 97) +
                  "@example.test>\r\nTo: alice@example.test\r\nSubject: bench " + std::to_string(n) +
                  "\r\nMessage-ID: <bench" + std::to_string(n) +
                  "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  std::string line = "The quick brown fox jumps over the lazy dog " + std::to_string(n) + " 你好\r\n";
  while (m.size() + line.size() <= size) m += line;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::int64_t batch = argc > 2 ? std::atoll(argv[2]) : 50;
  if (std::string why = test::DovecotServer::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench_sync: %s\n", why.c_str());
    return 1;
  }
  test::DovecotServer server;
  std::size_t loaded_bytes = 0;
  {
    std::vector<std::string> raws;
    raws.reserve(static_cast<std::size_t>(messages));
    for (int i = 0; i < messages; ++i) {
      raws.push_back(make_message(i, size_for(i)));
      loaded_bytes += raws.back().size();
    }
    server.write_maildir_messages("INBOX", raws);
  }

  remote::ImapClientOptions options;
  options.tls.ca_file = server.ca_file().string();
  remote::ImapArchiveClient client(server.user(), server.password(), server.tls_host(), server.imaps_port(), options);
  // Dovecot indexes the new Maildir files at the first access: keep that out of the timing.
  std::printf("loaded %zu messages, %.1f MB\n", client.list_uids("INBOX").size(), loaded_bytes / 1e6);

  test::TempDir dir;
  storage::ArchiveDatabase database((dir / "archive.db").string());
  archive::BlobStore blobs(dir / "blobs");
  archive::ArchiveService archive(database, blobs);
  std::mutex write_lock, activity_lock;
  remote::MailboxSyncService sync(database, archive, client, write_lock, activity_lock, {.batch_size = batch});

  const auto start = std::chrono::steady_clock::now();
  const std::vector<remote::SyncSummary> summaries = sync.sync_all();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t fetched = 0, created = 0;
  for (const auto& s : summaries) {
    fetched += s.fetched_count;
    created += static_cast<std::int64_t>(s.new_messages.size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("first sync, batch %lld: %lld fetched, %lld archived in %.3f s: %.0f messages/s, %.1f MB/s, "
              "peak RSS %.1f MB\n",
              static_cast<long long>(batch), static_cast<long long>(fetched), static_cast<long long>(created), secs,
              fetched / secs, loaded_bytes / 1e6 / secs, usage.ru_maxrss / 1024.0);
  client.close();
  return 0;
}
