#pragma once
// The per-user environment file (~/.brevant/.env or $BREVANT_ENV_FILE): where
// credentials and run-time setting changes live. Written as NAME='value' lines,
// mode 0600 in a 0700 directory, always rewritten whole and atomically, by a
// writer holding its lock (flock on ".<name>.lock" beside it).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::config {

// ~/.brevant (not created here).
std::filesystem::path user_state_dir();
// $BREVANT_ENV_FILE when non-empty, else user_state_dir()/.env; "~" expanded,
// made absolute, symbolic links resolved.
std::filesystem::path get_env_file_path();

// [A-Za-z_][A-Za-z0-9_]*
bool is_valid_env_name(std::string_view name);

// Name/value pairs in the order given.
using EnvUpdates = std::vector<std::pair<std::string, std::string>>;

// Writes each pair into the env file (every line of that name replaced in
// place, else appended) and into the process environment; returns the path.
// Every pair is checked before anything is written: a name outside
// [A-Za-z_][A-Za-z0-9_]* or a value holding CR, LF or NUL is a ValueError.
std::filesystem::path save_env_vars(const EnvUpdates& updates);
// The same for a named file, without touching the process environment.
void write_env_file_vars(const std::filesystem::path& env_file, const EnvUpdates& updates);

// Removes every line of `key` from the env file and the variable from the
// process environment. When the file is not a regular file nothing changes.
std::filesystem::path unset_env_key(std::string_view key);

// Removes the work files killed writers left beside `env_file`, under the
// lock every writer of it holds across its read-modify-write; answers how
// many. A live writer's stays: it holds the lock.
std::size_t sweep_env_file(const std::filesystem::path& env_file);

// Reading: blank and "#" lines skipped, optional "export ", values bare, in
// single quotes (\' and \\ decoded) or double quotes (\" \\ \n \r \t decoded).
struct EnvEntry {
  std::string name;
  std::string value;
};
std::vector<EnvEntry> parse_env_text(std::string_view text);
// A missing file reads as nothing.
std::vector<EnvEntry> read_env_file(const std::filesystem::path& path);
// Loads the file into the process environment without overriding variables
// already set. A name given twice in the file counts with its last value.
void load_env_file(const std::filesystem::path& path);

// The NAME='value' line the writer produces (no line break).
std::string format_env_line(std::string_view name, std::string_view value);

}  // namespace brevant::config
