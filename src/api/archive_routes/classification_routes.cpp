// Rules-first classification over HTTP: classify what lacks a result, count
// it, describe the categories, record a user's correction, learn sender rules
// from corrections, and read or replace classification.yaml. The rules file
// is read anew by every request; writers of it hold write_lock and replace it
// by one rename, so readers see the old file or the new one, never a mix.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "analysis/classification_rules.h"
#include "analysis/learning.h"
#include "api/archive_routes/analysis_inputs.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/post_sync_pipeline.h"
#include "storage/errors.h"
#include "utils/files.h"
#include "utils/regex.h"
#include "utils/unicode.h"
#include "utils/yaml.h"

namespace brevant::api {
namespace {

namespace fs = std::filesystem;
using analysis::ClassificationRuleSet;

constexpr const char* kNotEnabledMessage = "分类未启用：请先创建 classification.yaml";

[[noreturn]] void rule_error(const std::exception& e) {
  throw HttpError(400, "classify.ruleError", e.what());
}

// The rules as the pipeline finds them; a broken file is 400. A user pattern
// that runs into PCRE2's limits while matching is the rules' fault too.
template <class Task>
auto with_rules_errors(Task&& task) {
  try {
    return task();
  } catch (const analysis::RuleSetError& e) {
    rule_error(e);
  } catch (const RegexLimitError& e) {
    rule_error(e);
  }
}

std::optional<ClassificationRuleSet> load_rules(app::ArchiveRuntime& runtime) {
  return with_rules_errors([&] { return runtime.post_sync_pipeline()->load_ruleset(); });
}

bool enabled(const std::optional<ClassificationRuleSet>& rules) { return rules && !rules->categories.empty(); }

ClassificationRuleSet enabled_rules(app::ArchiveRuntime& runtime) {
  auto rules = load_rules(runtime);
  if (!enabled(rules)) throw HttpError(409, "classify.notEnabled", kNotEnabledMessage);
  return std::move(*rules);
}

Json category_payload(const analysis::CategorySpec& category) {
  Json rules = Json::array();
  for (const auto& rule : category.rules) {
    rules.push_back(Json{{"type", rule.type}, {"pattern", rule.pattern}, {"regex", rule.is_regex}});
  }
  return Json{{"name", category.name},
              {"importance", category.importance},
              {"sensitive", category.sensitive},
              {"rules", std::move(rules)}};
}

Json rules_answer(const std::optional<ClassificationRuleSet>& rules) {
  if (!enabled(rules)) return Json{{"status", "missing"}, {"categories", Json::array()}};
  Json categories = Json::array();
  for (const auto& category : rules->categories) categories.push_back(category_payload(category));
  return Json{{"status", "ok"}, {"categories", std::move(categories)}};
}

Response classify_missing(Request& request) {
  const auto input = required_classify_input(request);
  auto& runtime = archive_runtime(request);
  const auto result =
      with_rules_errors([&] { return runtime.post_sync_pipeline()->classify_missing(input.limit, input.force); });
  return json_response(Json{{"enabled", result.enabled},
                            {"candidates", result.candidates},
                            {"classified", result.classified},
                            {"inconclusive", result.inconclusive}});
}

Response count_candidates(Request& request) {
  auto& runtime = archive_runtime(request);
  if (!enabled(load_rules(runtime))) return json_response(Json{{"enabled", false}, {"count", 0}});
  return json_response(Json{{"enabled", true}, {"count", runtime.post_sync_pipeline()->classify_missing_candidates()}});
}

Response describe(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto rules = load_rules(runtime);
  // Where the rules live, so that a client can say where to write them.
  const std::string path = runtime.post_sync_pipeline()->ruleset_path().string();
  if (!enabled(rules)) {
    return json_response(Json{{"enabled", false}, {"categories", Json::array()}, {"rules_path", path}});
  }
  Json categories = Json::array();
  for (const auto& c : rules->categories) {
    categories.push_back(Json{{"name", c.name},
                              {"importance", c.importance},
                              {"sensitive", c.sensitive},
                              {"rule_count", c.rules.size()}});
  }
  return json_response(
      Json{{"enabled", true}, {"source_tag", rules->source_tag()}, {"categories", categories}, {"rules_path", path}});
}

Response correct(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  Fields fields(json_body(request));
  const std::string category = required_text(fields, "category", 1, SIZE_MAX);
  fields.finish();
  auto& runtime = archive_runtime(request);
  const auto rules = enabled_rules(runtime);
  if (!rules.find(category)) {
    throw HttpError(422, "classify.unknownCategory", "未知分类: " + category + "（以 /api/v2/classification 列表为准）",
                    Json{{"category", category}});
  }
  analysis::AnalysisRun run;
  try {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    run = runtime.analyses().record_user_classification(held, artifact_id, category);
  } catch (const ValueError& e) {
    throw HttpError(404, "message.notFound", e.message());
  }
  return json_response(Json{{"artifact_id", artifact_id},
                            {"category", category},
                            {"confidence", 1.0},
                            {"match_type", "user"},
                            {"run_id", run.id}});
}

Response learn(Request& request) {
  Fields fields(json_body(request));
  const std::int64_t min_feedback = fields.integer("min_feedback", 3, 1, 50);
  const bool apply = fields.boolean("apply", false);
  fields.finish();
  auto& runtime = archive_runtime(request);
  const auto rules = enabled_rules(runtime);
  const auto suggestions =
      with_rules_errors([&] { return analysis::collect_suggestions(runtime.database(), rules, min_feedback); });
  Json items = Json::array();
  for (const auto& s : suggestions) {
    items.push_back(Json{{"sender", s.sender}, {"category", s.category}, {"feedback_count", s.feedback_count}});
  }
  Json answer{{"enabled", true}, {"suggestions", std::move(items)}, {"applied", false}};
  if (!apply || suggestions.empty()) return json_response(answer);
  const fs::path path = runtime.post_sync_pipeline()->ruleset_path();
  fs::path backup;
  try {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    backup = analysis::apply_suggestions(held, path, suggestions, runtime.clock());
  } catch (const ValueError& e) {
    throw HttpError(409, "classify.applyFailed", e.message(), Json{{"reason", e.message()}});
  } catch (const OSError& e) {
    throw HttpError(409, "classify.applyFailed", e.message(), Json{{"reason", e.message()}});
  }
  answer["applied"] = true;
  // The archive root is no business of a client's: the backup is named
  // within it, or by its file name when the rules live elsewhere (it lies
  // beside them).
  const fs::path root = runtime.settings()->archive.root_resolved();
  answer["backup_path"] = files::is_strictly_within(root, backup)
                              ? fs::weakly_canonical(backup).lexically_relative(fs::weakly_canonical(root)).generic_string()
                              : backup.filename().string();
  answer["note"] = analysis::LEARN_APPLY_NOTE;
  return json_response(answer);
}

// A broken file is reported, not refused, so the settings page can show and
// repair it.
Response read_rules(Request& request) {
  auto& runtime = archive_runtime(request);
  std::optional<ClassificationRuleSet> rules;
  try {
    rules = runtime.post_sync_pipeline()->load_ruleset();
  } catch (const analysis::RuleSetError& e) {
    return json_response(Json{{"status", "error"}, {"error", e.message()}, {"categories", Json::array()}});
  } catch (const OSError& e) {
    return json_response(Json{{"status", "error"}, {"error", e.message()}, {"categories", Json::array()}});
  }
  return json_response(rules_answer(rules));
}

// The body of PUT as the document to write. Issues of nested members carry
// their whole path (["body", "categories", 0, "rules", 1, "type"]).
yaml::Value ruleset_document(Request& request) {
  Fields top(json_body(request));
  const Json& raw_categories = top.raw("categories");
  std::vector<ValidationIssue> issues;
  auto nested = [&](const Json& value, Json prefix, const auto& read) {
    const std::size_t first_child = issues.size();
    Fields fields(value);
    read(fields);
    try {
      fields.finish();
    } catch (const ValidationError& e) {
      // This level's issues go before those of its members.
      std::vector<ValidationIssue> own;
      for (ValidationIssue issue : e.issues()) {
        Json loc = prefix;
        for (std::size_t k = 1; k < issue.loc.size(); ++k) loc.push_back(issue.loc[k]);
        issue.loc = std::move(loc);
        own.push_back(std::move(issue));
      }
      issues.insert(issues.begin() + static_cast<std::ptrdiff_t>(first_child), own.begin(), own.end());
    }
  };
  auto list_of = [&](const Json& value, const Json& loc) -> const Json* {
    if (value.is_null()) return nullptr;
    if (!value.is_array()) {
      issues.push_back({"list_type", loc, "Input should be a valid list", value});
      return nullptr;
    }
    return &value;
  };
  yaml::List categories;
  if (const Json* list = list_of(raw_categories, Json::array({"body", "categories"}))) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json prefix = Json::array({"body", "categories", i});
      nested((*list)[i], prefix, [&](Fields& f) {
        const std::string name = required_text(f, "name", 1, SIZE_MAX);
        const std::int64_t importance = f.integer("importance", 3, 1, 5);
        const bool sensitive = f.boolean("sensitive", false);
        yaml::List rules;
        Json rules_loc = prefix;
        rules_loc.push_back("rules");
        if (const Json* rule_list = list_of(f.raw("rules"), rules_loc)) {
          for (std::size_t j = 0; j < rule_list->size(); ++j) {
            Json rule_prefix = rules_loc;
            rule_prefix.push_back(j);
            nested((*rule_list)[j], rule_prefix, [&](Fields& r) {
              const std::string type = required_text(r, "type", 1, SIZE_MAX);
              const std::string pattern = required_text(r, "pattern", 1, SIZE_MAX);
              const bool regex = r.boolean("regex", false);
              rules.push_back(yaml::Mapping{{"type", type}, {"pattern", unicode::trim(pattern)}, {"regex", regex}});
            });
          }
        }
        categories.push_back(yaml::Mapping{{"name", unicode::trim(name)},
                                           {"importance", importance},
                                           {"sensitive", sensitive},
                                           {"rules", std::move(rules)}});
      });
    }
  }
  try {
    top.finish();
  } catch (const ValidationError& e) {
    issues.insert(issues.begin(), e.issues().begin(), e.issues().end());
  }
  if (!issues.empty()) throw ValidationError(std::move(issues));
  return yaml::Mapping{{"version", analysis::RULESET_SCHEMA_VERSION}, {"categories", std::move(categories)}};
}

