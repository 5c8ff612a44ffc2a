#pragma once
// The `api` group: `api serve` runs the local service in the foreground.
namespace CLI {
class App;
}

namespace brevant::cli {

void add_api_commands(CLI::App& root);

}  // namespace brevant::cli
