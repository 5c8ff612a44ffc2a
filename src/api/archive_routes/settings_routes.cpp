// The settings page: the model server, the AI pipeline switches, the agent
// tool server, the brand footer and the automatic backup. Every save writes
// the per-user env file and reloads the runtime's settings together under
// write_lock, after all validation, so a refused request writes nothing; a
// body is validated before the runtime is located, so bad input answers 422
// even while another process holds the archive. No answer carries the stored
// API key, only whether one is stored.
#include <algorithm>
#include <functional>
#include <future>

#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "core/config/env_file.h"
#include "core/config/url_origin.h"
#include "core/languages.h"
#include "core/llm/server_probe.h"
#include "mcp_catalog/catalog.h"
#include "outbound/brand_footer.h"
#include "utils/env.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

using config::EnvUpdates;
using config::Settings;

// The env file carries switches as words, so each save below turns its booleans into text here
// before building EnvUpdates.
const char* bool_text(bool value) { return value ? "true" : "false"; }

// --- request bodies ------------------------------------------------------------

Json body_loc(std::string_view name) { return Json::array({"body", std::string(name)}); }

// A null value is recorded as a missing field instead of being thrown, so one answer can list
// several bad fields. The false returned then is a placeholder. Callers must run fields.finish()
// before they act on it.
bool required_bool(Fields& fields, std::string_view name) {
  if (fields.raw(name).is_null()) {
    fields.add_issue({"missing", body_loc(name), "Field required", nullptr});
    return false;
  }
  return fields.boolean(name, false);
}

// Works like required_bool. The placeholder for a missing value is `min`, which is already inside
// the allowed range, and a present value is checked against both bounds by fields.integer.
std::int64_t required_int(Fields& fields, std::string_view name, std::int64_t min, std::int64_t max) {
  if (fields.raw(name).is_null()) {
    fields.add_issue({"missing", body_loc(name), "Field required", nullptr});
    return min;
  }
  return fields.integer(name, min, min, max);
}

// The body of PUT /settings/llm. Only base_url and model are required. An omitted time-out,
// concurrency or probe takes its default, and since put_llm writes both numbers on every save,
// leaving them out resets them to 120 and 1.
struct LlmSettingsInput {
  std::string base_url, model, api_key;
  std::int64_t timeout = 120;
  std::int64_t max_concurrent = 1;
  bool probe = true;

  static LlmSettingsInput parse(Request& request) {
    Fields fields(json_body(request));
    LlmSettingsInput in;
    in.base_url = required_text(fields, "base_url", 8, 500);
    in.model = required_text(fields, "model", 1, 200);
    // An absent key and an empty one are the same from here on. put_llm takes both to mean that no
    // new key was given.
    in.api_key = bounded_text(fields, "api_key", 0, 400).value_or("");
    in.timeout = fields.integer("timeout", 120, 1, 600);
    in.max_concurrent = fields.integer("max_concurrent", 1, 1, 16);
    in.probe = fields.boolean("probe", true);
    fields.finish();
    return in;
  }
};

// --- saving --------------------------------------------------------------------

// Writes the variables `updates_for` chooses from the settings in effect, then
// reloads, all under write_lock.
void save_and_reload(app::ArchiveRuntime& runtime, const std::function<EnvUpdates(const Settings&)>& updates_for) {
  // The lock is taken before updates_for runs, so the callback sees settings that no other save
  // made through here can change before the write.
  app::RankedGuard guard(runtime.write_lock());
  // Evidence for reload_settings that the lock is held. It is built from the guard's own lock, so
  // the guard has to be declared first and outlive it.
  const storage::WriteLockHeld held(guard.unique_lock());
  // The file is written before the reload so that the new values are there to be read. If the
  // write throws, the reload is not reached and the runtime keeps its settings.
  config::save_env_vars(updates_for(*runtime.settings()));
  runtime.reload_settings(held);
}

// For saves whose values depend on the request alone. Capturing `updates` by reference is enough
// because the callback is run and finished inside the call.
void save_and_reload(app::ArchiveRuntime& runtime, const EnvUpdates& updates) {
  save_and_reload(runtime, [&](const Settings&) { return updates; });
}

