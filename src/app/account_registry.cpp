#include "app/account_registry.h"

#include <algorithm>
#include <tuple>
#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_set>

#include "core/config/settings.h"
#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::app {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxRetentionDays = 36500;
constexpr std::array<std::string_view, 11> kEntryKeys = {
    "email",         "label",        "imap_server", "imap_port",      "smtp_server",   "smtp_port",
    "smtp_security", "password_env", "enabled",     "notify_enabled", "retention_days"};

// Reads one entry's fields, each on its own: a wrong value is noted in
// `problems` and the field keeps what could be read of it (or its default).
class EntryReader {
 public:
  EntryReader(const yaml::Value& item, std::size_t position, std::vector<AccountProblem>& problems)
      : item_(item), position_(position), problems_(problems) {}

  const yaml::Value* find(std::string_view name) const { return item_.find(name); }

  void problem(std::string_view field, const yaml::Value* at, std::string message) {
    const std::int64_t line = at && at->line() > 0 ? at->line() : item_.line();
    problems_.push_back({position_, line, std::string(field), std::move(message)});
  }

  // A present key must have the right kind; null counts as a wrong kind.
  std::string text(std::string_view name, std::string fallback = {}) {
    const yaml::Value* v = find(name);
    if (!v) return fallback;
    if (!v->is_string()) {
      problem(name, v, std::string(name) + " 必须是字符串");
      return fallback;
    }
    return unicode::python_trim(v->as_string());
  }

  // An integer past the 64-bit range reads back as an integral real: it is
  // an integer out of every range the fields allow, so the range's own
  // message names it (`oversized` set, the fallback returned).
  std::int64_t integer(std::string_view name, std::int64_t fallback, bool* oversized = nullptr) {
    const yaml::Value* v = find(name);
    if (!v) return fallback;
    if (oversized && v->is_real() && std::isfinite(v->as_real()) && std::fabs(v->as_real()) >= 0x1p63 &&
        std::trunc(v->as_real()) == v->as_real()) {
      *oversized = true;
      return fallback;
    }
    if (!v->is_int()) {
      problem(name, v, std::string(name) + " 必须是整数");
      return fallback;
    }
    return v->as_int();
  }

  bool boolean(std::string_view name, bool fallback) {
    const yaml::Value* v = find(name);
    if (!v) return fallback;
    if (!v->is_bool()) {
      problem(name, v, std::string(name) + " 必须是布尔值 true/false（不要加引号）");
      return fallback;
    }
    return v->as_bool();
  }

 private:
  const yaml::Value& item_;
  std::size_t position_;
  std::vector<AccountProblem>& problems_;
};

bool valid_port(std::int64_t port) { return port >= 1 && port <= 65535; }

