// Runs one backup operation on the archive at <root> with its backups in
// <backups>, and stops for good at a chosen point after saying so on
// standard output; the test kills it there.
//   create <root> <backups>                 stops inside its first blob link
//                                           ("linking")
//   restore <root> <backups> <id> <step>    stops once the restore reached
//                                           <step> ("at <step>")
//   delete <root> <backups> <id>            stops once the deletion took the
//                                           backup out of the list ("renamed")
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "archive/backups/backups.h"

namespace {

[[noreturn]] void announce_and_wait(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const fs::path root = argv[2];
  brevant::storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
  brevant::archive::BlobStore blobs(root / "store" / "blobs");
  brevant::archive::BackupOptions options;
  if (mode == "create") {
    options.hard_link = [](const fs::path& source, const fs::path& target) {
      if (::link(source.c_str(), target.c_str()) != 0) return;
      announce_and_wait("linking");
    };
    brevant::archive::ArchiveBackupService service(database, blobs, argv[3], 3, options);
    service.create();
    return 1;
  }
  if (mode == "delete" && argc == 5) {
    options.on_delete_step = [](std::string_view step) { announce_and_wait(std::string(step)); };
    brevant::archive::ArchiveBackupService service(database, blobs, argv[3], 3, options);
    service.delete_backup(argv[4]);
    return 1;
  }
  if (mode == "restore" && argc == 6) {
    const std::string stop_at = argv[5];
    options.on_restore_step = [stop_at](std::string_view step) {
      if (step == stop_at) announce_and_wait("at " + stop_at);
    };
    brevant::archive::ArchiveBackupService service(database, blobs, argv[3], 3, options);
    database.initialize();
    std::mutex write_lock;
    std::unique_lock lock(write_lock);
    brevant::storage::WriteLockHeld held(lock);
    auto scope = database.replacement_operation();
    try {
      service.restore(argv[4], held);
    } catch (const std::exception& e) {
      std::fprintf(stdout, "failed: %s\n", e.what());
      return 3;
    }
    return 1;
  }
  return 2;
}
