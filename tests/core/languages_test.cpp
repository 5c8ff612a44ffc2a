/*
 * Pins the translation language table, order included, and checks that lookups match codes
 * exactly, with an unknown code handed back as its own label.
 */
#include "core/languages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant::core {
namespace {

TEST(TranslationLanguages, TableKeepsItsOrderAndLabels) {
  std::vector<std::string> rows;
  // Flattening rows to code=label and comparing the whole list makes a reordered, extra or missing
  // row fail too.
  for (const auto& entry : TRANSLATION_LANGUAGE_LABELS) {
    rows.push_back(std::string(entry.code) + "=" + std::string(entry.label));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"zh=简体中文", "en=English", "ja=日本語", "ko=한국어",
                                            "fr=Français", "de=Deutsch", "es=Español", "ru=Русский"}));
}

TEST(TranslationLanguages, LabelFallsBackToTheCode) {
  EXPECT_EQ(language_label("ja"), "日本語");
  EXPECT_EQ(language_label("pt"), "pt");
  EXPECT_EQ(language_label("ZH"), "ZH");  // codes are exact
  EXPECT_EQ(language_label(""), "");
  EXPECT_TRUE(is_translation_language("ru"));
  EXPECT_FALSE(is_translation_language("EN"));
  EXPECT_FALSE(is_translation_language("pt"));
}

}  // namespace
}  // namespace brevant::core
