#pragma once
// The two ways the parser turns bytes into text, in one place: exactly by a
// declared label (the decoded-header mode and the first body reading), and by
// the archive's decoding policy (ladders and the undeclared chain).
#include <optional>
#include <string>
#include <string_view>

namespace brevant::archive::internal {

// Decodes by `label` alone, undecodable sequences as U+FFFD; nullopt when the
// converter does not know the label.
std::optional<std::string> decode_exact_replace(std::string_view bytes, std::string_view label);

// Raw bytes read as UTF-8, each bad sequence as U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// The archive's policy (declared set, its family, replacement last).
std::string decode_policy(std::string_view bytes, std::optional<std::string_view> label);

// Visible text of an HTML document.
std::string html_text(std::string_view html);

// Number of U+FFFD in the text.
std::size_t count_replacements(std::string_view text);

}  // namespace brevant::archive::internal
