#pragma once
// The service commands: `api serve` runs the local service in the foreground;
// `ui` does the same and opens the web interface in the browser, with this
// run's one-time bootstrap address, unless `--no-open` is given.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_api_commands(CLI::App& root);
void add_ui_command(CLI::App& root);
// `desktop`: the macOS shell; off macOS it says so and exits 1.
void add_desktop_command(CLI::App& root);

}  // namespace brevant::cli
