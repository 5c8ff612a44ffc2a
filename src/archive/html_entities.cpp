/*
 * Looks up named references by binary search over the generated table, which must stay sorted by
 * name in byte order; the result is a view of the entry's text.
 */
#include "archive/html_entities.h"

#include <algorithm>
#include <iterator>

namespace brevant::archive {
namespace {

struct EntityEntry {
  std::string_view name;
  std::string_view text;
};

#include "archive/html_entities_table.inc"

}  // namespace

std::optional<std::string_view> html_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const EntityEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not below the wanted one, so an exact comparison must follow.
  if (it == std::end(kEntities) || it->name != name) return std::nullopt;
  return it->text;
}

std::size_t html_entity_longest_name() { return kLongestEntityName; }
std::size_t html_entity_longest_legacy_name() { return kLongestLegacyEntityName; }

}  // namespace brevant::archive
