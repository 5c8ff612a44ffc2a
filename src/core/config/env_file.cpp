/*
 * Reads and rewrites a file of NAME=value lines and carries its values into the process
 * environment. Reading cuts the text into lines, takes the name from each and decodes the value;
 * writing swaps or drops the lines whose name matches and keeps the text of the rest, comments
 * included. Both use the same line splitter, so a writer finds a name wherever a reader would. The
 * writers hold the file's lock from before their read until the replacement is in place.
 */
#include "core/config/env_file.h"

#include <sys/stat.h>

#include <map>
#include <optional>

#include "utils/env.h"
#include "utils/error.h"
#include "utils/file_lock.h"
#include "utils/files.h"
#include "utils/log.h"

namespace brevant::config {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// CR counts as blank here, so a line from a CRLF file gives the same name and bare value as one
// ending in LF.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The name a line assigns, and the text after its "=", or nullopt for
// blank, comment and malformed lines.
std::optional<std::pair<std::string, std::string_view>> split_line(std::string_view line) {
  std::string_view s = line;
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  if (s.empty() || s.front() == '#') return std::nullopt;
  // A blank must follow the word, so "export=1" still assigns a variable called export.
  if (s.substr(0, 7) == "export " || s.substr(0, 7) == "export\t") {
    s.remove_prefix(7);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  }
  auto eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim_blanks(s.substr(0, eq));
  if (name.empty()) return std::nullopt;
  // The second half is a view into the caller's line and is valid just as long as that text is.
  return std::make_pair(std::string(name), s.substr(eq + 1));
}

// Decodes a quoted value starting at rest[0] (the quote). nullopt when the
// closing quote is missing.
std::optional<std::string> decode_quoted(std::string_view rest) {
  const char quote = rest.front();
  std::string out;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    // Whatever follows the closing quote is ignored, so 'a' # note gives a.
    if (c == quote) return out;
    if (c == '\\' && i + 1 < rest.size()) {
      char n = rest[i + 1];
      // Single quotes decode two escapes, the ones format_env_line writes; a backslash before n
      // stays as two characters.
      if (quote == '\'') {
        if (n == '\\' || n == '\'') {
          out += n;
          ++i;
          continue;
        }
      } else {
        const char* simple = nullptr;
        switch (n) {
          case '\\': simple = "\\"; break;
          case '"': simple = "\""; break;
          case '\'': simple = "'"; break;
          case 'n': simple = "\n"; break;
          case 'r': simple = "\r"; break;
          case 't': simple = "\t"; break;
          default: break;
        }
        if (simple) {
          out += simple;
          ++i;
          continue;
        }
      }
    }
    // A backslash that starts no known escape lands here and is kept; the character after it is
    // handled on the next turn.
    out += c;
  }
  return std::nullopt;
}

std::optional<std::string> parse_value(std::string_view rest) {
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  // A "#" inside quotes belongs to the value, so quoted text must branch off before the comment
  // search. For a bare value, "a#b # note" gives "a#b".
  if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) return decode_quoted(rest);
  // A bare value ends at a "#" that follows whitespace.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '#' && is_blank(rest[i - 1])) {
      rest = rest.substr(0, i);
      break;
    }
  }
  return std::string(trim_blanks(rest));
}

// The pieces joined again give the text exactly, which is what lets the writers keep untouched
// lines as they were. The last piece may lack a line break.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view without_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

void check_update(std::string_view name, std::string_view value) {
  if (!is_valid_env_name(name)) throw ValueError("环境变量名不合法: " + std::string(name));
  // A line break in a value would split the entry over two lines. The explicit length 3 is needed
  // because the literal contains a NUL, which would otherwise end it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw ValueError("环境变量 " + std::string(name) + " 的值不能包含换行符或空字符");
  }
}

// A missing file reads as empty text, so the first save creates it.
std::string read_existing(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return files::read_text(path);
}

void chmod_private(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw_os_error("chmod " + path.string(), errno);
}

