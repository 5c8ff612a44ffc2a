/*
 * Runs a table of strings through is_plausible_address: exactly one '@' with text on both sides
 * passes, white space in any tested place fails, be it ASCII or Unicode, and letters outside ASCII
 * are accepted.
 */
#include "utils/address.h"

#include <gtest/gtest.h>

namespace brevant {
namespace {

TEST(PlausibleAddress, OneAtWithTextAroundAndNoSpace) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"a@b", true},
      {"名字@例子.中国", true},
      {"a.b+tag@sub.example.com", true},
      {"", false},
      {"@b", false},
      {"a@", false},
      {"ab", false},
      {"a@b@c", false},
      {"a b@c", false},
      {"a@b\tc", false},
      {"a@b\xE3\x80\x80", false},  // U+3000 ideographic space
      {"a@b\xC2\xA0", false},      // U+00A0
      {" a@b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plausible_address(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace brevant
