#pragma once
// Synthetic archives for benchmarks, written through the storage writers (no
// raw SQL), so their rows look like what ingestion stores: address lists in
// the stored JSON form, MIME parts, locations with events, local state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/config/settings.h"
#include "storage/database.h"

namespace brevant::bench {

struct ArchiveFixtureOptions {
  std::int64_t messages = 100000;
  int accounts = 2;
  // Messages per write transaction.
  int batch = 5000;
  std::uint64_t seed = 20240601;
  // Called after each committed batch with the messages written so far.
  std::function<void(std::int64_t)> progress;
};

struct ArchiveFixtureSummary {
  std::int64_t messages = 0;
  std::int64_t mime_parts = 0;
  std::int64_t entries = 0;
  std::int64_t events = 0;
  std::int64_t local_states = 0;
};

// Fills an initialised, empty archive. Deterministic for a given seed: the
// same options give the same rows.
ArchiveFixtureSummary build_synthetic_archive(storage::ArchiveDatabase& db, const ArchiveFixtureOptions& options);

// For benchmarks that keep their archive between runs: fills `db` with
// `messages` unless it already holds messages, prints which it did (and how
// long the fill took), and returns how many messages it holds.
std::int64_t fill_unless_filled(storage::ArchiveDatabase& db, std::int64_t messages);

// The settings of a benchmark's service over the archive in `dir`: data and
// backup roots and the mail-group file there, and the API token.
std::shared_ptr<config::Settings> service_settings(const std::filesystem::path& dir, const std::string& token);
// Creates the archive those settings name and fills it as fill_unless_filled
// does; returns how many messages it holds.
std::int64_t fill_service_archive(const config::Settings& settings, std::int64_t messages);

// A subject fragment of three Chinese characters and an address that only
// ever appears in Cc, both present in every fixture of at least 100 messages;
// full-text benchmarks search for them.
inline constexpr const char* kFixtureChineseTerm = "季度预";
inline constexpr const char* kFixtureCcOnlyAddress = "audit.cc@ledger.example";

}  // namespace brevant::bench
