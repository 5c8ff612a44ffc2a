// The drafting assistant: a suggested subject and body for a new mail, a
// reply or a polish of the user's own text. Only a suggestion: nothing is
// stored and no lock is taken. The checks run in a fixed order and the first
// failing one decides the answer; the model is asked only after all passed.
#include <array>
#include <string_view>

#include "analysis/orchestrator.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/template_registry.h"
#include "core/languages.h"
#include "storage/errors.h"
#include "storage/message_detail.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

constexpr std::size_t kInstructionMaxChars = 2000;
constexpr std::size_t kAssistLanguageMaxChars = 20;
constexpr std::size_t kAssistAccountMaxChars = 320;
constexpr std::size_t kDraftTextMaxChars = 10000;
constexpr std::size_t kTemplateIdMaxChars = 200;
constexpr std::size_t kMaxRecipients = 20;
// Unlike the limits above, which parsing checks, this one refuses nothing: clean_recipients cuts a
// longer entry and keeps it.
constexpr std::size_t kRecipientMaxChars = 200;

constexpr const char* kDisabledMessage =
    "AI 起草辅助未启用：可在 设置 → AI 管线 中开启（ANALYSIS_ASSISTANT_ENABLED）";

// One of `allowed`, else the framework's literal_error; `fallback` when absent.
std::string choice(Fields& fields, std::string_view name, std::initializer_list<std::string_view> allowed,
                   std::optional<std::string> fallback) {
  // Without a fallback the field is mandatory and goes through fields.text. The dereference of
  // fallback below relies on that branch handing back a string even for a bad field, so that only
  // the optional_text branch can come out empty.
  std::optional<std::string> value = fallback ? fields.optional_text(name) : fields.text(name);
  if (!value) return *fallback;
  std::string expected;
  std::size_t i = 0;
  for (std::string_view a : allowed) {
    if (*value == a) return *value;
    // Builds the list in the message's wording. For mode the separators are nothing, then a comma,
    // then " or " once i + 1 reaches 3, which gives 'compose', 'reply' or 'polish'.
    expected += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + ("'" + std::string(a) + "'");
    ++i;
  }
  const Json& raw = fields.raw(name);
  if (raw.is_string()) {  // a wrong type is already an issue
    fields.add_issue({"literal_error", Json::array({"body", std::string(name)}), "Input should be " + expected, raw,
                      Json{{"expected", expected}}});
  }
  // An empty placeholder lets parse go on to the later fields, so their issues are collected as
  // well. It depends on the caller ending with fields.finish() before the value is used.
  return {};
}

// The request body after the checks that concern one field alone. Rules that join several fields,
// such as reply needing artifact_id, are left to assist_draft.
struct ArchiveAssistInput {
  std::string mode;
  std::string instruction;
  std::string tone;
  std::string length;
  std::optional<std::string> language;
  std::optional<std::int64_t> artifact_id;
  std::optional<std::string> account;
  std::string draft_text;
  std::optional<std::string> template_id;
  std::vector<std::string> recipients;  // as sent

  static ArchiveAssistInput parse(Request& request) {
    Fields fields(json_body(request));
    ArchiveAssistInput in;
    in.mode = choice(fields, "mode", {"compose", "reply", "polish"}, std::nullopt);
    in.instruction = fields.optional_text("instruction").value_or("");
    check_text_length(fields, "instruction", in.instruction, 0, kInstructionMaxChars);
    in.tone = choice(fields, "tone", {"formal", "friendly", "firm"}, "formal");
    in.length = choice(fields, "length", {"short", "medium", "long"}, "medium");
    in.language = fields.optional_text("language");
    // The minimum of 1 makes an empty language an issue instead of a second way to say "not
    // given"; template_id is held to the same rule. Instruction and draft_text start at 0 because
    // absent and empty mean the same for them.
    check_text_length(fields, "language", in.language, 1, kAssistLanguageMaxChars);
    in.artifact_id = fields.optional_integer("artifact_id");
    in.account = fields.optional_text("account");
    check_text_length(fields, "account", in.account, 0, kAssistAccountMaxChars);
    in.draft_text = fields.optional_text("draft_text").value_or("");
    check_text_length(fields, "draft_text", in.draft_text, 0, kDraftTextMaxChars);
    in.template_id = fields.optional_text("template_id");
    check_text_length(fields, "template_id", in.template_id, 1, kTemplateIdMaxChars);
    // An absent or null list leaves recipients empty. The bound of 20 applies to the list as sent,
    // so 21 entries break it even if clean_recipients would later drop a blank one.
    const Json& recipients = fields.raw("recipients");
    if (!recipients.is_null()) {
      auto texts = text_list(fields, recipients, Json::array({"body", "recipients"}), 0, kMaxRecipients);
      if (texts) in.recipients = std::move(*texts);
    }
    fields.finish();
    return in;
  }
};

