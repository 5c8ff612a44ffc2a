/*
 * Validates a YAML rule file into categories and decides the category of a message from them.
 * Parsing turns untyped YAML into trimmed, checked specs, and the matching code relies on those
 * checks, for example on the three known rule types and on non-empty patterns. A decision tries
 * the rules in file order, then the model if a client was given, and otherwise yields the default
 * category. The outcome carries its match type, from which the stored provider and prompt version
 * are derived.
 */
#include "analysis/classification_rules.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "analysis/analysis_tasks.h"
#include "core/llm/client.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/unicode.h"
#include "utils/yaml.h"

namespace brevant::analysis {

namespace {

std::string trim(std::string_view s) { return unicode::python_trim(s); }

// A scalar as text the way names, types and patterns are read: empty values
// (null, false, 0, "") give "", numbers their decimal text.
std::string scalar_text(const yaml::Value* v) {
  // A missing key and an empty value look the same to the caller, which then reports the field as
  // absent.
  if (!v || v->is_empty()) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_real()) return fmt::format("{}", v->as_real());
  // False was already caught as empty above, so a boolean that gets here is true.
  if (v->is_bool()) return "True";
  return {};
}

// Text for error messages. Unlike scalar_text it keeps null, false and 0 visible, so the message
// shows what the file really holds.
std::string value_text(const yaml::Value& v) {
  if (v.is_null()) return "None";
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_real()) return fmt::format("{}", v.as_real());
  if (v.is_string()) return v.as_string();
  return yaml::Value::kind_name(v.kind());
}

// A missing key gives 3. A key that is present must hold an integer, a real or a numeric string;
// an explicit null is rejected, not defaulted. The range check comes last and covers all the
// accepted forms.
std::int64_t read_importance(const yaml::Value* v, const std::string& name) {
  const std::string bad = "分类 " + name + " 的 importance 必须在 1-5";
  std::int64_t value = 3;
  if (v) {
    if (v->is_int()) {
      value = v->as_int();
    } else if (v->is_real()) {
      double d = v->as_real();
      // Infinity and NaN have no integer value, so they are refused before the cast. Finite reals
      // lose their fraction: 5.9 is accepted as 5, while 0.9 becomes 0 and fails the range check.
      if (!std::isfinite(d)) throw RuleSetError(bad);
      value = static_cast<std::int64_t>(std::trunc(d));
    } else if (v->is_string()) {
      std::string t = trim(v->as_string());
      std::size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
      // Accepts one optional sign followed by digits, so " +4 " reads as 4, while "", "+" and
      // "4.0" are refused. The limit of 18 characters keeps the number within 64 bits, so stoll
      // cannot overflow.
      if (t.size() == digits || t.size() > 18 || t.find_first_not_of("0123456789", digits) != std::string::npos)
        throw RuleSetError(bad);
      value = std::stoll(t);
    } else {
      throw RuleSetError(bad);
    }
  }
  if (value < 1 || value > 5) throw RuleSetError(bad);
  return value;
}

}  // namespace

std::optional<ClassificationRuleSet> ClassificationRuleSet::load(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload makes a failed status query count as "no file" instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const Bytes raw = files::read_bytes(path);
  return parse(raw.view(), path.string());
}

// Stops at the first problem with a RuleSetError, so a caller gets either the whole set or
// nothing, never a partly loaded one.
ClassificationRuleSet ClassificationRuleSet::parse(std::string_view raw, const std::string& path) {
  yaml::Value doc;
  try {
    doc = yaml::parse(raw);
  } catch (const yaml::YamlError& e) {
    throw RuleSetError("分类规则 " + path + " 不是合法 YAML: " + e.message());
  }
  // An empty document parses as null and is treated as an empty mapping, which yields a valid set
  // without categories.
  if (doc.is_null()) doc = yaml::Mapping{};
  if (!doc.is_mapping()) throw RuleSetError("分类规则 " + path + " 顶层必须是映射");
  ClassificationRuleSet set;
  // The version may be left out, but if present it must be an integer equal to the schema version;
  // the string "1" is refused.
  if (const yaml::Value* version = doc.find("version")) {
    if (!version->is_int() || version->as_int() != RULESET_SCHEMA_VERSION)
      throw RuleSetError("分类规则版本不支持: " + value_text(*version));
  }
  const yaml::Value* categories = doc.find("categories");
  if (categories && !categories->is_empty()) {
    if (!categories->is_list()) throw RuleSetError("categories 必须是列表");
    std::set<std::string> seen;
    for (const yaml::Value& raw_cat : categories->as_list()) {
      if (!raw_cat.is_mapping()) throw RuleSetError("每个分类必须是映射");
      CategorySpec cat;
      cat.name = trim(scalar_text(raw_cat.find("name")));
      if (cat.name.empty()) throw RuleSetError("分类缺少 name");
      // Names are compared after trimming, so "Work" and " Work " clash. Uniqueness matters
      // because find() looks a category up by name alone.
      if (!seen.insert(cat.name).second) throw RuleSetError("分类重复: " + cat.name);
      cat.importance = read_importance(raw_cat.find("importance"), cat.name);
      const yaml::Value* sensitive = raw_cat.find("sensitive");
      // Presence of a non-empty value is what counts, not its type.
      cat.sensitive = sensitive && !sensitive->is_empty();
      const yaml::Value* rules = raw_cat.find("rules");
      if (rules && !rules->is_empty()) {
        if (!rules->is_list()) throw RuleSetError("分类 " + cat.name + " 的规则必须是映射");
        for (const yaml::Value& raw_rule : rules->as_list()) {
          if (!raw_rule.is_mapping()) throw RuleSetError("分类 " + cat.name + " 的规则必须是映射");
          RuleSpec rule;
          rule.type = trim(scalar_text(raw_rule.find("type")));
          // The comparison is case-sensitive, so "Sender" is refused. rule_matches treats whatever
          // is neither sender nor subject as a keyword rule and depends on this check.
          if (rule.type != "sender" && rule.type != "subject" && rule.type != "keyword")
            throw RuleSetError("分类 " + cat.name + " 的规则类型必须是 sender/subject/keyword: " + rule.type);
          rule.pattern = trim(scalar_text(raw_rule.find("pattern")));
          // An empty plain pattern would be found in every non-empty text and would claim each
          // message that reached it.
          if (rule.pattern.empty()) throw RuleSetError("分类 " + cat.name + " 的规则缺少 pattern");
          const yaml::Value* regex = raw_rule.find("regex");
          rule.is_regex = regex && !regex->is_empty();
          if (rule.is_regex) {
            try {
              // Compiled only to expose a bad expression at load time, with the same option as in
              // rule_matches, which compiles it again for the match.
              Regex compiled(rule.pattern, {.caseless = true});
            } catch (const ValueError& e) {
              throw RuleSetError("分类 " + cat.name + " 的正则无效: " + rule.pattern + " (" + e.message() + ")");
            }
          }
          cat.rules.push_back(std::move(rule));
        }
      }
      set.categories.push_back(std::move(cat));
    }
  }
  // Hashes the raw bytes, so even an edit to a comment or to spacing changes source_tag().
  set.source_sha256 = crypto::sha256_hex(raw);
  return set;
}

// The pointer refers into `categories` and is valid only while that vector is unchanged.
const CategorySpec* ClassificationRuleSet::find(std::string_view name) const {
  for (const auto& c : categories)
    if (c.name == name) return &c;
  return nullptr;
}

std::string ClassificationRuleSet::source_tag() const { return "ruleset-" + source_sha256.substr(0, 12); }

std::string ClassificationOutcome::provider() const {
  // Any match type other than "rule" and "none" counts as a model result, including ones read back
  // from stored runs.
  return match_type == "rule" || match_type == "none" ? RULES_PROVIDER : "llm";
}

std::string ClassificationOutcome::prompt_version() const {
  return match_type == "rule" || match_type == "none" ? RULES_PROMPT_VERSION : llm_prompt_version;
}

std::string ClassificationOutcome::output_json() const {
  json::Json out = json::Json::object();
  out["category"] = category;
  out["confidence"] = confidence;
  out["match_type"] = match_type;
  out["matched_patterns"] = matched_patterns;
  out["llm_reason"] = llm_reason;
  return json::dump_stored(out);
}

std::pair<std::string, std::string> sender_address(std::string_view from_json) {
  if (from_json.empty()) return {};
  auto parsed = json::parse(from_json);
  if (!parsed || !parsed->is_array() || parsed->empty()) return {};
  const json::Json& first = (*parsed)[0];
  if (!first.is_object()) return {};
  auto text = [&](const char* key) {
    auto it = first.find(key);
    // A missing or non-string field becomes an empty text, so one bad field does not discard the
    // other.
    return it != first.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("address"), text("name")};
}

bool sender_pattern_covers(std::string_view pattern, std::string_view address) {
  const std::string p = unicode::to_lower(pattern);
  const std::string a = unicode::to_lower(address);
  if (!p.empty() && p[0] == '@') {
    auto at = a.rfind('@');
    if (at == std::string::npos) return false;
    const std::string domain = a.substr(at + 1);
    const std::string named = p.substr(1);
    // The added dot keeps the match on a label boundary: "@b.c" covers the domains b.c and a.b.c,
    // but not ab.c.
    return domain == named || domain.ends_with("." + named);
  }
  if (p.find('@') != std::string::npos) return a == p;
  return a.find(p) != std::string::npos;
}

namespace {

bool rule_matches(const RuleSpec& rule, std::string_view subject, std::string_view body, std::string_view sender) {
  std::string text;
  if (rule.type == "sender") {
    text = sender;
  } else if (rule.type == "subject") {
    text = subject;
  } else {
    // The joining blank keeps the last word of the subject apart from the first word of the body.
    // It also means this text is not empty even when both parts are.
    text = std::string(subject) + " " + std::string(body);
  }
  // Comes before the regex branch, so an expression such as ".*" does not match a missing subject
  // or sender.
  if (text.empty()) return false;
  if (rule.is_regex) return Regex(rule.pattern, {.caseless = true}).contains(text);
  if (rule.type == "sender") return sender_pattern_covers(rule.pattern, text);
  return unicode::to_lower(text).find(unicode::to_lower(rule.pattern)) != std::string::npos;
}

}  // namespace

// File order is the priority: an earlier category wins even if a later one has a more specific
// rule. The returned pointers refer into `rules`, which must outlive them.
std::optional<std::pair<const CategorySpec*, const RuleSpec*>> deterministic_match(
    const ClassificationRuleSet& rules, std::string_view subject, std::string_view body,
    std::string_view sender_address) {
  for (const auto& cat : rules.categories)
    for (const auto& rule : cat.rules)
      if (rule_matches(rule, subject, body, sender_address)) return std::make_pair(&cat, &rule);
  return std::nullopt;
}

std::optional<ClassificationOutcome> classify_text(const ClassificationRuleSet& rules, std::string_view subject,
                                                   std::string_view body, std::string_view sender_addr,
                                                   std::string_view sender_name, std::string_view default_category,
                                                   llm::LMStudioClient* client,
                                                   const std::optional<llm::ClassifyContext>& context,
                                                   std::string_view language, std::vector<std::string>* errors) {
  // Runs before the client is looked at, so a rule hit costs no model call. The spec is copied,
  // leaving the outcome independent of the rule set.
  if (auto hit = deterministic_match(rules, subject, body, sender_addr)) {
    ClassificationOutcome out;
    out.category = hit->first->name;
    out.confidence = 0.99;
    out.match_type = "rule";
    out.matched_patterns = {hit->second->pattern};
    out.spec = *hit->first;
    return out;
  }
  if (!client) {
    ClassificationOutcome out;
    out.category = std::string(default_category);
    out.confidence = 0.0;
    out.match_type = "none";
    return out;
  }
  std::vector<std::string> names;
  for (const auto& c : rules.categories) names.push_back(c.name);
  llm::ClassificationResult answer;
  try {
    answer = client->classify(std::string(subject), unicode::truncate(body, MAX_LLM_BODY_CHARS),
                              std::string(sender_name.empty() ? sender_addr : sender_name), names, context,
                              std::string(language), std::string(default_category));
  } catch (const Error& e) {
    log::get("analysis")->warn("LLM 分类失败，稍后可重试: {}", e.message());
    if (errors) errors->push_back(e.describe());
    // No outcome differs from a "none" outcome: it means undecided, and the caller can try again
    // later.
    return std::nullopt;
  }
  ClassificationOutcome out;
  // The model may answer with a name that is not in the set. The default category then replaces it
  // and `spec` stays empty, but the confidence, signals and reason are still those of the model.
  if (const CategorySpec* spec = rules.find(answer.category)) {
    out.category = spec->name;
    out.spec = *spec;
  } else {
    out.category = std::string(default_category);
  }
  out.confidence = answer.confidence;
  out.match_type = "llm";
  out.matched_patterns = answer.key_signals;
  out.llm_reason = answer.reason;
  // Derived from the same context and language that were passed to the call, so the stored version
  // matches the prompt used.
  out.llm_prompt_version = classification_prompt_version(context, language);
  return out;
}

std::string classification_prompt_version(const std::optional<llm::ClassifyContext>& context,
                                          std::string_view language) {
  // A context whose two lists are both empty counts as none. With a thread prior and language "en"
  // the result is "mail-classification-llm-v2@en".
  const bool rich = context && (!context->thread_prior.empty() || !context->few_shot.empty());
  return versioned_prompt(rich ? LLM_PROMPT_VERSION_V2 : LLM_PROMPT_VERSION, language);
}

}  // namespace brevant::analysis
