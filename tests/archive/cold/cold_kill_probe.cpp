// Runs one cold-archive operation over the archive at argv[1] and stops for
// good at the step argv[3] after printing its name, so the test can kill it
// there: argv[2] is "export", "delete" or "import"; argv[4] names the pack
// for delete and import.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive/cold/cold_archive.h"
#include "core/config/settings.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace brevant;
  if (argc < 4) return 2;
  const fs::path root = argv[1];
  const std::string op = argv[2];
  const std::string stop_at = argv[3];
  config::Settings settings;
  settings.archive.data_root = root.string();
  storage::ArchiveDatabase database((root / "data" / "brevant.db").string());
  archive::BlobStore blobs(root / "store" / "blobs");
  archive::ArchiveService archive(database, blobs);
  std::mutex write_lock;
  archive::ColdArchiveOptions options;
  options.scrypt_n = 16384;
  options.on_step = [&](std::string_view step) {
    if (step != stop_at) return;
    std::printf("%s\n", std::string(step).c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  };
  auto host = std::make_shared<storage::MailQueryHost>(storage::MailQueryHost{database, settings});
  archive::ColdArchiveService service(database, blobs, archive, root, [host] { return host; },
                                  archive::COLD_DEFAULT_MAX_BLOB_BYTES, archive::COLD_DEFAULT_MAX_TOTAL_BYTES, options);
  const std::string password = "correct horse";
  if (op == "export") {
    archive::ColdSelection selection;
    selection.before = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
    service.export_pack(selection, password, std::nullopt, &write_lock);
  } else if (op == "delete" && argc > 4) {
    const auto plan = service.read_delete_plan(argv[4], password);
    std::lock_guard guard(write_lock);
    service.delete_planned(plan, storage::WriteLockHeld(guard));
  } else if (op == "import" && argc > 4) {
    service.import_pack(password, std::string(argv[4]), std::nullopt, &write_lock);
  } else {
    return 2;
  }
  std::printf("finished\n");
  return 1;
}
