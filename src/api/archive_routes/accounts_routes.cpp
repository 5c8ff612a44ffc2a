// The account routes: list, create (with the optional IMAP login test), change
// and delete (optionally purging the account's archived mail). The registry
// file is the only account configuration; passwords live in the per-user env
// file under the variable each entry names, and no answer carries either.
#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/account_registry.h"
#include "app/archive_runtime.h"
#include "core/config/env_file.h"
#include "remote/provider_detection.h"
#include "storage/archive_status.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(20);
constexpr std::int64_t kMaxRetentionDays = 36500;

HttpError not_found() { return HttpError(404, "account.notFound", "账户不存在"); }
HttpError already_exists() { return HttpError(409, "account.alreadyExists", "该邮箱账户已存在"); }

Json account_value(const app::AccountEntry& entry) {
  Json out = Json::object();
  out["email"] = entry.email;
  // Advice for the composer: null for a provider we do not recognise.
  if (auto limit = remote::advisory_send_limit_bytes(entry.email, entry.smtp_server)) {
    out["attachment_limit_bytes"] = *limit;
  } else {
    out["attachment_limit_bytes"] = nullptr;
  }
  out["label"] = entry.label;
  out["imap_server"] = entry.imap_server;
  out["imap_port"] = entry.imap_port;
  out["smtp_server"] = entry.smtp_server;
  out["smtp_port"] = entry.smtp_port;
  out["smtp_security"] = entry.smtp_security;
  out["enabled"] = entry.enabled;
  out["notify_enabled"] = entry.notify_enabled;
  out["retention_days"] = entry.retention_days;
  out["password_set"] = !app::account_password(entry).empty();
  // What is wrong with the entry as accounts.yaml holds it; empty when sound.
  Json problems = Json::array();
  for (const auto& p : entry.problems) {
    problems.push_back(Json{{"entry", p.entry}, {"line", p.line}, {"field", p.field}, {"message", p.describe()}});
  }
  out["problems"] = std::move(problems);
  return out;
}

// The registry a change starts from: never one read from a file that could
// not be read, which would be rewritten with the change alone.
app::AccountSet readable_accounts(app::ArchiveRuntime& runtime) {
  app::AccountSet accounts = runtime.account_set();
  if (const auto& reason = accounts.unreadable_reason()) {
    registry_damaged("account.registryError", "accounts.yaml", *reason);
  }
  return accounts;
}

// Which body field mends a wrong value of an entry's key.
std::string_view patch_field_for(std::string_view key) { return key == "password_env" ? "password" : key; }

std::optional<std::string> security_choice(Fields& fields) {
  auto value = fields.optional_text("smtp_security");
  if (!value) return value;
  if (*value == "none") return std::string("plain");
  for (auto allowed : app::VALID_SMTP_SECURITY) {
    if (*value == allowed) return value;
  }
  fields.add_issue({"literal_error", Json::array({"body", "smtp_security"}),
                    "Input should be 'auto', 'starttls', 'tls', 'plain' or 'none'", *value});
  return std::nullopt;
}

// The env file stores one line per variable: a line break or NUL in a password
// could not be read back as written, so it is refused before anything is written.
void check_password_storable(const std::string& password) {
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw HttpError(422, "account.passwordInvalid", "密码不能包含换行符或空字符");
  }
}

std::set<std::string> used_password_keys(const app::AccountSet& accounts) {
  std::set<std::string> keys;
  for (const auto& a : accounts.accounts()) {
    if (!a.password_env.empty()) keys.insert(a.password_env);
  }
  return keys;
}

struct CreateInput {
  std::string email;
  std::string label;
  std::string password;
  std::string imap_server;
  std::int64_t imap_port = 993;
  std::string smtp_server;
  std::int64_t smtp_port = 587;
  std::string smtp_security = "auto";
  bool notify_enabled = true;
  std::int64_t retention_days = 0;
  bool probe = false;
  bool imap_port_given = false;
  bool smtp_port_given = false;
};

// The create body's fields and the kind each must be; an explicit null is
// none of them (the fields' reader takes it for absent).
constexpr std::pair<std::string_view, std::string_view> kCreateFieldKinds[] = {
    {"email", "string"},         {"label", "string"},      {"password", "string"},       {"imap_server", "string"},
    {"imap_port", "int"},        {"smtp_server", "string"}, {"smtp_port", "int"},         {"smtp_security", "string"},
    {"notify_enabled", "bool"},  {"retention_days", "int"}, {"probe", "bool"},
};

