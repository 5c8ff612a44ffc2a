#pragma once
// The share card: one SVG document showing how large the local archive is,
// made from aggregate numbers only (counts, bytes, a time span), never an
// address, a subject or any content. Rendered locally and deterministically:
// equal numbers give equal bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::config {
struct Settings;
}

namespace brevant::web {

// The numbers on the card; missing ones count 0 or nothing.
struct ShareCardStats {
  std::int64_t messages = 0;
  std::int64_t incoming = 0;
  std::int64_t sent = 0;
  std::int64_t threads = 0;
  std::int64_t analysis_runs = 0;
  std::int64_t blob_bytes = 0;
  std::optional<std::string> earliest;  // ISO 8601
  std::optional<std::string> latest;
};

// Below 10000 the integer with "," between thousands; from 10000 the value
// in units of 10000 and " 万", with one decimal below 1000 units, else
// rounded with thousands separators.
std::string format_count(std::int64_t value);
// "B", "KB" (no decimals), "MB" (one decimal), "GB" (one decimal below 100,
// none from 100), in binary units, rounded to nearest.
std::string format_bytes(std::int64_t value);
// "x.x 年" from a year on, "N 个月" from 90 days; nothing below 90 days or
// when either time is missing or not ISO 8601.
std::optional<std::string> format_span(const std::optional<std::string>& earliest,
                                       const std::optional<std::string>& latest);
// "&", "<", ">" and '"' as entities; control characters other than tab, line
// feed and carriage return, which XML cannot hold, dropped.
std::string escape_text(std::string_view text);

// The card; the footer names the product website (outbound.brand_footer_url).
std::string generate_share_card_svg(const ShareCardStats& stats, const config::Settings& settings);

}  // namespace brevant::web
