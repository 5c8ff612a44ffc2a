#pragma once
// clean_body_excerpt: the conservative noise filter applied to a mail body
// before it goes into a prompt. It drops quoted lines, forward separators with
// the header block after them, everything from a signature delimiter or a
// mobile-client tail on, and surplus blank lines; in doubt it keeps text. It
// only shapes prompts: stored bytes and derived body text never change.
#include <optional>
#include <string>
#include <string_view>

namespace brevant::analysis {

// Header-like lines dropped only in runs of at least this many.
inline constexpr std::size_t HEADER_RUN_MIN = 2;

// The cleaned text, trimmed; empty for an absent or empty input.
std::string clean_body_excerpt(std::optional<std::string_view> text);

}  // namespace brevant::analysis