void refuse_create_nulls(const Json& body, Fields& fields) {
  if (!body.is_object()) return;
  for (const auto& [name, kind] : kCreateFieldKinds) {
    auto it = body.find(std::string(name));
    if (it == body.end() || !it->is_null()) continue;
    const std::string type = std::string(kind) + "_type";
    const std::string message = kind == "string" ? "Input should be a valid string"
                                : kind == "int"  ? "Input should be a valid integer"
                                                 : "Input should be a valid boolean";
    fields.add_issue({type, Json::array({"body", std::string(name)}), message, nullptr});
  }
}

CreateInput parse_create(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  refuse_create_nulls(body, fields);
  CreateInput in;
  const bool email_null = body.is_object() && body.contains("email") && body["email"].is_null();
  const std::string sent_email = email_null ? std::string() : fields.text("email");
  bool email_ok = true;
  if (fields.raw("email").is_string()) {
    const std::size_t n = unicode::code_point_count(sent_email);
    if (n < 3 || n > 320) {
      email_ok = false;
      fields.add_issue({n < 3 ? "string_too_short" : "string_too_long", Json::array({"body", "email"}),
                        n < 3 ? "String should have at least 3 characters" : "String should have at most 320 characters",
                        sent_email, n < 3 ? Json{{"min_length", 3}} : Json{{"max_length", 320}}});
    }
  } else {
    email_ok = false;
  }
  if (email_ok) {
    try {
      in.email = app::validate_email(sent_email);
    } catch (const app::AccountRegistryError& e) {
      fields.add_issue({"value_error", Json::array({"body", "email"}), std::string("Value error, ") + e.what(),
                        sent_email});
    }
  }
  in.label = unicode::trim(bounded_text(fields, "label", 0, 60).value_or(""));
  in.password = bounded_text(fields, "password", 0, 256).value_or("");
  in.imap_server = unicode::trim(bounded_text(fields, "imap_server", 0, 255).value_or(""));
  in.imap_port_given = !fields.raw("imap_port").is_null();
  in.smtp_port_given = !fields.raw("smtp_port").is_null();
  in.imap_port = fields.integer("imap_port", 993, 1, 65535);
  in.smtp_server = unicode::trim(bounded_text(fields, "smtp_server", 0, 255).value_or(""));
  in.smtp_port = fields.integer("smtp_port", 587, 1, 65535);
  in.smtp_security = security_choice(fields).value_or("auto");
  in.notify_enabled = fields.boolean("notify_enabled", true);
  in.retention_days = fields.integer("retention_days", 0, 0, kMaxRetentionDays);
  in.probe = fields.boolean("probe", false);
  fields.finish();
  return in;
}

// The login test: log in and list the folders, on a thread of its own so
// that a stalled server cannot hold the request past the limit. Answers the
// failure in its stored form ("ImapError: IMAP LOGIN 失败: NO …"), nothing
// on success: one refusal text covers a wrong password, an unknown host, a
// closed port, a TLS failure and a silent server, and only this tells them apart.
std::optional<std::string> probe_login(app::ArchiveRuntime& runtime, const app::AccountEntry& entry,
                                       const std::string& password) {
  std::shared_ptr<app::AccountRemoteClient> client;
  try {
    client = runtime.new_remote_client(entry, password);
  } catch (const std::exception& e) {
    log::get("api")->warn("{}", std::string("login test could not start: ") + e.what());
    return describe_exception(std::current_exception());
  }
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> result = done->get_future();
  std::stop_source stop;
  std::thread([client, done, token = stop.get_token()] {
    std::optional<std::string> failure;
    try {
      client->discover_mailboxes(token);
    } catch (const std::exception& e) {
      log::get("api")->info("{}", std::string("login test failed: ") + e.what());
      failure = describe_exception(std::current_exception());
    }
    try {
      client->close();
    } catch (const std::exception&) {
    }
    done->set_value(std::move(failure));
  }).detach();
  if (result.wait_for(kProbeLimit) == std::future_status::ready) return result.get();
  stop.request_stop();
  try {
    client->close();
  } catch (const std::exception&) {
  }
  return TimeoutError("登录测试在 " + std::to_string(kProbeLimit.count()) + " 秒内没有完成").describe();
}

// Puts the entries back after the write that should have followed a save
// failed; the answer is that failure.
void restore_registry(const std::filesystem::path& path, const app::AccountSet& written,
                      std::vector<app::AccountEntry> before) {
  try {
    app::save_account_set(path, written.with_accounts(std::move(before)));
  } catch (const std::exception& e) {
    log::get("api")->warn("{}", std::string("could not restore the account registry: ") + e.what());
  }
}

