// Stores N MiB of distinct objects and prints the store's throughput next to
// plain SHA-256 over the same bytes, so the cost of writing, fsync and
// publishing shows.
//
//   blob_store_bench [MiB=64] [--object-kib K=256] [--dir PATH]
//
// PATH defaults to a fresh folder under the system's temporary folder (which
// may be a RAM file system where fsync costs nothing: point --dir at the disk
// that matters). Figures only; nothing is asserted.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/blob_store.h"
#include "utils/crypto.h"

namespace fs = std::filesystem;
using brevant::archive::BlobInfo;
using brevant::archive::BlobStore;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void row(const char* what, double bytes, double secs, std::size_t objects) {
  std::printf("%-34s %9.1f MB/s  %9.0f objects/s  (%.3f s)\n", what, bytes / secs / 1e6,
              static_cast<double>(objects) / secs, secs);
}

int usage() {
  std::fprintf(stderr, "usage: blob_store_bench [MiB] [--object-kib K] [--dir PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  std::size_t object_kib = 256;
  std::string dir_arg;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--object-kib" && i + 1 < argc) {
      object_kib = std::stoul(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir_arg = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      mib = std::stoul(arg);
    } else {
      return usage();
    }
  }
  if (mib == 0 || object_kib == 0) return usage();

  const std::size_t object_size = object_kib * 1024;
  const std::size_t total = mib * 1024 * 1024;
  const std::size_t count = std::max<std::size_t>(1, total / object_size);

  // Random bytes, made distinct per object by a counter at the front.
  std::vector<std::string> objects;
  objects.reserve(count);
  std::string base = brevant::crypto::random_bytes(object_size);
  for (std::size_t i = 0; i < count; ++i) {
    std::string o = base;
    std::memcpy(o.data(), &i, std::min(sizeof i, o.size()));
    objects.push_back(std::move(o));
  }
  const double bytes = static_cast<double>(count) * static_cast<double>(object_size);

  fs::path work;
  bool own_dir = dir_arg.empty();
  if (own_dir) {
    std::string tmpl = (fs::temp_directory_path() / "brevant-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    work = tmpl;
  } else {
    work = fs::path(dir_arg) / ("brevant-bench-" + std::to_string(::getpid()));
  }

  std::printf("%zu objects of %zu KiB (%.1f MB) in %s\n", count, object_kib, bytes / 1e6, work.c_str());
  try {
    BlobStore store(work / "blobs");

    auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (const auto& o : objects) sink += static_cast<unsigned char>(brevant::crypto::sha256_hex(o)[0]);
    row("plain SHA-256", bytes, seconds_since(start), count);

    start = std::chrono::steady_clock::now();
    std::vector<BlobInfo> infos;
    infos.reserve(count);
    for (const auto& o : objects) infos.push_back(store.put_bytes(o));
    row("put_bytes (new objects)", bytes, seconds_since(start), count);

    start = std::chrono::steady_clock::now();
    for (const auto& o : objects) sink += static_cast<std::size_t>(store.put_bytes(o).size);
    row("put_bytes (already stored)", bytes, seconds_since(start), count);

    start = std::chrono::steady_clock::now();
    std::size_t failed = 0;
    for (const auto& info : infos) failed += store.verify(info.relative_key, info.sha256, info.size) ? 0 : 1;
    row("verify", bytes, seconds_since(start), count);

    start = std::chrono::steady_clock::now();
    for (const auto& info : infos) sink += store.read_bytes(info.relative_key).size();
    row("read_bytes", bytes, seconds_since(start), count);

    if (failed != 0) std::printf("verify failed for %zu objects\n", failed);
    std::printf("(checksum %zu)\n", sink % 997);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    std::error_code ec;
    fs::remove_all(work, ec);
    return 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
