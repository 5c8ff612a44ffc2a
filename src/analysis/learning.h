#pragma once
// Learning from the user's corrections: sender rules proposed from repeated
// corrections, and appended to classification.yaml on request.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/classification_rules.h"
#include "storage/database.h"
#include "storage/write_lock.h"
#include "utils/time.h"

namespace brevant::analysis {

inline constexpr const char* LEARN_APPLY_NOTE =
    "应用建议会在规则文件中追加 sender 规则（保留注释），原文件已备份";

struct LearningSuggestion {
  std::string sender;  // lower-cased address
  std::string category;
  std::int64_t feedback_count = 0;
  bool operator==(const LearningSuggestion&) const = default;
};

// One vote per succeeded user correction with a sender and a category; pairs
// with at least `min_feedback` votes whose category is in `rules` and whose
// address no sender rule covers yet. Sorted by sender, then category. Reads only.
std::vector<LearningSuggestion> collect_suggestions(storage::ArchiveDatabase& database,
                                                    const ClassificationRuleSet& rules, std::int64_t min_feedback);

// Appends a sender rule per suggestion to its category's `rules` list in the
// file, keeping every other byte (comments, order, quoting). The file is
// backed up first to "<name>.bak-YYYYMMDD-HHMMSS" (local time; a second
// application within the same second keeps the backup already there, the
// file as it stood before the first); the new text
// must load as a valid rule set before it replaces the file by one rename.
// Returns the backup path. Throws ValueError "没有可应用的学习建议",
// "建议中的分类在规则文件中均不存在，未做修改" (file unchanged, backup kept), or
// when the file's layout cannot be edited safely; OSError on I/O failures.
std::filesystem::path apply_suggestions(const storage::WriteLockHeld& held, const std::filesystem::path& rules_path,
                                        const std::vector<LearningSuggestion>& suggestions,
                                        const Clock& clock = SystemClock::instance());

// The address as one double-quoted YAML scalar (escapes for quotes,
// backslashes and every control or non-printing character).
std::string yaml_double_quoted(std::string_view text);

}  // namespace brevant::analysis