// The previous file beside it as "<name>.bak", with its mode and times.
void keep_backup(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  const fs::path backup = path.string() + ".bak";
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || ::chmod(backup.c_str(), st.st_mode & 07777) != 0) {
    throw OSError("规则文件备份失败: " + backup.string() + ": " + std::generic_category().message(errno));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, backup.c_str(), times, 0) != 0) {
    throw OSError("规则文件备份失败: " + backup.string() + ": " + std::generic_category().message(errno));
  }
}

// The whole file is rewritten from the request; the previous one survives
// only as ".bak". The text is checked by the rules loader before anything is
// written (outside write_lock: parsing and regex compilation), so a refused
// document leaves the rules file and its folder as they were.
Response replace_rules(Request& request) {
  const yaml::Value document = ruleset_document(request);
  auto& runtime = archive_runtime(request);
  const auto pipeline = runtime.post_sync_pipeline();
  const fs::path path = pipeline->ruleset_path();
  const std::string text = yaml::emit(document);
  try {
    ClassificationRuleSet::parse(text, path.string());
  } catch (const analysis::RuleSetError& e) {
    rule_error(e);
  }
  {
    app::RankedGuard guard(runtime.write_lock());
    files::ensure_private_dir(path.parent_path());  // a configured path may name a new folder
    auto temporary = files::TempFile::beside(path);  // removed on every failure below
    temporary.write(text);
    temporary.sync();
    keep_backup(path);
    temporary.publish_replace(path);
  }
  return json_response(rules_answer(with_rules_errors([&] { return pipeline->load_ruleset(); })));
}

}  // namespace

void register_classification_routes(Router& r) {
  r.post("/classify", Access::write, classify_missing);
  r.get("/classify/candidates", Access::auth, count_candidates);
  r.get("/classification", Access::auth, describe);
  r.post("/messages/{artifact_id:int}/classification", Access::write, correct);
  r.post("/classification/learn", Access::write, learn);
  r.get("/classification/rules", Access::auth, read_rules);
  r.put("/classification/rules", Access::write, replace_rules);
}

}  // namespace brevant::api
