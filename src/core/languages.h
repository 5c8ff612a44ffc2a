#pragma once
// The output languages of translations and AI answers, in the order users see
// them, with the label shown to users and given to the model.
#include <array>
#include <string>
#include <string_view>

namespace brevant::core {

struct LanguageLabel {
  std::string_view code;
  std::string_view label;
};

inline constexpr std::array<LanguageLabel, 8> TRANSLATION_LANGUAGE_LABELS{{
    {"zh", "简体中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"ru", "Русский"},
}};

// True for a code of the table (exact, case-sensitive).
bool is_translation_language(std::string_view code);

// The label of `code`, or the code itself when it is not in the table.
std::string language_label(std::string_view code);

}  // namespace brevant::core