// --- model server --------------------------------------------------------------

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Trimmed, without trailing slashes and one trailing "/chat/completions".
// 422 settings.llmUrlScheme / settings.llmUrlInvalid for an address the
// settings loader would refuse.
std::string normalised_base_url(std::string_view raw) {
  std::string url = without_trailing_slashes(unicode::python_trim(raw));
  constexpr std::string_view suffix = "/chat/completions";
  if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) {
    url = without_trailing_slashes(url.substr(0, url.size() - suffix.size()));
  }
  const bool http = url.rfind("http://", 0) == 0;
  if (!http && url.rfind("https://", 0) != 0) {
    throw HttpError(422, "settings.llmUrlScheme", "地址必须以 http:// 或 https:// 开头");
  }
  const std::string_view rest = std::string_view(url).substr(http ? 7 : 8);
  // The cast matters where char is signed. Without it, bytes of 0x80 and above, as in UTF-8 text,
  // would be negative and count as control characters.
  const bool controls = std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (rest.substr(0, rest.find_first_of("/?#")).empty() || controls || !config::http_origin(url)) {
    throw HttpError(422, "settings.llmUrlInvalid", "地址格式不正确");
  }
  return url;
}

Json capabilities_value(bool chat, bool embeddings) { return Json{{"chat", chat}, {"embeddings", embeddings}}; }

// The embedding probe from its cache and the chat probe as `llm_available`
// left it; a failure reads as nothing available.
Json probed_capabilities(app::ArchiveRuntime& runtime) {
  // Nothing derived from std::exception leaves this function, so the settings page still loads,
  // and the address can still be corrected, while the model server is failing.
  try {
    const llm::LLMCapabilities caps = runtime.llm()->capabilities();
    return capabilities_value(caps.chat, caps.embeddings);
  } catch (const std::exception& e) {
    log::get("api")->warn("LLM 能力探测失败: {}", e.what());
    return capabilities_value(false, false);
  }
}

// The part of the answer that reading and saving share. get_llm adds embed_model and capabilities
// to it, while put_llm sends it as it is.
Json llm_value(const config::LLMConfig& llm, bool available) {
  Json out = Json::object();
  out["provider"] = llm.provider;
  out["base_url"] = llm.base_url;
  out["model"] = llm.model;
  out["timeout"] = llm.timeout;
  out["max_concurrent"] = llm.max_concurrent;
  out["api_key_set"] = !llm.api_key.empty();
  out["api_format"] = "openai";
  out["llm_available"] = available;
  return out;
}

Response get_llm(Request& request) {
  auto& runtime = archive_runtime(request);
  // Held in a local so that the llm values and embed_model below come from one snapshot, even if
  // another request reloads the settings meanwhile.
  const auto settings = runtime.settings();
  Json capabilities = probed_capabilities(runtime);
  Json out = llm_value(settings->llm, runtime.llm_available());
  out["embed_model"] = settings->llm.embed_model;
  out["capabilities"] = std::move(capabilities);
  return json_response(out);
}

Response reprobe_llm(Request& request) {
  auto& runtime = archive_runtime(request);
  // The new probe is run and its result kept before the answer is built, so probed_capabilities is
  // called after it. Nothing is written to the env file.
  const bool available = runtime.reprobe_llm();
  return json_response(Json{{"llm_available", available}, {"capabilities", probed_capabilities(runtime)}});
}

// The probe on a worker thread, waited for at most the application's limit;
// one that outlives the wait runs on to its own time-outs, unheard.
llm::ModelServerProbe probe_within_limit(Request& request, const std::string& url, const std::string& model,
                                         const std::string& key) {
  // The strings are captured by value because the task may still be running after this request,
  // and the caller's strings, are gone.
  auto verdict =
      tasks::WorkerPool::shared().submit([url, model, key] { return llm::probe_model_server(url, model, key); });
  // get() is called only on a finished task, so it does not block. An exception thrown by the
  // probe comes out here, in the request's own thread.
  if (verdict.wait_for(request.app->llm_probe_wait()) == std::future_status::ready) return verdict.get();
  // Running out of time is reported as an ordinary probe result, so put_llm needs no separate case
  // for it.
  llm::ModelServerProbe late;
  late.reason_code = "timeout";
  late.reason = llm::PROBE_TIMEOUT_REASON;
  return late;
}

// The message invites the user to submit again without the check, which put_llm honours when
// `probe` is false. Status and detail are added to the parameters only when the probe has them, so
// a client must not count on either.
[[noreturn]] void probe_failed(const llm::ModelServerProbe& probe) {
  Json params{{"reason", probe.reason}, {"reason_code", probe.reason_code}};
  if (probe.status) params["status"] = *probe.status;
  if (probe.detail) params["detail"] = *probe.detail;
  throw HttpError(422, "llm.probeFailed", probe.reason + "（确认要跳过检测可重新提交）", std::move(params));
}

