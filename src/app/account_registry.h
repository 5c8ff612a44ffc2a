#pragma once
// The account registry: accounts.yaml, the one place the user's mail-account
// configuration lives. It holds no passwords: each entry names the environment
// variable whose value (kept in the per-user env file) is the password. The
// file carries no lock and no cache; every reader loads it again, and a save
// rewrites it whole through a validated temporary and one rename.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/file_lock.h"
#include "utils/yaml.h"

namespace brevant::config {
struct Settings;
}

namespace brevant::app {

inline constexpr std::int64_t ACCOUNTS_SCHEMA_VERSION = 1;
inline constexpr std::array<std::string_view, 4> VALID_SMTP_SECURITY = {"auto", "starttls", "tls", "plain"};

// Invalid file content or account input; the message is for the user.
BREVANT_ERROR_KIND(AccountRegistryError, ValueError);

// One wrong value of an entry as the file holds it.
struct AccountProblem {
  std::size_t entry = 0;   // 1-based place of the entry in the accounts list
  std::int64_t line = 0;   // 1-based line of the value (of the entry when the key is missing)
  std::string field;       // the key at fault; empty for the entry as a whole
  std::string message;     // the registry's own text, e.g. "a@x: 未知 smtp_security: TLS"

  // "accounts.yaml 第 7 行（第 2 个账户，smtp_security）: <message>"
  std::string describe() const;
  bool operator==(const AccountProblem&) const = default;
};

// One registered account. Values as loaded are trimmed and `email` normalised.
struct AccountEntry {
  std::string email;
  std::string imap_server;
  std::int64_t imap_port = 993;
  std::string smtp_server;  // empty: the account cannot send
  std::int64_t smtp_port = 587;
  std::string smtp_security = "auto";
  std::string password_env;  // empty: no password set
  std::string label;
  bool enabled = true;
  bool notify_enabled = true;
  std::int64_t retention_days = 0;  // 0: no age limit

  // Set only on an entry read with wrong values: what is wrong (in the
  // order of the checks), and the entry as the file holds it, which a save
  // writes back unchanged. The fields hold what could be read: a wrong text
  // as written (smtp_security "TLS"), a default for a value of the wrong kind
  // (smtp_security keeps the value's text), email empty when not a text.
  std::vector<AccountProblem> problems;
  std::optional<yaml::Value> as_written;

  // Where a loaded entry stands in the file it was read from (0: made in
  // code) and its address as written there: a save copies an entry it did not
  // change from that file as it is. Not part of what the entry is.
  struct Origin {
    std::size_t entry = 0;
    std::string email_as_written;
    bool operator==(const Origin&) const noexcept { return true; }
  };
  Origin origin;

  bool damaged() const noexcept { return !problems.empty(); }
  // Whether a problem concerns `field` ("" for the entry as a whole).
  bool has_problem(std::string_view field) const;
  // Its address could be read: a damaged entry is still found by it.
  bool addressable() const { return !email.empty() && !has_problem("email") && !has_problem(""); }
  std::string normalized_email() const;
  // The mapping written to the file: email, label, imap_server, imap_port,
  // smtp_server, smtp_port, smtp_security, password_env, enabled,
  // notify_enabled, retention_days; a damaged entry's as written.
  yaml::Value to_document() const;

  bool operator==(const AccountEntry&) const = default;
};

// The ordered registry, version 1. A value: changes make a new set.
class AccountSet {
 public:
  AccountSet() = default;
  // Not validated here; save_account_set validates before it writes.
  explicit AccountSet(std::vector<AccountEntry> accounts) : accounts_(std::move(accounts)) {}

  // nullopt when nothing is at `path`. An empty file is a set with no
  // accounts. Throws AccountRegistryError, naming the path, when the file as a
  // whole cannot be read: not a regular file, not openable, syntax, top level
  // (an unknown key, no accounts in a non-empty mapping), version, accounts
  // not a list. Each entry is read on its own: one with wrong values (an
  // unknown key, a number past any range, a second of the same address) is
  // kept, damaged, in its place. The set keeps the text it was read from.
  static std::optional<AccountSet> load(const std::filesystem::path& path);
  // A set standing for a file that could not be read: no accounts, and the
  // reason, which refuses every change (no registry is written from it).
  static AccountSet unreadable(std::string reason);

  std::int64_t version() const noexcept { return ACCOUNTS_SCHEMA_VERSION; }
  // Every entry in file order, damaged ones included.
  const std::vector<AccountEntry>& accounts() const noexcept { return accounts_; }
  const std::optional<std::string>& unreadable_reason() const noexcept { return unreadable_; }
  // The problems of every damaged entry, in file order.
  std::vector<AccountProblem> problems() const;

