// How long an agent takes to read a 32 MiB attachment in base64 ranges
// through the official MCP client, per range size, beside the service's own
// answer to one range and to the whole part. Fills a fresh archive with one
// message carrying the attachment, then hands over to ranges.mjs (Node).
//
//   mcp_ranges_bench [--mib N] [range sizes in bytes...]
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/archive_builder.h"

int main(int argc, char** argv) {
  std::size_t mib = 32;
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::stoul(argv[++i]);
    } else {
      sizes.push_back(arg);
    }
  }
  char pattern[] = "/tmp/brevant-mcp-ranges-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  {
    brevant::test::ArchiveBuilder builder(dir / "archive");
    std::string bytes(mib * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    brevant::test::MessageSpec spec;
    spec.from = "Dave <dave@example.com>";
    spec.subject = "Big scans";
    spec.message_id = "<big@example.com>";
    spec.body = "Scans.";
    builder.add(brevant::test::with_attachment(spec, "bigscans.bin", bytes), brevant::test::location(1));
  }
  std::vector<std::string> args = {BREVANT_NODE, RANGES_SCRIPT};
  args.insert(args.end(), sizes.begin(), sizes.end());
  ::setenv("BREVANT_BINARY", BREVANT_BINARY, 1);
  ::setenv("RANGES_DIR", dir.c_str(), 1);
  ::setenv("RANGES_MIB", std::to_string(mib).c_str(), 1);
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  ::execv(argv_c[0], argv_c.data());
  std::perror("exec node");
  return 1;
}