// Whether a stored key stays bound to the address being saved: it was saved
// for the old origin, and the gateway sends it to whatever address it has.
bool same_origin(const std::string& a, const std::string& b) {
  // Origins are compared here, whereas `moved` in put_llm compares whole addresses. The new url
  // has passed normalised_base_url and so has an origin, which means a stored address without one
  // cannot match it.
  return config::http_origin(a) == config::http_origin(b);
}

Response put_llm(Request& request) {
  const LlmSettingsInput in = LlmSettingsInput::parse(request);
  const std::string url = normalised_base_url(in.base_url);
  const std::string model = unicode::python_trim(in.model);
  // Trimming makes a key of nothing but blanks count as no new key, so it cannot replace the
  // stored one.
  const std::string new_key = unicode::python_trim(in.api_key);
  auto& runtime = archive_runtime(request);
  // The probe runs before save_and_reload and outside write_lock, so a slow server does not hold
  // up other writers. A failed probe throws, and nothing has been written by then.
  if (in.probe) {
    const auto stored = runtime.settings();
    // The stored key goes only to the address it was saved for.
    const bool moved = url != without_trailing_slashes(unicode::python_trim(stored->llm.base_url));
    const std::string key = !new_key.empty() ? new_key : moved ? std::string() : stored->llm.api_key;
    const llm::ModelServerProbe probe = probe_within_limit(request, url, model, key);
    if (!probe.ok()) probe_failed(probe);
  }
  // The key decision uses `current`, read under the lock, and not the `stored` snapshot from
  // before the probe. Another save may have changed the address or the key while the probe was
  // waiting.
  save_and_reload(runtime, [&](const Settings& current) {
    EnvUpdates updates{{"LM_STUDIO_URL", url},
                       {"LM_STUDIO_MODEL", model},
                       {"LM_STUDIO_TIMEOUT", std::to_string(in.timeout)},
                       {"LM_STUDIO_MAX_CONCURRENT", std::to_string(in.max_concurrent)}};
    // There are three outcomes. A new key is written. A blank one with a stored key and another
    // origin clears the stored key. In the remaining cases the variable is left out of the
    // updates, so the save does not touch the key.
    if (!new_key.empty()) {
      updates.emplace_back("LM_STUDIO_API_KEY", new_key);
    } else if (!current.llm.api_key.empty() && !same_origin(url, current.llm.base_url)) {
      // A blank key for another server: the stored one is cleared, not
      // carried over. An empty variable wins over the alias and the YAML file.
      updates.emplace_back("LM_STUDIO_API_KEY", "");
      // The alias is blanked only where it is present, so a setup that does not use it gets no
      // extra variable.
      if (env::present("LM_STUDIO_API_TOKEN")) updates.emplace_back("LM_STUDIO_API_TOKEN", "");
    }
    return updates;
  });
  // Read again after the reload, so the answer shows the settings now in effect and not an echo of
  // the request.
  const auto settings = runtime.settings();
  return json_response(llm_value(settings->llm, runtime.llm_available()));
}

// --- AI pipeline -----------------------------------------------------------------

Json analysis_value(const config::AnalysisConfig& a) {
  // Maps each language code to its label, so the page can offer the same choices that
  // checked_language accepts.
  Json languages = Json::object();
  for (const auto& language : core::TRANSLATION_LANGUAGE_LABELS)
    languages[std::string(language.code)] = std::string(language.label);
  Json out = Json::object();
  out["auto_summary_enabled"] = a.auto_summary_enabled;
  out["auto_summary_min_importance"] = a.auto_summary_min_importance;
  out["thread_summary_enabled"] = a.thread_summary_enabled;
  out["thread_summary_single_member"] = a.thread_summary_single_member;
  out["classify_thread_context"] = a.classify_thread_context;
  out["classify_few_shot"] = a.classify_few_shot;
  out["assistant_enabled"] = a.assistant_enabled;
  out["translation_target_language"] = a.translation_target_language;
  out["output_language"] = a.output_language;
  out["translation_languages"] = std::move(languages);
  return out;
}

Response get_analysis(Request& request) {
  auto& runtime = archive_runtime(request);
  // The temporary returned by settings() lives until the end of this statement, and analysis_value
  // copies what it needs into the Json, so no reference outlives it.
  return json_response(analysis_value(runtime.settings()->analysis));
}

// `refusal` is the message's start, up to the language ("不支持的目标语言").
std::string checked_language(const std::string& raw, const char* code, const char* refusal) {
  std::string language = unicode::python_trim(raw);
  // The trimmed text is what gets returned and saved, so " ja " and "ja" would be treated alike.
  if (core::is_translation_language(language)) return language;
  std::vector<std::string> codes;
  for (const auto& l : core::TRANSLATION_LANGUAGE_LABELS) codes.emplace_back(l.code);
  // Sorted so that the wording of the refusal does not depend on the order of the label table.
  std::sort(codes.begin(), codes.end());
  std::string supported;
  // The separator goes in front of each code but the first, so "en" and "ja" become "en、ja" with
  // nothing trailing.
  for (const auto& c : codes) supported += (supported.empty() ? "" : "、") + c;
  throw HttpError(422, code, std::string(refusal) + " " + language + "，可选：" + supported,
                  Json{{"language", language}, {"supported", supported}});
}

