// Starts a backup of the archive at argv[1] into argv[2] and stops for good
// inside its first blob link, after saying "linking" on standard output; the
// test kills it there.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/backups.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) return 2;
  const fs::path root = argv[1];
  brevant::storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
  brevant::archive::BlobStore blobs(root / "store" / "blobs");
  brevant::app::BackupOptions options;
  options.hard_link = [](const fs::path& source, const fs::path& target) {
    if (::link(source.c_str(), target.c_str()) != 0) return;
    std::fputs("linking\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
  };
  brevant::app::ArchiveBackupService service(database, blobs, argv[2], 3, options);
  service.create();
  return 1;
}
