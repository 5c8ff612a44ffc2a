/*
 * Answers questions about language codes by a linear search through the constant table of eight
 * entries, which both public functions share.
 */
#include "core/languages.h"

#include <algorithm>

namespace brevant::core {
namespace {

const LanguageLabel* find_language(std::string_view code) {
  auto it = std::find_if(TRANSLATION_LANGUAGE_LABELS.begin(), TRANSLATION_LANGUAGE_LABELS.end(),
                         [&](const LanguageLabel& entry) { return entry.code == code; });
  // The pointer leads into the constant table, so it stays valid for the whole run.
  return it == TRANSLATION_LANGUAGE_LABELS.end() ? nullptr : &*it;
}

}  // namespace

bool is_translation_language(std::string_view code) { return find_language(code) != nullptr; }

std::string language_label(std::string_view code) {
  const LanguageLabel* entry = find_language(code);
  // An unknown code such as "it" comes back unchanged.
  return std::string(entry ? entry->label : code);
}

}  // namespace brevant::core