Response list_accounts(Request& request) {
  auto& runtime = archive_runtime(request);
  Json items = Json::array();
  const app::AccountSet accounts = runtime.account_set();
  for (const auto& entry : accounts.accounts()) items.push_back(account_value(entry));
  const auto& unreadable = accounts.unreadable_reason();
  return json_response(Json{{"items", std::move(items)},
                            {"registry_error", unreadable ? Json(*unreadable) : Json(nullptr)}});
}

Response create_account(Request& request) {
  CreateInput in = parse_create(request);
  auto& runtime = archive_runtime(request);
  if (readable_accounts(runtime).find(in.email)) throw already_exists();
  if (in.password.empty()) throw HttpError(422, "account.passwordRequired", "请输入邮箱密码（或应用专用密码）");
  check_password_storable(in.password);
  // An empty server asks for detection; its suggestion fills only what the
  // body left out (a port present in the body stands, even the default).
  if (in.imap_server.empty() || in.smtp_server.empty()) {
    const auto suggested = remote::MailServerDetector::detect_and_suggest(in.email).config;
    if (in.imap_server.empty()) {
      if (!suggested) {
        throw HttpError(422, "account.imapDetectFailed",
                        "未能自动识别该邮箱的收件服务器，请在高级设置中手动填写 IMAP 服务器");
      }
      in.imap_server = suggested->imap_server;
    }
    if (suggested) {
      if (in.smtp_server.empty()) in.smtp_server = suggested->smtp_server;
      if (!in.imap_port_given) in.imap_port = suggested->imap_port;
      if (!in.smtp_port_given) in.smtp_port = suggested->smtp_port;
    }
  }
  app::AccountEntry entry;
  entry.email = in.email;
  entry.imap_server = in.imap_server;
  entry.imap_port = in.imap_port;
  entry.smtp_server = in.smtp_server;
  entry.smtp_port = in.smtp_port;
  entry.smtp_security = in.smtp_security;
  entry.label = in.label;
  entry.enabled = true;
  entry.notify_enabled = in.notify_enabled;
  entry.retention_days = in.retention_days;
  // Outside every lock: the test may take up to its limit.
  if (in.probe) {
    if (auto failure = probe_login(runtime, entry, in.password)) {
      throw HttpError(422, "imap.probeFailed",
                      "IMAP 连接测试失败：请检查密码、服务器地址或端口（确认要跳过检测可重新提交）",
                      Json{{"reason", *failure}});
    }
  }
  {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    const std::filesystem::path path = app::accounts_path(*runtime.settings());
    const app::AccountRegistryLock registry_lock(path);
    const app::AccountSet current = readable_accounts(runtime);
    if (current.find(in.email)) throw already_exists();
    entry.password_env = app::password_env_key(in.email, used_password_keys(current));
    std::vector<app::AccountEntry> accounts = current.accounts();
    accounts.push_back(entry);
    // The entry before its password: a kill between the two leaves an entry
    // without a password, never a password that no entry names.
    const app::AccountSet written = app::save_account_set(path, current.with_accounts(std::move(accounts)));
    try {
      config::save_env_vars({{entry.password_env, in.password}});
    } catch (...) {
      restore_registry(path, written, current.accounts());
      throw;
    }
    runtime.reload_accounts(held);
  }
  return json_response(account_value(entry), 201);
}

