#pragma once
// The prompt catalogue: every instruction text sent to the model, in Chinese
// and English, and the builders that put a task's inputs into them.
//
// Rules every builder keeps:
// - The Chinese text for the language code "zh", the English one for every
//   other code (empty and unknown ones included).
// - Inputs are concatenated as pieces, never substituted into a template: mail
//   text holding "{subject}" or "<block{i}>" reaches the model unchanged.
// - Cuts count code points: classification content 1000, keyword content 1500,
//   summary content 2000, drafting context 4000, subjects of context 120.
// - Every system text declares the mail material untrusted.
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/prompt_records.h"

namespace brevant::llm::prompts {

struct Prompt {
  std::string system;
  std::string user;
};

// "zh" for exactly "zh", else "en".
std::string catalog_lang(std::string_view lang);
// Display name of a language code, or the code itself.
std::string language_label(std::string_view code);
// Empty for "", "zh", "en"; else "\n- Respond entirely in <label>.".
std::string output_directive(std::string_view lang);

std::string no_subject(std::string_view lang);
std::string unknown_time(std::string_view lang);
std::string unknown_sender(std::string_view lang);

// The chat system text (materials declared untrusted).
std::string group_chat_system(std::string_view lang);

// The context block of a classification ("" when both lists are empty; else
// it ends with an empty line).
std::string build_classify_context(std::string_view lang, const std::vector<ThreadPrior>& thread_prior,
                                   const std::vector<FewShotExample>& few_shot);
Prompt build_classify(std::string_view lang, std::string_view subject, std::string_view content,
                      std::string_view sender, const std::vector<std::string>& categories,
                      std::string_view default_category, std::string_view context_part);
Prompt build_extract_keywords(std::string_view lang, std::string_view subject, std::string_view content,
                              std::string_view category);
Prompt build_summarize(std::string_view lang, std::string_view content, std::int64_t max_length);
// `target_label` is the display name of the target language; no output line.
Prompt build_translate(std::string_view lang, const std::vector<std::string>& blocks,
                       std::string_view target_label);
Prompt build_summarize_thread(std::string_view lang, std::string_view normalized_subject,
                              std::string_view mail_lines);
// The Chinese-only drafting request; `context` empty means none.
Prompt build_draft_email(std::string_view purpose, std::string_view to, std::string_view tone,
                         std::string_view context);

std::string build_group_unit_block(std::string_view lang, std::int64_t index, const GroupSummaryUnit& unit);
Prompt build_summarize_group(std::string_view lang, std::string_view group_name, std::string_view unit_lines);
std::string build_group_batch_lines(std::string_view lang, const std::vector<GroupBatchDigest>& batches);
Prompt build_merge_group_summaries(std::string_view lang, std::string_view group_name,
                                   std::string_view batch_lines);

struct GroupChatInputs {
  std::string group_name;
  std::string group_brief;
  std::string summary_block;
  std::string history_note;  // empty, or one line ending with a line feed
  std::string material_lines;
  std::string question;
};
Prompt build_group_chat(std::string_view lang, const GroupChatInputs& in);
// A line feed and the note, for the end of the chat system text.
std::string stale_summary_note(std::string_view lang);

std::string build_profile_mail_lines(std::string_view lang, const std::vector<ContactMessageBrief>& briefs);
Prompt build_profile_contact(std::string_view lang, std::string_view who, std::string_view mail_lines);

struct DraftSections {
  std::string draft_part;
  std::string context_part;
};
DraftSections build_draft_assist_sections(std::string_view lang, std::string_view draft_text,
                                          std::string_view original_sender, std::string_view original_subject,
                                          std::string_view original_excerpt, std::string_view brief_lines,
                                          const std::vector<std::string>& recipients = {});
std::string build_draft_assist_template_section(std::string_view lang, const DraftAssistTemplate& tpl);

struct DraftAssistInputs {
  std::string mode;  // "polish", "reply", anything else: a new mail
  std::string instruction;
  std::string tone;
  std::string length;
  std::string language_name;  // empty: no constraint
  std::string draft_part;
  std::string context_part;
  std::string template_part;
  LocalDate today;
};
Prompt build_draft_assist(std::string_view lang, const DraftAssistInputs& in);

}  // namespace brevant::llm::prompts
