/*
 * Reduces a mail body to the text worth quoting in one forward pass over its lines. Each
 * right-trimmed line either ends the pass, is dropped, joins a pending run of header-like lines,
 * or is kept. A second loop then joins the kept lines and collapses blank ones.
 */
#include "analysis/excerpt.h"

#include <vector>

#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::analysis {

namespace {

struct Patterns {
  Regex quoted{R"(^\s*>)"};
  // The title between the marks is optional, so a bare rule of four or more marks matches too:
  // "----" splits into two pairs, while "---" is too short and stays as text.
  Regex separator{R"(^\s*[-=_*]{2,}\s*(?:原始邮件|转发邮件|转寄邮件|(?:forwarded|original|forward)\s+message)?\s*[-=_*]{2,}\s*$)",
                  {.caseless = true}};
  Regex header{R"(^\s*(?:发件人|收件人|抄送|日期|时间|主题|from|to|cc|sent|date|subject)\s*[:：])", {.caseless = true}};
  Regex signature{R"(^\s*--\s*$)"};
  Regex mobile_tail{R"(^\s*(?:sent\s+from\s+my\s+\w+|get\s+outlook\s+for\s+\w+|发自我的[\w\x{4e00}-\x{9fff}]+))",
                    {.caseless = true}};
};

const Patterns& patterns() {
  // Built on the first call and shared afterwards, so the expressions are not compiled again for
  // each mail.
  static const Patterns p;
  return p;
}

bool is_line_break(char32_t cp) {
  return cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
         cp == 0x2028 || cp == 0x2029;
}

// Lines at every Unicode line boundary (CR LF counts once); a final break
// does not start another line.
std::vector<std::string> split_lines(std::string_view text) {
  std::u32string u = unicode::to_u32(text);
  std::vector<std::string> lines;
  std::u32string current;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (!is_line_break(u[i])) {
      current.push_back(u[i]);
      continue;
    }
    if (u[i] == U'\r' && i + 1 < u.size() && u[i + 1] == U'\n') ++i;
    lines.push_back(unicode::from_u32(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(unicode::from_u32(current));
  return lines;
}

std::string rstrip(const std::string& line) {
  std::u32string u = unicode::to_u32(line);
  while (!u.empty() && unicode::is_python_space(u.back())) u.pop_back();
  return unicode::from_u32(u);
}

bool blank(const std::string& line) { return unicode::python_trim(line).empty(); }

}  // namespace

std::string clean_body_excerpt(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {};
  const Patterns& p = patterns();
  std::vector<std::string> kept;
  std::vector<std::string> header_run;
  // Settles the pending run before anything that follows it, which keeps the original order. A
  // lone "Date: Friday" goes back into the text; "From:" followed by "Date:" reaches
  // HEADER_RUN_MIN and is dropped.
  auto flush = [&] {
    if (header_run.size() < HEADER_RUN_MIN) kept.insert(kept.end(), header_run.begin(), header_run.end());
    header_run.clear();
  };
  for (const std::string& raw : split_lines(*text)) {
    const std::string line = rstrip(raw);
    if (p.signature.contains(line) || p.mobile_tail.contains(line)) break;
    // Skips without a flush, so a quoted line between two header lines does not split their run.
    if (p.quoted.contains(line)) continue;
    if (p.separator.contains(line)) {
      flush();
      continue;
    }
    if (p.header.contains(line)) {
      header_run.push_back(line);
      continue;
    }
    flush();
    kept.push_back(line);
  }
  // A run can still be pending when the text ends or a signature stops the loop.
  flush();
  std::string out;
  bool previous_blank = true;  // leading blank lines disappear
  bool first = true;
  for (const auto& line : kept) {
    const bool is_blank = blank(line);
    if (is_blank && previous_blank) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
    previous_blank = is_blank;
  }
  return unicode::python_trim(out);
}

}  // namespace brevant::analysis
