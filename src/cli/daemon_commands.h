#pragma once
// The `daemon` group (start, stop, status and logs of the sync daemon,
// through its own files under ~/.brevant) and the `config` group (register
// accounts straight into the registry and the per-user env file, list them,
// test the model server and the notification channels). Neither contacts
// the local service.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_daemon_commands(CLI::App& root);
void add_config_commands(CLI::App& root);

}  // namespace brevant::cli