// The checks of one entry, in the order their messages are documented.
AccountEntry parse_entry(const yaml::Value& item, std::size_t position) {
  AccountEntry entry;
  EntryReader read(item, position, entry.problems);
  if (!item.is_mapping()) {
    read.problem("", &item, "每个账户必须是映射");
  } else {
    const yaml::Value* email = read.find("email");
    if (email && !email->is_string()) {
      read.problem("email", email, "账户 email 必须是字符串");
    } else {
      const std::string written = email ? email->as_string() : std::string();
      try {
        entry.email = validate_email(written);
      } catch (const AccountRegistryError& e) {
        entry.email = unicode::python_trim(written);
        read.problem("email", email, e.message());
      }
    }
    const std::string& who = entry.email;

    bool imap_oversized = false, smtp_oversized = false, retention_oversized = false;
    entry.imap_port = read.integer("imap_port", 993, &imap_oversized);
    entry.smtp_port = read.integer("smtp_port", 587, &smtp_oversized);
    for (const auto& [name, port, oversized] : {std::tuple{"imap_port", entry.imap_port, imap_oversized},
                                                std::tuple{"smtp_port", entry.smtp_port, smtp_oversized}}) {
      if (oversized || !valid_port(port)) read.problem(name, read.find(name), who + ": 端口必须在 1-65535");
    }

    // Kept as written when wrong, so that a send from the entry is refused
    // with the transport's own words for that value.
    if (const yaml::Value* security = read.find("smtp_security")) {
      entry.smtp_security =
          security->is_string() ? unicode::python_trim(security->as_string()) : yaml::describe(*security);
      if (!security->is_string()) {
        read.problem("smtp_security", security, "smtp_security 必须是字符串");
      } else if (std::find(VALID_SMTP_SECURITY.begin(), VALID_SMTP_SECURITY.end(), entry.smtp_security) ==
                 VALID_SMTP_SECURITY.end()) {
        read.problem("smtp_security", security, who + ": 未知 smtp_security: " + entry.smtp_security);
      }
    }

    entry.retention_days = read.integer("retention_days", 0, &retention_oversized);
    if (retention_oversized || entry.retention_days < 0 || entry.retention_days > kMaxRetentionDays) {
      read.problem("retention_days", read.find("retention_days"), who + ": retention_days 必须在 0-36500");
    }

    entry.imap_server = read.text("imap_server");
    if (entry.imap_server.empty() && !entry.has_problem("imap_server")) {
      read.problem("imap_server", read.find("imap_server"), who + ": imap_server 不能为空");
    }

    entry.smtp_server = read.text("smtp_server");
    entry.password_env = read.text("password_env");
    entry.label = read.text("label");
    entry.enabled = read.boolean("enabled", true);
    entry.notify_enabled = read.boolean("notify_enabled", true);

    // A key the registry does not know is most likely a misspelt one: the
    // entry would run on that field's default.
    for (const auto& [key, value] : item.as_mapping()) {
      if (std::find(kEntryKeys.begin(), kEntryKeys.end(), key) == kEntryKeys.end()) {
        read.problem(key, &value, who + ": 未知的键 " + key);
      }
    }
    if (email && email->is_string()) entry.origin.email_as_written = unicode::python_trim(email->as_string());
  }
  entry.origin.entry = position;
  if (entry.damaged()) entry.as_written = item;
  return entry;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string normalize_email(std::string_view value) {
  return unicode::to_lower(unicode::python_trim(value));
}

std::string validate_email(std::string_view value) {
  std::string normalized = normalize_email(value);
  std::u32string cps = unicode::to_u32(normalized);
  std::size_t at_count = 0;
  std::size_t at = 0;
  bool has_space = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'@') {
      ++at_count;
      at = i;
    } else if (unicode::is_python_space(cps[i])) {
      has_space = true;
    }
  }
  if (at_count != 1 || has_space || at == 0 || at + 1 == cps.size()) {
    throw AccountRegistryError("邮箱地址格式不正确: '" + std::string(value) + "'");
  }
  return normalized;
}

std::string AccountEntry::normalized_email() const { return normalize_email(email); }

bool AccountEntry::has_problem(std::string_view field) const {
  return std::any_of(problems.begin(), problems.end(), [&](const AccountProblem& p) { return p.field == field; });
}

yaml::Value AccountEntry::to_document() const {
  if (damaged() && as_written) return *as_written;
  yaml::Mapping m;
  // The address as the file spelt it, while it is still this entry's.
  const bool spelt = !origin.email_as_written.empty() && normalize_email(origin.email_as_written) == email;
  m.set("email", spelt ? origin.email_as_written : email);
  m.set("label", label);
  m.set("imap_server", imap_server);
  m.set("imap_port", imap_port);
  m.set("smtp_server", smtp_server);
  m.set("smtp_port", smtp_port);
  m.set("smtp_security", smtp_security);
  m.set("password_env", password_env);
  m.set("enabled", enabled);
  m.set("notify_enabled", notify_enabled);
  m.set("retention_days", retention_days);
  return m;
}

yaml::Value AccountSet::to_document() const {
  yaml::List list;
  list.reserve(accounts_.size());
  for (const auto& entry : accounts_) list.push_back(entry.to_document());
  yaml::Mapping m;
  m.set("version", ACCOUNTS_SCHEMA_VERSION);
  m.set("accounts", std::move(list));
  return m;
}

namespace {

std::string where_text(const fs::path& path) { return "（" + path.string() + "）"; }

}  // namespace

std::optional<AccountSet> AccountSet::load(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw AccountRegistryError("accounts.yaml 无法读取" + where_text(path) + ": " + ec.message());
  if (status.type() != fs::file_type::regular) {
    throw AccountRegistryError("accounts.yaml 不是普通文件" + where_text(path));
  }
  std::string text;
  try {
    text = files::read_text(path);
  } catch (const Error& e) {
    // Mode 000 for the service's user, a read error: the system's words name the path.
    throw AccountRegistryError("accounts.yaml 无法读取: " + e.message());
  }
  return load_account_text(std::move(text), path);
}