Response put_analysis(Request& request) {
  Fields fields(json_body(request));
  const bool auto_summary = required_bool(fields, "auto_summary_enabled");
  const std::int64_t min_importance = required_int(fields, "auto_summary_min_importance", 1, 5);
  const bool thread_summary = required_bool(fields, "thread_summary_enabled");
  // The one field of this body that may be left out. Leaving it out does not keep the stored
  // value: it reads as false, and false is saved.
  const bool single_member = fields.boolean("thread_summary_single_member", false);
  const bool thread_context = required_bool(fields, "classify_thread_context");
  const bool few_shot = required_bool(fields, "classify_few_shot");
  const bool assistant = required_bool(fields, "assistant_enabled");
  const std::string target_raw = required_text(fields, "translation_target_language", 1, 20);
  const std::string output_raw = required_text(fields, "output_language", 1, 20);
  // Field errors are answered before the languages are looked at. After that the target language
  // is checked first, so if both are unsupported the answer names the target.
  fields.finish();
  const std::string target = checked_language(target_raw, "settings.languageUnsupported", "不支持的目标语言");
  const std::string output =
      checked_language(output_raw, "settings.outputLanguageUnsupported", "不支持的 AI 输出语言");
  auto& runtime = archive_runtime(request);
  // All nine variables are written in one save, so a reader of the settings does not meet a
  // half-applied form.
  save_and_reload(runtime, EnvUpdates{
                               {"ANALYSIS_AUTO_SUMMARY_ENABLED", bool_text(auto_summary)},
                               {"ANALYSIS_AUTO_SUMMARY_MIN_IMPORTANCE", std::to_string(min_importance)},
                               {"ANALYSIS_THREAD_SUMMARY_ENABLED", bool_text(thread_summary)},
                               {"ANALYSIS_THREAD_SUMMARY_SINGLE_MEMBER", bool_text(single_member)},
                               {"ANALYSIS_CLASSIFY_THREAD_CONTEXT", bool_text(thread_context)},
                               {"ANALYSIS_CLASSIFY_FEW_SHOT", bool_text(few_shot)},
                               {"ANALYSIS_ASSISTANT_ENABLED", bool_text(assistant)},
                               {"ANALYSIS_TRANSLATION_TARGET_LANGUAGE", target},
                               {"ANALYSIS_OUTPUT_LANGUAGE", output},
                           });
  return json_response(analysis_value(runtime.settings()->analysis));
}

// --- agent tool server -----------------------------------------------------------

Json mcp_value(const config::McpConfig& mcp) {
  // An empty result means that the setting puts no limit on the tools. The tool count below then
  // falls back to the size of the whole catalog.
  const mcp_catalog::Whitelist allowed = mcp_catalog::resolve_whitelist(mcp.tools);
  Json counts = Json::object();
  for (const auto& [preset, count] : mcp_catalog::tool_counts()) counts[preset] = count;
  const std::vector<std::string> launch = mcp_catalog::mcp_launch_command();
#ifdef BREVANT_HAS_MCP_SERVER
  // Fixed when the program is built. It says whether the server was compiled in, not whether it is
  // running.
  constexpr bool server_available = true;
#else
  constexpr bool server_available = false;
#endif
  Json out = Json::object();
  out["tools"] = mcp.tools;
  out["auto_spawn"] = mcp.auto_spawn;
  out["is_preset"] = mcp_catalog::is_preset(mcp.tools);
  out["tool_count"] = allowed ? allowed->size() : mcp_catalog::all_tools().size();
  out["preset_counts"] = std::move(counts);
  out["server_available"] = server_available;
  out["launch_command"] = launch;
  // The same launch command as above, joined into one shell line for pasting, while launch_command
  // keeps the arguments as a list.
  out["claude_add_command"] = "claude mcp add brevant -- " + mcp_catalog::shell_join(launch);
  return out;
}

Response get_mcp(Request& request) {
  auto& runtime = archive_runtime(request);
  return json_response(mcp_value(runtime.settings()->mcp));
}

