// Fills a fresh archive at argv[1] through the real writers, for the
// end-to-end run of `brevant mcp` with the MCP client (tests/mcp).
#include <iostream>
#include <string>

#include "support/archive_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mcp_e2e_archive <data root>\n";
    return 2;
  }
  brevant::test::ArchiveBuilder builder(argv[1]);
  brevant::test::MessageSpec quote;
  quote.subject = "季度报价 Q3";
  quote.message_id = "<quote@example.com>";
  quote.body = "报价如下：每套 1200 元，含税。";
  builder.add(quote, brevant::test::location(1));
  brevant::test::MessageSpec lunch;
  lunch.from = "Carol <carol@example.com>";
  lunch.subject = "Lunch on Friday";
  lunch.message_id = "<lunch@example.com>";
  lunch.date = "Tue, 02 Jun 2026 12:00:00 +0000";
  lunch.body = "Shall we meet at noon?";
  builder.add(lunch, brevant::test::location(2));
  // An attachment past what one answer carries inline (5 MiB): bytes
  // 0..250 over and over, so that a range read out of place shows.
  std::string bytes(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  brevant::test::MessageSpec scans;
  scans.from = "Dave <dave@example.com>";
  scans.to = "me@example.com";
  scans.subject = "Scans";
  scans.date = "Wed, 03 Jun 2026 08:00:00 +0000";
  scans.message_id = "<scans@example.com>";
  scans.body = "The scans.";
  builder.add(brevant::test::with_attachment(scans, "scans.bin", bytes), brevant::test::location(3));
  return 0;
}
