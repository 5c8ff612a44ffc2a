#pragma once
// Helpers shared by the orchestrator's task families; not a public interface.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_service.h"
#include "analysis/threading.h"
#include "storage/database.h"
#include "storage/records.h"
#include "utils/json.h"

namespace brevant::analysis::internal {

// The last THREAD_SUMMARY_MAX_MEMBERS member ids, oldest first.
std::vector<storage::Id> analysis_window(const ThreadInfo& info);
// raw_sha256 by id of those ids that exist, in one read.
std::map<storage::Id, std::string> raw_hashes(storage::ArchiveDatabase& database, const std::vector<storage::Id>& ids);
// id, raw_sha256, subject, from_json, sent_at and body_text of the ids that
// exist, in one read.
std::map<storage::Id, storage::MessageArtifact> load_artifacts(storage::ArchiveDatabase& database,
                                                               const std::vector<storage::Id>& ids);
// "%Y-%m-%d %H:%M" in UTC; empty when unknown.
std::string minutes_text(const std::optional<UtcTime>& at);
// A stored output that is a JSON object, or nothing.
std::optional<json::Json> parse_object(const std::optional<std::string>& text);
// ISO 8601, or null when the row has no creation time.
json::Json created_at_value(const AnalysisRun& run);
// The display name of the first From entry, else its address, else the
// catalogue's unknown-sender text; the address (lower case) as well.
struct SenderText {
  std::string text;
  std::string address;
};
SenderText sender_text(const std::string& from_json, const std::string& language);

}  // namespace brevant::analysis::internal
