#pragma once
// The HTML5 named character references, generated into the source from
// tools/data/html5_entities.tsv (see tools/gen_html_entities.py).
#include <cstddef>
#include <optional>
#include <string_view>

namespace brevant::archive {

// The UTF-8 text of the reference `name`, written as in the table: with its
// ";" ("amp;"), or without it for the legacy names that may omit it ("amp").
std::optional<std::string_view> html_entity(std::string_view name);

// Longest name in the table (";" included), and longest legacy name.
std::size_t html_entity_longest_name();
std::size_t html_entity_longest_legacy_name();

}  // namespace brevant::archive