AccountSet load_account_text(std::string text, const fs::path& path) {
  yaml::Value doc;
  try {
    doc = yaml::parse(text, {.oversized_integers_as_real = true});
  } catch (const yaml::YamlError& e) {
    throw AccountRegistryError("accounts.yaml 解析失败: " + e.message());
  }
  if (doc.is_null()) doc = yaml::Mapping{};
  if (!doc.is_mapping()) throw AccountRegistryError("accounts.yaml 顶层必须是映射");

  // A misspelt key ("acounts") would read as a registry with no accounts,
  // which the next save would write over the real ones.
  for (const auto& [key, value] : doc.as_mapping()) {
    if (key != "version" && key != "accounts") {
      throw AccountRegistryError("accounts.yaml 顶层有未知的键 " + key + where_text(path) +
                                 "：只能有 version 与 accounts");
    }
  }
  if (const yaml::Value* version = doc.find("version")) {
    if (!version->is_int() || version->as_int() != ACCOUNTS_SCHEMA_VERSION) {
      throw AccountRegistryError("不支持的 accounts.yaml 版本: " + yaml::describe(*version));
    }
  }
  if (!doc.as_mapping().empty() && !doc.find("accounts")) {
    throw AccountRegistryError("accounts.yaml 缺少 accounts 键" + where_text(path));
  }

  std::vector<AccountEntry> entries;
  const yaml::Value* items = doc.find("accounts");
  if (items && !items->is_null()) {
    if (!items->is_list()) throw AccountRegistryError("accounts.yaml 的 accounts 必须是列表");
    entries.reserve(items->as_list().size());
    std::unordered_set<std::string> seen;
    for (const auto& item : items->as_list()) {
      entries.push_back(parse_entry(item, entries.size() + 1));
      AccountEntry& entry = entries.back();
      // A second entry of one address is kept in its place, damaged: the
      // first is the account.
      if (entry.addressable() && !seen.insert(entry.normalized_email()).second) {
        const yaml::Value* email = item.find("email");
        entry.problems.insert(entry.problems.begin(), AccountProblem{entries.size(), email ? email->line() : item.line(),
                                                                     "email", "accounts.yaml 存在重复的邮箱地址"});
        entry.as_written = item;
      }
    }
  }
  AccountSet set(std::move(entries));
  set.source_.text = std::move(text);
  return set;
}

AccountSet AccountSet::with_accounts(std::vector<AccountEntry> accounts) const {
  AccountSet set(std::move(accounts));
  set.source_ = source_;
  set.unreadable_ = unreadable_;
  return set;
}

AccountSet AccountSet::unreadable(std::string reason) {
  AccountSet set;
  set.unreadable_ = std::move(reason);
  return set;
}

std::vector<AccountProblem> AccountSet::problems() const {
  std::vector<AccountProblem> out;
  for (const auto& entry : accounts_) out.insert(out.end(), entry.problems.begin(), entry.problems.end());
  return out;
}

std::string AccountProblem::describe() const {
  std::string where = "accounts.yaml";
  if (line > 0) where += " 第 " + std::to_string(line) + " 行";
  where += "（第 " + std::to_string(entry) + " 个账户";
  if (!field.empty()) where += "，" + field;
  return where + "）: " + message;
}

std::optional<AccountEntry> AccountSet::find(std::string_view email) const {
  const std::string wanted = normalize_email(email);
  for (const auto& entry : accounts_) {
    if (entry.normalized_email() == wanted) return entry;
  }
  return std::nullopt;
}

std::vector<AccountEntry> AccountSet::enabled_accounts() const {
  std::vector<AccountEntry> out;
  for (const auto& entry : accounts_) {
    if (entry.enabled && !entry.damaged()) out.push_back(entry);
  }
  return out;
}

std::optional<AccountEntry> AccountSet::first_enabled() const {
  for (const auto& entry : accounts_) {
    if (entry.enabled && !entry.damaged()) return entry;
  }
  return std::nullopt;
}

fs::path accounts_path(const config::Settings& settings) {
  const std::string& configured = settings.account_registry.path;
  if (!configured.empty()) return files::expand_user(configured);
  return settings.archive.root_resolved() / "accounts.yaml";
}

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

std::size_t indentation(std::string_view line) { return std::min(line.find_first_not_of(' '), line.size()); }

// One entry in block style at the list's indentation: "- email: ...".
std::string entry_text(const AccountEntry& entry, std::size_t indent) {
  const std::string text = yaml::emit(yaml::List{entry.to_document()});
  std::string out;
  for (std::string_view line : lines_of(text)) out.append(indent, ' ').append(line);
  return out;
}

