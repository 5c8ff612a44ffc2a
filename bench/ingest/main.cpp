// Ingests a corpus into a fresh archive through ArchiveService::ingest_raw,
// the path sync takes: blob written and synced, parsed, then published under
// the write lock with an INBOX location. Prints messages per second, MB/s and
// the peak resident memory. Figures only; nothing is asserted.
//
//   ingest_bench [--messages N=5000] [--threads T=4] [--seed S=1] [--root DIR] [EML_DIR]
//
// With EML_DIR, every regular file ending in ".eml" below it is ingested (in
// path order) instead of the generated corpus. Without --root the archive goes
// to a fresh folder under the system's temporary directory, removed at the end.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "storage/database.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/tasks.h"

namespace fs = std::filesystem;
using brevant::Bytes;

namespace {

const char* const kWords[] = {"meeting", "quarterly", "report", "invoice", "please", "review", "the",
                              "attached", "draft", "before", "Friday", "thanks", "regards", "schedule",
                              "budget", "naïve", "café", "会议", "报告", "季度", "附件", "项目"};

// Message `i` of the generated corpus: deterministic for (seed, i). Mostly
// plain text of 1 to 8 KiB; every tenth carries a base64 attachment of 16 to
// 256 KiB; every fiftieth repeats an earlier message byte for byte (the same
// mail in a second place), which ingestion stores once.
Bytes generated(std::uint64_t seed, std::int64_t i) {
  std::int64_t source = i;
  if (i > 0 && i % 50 == 0) source = i - 25;
  std::mt19937_64 rng(seed * 1000003u + static_cast<std::uint64_t>(source));
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto words = [&](std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      out += kWords[pick(std::size(kWords))];
      out += pick(12) == 0 ? "\r\n" : " ";
    }
    return out;
  };
  const std::string id = std::to_string(source);
  std::string raw = "From: Sender " + id + " <sender" + std::to_string(source % 97) + "@example.com>\r\n";
  raw += "To: me@example.com\r\nSubject: " + words(30 + pick(40)) + "\r\n";
  raw += "Date: Mon, 01 Jun 2026 09:30:00 +0000\r\nMessage-ID: <bench-" + id + "@example.com>\r\nMIME-Version: 1.0\r\n";
  const std::string text = words(1024 + pick(7 * 1024));
  if (source % 10 != 9) {
    raw += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n";
    return Bytes(std::move(raw));
  }
  std::string attachment(16 * 1024 + pick(240 * 1024), '\0');
  for (auto& c : attachment) c = static_cast<char>(rng());
  std::string b64 = brevant::crypto::base64_encode(attachment);
  raw += "Content-Type: multipart/mixed; boundary=\"b-" + id + "\"\r\n\r\n--b-" + id +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--b-" + id +
         "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"data-" + id +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  for (std::size_t k = 0; k < b64.size(); k += 76) raw += b64.substr(k, 76) + "\r\n";
  raw += "--b-" + id + "--\r\n";
  return Bytes(std::move(raw));
}

std::vector<fs::path> eml_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".eml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void usage() {
  std::fprintf(stderr, "usage: ingest_bench [--messages N] [--threads T] [--seed S] [--root DIR] [EML_DIR]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t messages = 5000;
  std::size_t threads = 4;
  std::uint64_t seed = 1;
  std::string root_arg, eml_dir;
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (!std::strcmp(argv[i], "--messages")) {
      messages = std::stoll(value());
    } else if (!std::strcmp(argv[i], "--threads")) {
      threads = std::max<std::size_t>(1, std::stoul(value()));
    } else if (!std::strcmp(argv[i], "--seed")) {
      seed = std::stoull(value());
    } else if (!std::strcmp(argv[i], "--root")) {
      root_arg = value();
    } else if (argv[i][0] == '-') {
      usage();
    } else {
      eml_dir = argv[i];
    }
  }

  std::vector<fs::path> files;
  if (!eml_dir.empty()) {
    files = eml_files(eml_dir);
    messages = static_cast<std::int64_t>(files.size());
  }

  const bool temporary = root_arg.empty();
  const fs::path root = temporary ? fs::temp_directory_path() / ("ingest-bench-" + brevant::files::random_hex(8))
                                  : fs::path(root_arg);
  if (fs::exists(root) && !fs::is_empty(root)) {
    std::fprintf(stderr, "%s is not empty: the benchmark needs a fresh archive\n", root.c_str());
    return 2;
  }
  int rc = 0;
  {
    brevant::storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
    brevant::archive::BlobStore blobs(root / "store" / "blobs");
    brevant::archive::ArchiveService service(database, blobs);
    database.initialize();
    std::mutex write_lock;

    std::atomic<std::int64_t> next{0}, bytes{0}, created{0}, failed_parse{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    {
      brevant::tasks::WorkerPool pool(threads, "ingest-bench");
      std::vector<std::future<void>> workers;
      for (std::size_t t = 0; t < threads; ++t) {
        workers.push_back(pool.submit([&] {
          for (std::int64_t i = next++; i < messages && !failed; i = next++) {
            Bytes raw = files.empty() ? generated(seed, i) : brevant::files::read_bytes(files[i]);
            brevant::archive::RemoteMessageLocation loc;
            loc.account_email = "me@example.com";
            loc.mailbox_name = "INBOX";
            loc.uid_validity = "1";
            loc.imap_uid = i + 1;
            loc.mailbox_role = "inbox";
            loc.flags = {i % 3 ? "\\Seen" : "\\Flagged"};
            auto result = service.ingest_raw(raw, loc, std::nullopt, write_lock);
            bytes += static_cast<std::int64_t>(raw.size());
            if (result.artifact_created) ++created;
            if (result.parse_status != "parsed") ++failed_parse;
          }
        }));
      }
      for (auto& w : workers) {
        try {
          w.get();
        } catch (const std::exception& e) {
          failed = true;
          std::fprintf(stderr, "ingestion failed: %s\n", e.what());
          rc = 1;
        }
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double mb = static_cast<double>(bytes.load()) / (1024.0 * 1024.0);
    std::printf("corpus            %s\n", files.empty() ? "generated" : eml_dir.c_str());
    std::printf("messages          %lld (%lld artifacts, %lld unparseable)\n", static_cast<long long>(messages),
                static_cast<long long>(created.load()), static_cast<long long>(failed_parse.load()));
    std::printf("threads           %zu\n", threads);
    std::printf("raw size          %.1f MB\n", mb);
    std::printf("time              %.2f s\n", seconds);
    std::printf("messages/s        %.0f\n", static_cast<double>(messages) / seconds);
    std::printf("MB/s              %.2f\n", mb / seconds);
    std::printf("peak memory       %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  if (temporary) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
