// Mail, text and selection translation.
#include "analysis/excerpt.h"
#include "analysis/internal/orchestrator_support.h"
#include "analysis/orchestrator.h"
#include "core/llm/prompts.h"
#include "utils/unicode.h"

namespace brevant::analysis {

using json::Json;
using storage::Id;

namespace {

// Expects text already trimmed by the caller, so whitespace alone arrives here as empty. Length is
// counted in code points, not bytes, and exactly TRANSLATION_MAX_CHARS still passes.
void check_selection(const std::string& trimmed) {
  if (trimmed.empty()) throw ValueError("没有可翻译的文本");
  if (unicode::code_point_count(trimmed) > static_cast<std::size_t>(TRANSLATION_MAX_CHARS))
    throw ValueError("选中文本过长（超过 " + std::to_string(TRANSLATION_MAX_CHARS) + " 字符）");
}

}  // namespace

// A given code that is blank after trimming counts as not given and falls back to the configured
// language. Both are trimmed and lower-cased, so " EN " and "en" lead to the same input digest.
std::string AIOrchestrator::target_code(const std::optional<std::string>& given) const {
  std::string code = given ? unicode::to_lower(unicode::trim(*given)) : std::string();
  if (code.empty()) code = unicode::to_lower(unicode::trim(settings()->analysis.translation_target_language));
  return code;
}

// Blank lines, including whitespace-only ones, separate blocks, and lines within a block are
// joined with a plain newline whatever their ending was: "a\r\nb\r\n\r\nc" gives "a\nb" and "c".
std::vector<std::string> AIOrchestrator::_split_body_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::string current;
  bool open = false;
  // Does nothing while no block is open, so a run of blank lines yields no empty blocks.
  auto close = [&] {
    if (open) blocks.push_back(current);
    current.clear();
    open = false;
  };
  std::size_t start = 0;
  // start may equal the size after a final line break; the last round then sees one empty line and
  // ends.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (unicode::trim(line).empty()) {
      close();
    } else {
      if (open) current += "\n";
      current += line;
      open = true;
    }
    if (end == std::string_view::npos) break;
    // CR LF is one break. Taken as two, it would put an empty line after each line and split every
    // line into its own block.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  close();
  return blocks;
}

AnalysisRun AIOrchestrator::translate_message(Id artifact_id, const std::optional<std::string>& target_language,
                                              bool force) {
  const std::string code = target_code(target_language);
  const std::string label = llm::prompts::language_label(code);
  const auto mail = deps_.analyses.get_artifact(artifact_id);
  if (unicode::trim(mail.body_text.value_or("")).empty()) throw ValueError("该邮件没有可翻译的正文文本");
  const std::string cleaned = clean_body_excerpt(unicode::trim(*mail.body_text));
  if (cleaned.empty())
    throw ValueError("未能识别出该邮件的正文（内容可能全是引用、转发或签名），已取消对照翻译");
  std::vector<std::string> selected;
  bool truncated = false;
  std::size_t chars = 0;
  // Takes whole blocks in order and stops at the first that does not fit, without trying later
  // ones. With a limit of 100, blocks of 60, 50 and 10 keep only the first, since 60 + 50 exceeds
  // it.
  for (const auto& block : _split_body_blocks(cleaned)) {
    const std::size_t n = unicode::code_point_count(block);
    if (selected.size() >= static_cast<std::size_t>(TRANSLATION_MAX_BLOCKS) ||
        chars + n > static_cast<std::size_t>(TRANSLATION_MAX_CHARS)) {
      truncated = true;
      break;
    }
    selected.push_back(block);
    chars += n;
  }
  // Reached when the first block alone is over the character limit; blocks are not cut.
  if (selected.empty()) throw ValueError("正文单段过长，暂不支持翻译");
  auto client = deps_.prompt_client();
  const std::string language = output_language();
  return _run_llm_task(
      artifact_id, AnalysisTask::TRANSLATION, _versioned_prompt(TRANSLATION_PROMPT_VERSION, language),
      [&](const storage::MessageArtifact&) {
        const auto paragraphs = client->translate(selected, label, language);
        return Json{{"target_language", code},          {"language_label", label},
                    {"paragraphs", paragraphs},         {"source_blocks", selected},
                    {"source_block_count", selected.size()}, {"truncated", truncated}};
      },
      force, translate_input_digest(mail.raw_sha256, code));
}

// Stores nothing and belongs to no mail, so each call asks the model again. An empty answer list
// becomes empty text.
Json AIOrchestrator::translate_text(const std::string& text, const std::optional<std::string>& target_language) {
  const std::string code = target_code(target_language);
  const std::string label = llm::prompts::language_label(code);
  const std::string trimmed = unicode::trim(text);
  check_selection(trimmed);
  const auto out = deps_.prompt_client()->translate({trimmed}, label, output_language());
  return Json{{"target_language", code}, {"language_label", label}, {"text", out.empty() ? "" : out[0]}};
}

AnalysisRun AIOrchestrator::translate_selection_cached(Id artifact_id, const std::string& text,
                                                       const std::optional<std::string>& target_language, bool force) {
  const std::string code = target_code(target_language);
  const std::string label = llm::prompts::language_label(code);
  const std::string trimmed = unicode::trim(text);
  check_selection(trimmed);
  // Read once, so provider, model and revision in the key come from the same settings.
  const auto current = settings();
  const std::string language = output_language();
  const RunKey key{std::string(task_value(AnalysisTask::SELECTION_TRANSLATION)), current->llm.provider,
                   current->llm.model, current->llm.model_revision,
                   _versioned_prompt(SELECTION_TRANSLATION_PROMPT_VERSION, language)};
  const std::string digest = selection_translate_input_digest(trimmed, code);
  return once_per_key(artifact_id, key, digest, force, [&] {
    // A failure here leaves no row at all.
    const auto out = deps_.prompt_client()->translate({trimmed}, label, language);
    const Json output{{"source_text", trimmed}, {"target_language", code}, {"language_label", label},
                      {"text", out.empty() ? "" : out[0]}};
    // The lock is taken only after the model has answered, so a slow call does not hold up other
    // writers. Recording and pruning share one hold.
    std::lock_guard<std::mutex> guard(deps_.write_lock);
    const storage::WriteLockHeld held(guard);
    auto run = deps_.analyses.record_success(held, artifact_id, key, digest, output);
    deps_.analyses.prune(held, artifact_id, key.task_type, SELECTION_TRANSLATION_KEEP_PER_MAIL);
    return run;
  });
}

}  // namespace brevant::analysis