  // The first entry whose normalised address equals normalize_email(email),
  // damaged or not.
  std::optional<AccountEntry> find(std::string_view email) const;
  // Enabled entries without problems: a damaged entry neither syncs nor is
  // anyone's default.
  std::vector<AccountEntry> enabled_accounts() const;
  std::optional<AccountEntry> first_enabled() const;

  // {version: 1, accounts: [entry documents...]}
  yaml::Value to_document() const;

  // These entries in place of this set's, keeping the file text it was read
  // from (the save that writes it keeps what that file holds beyond them)
  // and an unreadable set's reason (its save is refused).
  AccountSet with_accounts(std::vector<AccountEntry> accounts) const;
  // The text of the file this set was read from; none for a set made in code.
  const std::optional<std::string>& source_text() const noexcept { return source_.text; }

  bool operator==(const AccountSet&) const = default;

 private:
  friend AccountSet load_account_text(std::string text, const std::filesystem::path& path);
  struct Source {
    std::optional<std::string> text;
    bool operator==(const Source&) const noexcept { return true; }
  };
  std::vector<AccountEntry> accounts_;
  std::optional<std::string> unreadable_;
  Source source_;
};

// The registry in `text` as load reads a file at `path` (named in messages).
AccountSet load_account_text(std::string text, const std::filesystem::path& path);

// Trimmed and lower-cased (Unicode).
std::string normalize_email(std::string_view value);
// The normalised address when it is one non-empty part without "@" or white
// space, one "@", and another such part; else AccountRegistryError
// "邮箱地址格式不正确: '<value as given>'".
std::string validate_email(std::string_view value);

// The account_registry path setting ("~" expanded, not resolved) when set,
// else accounts.yaml in the archive root.
std::filesystem::path accounts_path(const config::Settings& settings);

// Rewrites the whole file: a ".<name>.<random>.tmp" sibling at 0600, synced,
// validated by loading it (every sound entry must read back as it is, every
// damaged one as damaged again; else AccountRegistryError with the first
// problem), then renamed over `path` (left 0600) and the directory synced.
// Any failure before the rename leaves the old file as it was and removes
// the temporary. Returns the set as written (with its new text).
//
// A set read from the file (load, with_accounts) keeps what the file holds
// beyond the entries: its comments and layout, and every entry it did not
// change copied as written (spelling, "~", escapes). A new or changed entry is
// written in the file's indentation. It refuses (AccountRegistryError, the
// file untouched) when the file changed since it was read, and when the
// file's layout leaves no place for a change without losing its comments.
// Callers hold an AccountRegistryLock (and, in the service, write_lock).
AccountSet save_account_set(const std::filesystem::path& path, const AccountSet& account_set);

// The registry's own lock, held across a read-modify-write so that two
// writers (the service and the command line) never lose each other's change:
// flock on ".<name>.lock" beside the file (its directory made when missing).
class AccountRegistryLock {
 public:
  explicit AccountRegistryLock(const std::filesystem::path& registry) : lock_(files::lock_file_of(registry)) {}

 private:
  files::ExclusiveLock lock_;
};

// What a killed save left, removed at start by the single writer: the save's
// temporaries (".<name>.<hex>.tmp") beside the file, under the registry's
// lock so that a live writer's stays. Returns how many.
// (The env file's passwords are not swept: it is per user and may hold the
// passwords of another archive's registry. Writers order their writes
// instead: an entry is saved before its password is written, and its
// password removed before the entry, so a kill leaves at worst an entry
// without a password. Its work files are swept by config::sweep_env_file.)
std::size_t sweep_account_registry(const std::filesystem::path& path);

// A stable variable name for a new password: "MAIL_ACCOUNT__<SLUG>__PASSWORD"
// from the local part, with "_2", "_3"... appended while the name is one of
// `existing_keys` (the password_env names other entries use).
std::string password_env_key(std::string_view email, const std::set<std::string>& existing_keys);

// The value of the variable named by password_env; empty when that name is
// empty or the variable is unset. Reads the process environment only (the env
// file was loaded into it with the settings).
std::string account_password(const AccountEntry& account);

// How the running service reads the registry: a missing file is an empty set;
// one that cannot be read is AccountSet::unreadable, with the warning
// "accounts.yaml 损坏，账户注册表按空处理".
AccountSet load_account_set_or_empty(const std::filesystem::path& path);

}  // namespace brevant::app
