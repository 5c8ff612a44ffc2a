#pragma once
// A small archive built through the real writers and a cold-archive service
// over it (scrypt at its smallest cost, so packs are quick to make).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/cold/cold_archive.h"
#include "core/config/settings.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::archive::test_cold {

namespace fs = std::filesystem;

inline constexpr const char* kPassword = "correct horse";

// Reads the whole file.
std::string read_file(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);
// A pack of `container` bytes under `password` (N = 16384).
std::string encrypt_bytes(const std::string& container, const std::string& password = kPassword,
                          std::uint32_t n = 16384);
// Rewrites one entry of a ZIP file with other bytes.
void replace_zip_entry(const fs::path& zip, const std::string& name, const std::string& bytes);

class ColdFixture : public ::testing::Test {
 protected:
  ColdFixture();
  fs::path root() const { return dir_.path(); }
  fs::path cold() const { return root() / "cold"; }
  test::ArchiveBuilder& archive() { return builder_; }
  ColdArchiveService& service() { return *service_; }
  // A fresh service over the same archive (what the next start builds).
  std::unique_ptr<ColdArchiveService> new_service(ColdArchiveOptions options = {});
  // Four dated inbox messages (1 to 4 June 2026), the second read and
  // starred and classified "work".
  void fill();
  ColdSelection before(int year, unsigned month, unsigned day) const;
  // Entry names of the cold folder, sorted.
  std::vector<std::string> cold_entries() const;
  // Whether every blob row's file exists.
  bool blobs_intact();

  test::TempDir dir_;
  config::Settings settings_;
  test::ArchiveBuilder builder_;
  std::shared_ptr<storage::MailQueryHost> host_;
  std::unique_ptr<ColdArchiveService> service_;
};

}  // namespace brevant::archive::test_cold

namespace brevant::archive::test_cold {
// A ZIP container of (name, bytes) entries, stored in that order.
std::string make_container(const std::vector<std::pair<std::string, std::string>>& entries);
}  // namespace brevant::archive::test_cold
