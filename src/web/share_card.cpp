/*
 * Turns archive totals into one SVG string. The format functions first make the display text of
 * the numbers, the grid cells are collected next, and the markup is then appended to a single
 * string in paint order, background before frame before text. Text content passes through
 * text_element, which escapes it, while fixed markup and attribute strings go in as they are. No
 * clock, file or shared state is read, so the result depends on the two arguments alone.
 */
#include "web/share_card.h"

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/config/settings.h"
#include "utils/time.h"

namespace brevant::web {
namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;

std::string fixed(double value, int decimals) {
  char buffer[64];
  // snprintf cuts its output at the buffer size. 64 characters are enough for the callers here,
  // whose values come from 64-bit integers and so have at most 19 digits before the point.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// "1234567" -> "1,234,567"; a leading minus sign stays in front.
std::string with_separators(std::string digits) {
  const std::size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
  // Runs from the right end so that an insertion never moves a position still to be visited. For
  // "1234567" i is 7, then 4, giving "1234,567" and "1,234,567", and the loop stops at 1. A minus
  // sign raises the limit by one, so "-123" gets no comma behind the sign.
  for (std::size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

// Only the content is escaped. The attributes are appended raw and have to be well-formed markup
// already.
void text_element(std::string& out, int x, int y, std::string_view attributes, std::string_view content) {
  out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" ";
  out += attributes;
  out += ">";
  out += escape_text(content);
  out += "</text>\n";
}

}  // namespace

std::string format_count(std::int64_t value) {
  // Negative values of any size end here too, so the branches below see only values from 10000 up.
  if (value < 10000) return with_separators(std::to_string(value));
  const double units = static_cast<double>(value) / 10000.0;
  if (units < 1000) return fixed(units, 1) + " 万";
  // The separators are counted from the last character, so the text must have no decimals:
  // 12345678 is 1234.5678 units and becomes "1,235 万".
  return with_separators(fixed(units, 0)) + " 万";
}

std::string format_bytes(std::int64_t value) {
  // The largest unit that fits is taken, so the order of these tests matters. 1572864 bytes fail
  // this one and become "1.5 MB"; a negative value fails them all and is printed in bytes.
  if (value >= kGiB) {
    const double gib = static_cast<double>(value) / static_cast<double>(kGiB);
    return fixed(gib, gib < 100 ? 1 : 0) + " GB";
  }
  if (value >= kMiB) return fixed(static_cast<double>(value) / static_cast<double>(kMiB), 1) + " MB";
  if (value >= kKiB) return fixed(static_cast<double>(value) / static_cast<double>(kKiB), 0) + " KB";
  return std::to_string(value) + " B";
}

std::optional<std::string> format_span(const std::optional<std::string>& earliest,
                                       const std::optional<std::string>& latest) {
  if (!earliest || !latest) return std::nullopt;
  const auto first = parse_iso(*earliest);
  const auto last = parse_iso(*latest);
  if (!first || !last) return std::nullopt;
  // Whole days, rounded down as a calendar difference is.
  const auto days = std::chrono::floor<std::chrono::days>(*last - *first).count();
  // A latest time before the earliest gives a negative count and ends here too. 89 days and 23
  // hours count as 89.
  if (days < 90) return std::nullopt;
  const double years = static_cast<double>(days) / 365.25;
  // 365 days are 0.9993 years and still read "12 个月"; 366 days are the first to read "1.0 年".
  if (years >= 1) return fixed(years, 1) + " 年";
  const auto months = std::max<std::int64_t>(1, days / 30);
  return std::to_string(months) + " 个月";
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character are all 0x80
  // or above and cannot be taken for markup.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t':
      case '\n':
      case '\r': out += c; break;
      default:
        // Other control characters cannot stand in an XML document at all.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

std::string generate_share_card_svg(const ShareCardStats& stats, const config::Settings& settings) {
  struct Cell {
    std::string value;
    const char* label;
  };
  std::vector<Cell> cells = {
      {format_count(stats.incoming), "收件归档"},
      {format_count(stats.sent), "发出邮件"},
      {format_count(stats.threads), "邮件会话"},
      {stats.analysis_runs == 0 ? std::string("—") : std::to_string(stats.analysis_runs), "AI 分析"},
      {format_bytes(stats.blob_bytes), "本地占用"},
  };
  // The one optional cell comes last, so leaving it out opens no gap in the grid.
  if (auto span = format_span(stats.earliest, stats.latest)) cells.push_back({*span, "时间跨度"});

  std::string out;
  out.reserve(4096);
  out +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"640\" viewBox=\"0 0 1000 640\" "
      "font-family=\"-apple-system, 'PingFang SC', 'Microsoft YaHei', sans-serif\">\n"
      "<defs><linearGradient id=\"bg\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"#0b1220\"/><stop offset=\"1\" stop-color=\"#101a30\"/>"
      "</linearGradient></defs>\n"
      "<rect width=\"1000\" height=\"640\" rx=\"24\" fill=\"url(#bg)\"/>\n"
      "<rect x=\"24\" y=\"24\" width=\"952\" height=\"592\" rx=\"16\" fill=\"none\" stroke=\"#1e293b\" "
      "stroke-width=\"1.5\"/>\n"
      "<g transform=\"translate(70 84)\"><svg width=\"44\" height=\"44\" viewBox=\"0 0 64 64\" aria-hidden=\"true\">"
      "<rect width=\"64\" height=\"64\" rx=\"14\" fill=\"#2563eb\"/>"
      "<path d=\"M14 22h36v22a4 4 0 0 1-4 4H18a4 4 0 0 1-4-4V22Z\" fill=\"#ffffff\"/>"
      "<path d=\"M14 22l18 13 18-13\" fill=\"none\" stroke=\"#2563eb\" stroke-width=\"4\" stroke-linejoin=\"round\"/>"
      "</svg></g>\n";
  text_element(out, 132, 102, "fill=\"#e2e8f0\" font-size=\"26\" font-weight=\"600\"", "brevant");
  text_element(out, 132, 130, "fill=\"#64748b\" font-size=\"15\"", "隐私优先的本地邮件档案");
  text_element(out, 70, 268, "fill=\"#f8fafc\" font-size=\"96\" font-weight=\"700\" letter-spacing=\"-2\"",
               format_count(stats.messages));
  text_element(out, 70, 316, "fill=\"#94a3b8\" font-size=\"22\"", "封邮件，全部归档在本机 · 原始字节不可变");
  out += "<rect x=\"70\" y=\"392\" width=\"860\" height=\"1\" fill=\"#1e293b\"/>\n";
  out += "<style>.v{fill:#e2e8f0;font-size:34px;font-weight:600}.l{fill:#64748b;font-size:15px}</style>\n";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Three columns from x 70, 287 apart, and rows 62 apart from y 446. The sixth cell (i = 5)
    // lands at x 644, y 508 with its label at 538, just above the divider at 548; a seventh would
    // start a row at 570, across the footer.
    const int x = 70 + static_cast<int>(i % 3) * 287;
    const int y = 446 + static_cast<int>(i / 3) * 62;
    text_element(out, x, y, "class=\"v\"", cells[i].value);
    text_element(out, x, y + 30, "class=\"l\"", cells[i].label);
  }
  out += "<rect x=\"70\" y=\"548\" width=\"860\" height=\"1\" fill=\"#1e293b\"/>\n";
  // The address comes from the settings and is escaped like other content; a bare "&" in it would
  // make the document invalid XML.
  text_element(out, 70, 586, "fill=\"#94a3b8\" font-size=\"16\"",
               "数据永不离开你的电脑 · " + settings.outbound.brand_footer_url);
  out += "</svg>\n";
  return out;
}

}  // namespace brevant::web