void end_line(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

// The new file made from the old one: everything outside the accounts list
// as it was, each entry the save did not change copied as written, new and
// changed ones written in the list's indentation. nullopt when the layout
// gives no such place (a flow list, an entry whose "-" stands alone).
std::optional<std::string> spliced_text(const std::string& source, const std::vector<AccountEntry>& accounts) {
  const AccountSet before = load_account_text(source, {});
  const yaml::Value doc = yaml::parse(source, {.oversized_integers_as_real = true});
  const std::vector<std::string_view> lines = lines_of(source);
  const auto copy = [&](std::string& out, std::size_t from, std::size_t to) {  // lines [from, to), 1-based
    for (std::size_t i = from; i < to; ++i) out.append(lines[i - 1]);
    end_line(out);
  };
  // Each entry, then the comments that followed it in the file; those of a
  // removed entry stay where it stood.
  const auto entries = [&](std::string& out, std::size_t indent, const std::vector<std::string>& spans,
                           const std::vector<std::string>& trailers) {
    std::vector<bool> flushed(trailers.size(), false);
    const auto flush = [&](std::size_t i) {
      if (i < trailers.size() && !flushed[i]) out += trailers[i];
      if (i < trailers.size()) flushed[i] = true;
    };
    std::size_t cursor = 0;
    for (const AccountEntry& entry : accounts) {
      const std::size_t from = entry.origin.entry;
      const bool known = from > 0 && from <= before.accounts().size() && from <= spans.size();
      if (known) {
        for (; cursor + 1 < from; ++cursor) flush(cursor);
      }
      out += known && before.accounts()[from - 1] == entry ? spans[from - 1] : entry_text(entry, indent);
      end_line(out);
      if (known) {
        flush(from - 1);
        cursor = std::max(cursor, from);
      }
    }
    for (; cursor < trailers.size(); ++cursor) flush(cursor);
  };

  if (doc.is_null()) {  // nothing but comments
    std::string out = source;
    end_line(out);
    out += "version: 1\naccounts:\n";
    entries(out, 2, {}, {});
    return out;
  }
  const yaml::Value* list = doc.find("accounts");
  if (!list) return std::nullopt;
  const std::vector<yaml::Value> empty;
  const std::vector<yaml::Value>& items = list->is_list() ? list->as_list() : empty;

  if (items.empty()) {
    // "accounts:" or "accounts: []" on a line of its own, a comment allowed.
    const std::size_t at = static_cast<std::size_t>(list->line());
    if (at < 1 || at > lines.size()) return std::nullopt;
    std::string_view line = lines[at - 1];
    if (line.rfind("accounts:", 0) != 0) return std::nullopt;
    std::string_view rest = line.substr(9);
    std::string comment;
    if (const std::size_t hash = rest.find(" #"); hash != std::string_view::npos) {
      comment = " " + std::string(unicode::python_trim(rest.substr(hash + 1)));
      rest = rest.substr(0, hash);
    }
    const std::string value = unicode::python_trim(rest);
    if (!value.empty() && value != "[]" && value != "~" && value != "null") return std::nullopt;
    std::string out;
    copy(out, 1, at);
    out += "accounts:" + comment + "\n";
    entries(out, 2, {}, {});
    copy(out, at + 1, lines.size() + 1);
    return out;
  }

  // Each entry from its "-" line to the next one's; the last to a "version"
  // written after the list, or to the end.
  std::vector<std::size_t> starts;
  std::size_t indent = 0;
  for (const auto& item : items) {
    const std::size_t at = static_cast<std::size_t>(item.line());
    if (at < 1 || at > lines.size() || (!starts.empty() && at <= starts.back())) return std::nullopt;
    std::string_view line = lines[at - 1];
    const std::size_t column = indentation(line);
    if (column >= line.size() || line[column] != '-') return std::nullopt;
    if (column + 1 < line.size() && line[column + 1] != ' ' && line[column + 1] != '\n' && line[column + 1] != '\r')
      return std::nullopt;
    if (!starts.empty() && column != indent) return std::nullopt;
    indent = column;
    starts.push_back(at);
  }
  std::size_t end = lines.size() + 1;
  if (const yaml::Value* version = doc.find("version"); version && version->line() > static_cast<std::int64_t>(starts.back())) {
    end = static_cast<std::size_t>(version->line());
    if (lines[end - 1].rfind("version", 0) != 0) return std::nullopt;
  }
  // An entry's span ends at its last line of content: the comment and blank
  // lines after it, no deeper than its "-", belong to the file and stay
  // where they are whatever becomes of the entry.
  std::vector<std::string> spans, trailers;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t body_end = i + 1 < starts.size() ? starts[i + 1] : end;
    const std::size_t span_end = body_end;
    while (body_end > starts[i] + 1) {
      const std::string_view line = lines[body_end - 2];
      const std::size_t column = indentation(line);
      const bool blank = column == line.size() || line[column] == '\n' || line[column] == '\r';
      if (!blank && (line[column] != '#' || column > indent)) break;
      --body_end;
    }
    std::string span, trailer;
    copy(span, starts[i], body_end);
    if (body_end < span_end) copy(trailer, body_end, span_end);
    spans.push_back(std::move(span));
    trailers.push_back(std::move(trailer));
  }
  std::string out;
  copy(out, 1, starts.front());
  entries(out, indent, spans, trailers);
  copy(out, end, lines.size() + 1);
  return out;
}

