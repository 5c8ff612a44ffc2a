#pragma once
// PCRE2 in UTF and UCP modes; never std::regex. Patterns that must match ASCII
// digits only say [0-9], not \d.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace brevant {

// A match gave up at PCRE2's backtracking, depth or heap limit (a pattern
// with catastrophic backtracking against a long subject): the search is
// bounded instead of hanging, and the caller learns the pattern is at fault.
BREVANT_ERROR_KIND(RegexLimitError, RuntimeError);

class Regex {
 public:
  struct Options {
    bool caseless = false;
    bool multiline = false;
    bool dotall = false;
  };
  struct Match {
    std::size_t begin = 0, end = 0;                       // whole match, byte offsets
    std::vector<std::optional<std::string_view>> groups;  // group 0 is the whole match
  };

  // Throws ValueError naming the pattern's error.
  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match at or after byte offset `start`. RegexLimitError when PCRE2's
  // match limits end the search.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // Whole subject must match.
  bool full_match(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Replaces every match; `replacement` is literal text.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::vector<Match> find_all(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevant
