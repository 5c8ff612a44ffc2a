/*
 * Turns repeated user corrections into sender rule suggestions and writes accepted ones into the
 * YAML rules file. collect_suggestions tallies stored corrections by address and category, then
 * filters the tallies against the loaded rules. apply_suggestions edits the file as a list of text
 * lines, since emitting parsed YAML again would lose comments and layout: it makes a backup,
 * checks that the original loads, lets append_rule insert each rule, then loads the result and
 * looks for the new rules in it. The rules file is replaced last, so a failure before that leaves
 * it as it was.
 */
#include "analysis/learning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "utils/files.h"
#include "utils/json.h"
#include "utils/regex.h"
#include "utils/unicode.h"
#include "utils/yaml.h"

namespace brevant::analysis {

namespace {

// Empty stands for "no usable category": no output, malformed JSON, a non-object, or a missing or
// null key. The caller skips such runs. A category that is not a string is turned into its JSON
// text, so the number 7 counts as "7".
std::string run_category(const std::optional<std::string>& output_json) {
  if (!output_json) return {};
  auto parsed = json::parse(*output_json);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("category");
  if (it == parsed->end() || it->is_null()) return {};
  std::string category = it->is_string() ? it->get<std::string>() : json::dump_stored(*it);
  return category;
}

// Rules of every category are looked at, so an address already covered under one category is not
// suggested for another either.
bool covered_by_sender_rule(const ClassificationRuleSet& rules, const std::string& address) {
  for (const auto& cat : rules.categories)
    for (const auto& rule : cat.rules) {
      if (rule.type != "sender") continue;
      if (rule.is_regex ? Regex(rule.pattern, {.caseless = true}).contains(address)
                        : sender_pattern_covers(rule.pattern, address))
        return true;
    }
  return false;
}

}  // namespace

std::vector<LearningSuggestion> collect_suggestions(storage::ArchiveDatabase& database,
                                                    const ClassificationRuleSet& rules, std::int64_t min_feedback) {
  database.initialize();
  auto session = database.session();
  auto stmt = session.prepare(
      "SELECT r.output_json, m.from_json FROM analysis_runs r JOIN message_artifacts m ON m.id = r.artifact_id "
      "WHERE r.task_type = 'classification' AND r.provider = 'user' AND r.status = 'succeeded'");
  // The map's key order already gives the promised order, sender then category, so no sort
  // follows. An address corrected to two categories has two separate counts.
  std::map<std::pair<std::string, std::string>, std::int64_t> votes;
  for (const auto& row : stmt.rows()) {
    const std::string address = unicode::to_lower(sender_address(row.get<std::string>(1)).first);
    if (address.empty()) continue;
    const std::string category = run_category(row.get<std::optional<std::string>>(0));
    if (category.empty()) continue;
    ++votes[{address, category}];
  }
  std::vector<LearningSuggestion> out;
  for (const auto& [pair, count] : votes) {
    if (count < min_feedback) continue;
    if (!rules.find(pair.second)) continue;
    if (covered_by_sender_rule(rules, pair.first)) continue;
    out.push_back({pair.first, pair.second, count});
  }
  return out;
}

std::string yaml_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : unicode::to_u32(text)) {
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default: {
        const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
                             cp == 0x2029 || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
                             cp == 0xFFFF;
        if (control) {
          char buf[16];
          // Four hex digits are enough for the longer form: no code point above 0xFFFF is classed
          // as control.
          std::snprintf(buf, sizeof buf, cp <= 0xFF ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
          out += buf;
        } else {
          unicode::append_utf8(out, cp);
        }
      }
    }
  }
  out += "\"";
  return out;
}

// ---------------------------------------------------------------------------
// The one edit: append a sender rule to one category of a block-style file.

namespace {

using Lines = std::vector<std::string>;

// Counts spaces alone, as YAML forbids tabs in indentation; a line starting with a tab has indent
// 0.
std::size_t indent_of(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

// The carriage return of a CRLF line is dropped here, so comparisons such as the one with "-" work
// for both line endings.
std::string content_of(const std::string& line) {
  std::string c = line.substr(indent_of(line));
  if (!c.empty() && c.back() == '\r') c.pop_back();
  return c;
}

bool blank_or_comment(const std::string& line) {
  const std::string content = content_of(line);
  const std::string_view c = unicode::ascii_trim(content);
  return c.empty() || c[0] == '#';
}

// The space matters: "---" and "-5" are not list items.
bool is_dash(const std::string& content) { return content == "-" || content.starts_with("- "); }

// The value text after "key:", its comment removed.
std::string value_after_key(const std::string& content, std::size_t key_len) {
  // `key_len` includes the colon: 11 for "categories:", 6 for "rules:".
  std::string rest = content.substr(key_len);
  // A '#' opens a comment only at the start or after a blank, as in YAML: "[] # none" gives "[]",
  // while "a#b" stays whole.
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (rest[i] == '#' && (i == 0 || rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
      rest = rest.substr(0, i);
      break;
    }
  return std::string(unicode::ascii_trim(rest));
}

// The colon must be followed by a blank or the line's end, so neither "names: x" nor "name:x"
// matches the key "name".
bool starts_with_key(const std::string& content, std::string_view key) {
  return content.starts_with(key) && content.size() > key.size() && content[key.size()] == ':' &&
         (content.size() == key.size() + 1 || content[key.size() + 1] == ' ' || content[key.size() + 1] == '\t' ||
          content[key.size() + 1] == '\r');
}

[[noreturn]] void cannot_edit(const std::string& why) {
  throw ValueError("规则文件的写法无法自动追加规则（" + why + "），请手工编辑");
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// The name of a category item exactly as written (a quoted or plain scalar).
std::optional<std::string> written_name(const std::string& key_content) {
  // The YAML parser resolves the quoting, so name: "work" and name: work compare equal. An integer
  // name is compared by its decimal text.
  yaml::Value v;
  try {
    v = yaml::parse(key_content);
  } catch (const yaml::YamlError&) {
    return std::nullopt;
  }
  const yaml::Value* name = v.find("name");
  if (!name) return std::nullopt;
  if (name->is_string()) return name->as_string();
  if (name->is_int()) return std::to_string(name->as_int());
  return std::nullopt;
}

// Returns false when the category is not in the file and throws through cannot_edit when the
// layout is one it does not handle. `lines` is changed only just before returning true, so in both
// other cases it is untouched.
bool append_rule(Lines& lines, const std::string& category, const std::string& address) {
  // The top-level "categories:" key and its block list.
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (indent_of(lines[i]) == 0 && starts_with_key(content_of(lines[i]), "categories")) {
      start = i;
      break;
    }
  if (start == lines.size()) return false;
  const std::string inline_value = value_after_key(content_of(lines[start]), 11);
  // An empty list holds no category, which makes this a plain "not found" and not a layout error.
  if (inline_value == "[]" || inline_value == "~" || unicode::ascii_lower(inline_value) == "null") return false;
  if (!inline_value.empty()) cannot_edit("categories 不是块列表");
  std::size_t end = start + 1;
  while (end < lines.size()) {
    const std::string& l = lines[end];
    // YAML lets list dashes stand in the same column as their parent key, so a dash at indent 0
    // still belongs to the block; other content there ends it.
    if (!blank_or_comment(l) && indent_of(l) == 0 && !is_dash(content_of(l))) break;
    ++end;
  }
  // Category items: dash lines at the first item's indent.
  std::vector<std::size_t> items;
  // Set by the first item. Dashes deeper than this belong to lists inside an item, such as its
  // rules.
  std::optional<std::size_t> item_indent;
  for (std::size_t i = start + 1; i < end; ++i) {
    if (blank_or_comment(lines[i])) continue;
    const std::string c = content_of(lines[i]);
    if (!item_indent) {
      if (!is_dash(c)) cannot_edit("categories 不是块列表");
      item_indent = indent_of(lines[i]);
    }
    if (indent_of(lines[i]) == *item_indent && is_dash(c)) items.push_back(i);
  }
  for (std::size_t n = 0; n < items.size(); ++n) {
    const std::size_t first = items[n];
    const std::size_t last_excl = n + 1 < items.size() ? items[n + 1] : end;
    const std::string dash = content_of(lines[first]);
    std::string head = dash == "-" ? std::string() : dash.substr(2);
    std::size_t key_indent = 0;
    if (!head.empty()) {
      std::size_t pad = 0;
      while (pad < head.size() && head[pad] == ' ') ++pad;
      head = head.substr(pad);
      // The column where the item's keys start: "  - name: work" has item indent 2 and pad 0,
      // giving 4; two more spaces after the dash would give 6.
      key_indent = *item_indent + 2 + pad;
      if (head.starts_with("{")) {
        // Items written as {...} cannot take new lines. One that may be the wanted category, even
        // if its text merely contains the name, stops the edit; the others are passed over.
        if (written_name(head.substr(0)).value_or("") == category || head.find(category) != std::string::npos)
          cannot_edit("分类写成了流式映射");
        continue;
      }
    } else {
      for (std::size_t i = first + 1; i < last_excl; ++i)
        if (!blank_or_comment(lines[i])) {
          // After a bare "-" the first content line below sets the key column.
          key_indent = indent_of(lines[i]);
          break;
        }
    }
    // The item's keys: the head of the dash line and the lines at key indent.
    std::vector<std::pair<std::size_t, std::string>> keys;
    // Deeper lines, such as a rule's own pattern, stay out. Rule dashes standing at the key column
    // do get in but match no key.
    if (!head.empty()) keys.emplace_back(first, head);
    for (std::size_t i = first + 1; i < last_excl; ++i)
      if (!blank_or_comment(lines[i]) && indent_of(lines[i]) == key_indent) keys.emplace_back(i, content_of(lines[i]));
    // The name is settled before "rules" is looked for, because the item may list its keys in
    // either order.
    bool named = false;
    for (const auto& [at, content] : keys)
      if (starts_with_key(content, "name") && written_name(content) == category) named = true;
    if (!named) continue;

    const std::string rule_dash = "- type: sender";
    const std::string rule_pattern = "pattern: " + yaml_double_quoted(address);
    for (const auto& [at, content] : keys) {
      if (!starts_with_key(content, "rules")) continue;
      const std::string value = value_after_key(content, 6);
      std::size_t insert_after = at;
      std::optional<std::size_t> dash_indent;
      if (value.empty()) {
        // Finds the last content line of the existing list. Blank and comment lines do not move
        // `insert_after`, so those trailing the list end up below the new rule.
        for (std::size_t i = at + 1; i < last_excl; ++i) {
          if (blank_or_comment(lines[i])) continue;
          const std::size_t ind = indent_of(lines[i]);
          if (ind > key_indent || (ind == key_indent && is_dash(content_of(lines[i])))) {
            if (!dash_indent && is_dash(content_of(lines[i]))) dash_indent = ind;
            insert_after = i;
            continue;
          }
          break;
        }
      } else if (value == "[]" || value == "~" || unicode::ascii_lower(value) == "null") {
        if (at == first) cannot_edit("rules 写在分类的首行");
        const std::string& line = lines[at];
        // Only the empty value goes; the spacing and comment after it stay.
        const std::size_t key_end = line.find("rules:") + 6;
        const std::size_t value_at = line.find(value, key_end);
        // For example "rules: []  # none" becomes "rules:  # none", ready to take block items
        // below it.
        lines[at] = line.substr(0, key_end) + line.substr(value_at + value.size());
      } else {
        cannot_edit("rules 不是块列表");
      }
      // Follows the dashes already there, since items of one YAML list must share a column; with
      // none, the list goes two columns inside the key.
      const std::size_t di = dash_indent.value_or(key_indent + 2);
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_after + 1),
                   {spaces(di) + rule_dash, spaces(di + 2) + rule_pattern});
      return true;
    }
    // No rules key yet: a new list after the item's last line.
    std::size_t insert_after = first;
    // Stops at the last content line, so a comment placed above the next category stays next to
    // that category.
    for (std::size_t i = first + 1; i < last_excl; ++i)
      if (!blank_or_comment(lines[i])) insert_after = i;
    // With key_indent 4, "rules:" goes to column 4, the dash to 6 and "pattern:" to 8, in line
    // with "type:".
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_after + 1),
                 {spaces(key_indent) + "rules:", spaces(key_indent + 2) + rule_dash,
                  spaces(key_indent + 4) + rule_pattern});
    return true;
  }
  return false;
}

