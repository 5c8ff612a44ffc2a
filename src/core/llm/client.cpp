/*
 * Runs the language model's mail tasks: a prompt is built, ask sends it through the gateway, and
 * the JSON answer is read into a result. A missing optional member gets a default; a missing
 * required one makes contract_failure throw, and with_parse_retry then repeats the whole request
 * once. extract_keywords stays outside that retry and returns an empty list for an unreadable
 * answer. The methods share the gateway and the settings given to the constructor.
 */
#include "core/llm/client.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/llm/internal/answers.h"
#include "core/llm/prompts.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::llm {

namespace {

using json::Json;
using detail::as_text;
using detail::extract_json_object;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("llm");
  return l;
}

// Logs a longer piece of the answer than it puts in the exception, 500 against 200. Being
// noreturn, it lets callers use a pointer right after a check that ends here, without an else
// branch.
[[noreturn]] void contract_failure(const char* prefix, const std::string& answer) {
  logger()->warn("{}{}", prefix, unicode::truncate(answer, 500));
  throw LLMResponseError(prefix + unicode::truncate(answer, 200));
}

// Returns nullptr for an absent member, but a pointer to the null value for a member that is
// present and null. The pointer leads into obj, so obj must stay alive and unchanged while it is
// used.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent member and an empty text look the same to the caller. Tasks that require a text
// therefore test the result for being empty.
std::string text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? as_text(*v) : std::string();
}

std::string trim(const std::string& s) { return unicode::python_trim(s); }

