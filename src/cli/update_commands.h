#pragma once
// The `update` group: check for a newer release and download this platform's
// package, both verified against the signed manifest, in this process (no
// local service needed). Nothing is ever installed.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_update_commands(CLI::App& root);

}  // namespace brevant::cli