// A final newline adds no empty last line: "a\nb" and "a\nb\n" both give two lines. Carriage
// returns stay on their lines.
Lines split(const std::string& text) {
  Lines lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      if (pos < text.size()) lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string join(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A copy of the file named after the second it was made in. A second
// application within that second keeps the copy already there: it holds the
// file as it stood before either, which a replacement would lose.
std::filesystem::path make_backup(const std::filesystem::path& path, const std::string& bytes, const Clock& clock) {
  // The mode and times read here are given to the copy.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error("无法读取规则文件 " + path.string(), errno);
  std::time_t seconds = static_cast<std::time_t>(to_unix_seconds(clock.now()));
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::filesystem::path backup = path.parent_path() / (path.filename().string() + ".bak-" + stamp);
  auto tmp = files::TempFile::beside(backup, st.st_mode & 07777);
  tmp.write(bytes);
  // Set after the bytes are written, as writing would move the modification time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(tmp.fd(), times);
  ::fchmod(tmp.fd(), st.st_mode & 07777);
  tmp.sync();
  tmp.publish_no_replace(backup);
  return backup;
}

}  // namespace

std::filesystem::path apply_suggestions(const storage::WriteLockHeld&, const std::filesystem::path& rules_path,
                                        const std::vector<LearningSuggestion>& suggestions, const Clock& clock) {
  if (suggestions.empty()) throw ValueError("没有可应用的学习建议");
  const std::string original = files::read_text(rules_path);
  // Made from the same bytes that are edited below, not from a second read. It comes before the
  // checks, so the backup stays even when one of them throws.
  const std::filesystem::path backup = make_backup(rules_path, original, clock);

  ClassificationRuleSet::parse(original, rules_path.string());  // an invalid file is not edited
  Lines lines = split(original);
  std::vector<std::pair<std::string, std::string>> applied;
  // Each call sees the rules inserted by earlier ones. A suggestion whose category is absent is
  // skipped, while a layout error abandons all of them.
  for (const auto& s : suggestions)
    if (append_rule(lines, s.category, s.sender)) applied.emplace_back(s.category, s.sender);
  if (applied.empty()) throw ValueError("建议中的分类在规则文件中均不存在，未做修改");

  std::string updated = join(lines);
  // The edited text must load and hold every appended rule before it replaces the file.
  ClassificationRuleSet check;
  try {
    check = ClassificationRuleSet::parse(updated, rules_path.string());
  } catch (const RuleSetError& e) {
    throw ValueError("追加规则后的规则文件无法通过校验，未做修改: " + e.message());
  }
  // Loading without error is not proof enough: a line edit could yield valid YAML with the rule in
  // another place. Each rule must be found under its own category, with names and addresses
  // compared trimmed.
  for (const auto& [category, sender] : applied) {
    const CategorySpec* cat = check.find(unicode::python_trim(category));
    const RuleSpec expected{"sender", unicode::python_trim(sender), false};
    if (!cat || std::find(cat->rules.begin(), cat->rules.end(), expected) == cat->rules.end())
      throw ValueError("追加规则后的规则文件无法通过校验，未做修改");
  }
  struct stat st {};
  // The replacement is a new file, so it must be given the old one's permissions; if they cannot
  // be read, it is open to the owner alone.
  mode_t mode = ::stat(rules_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  auto tmp = files::TempFile::beside(rules_path, mode);
  tmp.write(updated);
  ::fchmod(tmp.fd(), mode);
  tmp.sync();
  tmp.publish_replace(rules_path);
  return backup;
}

}  // namespace brevant::analysis
