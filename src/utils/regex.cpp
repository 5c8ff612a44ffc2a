/*
 * Wraps PCRE2 for searching, matching and replacing in UTF-8 text. Each Regex compiles its pattern
 * twice: one code may match anywhere, the other must cover the whole subject. Both are executed by
 * run, which turns the library's result into a Match, nullopt or an exception. find_all repeats
 * run along the subject, and replace_all builds its text from that list.
 */
#include "utils/regex.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "utils/error.h"

namespace brevant {

struct Regex::Impl {
  std::string pattern;  // for errors
  pcre2_code* code = nullptr;
  pcre2_code* anchored = nullptr;
  // Freeing null does nothing, so when the second compile throws in the constructor, the first
  // code is still released.
  ~Impl() {
    pcre2_code_free(code);
    pcre2_code_free(anchored);
  }
};

namespace {

pcre2_code* compile(std::string_view pattern, uint32_t flags) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_MATCH_INVALID_UTF, broken UTF-8 in a subject is never matched but does not make the
  // whole match fail.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw ValueError("invalid regular expression " + std::string(pattern) + ": " +
                     reinterpret_cast<const char*>(buf));
  }
  return code;
}

}  // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
  uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  impl_->pattern = std::string(pattern);
  impl_->code = compile(pattern, flags);
  // Checking the span of an ordinary search would not do: for "a|ab" on "ab" it stops at "a",
  // while this code backtracks to "ab".
  impl_->anchored = compile(pattern, flags | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// Defined here because destroying impl_ needs the complete Impl.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

std::optional<Regex::Match> run(const std::string& pattern, pcre2_code* code, std::string_view subject,
                                std::size_t start) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                       md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
      throw RegexLimitError("正则匹配超出回溯上限: " + pattern);
    }
    throw RuntimeError("regular expression match failed");
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t pairs = pcre2_get_ovector_count(md);
  Regex::Match m;
  m.begin = ov[0];
  m.end = ov[1];
  for (uint32_t k = 0; k < pairs; ++k) {
    // Unmatched groups keep their place as nullopt. For "(a)|(b)|(c)" on "b", rc is 3: group 1 is
    // unset, group 2 is "b", and group 3 lies past rc.
    if (static_cast<int>(k) < rc && ov[2 * k] != PCRE2_UNSET) {
      m.groups.emplace_back(subject.substr(ov[2 * k], ov[2 * k + 1] - ov[2 * k]));
    } else {
      m.groups.emplace_back(std::nullopt);
    }
  }
  pcre2_match_data_free(md);
  return m;
}

}  // namespace

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  // Passes the whole subject with an offset, not a substring, so lookbehinds and "^" still see
  // what precedes `start`.
  return run(impl_->pattern, impl_->code, subject, start);
}

bool Regex::full_match(std::string_view subject) const {
  return run(impl_->pattern, impl_->anchored, subject, 0).has_value();
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = run(impl_->pattern, impl_->code, subject, pos);
    if (!m) break;
    // An empty match must still advance, or the loop would not end: "a*" on "ba" gives [0,0),
    // [1,2) and [2,2), then pos 3 stops it.
    std::size_t next = m->end > m->begin ? m->end : m->end + 1;
    // Stay on a code-point boundary after an empty match.
    while (m->end == m->begin && next < subject.size() &&
           (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
      ++next;
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  // Matches come in order without overlap, so `last` only moves forward. The replacement goes in
  // literally: "$1" is not expanded.
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin - last));
    out.append(replacement);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace brevant