// A list member's elements as text, blank ones dropped (trimmed when asked).
Json text_list(const Json& obj, const char* key, bool trim_items) {
  Json out = Json::array();
  const Json* v = member(obj, key);
  // A missing member or one of another type gives an empty list, not a failure, so these lists
  // never cause a retry.
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    std::string t = as_text(item);
    if (trim_items) t = trim(t);
    // The blank test trims in either mode. With trim_items false " a " is kept with its spaces,
    // while "  " is still dropped.
    if (trim(t).empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// A number, or text holding one; nullopt for anything else.
std::optional<double> number_of(const Json& v) {
  // Models sometimes write a number as text, so 0.8 and "0.8" are both read as 0.8.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it can't read. Requiring it to reach the end refuses
    // "80%" and "0.8 high", and isfinite refuses "inf", "nan" and values that overflow such as
    // "1e999".
    if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

const Json kJsonObjectFormat = {{"type", "json_object"}};

}  // namespace

// gateway may be null; the client then builds its own from the settings. Passing one in lets
// several clients share it.
LMStudioClient::LMStudioClient(std::shared_ptr<LLMGateway> gateway, config::LLMConfig settings)
    : gateway_(std::move(gateway)), settings_(std::move(settings)), today_(&local_today) {
  // Uses the member settings_ because the parameter has already been moved from and may be empty
  // by now.
  if (!gateway_) gateway_ = std::make_shared<LLMGateway>(settings_);
}

LMStudioClient::LMStudioClient(config::LLMConfig settings) : LMStudioClient(nullptr, std::move(settings)) {}

bool LMStudioClient::test_connection() { return gateway_->test_connection(); }

// Acts on the gateway itself, so where it is shared, the other holders are affected too.
void LMStudioClient::close() { gateway_->close(); }

// The single way from the tasks to the gateway. It asks for a JSON object as the answer format but
// returns the raw text, so each caller still has to parse and check it.
std::string LMStudioClient::ask(const std::string& system, const std::string& user, double temperature,
                                std::int64_t max_tokens) {
  ChatOptions options;
  options.temperature = temperature;
  options.max_tokens = max_tokens;
  options.response_format_json = json::dump_compact_ascii(kJsonObjectFormat);
  // Applies to all tasks alike; temperature and token limit, by contrast, are chosen per task by
  // the caller.
  options.skip_thinking = settings_.disable_thinking;
  return gateway_->chat({ChatMessage{.role = "system", .content = system}, ChatMessage{.role = "user", .content = user}},
                        options);
}

template <class F>
auto LMStudioClient::with_parse_retry(const char* name, F&& run) -> decltype(run()) {
  // Only an unusable or cut-off answer leads to a second try. Other exceptions, such as a failed
  // connection, pass straight through.
  try {
    return run();
  } catch (const LLMResponseError&) {
  } catch (const LLMTruncatedResponseError&) {
  }
  logger()->info("LLM 响应解析失败，自动重试一次: {}", name);
  // Outside the try block, so a second failure reaches the caller and there are at most two runs.
  // run has to be repeatable: the callers' lambdas build their prompt and result as locals, so
  // nothing of the first run carries over.
  return run();
}

// ---------------------------------------------------------------------------

ClassificationResult LMStudioClient::classify(const std::string& subject, const std::string& content,
                                              const std::string& sender, const std::vector<std::string>& categories,
                                              const std::optional<ClassifyContext>& context,
                                              const std::string& language, const std::string& default_category) {
  return with_parse_retry("classify", [&] {
    std::string context_part;
    // Without a context the part stays empty, and the prompt is built from the mail and the
    // categories alone.
    if (context) context_part = prompts::build_classify_context(language, context->thread_prior, context->few_shot);
    auto prompt =
        prompts::build_classify(language, subject, content, sender, categories, default_category, context_part);
    std::string answer = ask(prompt.system, prompt.user, settings_.classify_temperature, settings_.classify_max_tokens);
    Json obj = extract_json_object(answer);
    ClassificationResult r;
    const Json* cat = member(obj, "category");
    r.category = cat ? as_text(*cat) : default_category;
    // The model may invent a category. With "work" and "bill" on offer, an answer of "spam"
    // becomes the default category. The default itself is accepted even when the caller's list
    // lacks it.
    if (r.category != default_category &&
        std::find(categories.begin(), categories.end(), r.category) == categories.end())
      r.category = default_category;
    // Stands when the answer has no confidence at all. A confidence that is there but unreadable
    // is treated as a broken answer instead and leads to the retry.
    r.confidence = 0.5;
    if (const Json* c = member(obj, "confidence")) {
      auto n = number_of(*c);
      if (!n) contract_failure("LLM 分类响应无法解析: ", answer);
      // A value outside the range is pulled in, not refused: 1.7 becomes 1.0, and so does 85 from
      // a model that answers in percent.
      r.confidence = std::clamp(*n, 0.0, 1.0);
    }
    r.reason = text_member(obj, "reason");
    if (const Json* ks = member(obj, "key_signals"); ks && ks->is_array()) {
      // Takes at most the first 20 signals, which bounds the result however long the model's list
      // is.
      for (std::size_t i = 0; i < ks->size() && i < 20; ++i) r.key_signals.push_back(as_text((*ks)[i]));
    }
    return r;
  });
}

std::vector<KeywordInfo> LMStudioClient::extract_keywords(const std::string& subject, const std::string& content,
                                                          const std::string& category, const std::string& language) {
  auto prompt = prompts::build_extract_keywords(language, subject, content, category);
  std::string answer =
      ask(prompt.system, prompt.user, settings_.extract_keywords_temperature, settings_.extract_keywords_max_tokens);
  // An unreadable answer is logged and yields an empty list, so the caller can't tell it from a
  // mail without keywords. Errors thrown by ask are not caught here and do reach the caller.
  auto bad = [&](const std::string& why) {
    logger()->warn("LLM 关键词提取响应解析失败: {} {}", why, unicode::truncate(answer, 500));
    return std::vector<KeywordInfo>{};
  };
  auto parsed = json::parse(answer);
  if (!parsed) return bad("not JSON");
  Json list = Json::array();
  // Two shapes are accepted: a bare array, or an object holding it under "keywords". An object
  // without that member leaves the list empty and gives an empty result without a warning.
  if (parsed->is_array()) {
    list = *parsed;
  } else if (parsed->is_object()) {
    if (const Json* k = member(*parsed, "keywords")) list = *k;
  } else {
    return bad("not an array or object");
  }
  if (!list.is_array()) return bad("keywords is not an array");
  std::vector<KeywordInfo> out;
  for (const auto& item : list) {
    // One element of the wrong type discards the whole list, including the keywords already
    // gathered. An element with an empty keyword is merely skipped, and its weight is not looked
    // at.
    if (!item.is_object()) return bad("element is not an object");
    const Json* kw = member(item, "keyword");
    std::string keyword = kw ? as_text(*kw) : std::string();
    if (keyword.empty()) continue;
    KeywordInfo info;
    info.keyword = std::move(keyword);
    const Json* type = member(item, "type");
    info.keyword_type = type ? as_text(*type) : "unknown";
    if (const Json* w = member(item, "weight")) {
      auto n = number_of(*w);
      if (!n) return bad("weight is not a number");
      // Taken as it comes, without the clamp that classify applies to its confidence. If weight is
      // missing, the field keeps the default of KeywordInfo.
      info.weight = *n;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string LMStudioClient::summarize(const std::string& content, std::int64_t max_length,
                                      const std::string& language) {
  return with_parse_retry("summarize", [&] {
    // max_length goes into the prompt as a request to the model. The answer is not cut to it, so a
    // summary may turn out longer.
    auto prompt = prompts::build_summarize(language, content, max_length);
    std::string answer = ask(prompt.system, prompt.user, settings_.summarize_temperature, settings_.summarize_max_tokens);
    Json obj = extract_json_object(answer);
    const Json* s = member(obj, "summary");
    // The summary must be real text: a number or null is refused here, though as_text would be
    // able to convert other members. The null test comes first because the later tests read
    // through s.
    if (!s || !s->is_string() || trim(s->get<std::string>()).empty())
      contract_failure("LLM 摘要响应无法解析: ", answer);
    return trim(s->get<std::string>());
  });
}

std::vector<std::string> LMStudioClient::translate(const std::vector<std::string>& blocks,
                                                   const std::string& language_label, const std::string& language) {
  // Nothing to translate means no request to the model.
  if (blocks.empty()) return {};
  return with_parse_retry("translate", [&] {
    auto prompt = prompts::build_translate(language, blocks, language_label);
    std::string answer = ask(prompt.system, prompt.user, settings_.translate_temperature, settings_.translate_max_tokens);
    Json obj = extract_json_object(answer);
    const Json* p = member(obj, "paragraphs");
    // Results are matched to blocks by position, so the counts must agree. Three blocks answered
    // with two paragraphs would shift texts to the wrong place, and the answer is refused.
    if (!p || !p->is_array() || p->size() != blocks.size()) contract_failure("LLM 翻译响应无法解析: ", answer);
    std::vector<std::string> out;
    for (const auto& item : *p) {
      if (!item.is_string()) contract_failure("LLM 翻译响应无法解析: ", answer);
      // A translation that is blank after trimming is kept as an empty string; dropping it would
      // break the match with the blocks.
      out.push_back(trim(item.get<std::string>()));
    }
    return out;
  });
}

Json LMStudioClient::summarize_thread(const std::string& normalized_subject,
                                      const std::vector<ThreadMessageBrief>& briefs, const std::string& language) {
  return with_parse_retry("summarize_thread", [&] {
    std::string mail_lines;
    for (std::size_t i = 0; i < briefs.size(); ++i) {
      if (i) mail_lines += "\n\n";
      // Numbers the mails from 1 and separates them by a blank line, so the first one reads "[1]
      // <sent_at> · <sender>" with the excerpt on the next line.
      mail_lines += "[" + std::to_string(i + 1) + "] " + briefs[i].sent_at + " · " + briefs[i].sender + "\n" +
                    briefs[i].excerpt;
    }
    auto prompt = prompts::build_summarize_thread(language, normalized_subject, mail_lines);
    std::string answer = ask(prompt.system, prompt.user, settings_.summarize_temperature, settings_.summarize_max_tokens);
    Json obj = extract_json_object(answer);
    // Keeps the objects that have a non-empty "what" and skips the rest without failing. An object
    // is copied whole, so other members the model wrote reach the caller unchecked.
    auto objects_with_what = [&](const char* key) {
      Json out = Json::array();
      const Json* v = member(obj, key);
      if (!v || !v->is_array()) return out;
      for (const auto& item : *v) {
        if (!item.is_object()) continue;
        const Json* what = member(item, "what");
        if (!what || as_text(*what).empty()) continue;
        out.push_back(item);
      }
      return out;
    };
    Json r = Json::object();
    // No member is required in this task. What the model leaves out becomes empty text or an empty
    // list, and the caller still gets all six keys.
    r["summary"] = text_member(obj, "summary");
    r["next_action"] = text_member(obj, "next_action");
    r["decisions"] = text_list(obj, "decisions", false);
    r["open_items"] = text_list(obj, "open_items", false);
    r["actions"] = objects_with_what("actions");
    r["commitments"] = objects_with_what("commitments");
    return r;
  });
}

Json LMStudioClient::summarize_group(const std::string& group_name, const std::vector<GroupSummaryUnit>& units,
                                     const std::string& language) {
  return with_parse_retry("summarize_group", [&] {
    std::string unit_lines;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (i) unit_lines += "\n\n";
      unit_lines += prompts::build_group_unit_block(language, static_cast<std::int64_t>(i + 1), units[i]);
    }
    auto prompt = prompts::build_summarize_group(language, group_name, unit_lines);
    std::string answer =
        ask(prompt.system, prompt.user, settings_.group_summary_temperature, settings_.group_summary_max_tokens);
    Json obj = extract_json_object(answer);
    const Json* items = member(obj, "items");
    // At least one item is required, while a missing overview is passed on as empty text.
    // merge_group_summaries below does it the other way round and insists on the overview.
    if (!items || !items->is_array() || items->empty()) contract_failure("LLM 邮件组总结响应无法解析: ", answer);
    Json out_items = Json::array();
    for (const auto& item : *items) {
      // Stricter than summarize_thread: an item that is no object fails the whole answer, since
      // skipping it would lose a mail from the summary unnoticed.
      if (!item.is_object()) contract_failure("LLM 邮件组总结响应无法解析: ", answer);
      // The item is rebuilt from four known members, so extra ones from the model are dropped and
      // the four keys are always there.
      Json o = Json::object();
      o["sent_at"] = text_member(item, "sent_at");
      o["subject"] = text_member(item, "subject");
      o["summary"] = text_member(item, "summary");
      o["attachments"] = text_list(item, "attachments", false);
      out_items.push_back(std::move(o));
    }
    Json r = Json::object();
    r["overview"] = text_member(obj, "overview");
    r["items"] = std::move(out_items);
    return r;
  });
}

Json LMStudioClient::merge_group_summaries(const std::string& group_name, const std::vector<GroupBatchDigest>& batches,
                                           const std::string& language) {
  return with_parse_retry("merge_group_summaries", [&] {
    // Works on the digests of earlier batches, not on the mails. The result holds just the
    // overview; the items of the batches are not returned from here.
    auto prompt =
        prompts::build_merge_group_summaries(language, group_name, prompts::build_group_batch_lines(language, batches));
    std::string answer =
        ask(prompt.system, prompt.user, settings_.group_summary_temperature, settings_.group_summary_max_tokens);
    Json obj = extract_json_object(answer);
    std::string overview = trim(text_member(obj, "overview"));
    if (overview.empty()) contract_failure("LLM 邮件组归并响应无法解析: ", answer);
    return Json{{"overview", overview}};
  });
}

Json LMStudioClient::profile_contact(const std::string& address, const std::string& display_name,
                                     const std::vector<ContactMessageBrief>& briefs, const std::string& language) {
  return with_parse_retry("profile_contact", [&] {
    // With a name this gives "Name <address>", and without one the bare address.
    std::string who = display_name.empty() ? address : display_name + " <" + address + ">";
    auto prompt =
        prompts::build_profile_contact(language, who, prompts::build_profile_mail_lines(language, briefs));
    std::string answer =
        ask(prompt.system, prompt.user, settings_.contact_profile_temperature, settings_.contact_profile_max_tokens);
    Json obj = extract_json_object(answer);
    std::string overview = trim(text_member(obj, "overview"));
    // The overview is the one member a profile can't do without. Keywords and topics may be
    // missing and then come back as empty lists.
    if (overview.empty()) contract_failure("LLM 联系人画像响应无法解析: ", answer);
    Json topics = Json::array();
    if (const Json* t = member(obj, "topics"); t && t->is_array()) {
      for (const auto& item : *t) {
        if (!item.is_object()) continue;
        std::string title = trim(text_member(item, "title"));
        // A topic without a title is dropped, while one without a detail stays, with an empty
        // detail.
        if (title.empty()) continue;
        topics.push_back({{"title", title}, {"detail", trim(text_member(item, "detail"))}});
      }
    }
    Json r = Json::object();
    r["overview"] = overview;
    r["keywords"] = text_list(obj, "keywords", true);
    r["topics"] = std::move(topics);
    return r;
  });
}

std::pair<std::string, std::string> LMStudioClient::draft_email(const std::string& purpose, const std::string& to,
                                                                const std::string& subject,
                                                                const std::string& context, const std::string& tone) {
  return with_parse_retry("draft_email", [&] {
    auto prompt = prompts::build_draft_email(purpose, to, tone, context);
    std::string answer = ask(prompt.system, prompt.user, settings_.draft_temperature, settings_.draft_max_tokens);
    auto parsed = json::parse(answer);
    if (!parsed || !parsed->is_object()) contract_failure("LLM 起草邮件响应无法解析: ", answer);
    // A subject given by the caller wins over the model's. It is not handed to the prompt builder,
    // so the body is written without knowledge of it.
    std::string out_subject = subject.empty() ? text_member(*parsed, "subject") : subject;
    return std::make_pair(std::move(out_subject), text_member(*parsed, "body"));
  });
}

Json LMStudioClient::draft_assist(const DraftAssistRequest& req) {
  return with_parse_retry("draft_assist", [&] {
    const std::string& lang = req.language;
    std::string brief_lines;
    // Without a context these stay empty and are still passed to the section builder, which thus
    // gets the same arguments for a new mail and for a reply.
    std::string sender, subject, excerpt;
    if (req.context) {
      sender = req.context->original_sender;
      subject = req.context->original_subject;
      excerpt = req.context->original_excerpt;
      for (std::size_t i = 0; i < req.context->thread_briefs.size(); ++i) {
        const auto& b = req.context->thread_briefs[i];
        if (i) brief_lines += "\n\n";
        brief_lines += "- " + b.sent_at + " · " + b.sender + ": " + b.excerpt;
      }
    }
    auto sections =
        prompts::build_draft_assist_sections(lang, req.draft_text, sender, subject, excerpt, brief_lines, req.recipients);
    prompts::DraftAssistInputs in;
    in.mode = req.mode;
    in.instruction = req.instruction;
    in.tone = req.tone;
    in.length = req.length;
    in.language_name = lang.empty() ? std::string() : prompts::language_label(lang);
    in.draft_part = sections.draft_part;
    in.context_part = sections.context_part;
    // The polish mode leaves the template out even when the request carries one; in the other
    // modes it is added if present.
    if (req.template_ && req.mode != "polish")
      in.template_part = prompts::build_draft_assist_template_section(lang, *req.template_);
    // Read inside the retried lambda, so a second attempt asks for the date again.
    in.today = today_();
    auto prompt = prompts::build_draft_assist(lang, in);
    std::string answer = ask(prompt.system, prompt.user, settings_.draft_temperature, settings_.draft_max_tokens);
    Json obj = extract_json_object(answer);
    Json r = Json::object();
    // Subject and body may come back empty without an error, so the caller has to check for an
    // empty draft before using it.
    r["subject"] = text_member(obj, "subject");
    r["body"] = text_member(obj, "body");
    return r;
  });
}

}  // namespace brevant::llm