Response update_account(Request& request) {
  Json body = json_body(request);
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (value.is_null()) {
        throw ValidationError({{"value_error", Json::array({"body"}),
                                "Value error, 账户更新字段不能为 null；如需保留原值请省略该字段", body}});
      }
    }
  }
  Fields fields(std::move(body));
  const auto label = bounded_text(fields, "label", 0, 60);
  const auto password = bounded_text(fields, "password", 0, 256);
  auto imap_server = bounded_text(fields, "imap_server", 3, 255);
  if (imap_server && unicode::trim(*imap_server).empty()) {
    fields.add_issue({"value_error", Json::array({"body", "imap_server"}), "Value error, IMAP 服务器不能为空白",
                      *imap_server});
  }
  const auto imap_port = fields.optional_integer("imap_port", 1, 65535);
  const auto smtp_server = bounded_text(fields, "smtp_server", 0, 255);
  const auto smtp_port = fields.optional_integer("smtp_port", 1, 65535);
  const auto smtp_security = security_choice(fields);
  std::optional<bool> enabled, notify_enabled;
  if (!fields.raw("enabled").is_null()) enabled = fields.boolean("enabled", true);
  if (!fields.raw("notify_enabled").is_null()) notify_enabled = fields.boolean("notify_enabled", true);
  const auto retention_days = fields.optional_integer("retention_days", 0, kMaxRetentionDays);
  fields.finish();
  if (password && !password->empty()) check_password_storable(*password);

  auto& runtime = archive_runtime(request);
  app::RankedGuard guard(runtime.write_lock());
  const storage::WriteLockHeld held(guard.unique_lock());
  const std::filesystem::path path = app::accounts_path(*runtime.settings());
  const app::AccountRegistryLock registry_lock(path);
  const app::AccountSet current = readable_accounts(runtime);
  const std::string address = app::normalize_email(request.path_param("email"));
  std::vector<app::AccountEntry> accounts = current.accounts();
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const app::AccountEntry& a) {
    return a.addressable() && a.normalized_email() == address;
  });
  if (it == accounts.end()) throw not_found();
  app::AccountEntry& entry = *it;
  // A damaged entry is written anew only with every wrong value replaced;
  // otherwise it stays as written.
  for (const auto& problem : entry.problems) {
    if (fields.raw(std::string(patch_field_for(problem.field))).is_null()) {
      throw HttpError(409, "account.entryDamaged", problem.describe(),
                      Json{{"field", problem.field}, {"line", problem.line}});
    }
  }
  entry.problems.clear();
  entry.as_written.reset();
  if (label) entry.label = unicode::trim(*label);
  if (imap_server) entry.imap_server = unicode::trim(*imap_server);
  if (imap_port) entry.imap_port = *imap_port;
  if (smtp_server) entry.smtp_server = unicode::trim(*smtp_server);
  if (smtp_port) entry.smtp_port = *smtp_port;
  if (smtp_security) entry.smtp_security = *smtp_security;
  if (enabled) entry.enabled = *enabled;
  if (notify_enabled) entry.notify_enabled = *notify_enabled;
  if (retention_days) entry.retention_days = *retention_days;
  const bool new_password = password && !password->empty();
  bool new_key = false;
  if (new_password) {
    if (entry.password_env.empty()) {
      std::set<std::string> keys = used_password_keys(current);
      entry.password_env = app::password_env_key(address, keys);
      new_key = true;
    }
  } else if (entry.password_env.empty()) {
    throw HttpError(422, "account.passwordMissing", "该账户尚未设置过密码，请随更新一并提供");
  }
  const app::AccountEntry answer = entry;
  // A variable the entry already names changes first; a new one only once
  // an entry names it (as at a create).
  if (new_password && !new_key) config::save_env_vars({{answer.password_env, *password}});
  const app::AccountSet written = app::save_account_set(path, current.with_accounts(std::move(accounts)));
  if (new_key) {
    try {
      config::save_env_vars({{answer.password_env, *password}});
    } catch (...) {
      restore_registry(path, written, current.accounts());
      throw;
    }
  }
  runtime.reload_accounts(held);
  return json_response(account_value(answer));
}

bool purge_flag(const Request& request) {
  const auto value = request.query_param("purge");
  if (!value) return false;
  const std::string v = unicode::ascii_lower(*value);
  if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  throw ValidationError({{"bool_parsing", Json::array({"query", "purge"}),
                          "Input should be a valid boolean, unable to interpret input", *value}});
}

Json purge_value(const archive::RemovalSummary& summary) {
  return Json{{"deleted_artifacts", summary.deleted_artifacts},
              {"deleted_blobs", summary.deleted_blobs},
              {"freed_bytes", summary.freed_bytes}};
}

// Accounts the archive still knows (the scope of their kept mail) that the
// registry no longer has; none while the registry cannot be read, which
// would make every account's mail look like a removed one's.
std::vector<std::string> retained_accounts(app::ArchiveRuntime& runtime) {
  const app::AccountSet registered = runtime.account_set();
  std::vector<std::string> out;
  if (registered.unreadable_reason()) return out;
  auto session = runtime.database().session();
  for (auto& email : storage::list_archive_account_emails(session)) {
    if (!registered.find(email)) out.push_back(std::move(email));
  }
  return out;
}

Response list_retained_accounts(Request& request) {
  auto& runtime = archive_runtime(request);
  Json items = Json::array();
  const auto retained = retained_accounts(runtime);
  if (!retained.empty()) {
    auto session = runtime.database().session();
    for (const auto& email : retained) {
      items.push_back(Json{{"email", email}, {"message_count", storage::count_account_scope(session, email)}});
    }
  }
  return json_response(Json{{"items", std::move(items)}});
}

