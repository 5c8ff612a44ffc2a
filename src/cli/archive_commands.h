#pragma once
// The `archive` group: thin clients of the running local service (status,
// sync, classification, listing, reading, integrity, re-derivation and
// backups). None opens the archive; every failure of the service or the
// connection ends the command with the client's text and status 1.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_archive_commands(CLI::App& root);

}  // namespace brevant::cli
