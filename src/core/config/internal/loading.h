#pragma once
// Step one of a load, apart so that the checkout rule can be exercised with a
// checkout of the caller's choosing.
#include <filesystem>
#include <optional>

namespace brevant::config::internal {

// Loads the per-user env file without overriding; then, only when
// BREVANT_ENV_FILE is not present at all, `checkout`/.env the same way
// (unless it is the per-user file).
void load_env_files(const std::optional<std::filesystem::path>& checkout);

}  // namespace brevant::config::internal
