#pragma once
// The "Kind: message" of what `fn` raises, or "no error", for tables of
// expected refusals.
#include <string>
#include <utility>

#include "utils/error.h"

namespace brevant::test {

template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const Error& e) {
    return e.describe();
  }
  return "no error";
}

}  // namespace brevant::test
