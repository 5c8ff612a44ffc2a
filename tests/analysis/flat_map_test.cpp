#include "analysis/internal/flat_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant::analysis::internal {
namespace {

TEST(FlatTextMap, KeepsEveryKeyThroughGrowth) {
  // Enough keys to rehash several times; keys that share prefixes, lengths
  // around the 8-byte step, and the empty key.
  std::vector<std::string> keys{""};
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::string(static_cast<std::size_t>(i % 17), 'x') + std::to_string(i));
  FlatTextMap map;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bool inserted;
    EXPECT_EQ(map.find_or_insert(keys[i], static_cast<std::int32_t>(i), inserted), static_cast<std::int32_t>(i));
    EXPECT_TRUE(inserted) << keys[i];
  }
  EXPECT_EQ(map.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string copy = keys[i];  // found by text, not by address
    const std::int32_t* found = map.find(copy);
    ASSERT_TRUE(found) << keys[i];
    EXPECT_EQ(*found, static_cast<std::int32_t>(i));
    bool inserted;
    map.find_or_insert(copy, -1, inserted);
    EXPECT_FALSE(inserted);
  }
  EXPECT_FALSE(map.find("k"));
  EXPECT_FALSE(map.find("kxx"));
}

TEST(TextArena, ViewsStayValidAcrossBlocks) {
  TextArena arena;
  std::vector<std::string_view> views;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 90), 'a' + i % 26) + "#" + std::to_string(i));
  texts.push_back(std::string(200'000, 'z'));  // larger than a block
  for (const std::string& t : texts) views.push_back(arena.store(t));
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(views[i], texts[i]);
}

}  // namespace
}  // namespace brevant::analysis::internal
