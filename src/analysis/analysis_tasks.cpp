/*
 * Turns task kinds into their stored strings and back, and builds the texts whose SHA-256
 * identifies the input of an analysis. The digest functions join their arguments with fixed labels
 * and separators and hash the result, so the same arguments in the same order give the same
 * digest. The thread and contact digests share one rendering of member pairs, and the group digest
 * uses one rendering for rules inside and outside blocks. No state is kept between calls.
 */
#include "analysis/analysis_tasks.h"

#include <array>

#include "utils/crypto.h"
#include "utils/unicode.h"

namespace brevant::analysis {

namespace {

// One table serves both directions, so the strings have to be as unique as the tasks. A task
// without a row here would be stored as an empty text.
constexpr std::array<std::pair<AnalysisTask, std::string_view>, 8> kTaskValues{{
    {AnalysisTask::CLASSIFICATION, "classification"},
    {AnalysisTask::SUMMARY, "summary"},
    {AnalysisTask::THREAD_SUMMARY, "thread_summary"},
    {AnalysisTask::TRANSLATION, "translation"},
    {AnalysisTask::GROUP_SUMMARY, "group_summary"},
    {AnalysisTask::GROUP_BATCH, "group_batch_summary"},
    {AnalysisTask::SELECTION_TRANSLATION, "selection_translation"},
    {AnalysisTask::CONTACT_PROFILE, "contact_profile"},
}};

// Members (7, "ab") and (9, "cd") give "7:ab|9:cd", and an empty list gives an empty text. Nothing
// is sorted here, so the caller must supply a stable order to reach the same digest again.
std::string pairs_text(const std::vector<MemberPair>& members) {
  std::string out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += '|';
    out += std::to_string(members[i].first);
    out += ':';
    out += members[i].second;
  }
  return out;
}

std::string leaf_text(const storage::GroupRuleSpec& rule) {
  std::string out = rule.field + ":" + rule.operator_ + "=";
  for (std::size_t i = 0; i < rule.patterns.size(); ++i) {
    if (i) out += '|';
    out += rule.patterns[i];
  }
  return out;
}

}  // namespace

std::string_view task_value(AnalysisTask task) {
  for (const auto& [t, v] : kTaskValues)
    if (t == task) return v;
  return {};
}

std::optional<AnalysisTask> task_from_value(std::string_view value) {
  for (const auto& [t, v] : kTaskValues)
    if (v == value) return t;
  return std::nullopt;
}

std::string versioned_prompt(std::string_view version, std::string_view language) {
  // "mail-summary-v2" stays as it is for "zh" and becomes "mail-summary-v2@en" for "en".
  if (language == "zh") return std::string(version);
  return std::string(version) + "@" + std::string(language);
}

std::string thread_input_digest(const std::vector<MemberPair>& members) {
  return crypto::sha256_hex(pairs_text(members));
}

std::string translate_input_digest(std::string_view raw_sha256, std::string_view language) {
  return crypto::sha256_hex(std::string(raw_sha256) + "|lang:" + std::string(language));
}

std::string selection_translate_input_digest(std::string_view selected_text, std::string_view language) {
  std::u32string normalized;
  bool pending_space = false;
  for (char32_t cp : unicode::to_u32(selected_text)) {
    if (unicode::is_python_space(cp)) {
      // A blank is owed only once some text has been kept, and the next non-space character pays
      // it. Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
      pending_space = !normalized.empty();
      continue;
    }
    if (pending_space) normalized.push_back(U' ');
    pending_space = false;
    normalized.push_back(cp);
  }
  return crypto::sha256_hex(unicode::from_u32(normalized) + "|lang:" + std::string(language));
}

std::string contact_profile_input_digest(std::string_view address, const std::optional<std::string>& display_name,
                                         const std::vector<MemberPair>& members) {
  // A missing display name and an empty one produce the same digest.
  return crypto::sha256_hex("contact:" + std::string(address) + "|name:" + display_name.value_or("") + "|" +
                            pairs_text(members));
}

std::string group_summary_input_digest(std::string_view group_id, std::string_view group_name,
                                       std::string_view match, const std::vector<storage::GroupEntry>& conditions,
                                       const std::vector<std::string>& unit_texts) {
  std::string definition;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) definition += ';';
    if (const auto* leaf = std::get_if<storage::GroupRuleSpec>(&conditions[i])) {
      definition += leaf_text(*leaf);
    } else {
      const auto& block = std::get<storage::GroupBlock>(conditions[i]);
      // The block wrapper keeps nested rules distinct from top-level ones: two leaves in an "any"
      // block read "block[any](leaf;leaf)", so moving a rule into a block changes the digest.
      definition += "block[" + block.match + "](";
      for (std::size_t j = 0; j < block.rules.size(); ++j) {
        if (j) definition += ';';
        definition += leaf_text(block.rules[j]);
      }
      definition += ")";
    }
  }
  std::string units;
  for (std::size_t i = 0; i < unit_texts.size(); ++i) {
    if (i) units += '|';
    units += unit_texts[i];
  }
  return crypto::sha256_hex("group:" + std::string(group_id) + "|name:" + std::string(group_name) + "|match:" +
                            std::string(match) + "|rules:" + definition + "|units:" + units);
}

}  // namespace brevant::analysis