// The retained mail of a removed account, purged later with the phrase of
// its removal; the registry has nothing left to change.
Response purge_retained_account(Request& request, app::ArchiveRuntime& runtime, const std::string& sent) {
  const std::string address = app::normalize_email(sent);
  const auto retained = retained_accounts(runtime);
  const auto it = std::find_if(retained.begin(), retained.end(),
                               [&](const std::string& email) { return app::normalize_email(email) == address; });
  if (it == retained.end()) throw not_found();
  require_confirmation(request, "purge_account:" + sent);
  app::AccountEntry entry;
  entry.email = *it;
  const archive::RemovalSummary summary = runtime.purge_account(entry);
  Json out = Json::object();
  out["deleted"] = true;
  out["email"] = *it;
  out["data_retained"] = false;
  out["purge"] = purge_value(summary);
  return json_response(out);
}

Response delete_account(Request& request) {
  const bool purge = purge_flag(request);
  auto& runtime = archive_runtime(request);
  const std::string& sent = request.path_param("email");
  const auto found = readable_accounts(runtime).find(sent);
  if (!found) {
    if (purge) return purge_retained_account(request, runtime, sent);
    throw not_found();
  }
  Json purge_counts = nullptr;
  if (purge) {
    require_confirmation(request, "purge_account:" + sent);
    purge_counts = purge_value(runtime.purge_account(*found));
  }
  std::string stored;
  {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    const std::filesystem::path path = app::accounts_path(*runtime.settings());
    const app::AccountRegistryLock registry_lock(path);
    const app::AccountSet current = readable_accounts(runtime);
    const auto entry = current.find(sent);
    if (!entry) throw not_found();
    stored = entry->email;
    std::vector<app::AccountEntry> kept;
    for (const auto& a : current.accounts()) {
      if (a.normalized_email() != entry->normalized_email()) kept.push_back(a);
    }
    // The password before its entry: a kill between the two leaves an entry
    // without a password, never a password that no entry names.
    const std::string password = app::account_password(*entry);
    if (!entry->password_env.empty()) config::unset_env_key(entry->password_env);
    try {
      app::save_account_set(path, current.with_accounts(std::move(kept)));
    } catch (...) {
      if (!password.empty()) {
        try {
          config::save_env_vars({{entry->password_env, password}});
        } catch (const std::exception& e) {
          log::get("api")->warn("{}", std::string("could not restore a password variable: ") + e.what());
        }
      }
      throw;
    }
    runtime.reload_accounts(held);
  }
  Json out = Json::object();
  out["deleted"] = true;
  out["email"] = stored;
  out["data_retained"] = !purge;
  out["purge"] = std::move(purge_counts);
  return json_response(out);
}

// Suggested servers for an address; never touches the runtime.
Response detect_mail_provider(Request& request) {
  const auto sent = request.query_param("email");
  if (!sent) throw ValidationError({{"missing", Json::array({"query", "email"}), "Field required", nullptr}});
  std::string email;
  try {
    email = app::validate_email(*sent);
  } catch (const app::AccountRegistryError& e) {
    throw HttpError(422, "account.emailInvalid", e.what());
  }
  const remote::ProviderSuggestion found = remote::MailServerDetector::detect_and_suggest(email);
  Json out = Json::object();
  out["domain"] = found.domain;
  out["detected_provider"] = found.detected_provider ? Json(*found.detected_provider) : Json(nullptr);
  out["is_known"] = found.is_known;
  out["mx_records"] = found.mx_records;
  if (found.config) {
    Json config = Json::object();
    config["provider"] = found.config->provider;
    config["imap_server"] = found.config->imap_server;
    config["imap_port"] = found.config->imap_port;
    config["smtp_server"] = found.config->smtp_server;
    config["smtp_port"] = found.config->smtp_port;
    out["config"] = std::move(config);
  } else {
    out["config"] = nullptr;
  }
  return json_response(out);
}

// The folders each account has mail in, for the sidebar to list an
// account's own folders beside those of a role.
Response list_account_mailboxes(Request& request) {
  auto& runtime = archive_runtime(request);
  auto session = runtime.database().session();
  Json items = Json::array();
  for (const auto& m : storage::list_account_mailboxes(session)) {
    items.push_back(Json{{"account", m.account}, {"name", m.name}, {"role", m.role}});
  }
  return json_response(Json{{"items", std::move(items)}});
}

}  // namespace

void register_account_routes(Router& router) {
  router.get("/accounts", Access::auth, list_accounts);
  router.post("/accounts", Access::write, create_account);
  router.patch("/accounts/{email}", Access::write, update_account);
  router.del("/accounts/{email}", Access::write, delete_account);
  router.get("/accounts/detect", Access::auth, detect_mail_provider);
  router.get("/accounts/mailboxes", Access::auth, list_account_mailboxes);
  router.get("/accounts/retained", Access::auth, list_retained_accounts);
}

}  // namespace brevant::api