// Each pair replaces every line of its name, or is appended.
std::string apply_updates(std::string_view text, const EnvUpdates& updates) {
  std::vector<std::string> lines;
  for (auto line : split_lines_keep_ends(text)) lines.emplace_back(line);
  for (const auto& [name, value] : updates) {
    std::string line = format_env_line(name, value);
    bool replaced = false;
    // No break after a match: a reader takes the last line of a name, so a stale duplicate further
    // down would win. A name given twice in `updates` ends with its later value, as the second
    // pass replaces the first one's line.
    for (auto& existing : lines) {
      auto parsed = split_line(without_end(existing));
      if (!parsed || parsed->first != name) continue;
      std::string_view body = without_end(existing);
      std::string ending = existing.substr(body.size());
      // Keeps CRLF: for "A=1\r\n" the body still ends in CR and `ending` is just LF, so the CR is
      // put back. The rest of the old line, such as "export " or a trailing comment, is dropped.
      if (!body.empty() && body.back() == '\r') ending.insert(0, "\r");
      existing = line + ending;
      replaced = true;
    }
    if (!replaced) {
      // Without this, appending B to a file ending in "A=1" would produce one line, A=1B='2'.
      if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
      lines.push_back(line + "\n");
    }
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

void rewrite(const fs::path& path, std::string_view contents) {
  // The work file is private from its creation, as it holds credentials, and its contents are
  // synced before it takes the place of the old file.
  auto tmp = files::TempFile::beside(path, 0600);
  tmp.write(contents);
  tmp.sync();
  files::publish_replace_settled(tmp, path);
}

}  // namespace

fs::path user_state_dir() { return files::expand_user("~") / ".brevant"; }

fs::path get_env_file_path() {
  std::string configured = env::get("BREVANT_ENV_FILE").value_or("");
  if (!configured.empty()) return files::resolve(configured);
  return files::resolve((user_state_dir() / ".env").string());
}

bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name.front())) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string format_env_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += "='";
  for (char c : value) {
    // Mirrors the single-quote branch of decode_quoted: it's is written as 'it\'s' and reads back
    // unchanged. Other characters need no escape.
    if (c == '\\' || c == '\'') line += '\\';
    line += c;
  }
  line += '\'';
  return line;
}

std::vector<EnvEntry> parse_env_text(std::string_view text) {
  std::vector<EnvEntry> out;
  for (auto raw : split_lines_keep_ends(text)) {
    auto parsed = split_line(without_end(raw));
    if (!parsed) continue;
    auto value = parse_value(parsed->second);
    if (!value) {
      // Never log the value: it may be a password.
      log::get("config")->warn("环境文件中 {} 的引号未闭合，已忽略该行", parsed->first);
      continue;
    }
    // Duplicates are kept in file order; load_env_file settles which one counts.
    out.push_back(EnvEntry{std::move(parsed->first), std::move(*value)});
  }
  return out;
}

std::vector<EnvEntry> read_env_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  return parse_env_text(files::read_text(path));
}

void load_env_file(const fs::path& path) {
  std::vector<std::string> order;
  std::map<std::string, std::string> last;
  for (auto& e : read_env_file(path)) {
    // Names keep the place of their first appearance while values are overwritten: A=1, B=2, A=3
    // sets A to 3, then B to 2.
    if (!last.count(e.name)) order.push_back(e.name);
    last[e.name] = std::move(e.value);
  }
  for (const auto& name : order) {
    // A name the environment cannot hold ("=" or NUL inside) is skipped.
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
    env::set_default(name, last[name]);
  }
}

void write_env_file_vars(const fs::path& named, const EnvUpdates& updates) {
  // All pairs are checked before the directory, lock or file is touched, so one bad pair leaves
  // everything as it was.
  for (const auto& [name, value] : updates) check_update(name, value);
  // A link stays a link: its target is what gets rewritten.
  const fs::path env_file = files::resolve(named.string());
  fs::path dir = env_file.parent_path();
  // Must come before the lock, whose file lies in this directory.
  if (!dir.empty()) files::ensure_private_dir(dir);
  // Another writer's change between our read and our rename would be lost.
  const files::ExclusiveLock lock(files::lock_file_of(env_file));
  std::string text = read_existing(env_file);
  rewrite(env_file, apply_updates(text, updates));
  chmod_private(env_file);
}

fs::path save_env_vars(const EnvUpdates& updates) {
  fs::path path = get_env_file_path();
  write_env_file_vars(path, updates);
  // Runs after the file is written, so a failed write throws with the process environment still
  // unchanged.
  for (const auto& [name, value] : updates) env::set(name, value);
  return path;
}

fs::path unset_env_key(std::string_view key) {
  fs::path path = get_env_file_path();
  std::error_code ec;
  // Returns before env::unset, so without a regular file the variable also stays set in this
  // process.
  if (!fs::is_regular_file(path, ec)) return path;
  const files::ExclusiveLock lock(files::lock_file_of(path));
  std::string text = files::read_text(path);
  std::string kept;
  bool removed = false;
  for (auto line : split_lines_keep_ends(text)) {
    auto parsed = split_line(without_end(line));
    if (parsed && parsed->first == key) {
      removed = true;
      continue;
    }
    kept += line;
  }
  // With no matching line the file is not rewritten, but the variable is still unset and the mode
  // still tightened below.
  if (removed) rewrite(path, kept);
  env::unset(key);
  chmod_private(path);
  return path;
}

std::size_t sweep_env_file(const fs::path& env_file) {
  std::error_code ec;
  // Without the directory there is nothing to sweep and no place for the lock file.
  if (!fs::is_directory(env_file.parent_path(), ec)) return 0;
  // The path is used as given, with no link resolved here; pass the resolved one, as
  // get_env_file_path returns it, to share the writers' lock.
  const files::ExclusiveLock lock(files::lock_file_of(env_file));
  return files::remove_temporaries_beside(env_file);
}

}  // namespace brevant::config