// Joins the codes in table order, with the separator only between entries. The result goes into
// both the message and the details of the languageUnsupported answer.
std::string supported_languages() {
  std::string joined;
  for (const auto& entry : core::TRANSLATION_LANGUAGE_LABELS) {
    if (!joined.empty()) joined += "、";
    joined += entry.code;
  }
  return joined;
}

llm::DraftAssistTemplate template_skeleton(app::ArchiveRuntime& runtime, const std::string& template_id) {
  std::optional<app::TemplateSet> set;
  try {
    set = app::TemplateSet::load(app::templates_path(*runtime.settings()));
  } catch (const app::TemplateRegistryError& e) {
    registry_damaged("template.registryError", "templates.yaml", e.message());
  }
  // Should registry_damaged ever return, set is still empty here; the test then leads to the 404
  // below instead of reading an empty optional.
  const app::TemplateEntry* entry = set ? set->find(template_id) : nullptr;
  if (!entry) throw HttpError(404, "draftAssist.templateNotFound", "模板不存在: " + template_id);
  return {entry->name, entry->subject, entry->body_text};
}

// Trimmed, cut to their first 200 characters, empty ones dropped, order kept.
std::vector<std::string> clean_recipients(const std::vector<std::string>& recipients) {
  std::vector<std::string> out;
  for (const auto& r : recipients) {
    // Trimming comes before the cut so that leading blanks do not use up the 200 characters: three
    // spaces followed by 200 letters keep all 200. Duplicates stay.
    std::string cleaned = unicode::truncate(unicode::python_trim(r), kRecipientMaxChars);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

Response assist_draft(Request& request) {
  const auto in = ArchiveAssistInput::parse(request);
  auto& runtime = archive_runtime(request);
  const auto account = archive_account_scope(runtime, in.account);
  // The scope check needs both an account and an artifact_id. It stands before the
  // assistant_enabled check, so a mail outside the account answers 404 even while the assistant is
  // switched off.
  if (account && in.artifact_id) {
    // The session belongs to this block, so it is gone before the model is asked, however long
    // that takes.
    auto session = runtime.database().session();
    if (!storage::artifact_in_scope(session, *in.artifact_id, *account)) {
      throw HttpError(404, "draftAssist.notFound", "邮件档案不存在");
    }
  }
  if (!runtime.settings()->analysis.assistant_enabled) throw HttpError(409, "draftAssist.disabled", kDisabledMessage);
  if (in.mode == "reply" && !in.artifact_id) {
    throw HttpError(422, "draftAssist.replyNeedsArtifact", "reply 模式需要 artifact_id");
  }
  // Trimmed only for the test; the model later gets draft_text exactly as it was sent.
  if (in.mode == "polish" && unicode::python_trim(in.draft_text).empty()) {
    throw HttpError(422, "draftAssist.polishNeedsText", "polish 模式需要 draft_text");
  }
  if (in.language && !core::is_translation_language(*in.language)) {
    const std::string supported = supported_languages();
    throw HttpError(422, "draftAssist.languageUnsupported", "不支持的撰写语言 " + *in.language + "，可选：" + supported,
                    Json{{"language", *in.language}, {"supported", supported}});
  }
  // The combination is refused, not served without the template as the code string might suggest.
  // A polish request that also lacks text hears about the text first.
  if (in.mode == "polish" && in.template_id) {
    throw HttpError(422, "draftAssist.polishIgnoresTemplate", "polish 模式在用户草稿基础上润色，不支持模板骨架");
  }
  analysis::AIOrchestrator::DraftAssistArgs args;
  // The registry is loaded only when a template was named, so a damaged templates file does not
  // stop other requests.
  if (in.template_id) args.template_ = template_skeleton(runtime, *in.template_id);
  args.mode = in.mode;
  args.instruction = in.instruction;
  args.tone = in.tone;
  args.length = in.length;
  args.language = in.language;
  args.artifact_id = in.artifact_id;
  args.draft_text = in.draft_text;
  args.recipients = clean_recipients(in.recipients);
  // The scope resolved above is passed on, not the raw text from the request.
  args.account = account;
  Json suggestion;
  try {
    suggestion = runtime.ai()->assist_draft(args);
  } catch (const ValueError& e) {
    throw HttpError(404, "draftAssist.notFound", e.message());
  } catch (const storage::ArchiveReplacedError&) {
    // This rethrow and the next must stay ahead of the std::exception handler, which would
    // otherwise answer a replaced archive or a cancellation with 502.
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(502, "draftAssist.failed", std::string("起草辅助失败: ") + e.what(), Json{{"reason", e.what()}});
  }
  // Only these two keys leave the handler; one missing from the suggestion becomes an empty
  // string.
  return json_response(Json{{"subject", suggestion.value("subject", "")}, {"body", suggestion.value("body", "")}});
}

}  // namespace

// Needs write access although the handler stores nothing.
void register_draft_assist_routes(Router& r) { r.post("/drafts/assist", Access::write, assist_draft); }

}  // namespace brevant::api