Response put_mcp(Request& request) {
  Fields fields(json_body(request));
  const std::string tools = required_text(fields, "tools", 1, 400);
  const bool auto_spawn = required_bool(fields, "auto_spawn");
  fields.finish();
  const auto parsed = mcp_catalog::parse_tools_setting(tools);
  if (!parsed) {
    // The known tool names go along with the refusal, so a client can show what would be accepted.
    Json known = Json::array();
    for (const auto& name : mcp_catalog::all_tools()) known.push_back(name);
    throw HttpError(422, "settings.mcpToolsInvalid", "工具白名单必须是 read / light / all，或逗号分隔的已知工具名清单",
                    Json{{"tools", tools}, {"known", std::move(known)}});
  }
  auto& runtime = archive_runtime(request);
  // The parsed value is stored instead of the raw text, so the file holds the form that
  // parse_tools_setting settled on.
  save_and_reload(runtime, EnvUpdates{{"BREVANT_MCP_TOOLS", parsed->value},
                                      {"BREVANT_MCP_AUTO_SPAWN", bool_text(auto_spawn)}});
  return json_response(mcp_value(runtime.settings()->mcp));
}

Response get_skill(Request& request) {
  QueryFields query(request);
  const bool download = query.boolean("download", false);
  query.finish();
  auto& runtime = archive_runtime(request);
  // This local must stay alive for the rest of the function, because `tools` below is a reference
  // into it.
  const auto settings = runtime.settings();
  const std::string& tools = settings->mcp.tools;
  Response response = Response::text(
      200, mcp_catalog::render_skill_markdown(tools, mcp_catalog::resolve_whitelist(tools), settings->mcp.auto_spawn),
      "text/markdown; charset=utf-8");
  // The flag changes only this header. The Markdown is the same whether it is shown or saved as a
  // file.
  if (download) response.set_header("Content-Disposition", "attachment; filename=\"SKILL.md\"");
  return response;
}

// --- brand footer and automatic backup ---------------------------------------------

Json outbound_value(const Settings& settings) {
  const auto preview = outbound::brand_footer_text(settings);
  // The preview is null when brand_footer_text yields no text, so clients must accept both null
  // and a string.
  return Json{{"brand_footer_enabled", settings.outbound.brand_footer_enabled},
              {"brand_footer_preview", preview ? Json(*preview) : Json(nullptr)}};
}

Response get_outbound(Request& request) {
  auto& runtime = archive_runtime(request);
  return json_response(outbound_value(*runtime.settings()));
}

// A body of one required switch.
bool switch_body(Request& request, std::string_view name) {
  // Shared by the footer and backup saves. It finishes the validation itself, so the returned
  // value can be used at once.
  Fields fields(json_body(request));
  const bool value = required_bool(fields, name);
  fields.finish();
  return value;
}

Response put_outbound(Request& request) {
  const bool enabled = switch_body(request, "brand_footer_enabled");
  auto& runtime = archive_runtime(request);
  save_and_reload(runtime, EnvUpdates{{"OUTBOUND_BRAND_FOOTER_ENABLED", bool_text(enabled)}});
  return json_response(outbound_value(*runtime.settings()));
}

Json backup_value(const Settings& settings) {
  return Json{{"auto_backup_enabled", settings.archive.auto_backup_enabled}};
}

Response get_backup(Request& request) {
  auto& runtime = archive_runtime(request);
  return json_response(backup_value(*runtime.settings()));
}

Response put_backup(Request& request) {
  const bool enabled = switch_body(request, "auto_backup_enabled");
  auto& runtime = archive_runtime(request);
  save_and_reload(runtime, EnvUpdates{{"BREVANT_ARCHIVE_AUTO_BACKUP_ENABLED", bool_text(enabled)}});
  return json_response(backup_value(*runtime.settings()));
}

}  // namespace

// Each PUT, which changes the env file, needs Access::write. The POST that probes again needs only
// Access::auth like the reads, as it saves no settings.
void register_settings_routes(Router& r) {
  r.get("/settings/llm", Access::auth, get_llm);
  r.post("/settings/llm/probe", Access::auth, reprobe_llm);
  r.put("/settings/llm", Access::write, put_llm);
  r.get("/settings/analysis", Access::auth, get_analysis);
  r.put("/settings/analysis", Access::write, put_analysis);
  r.get("/settings/mcp", Access::auth, get_mcp);
  r.put("/settings/mcp", Access::write, put_mcp);
  r.get("/settings/outbound", Access::auth, get_outbound);
  r.put("/settings/outbound", Access::write, put_outbound);
  r.get("/settings/backup", Access::auth, get_backup);
  r.put("/settings/backup", Access::write, put_backup);
  r.get("/settings/mcp/skill", Access::auth, get_skill);
}

}  // namespace brevant::api