// What the file will hold: the old text with the change spliced in, or the
// document written whole where that loses nothing the file holds.
std::string registry_text(const AccountSet& account_set) {
  const std::optional<std::string>& source = account_set.source_text();
  if (source) {
    if (auto spliced = spliced_text(*source, account_set.accounts())) return *spliced;
    if (source->find('#') != std::string::npos) {
      throw AccountRegistryError(
          "accounts.yaml 的写法无法在保留其注释的情况下修改（例如账户列表写成了 [...] 或 “-” 独占一行）：本次修改未写入，"
          "请改成每个账户以 “- email:” 开头的块格式后重试，或直接编辑该文件");
    }
  }
  return yaml::emit(account_set.to_document());
}

}  // namespace

AccountSet save_account_set(const fs::path& path, const AccountSet& account_set) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) files::ensure_private_dir(dir);

  // A file that could not be read is never written over with a change.
  if (const auto& reason = account_set.unreadable_reason()) throw AccountRegistryError(*reason);
  // A change made from what the file held then: another writer's since (a
  // hand edit, which takes no lock) would be lost to it.
  if (const auto& source = account_set.source_text()) {
    std::optional<std::string> now;
    try {
      if (fs::is_regular_file(path, ec)) now = files::read_text(path);
    } catch (const Error&) {
    }
    if (now != source) {
      throw AccountRegistryError("accounts.yaml 在读取之后被其他程序修改：本次修改未写入，请重试");
    }
  }
  const std::string text = registry_text(account_set);

  // Removed by its destructor on every path that does not reach the rename.
  auto temp = files::TempFile::beside(path, 0600);
  temp.write(text);
  temp.sync();
  // Invalid content raises here, before the target is touched.
  const AccountSet back = load_account_text(files::read_text(temp.path()), path);
  const std::vector<AccountEntry>& read = back.accounts();
  if (read.size() != account_set.accounts().size()) throw AccountRegistryError("accounts.yaml 写入后无法读回相同内容");
  for (std::size_t i = 0; i < read.size(); ++i) {
    const AccountEntry& meant = account_set.accounts()[i];
    if (meant.damaged()) continue;  // written back as it was read
    if (read[i].damaged()) throw AccountRegistryError(read[i].problems.front().message);
    if (!(read[i] == meant)) throw AccountRegistryError("accounts.yaml 写入后无法读回相同内容");
  }

  files::publish_replace_settled(temp, path);
  fs::permissions(path, fs::perms(0600), fs::perm_options::replace, ec);
  return back;
}

std::size_t sweep_account_registry(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // Under the registry's lock: a writer that holds it (the command line,
  // while the service starts) is still at work on its temporary.
  const AccountRegistryLock lock(path);
  return files::remove_temporaries_beside(path);
}

std::string password_env_key(std::string_view email, const std::set<std::string>& existing_keys) {
  std::string_view local = email.substr(0, std::min(email.find('@'), email.size()));
  std::string slug;
  bool pending_sep = false;
  for (unsigned char c : local) {
    if (is_ascii_alnum(c)) {
      if (pending_sep && !slug.empty()) slug += '_';
      pending_sep = false;
      slug += static_cast<char>(c);
    } else {
      pending_sep = true;
    }
  }
  slug = unicode::ascii_upper(slug);
  if (slug.empty()) slug = unicode::ascii_upper(crypto::sha1_hex(email).substr(0, 8));

  const std::string base = "MAIL_ACCOUNT__" + slug + "__PASSWORD";
  if (!existing_keys.contains(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!existing_keys.contains(candidate)) return candidate;
  }
}

std::string account_password(const AccountEntry& account) {
  if (account.password_env.empty()) return {};
  return env::get(account.password_env).value_or(std::string());
}

AccountSet load_account_set_or_empty(const fs::path& path) {
  try {
    return AccountSet::load(path).value_or(AccountSet());
  } catch (const AccountRegistryError& e) {
    log::get("app.accounts")->warn("accounts.yaml 损坏，账户注册表按空处理: {}", e.message());
    return AccountSet::unreadable(e.message());
  }
}

}  // namespace brevant::app
