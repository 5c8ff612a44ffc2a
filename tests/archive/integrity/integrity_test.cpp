/*
 * Builds a throwaway archive, damages its files in known ways, and compares what the integrity
 * checker reports with what was done. Messages go in through the archive builder and their storage
 * keys come back from the database, so a test can reach a blob on disk behind the archive's back.
 */
#include "archive/integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::archive {
namespace {

class IntegrityTest : public ::testing::Test {
 protected:
  IntegrityTest() : archive_(dir_.path()), checker_(archive_.database(), archive_.blobs()) {}
  std::string key_of(const std::string& subject) {
    test::MessageSpec spec;
    spec.subject = subject;
    spec.message_id = "<" + subject + "@x.test>";
    auto id = archive_.add(spec).artifact_id;
    auto conn = archive_.database().session();
    return *conn.scalar<std::string>(
        "SELECT b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE m.id = ?", id);
  }
  // Members are initialised in this order: the archive needs the directory's path, and the checker
  // needs the archive's database and blobs.
  test::TempDir dir_;
  test::ArchiveBuilder archive_;
  ArchiveIntegrityChecker checker_;
};

TEST_F(IntegrityTest, FindsMissingCorruptAndUnreferencedFiles) {
  const std::string gone = key_of("gone");
  const std::string changed = key_of("changed");
  key_of("fine");
  IntegrityReport clean = checker_.check(true);
  EXPECT_TRUE(clean.ok());
  EXPECT_EQ(clean.checked, 3);

  std::filesystem::remove(archive_.blobs().resolve(gone));
  {
    // Opening for both reading and writing keeps the existing content; out alone would truncate
    // the file. One byte changes and the length does not.
    std::fstream f(archive_.blobs().resolve(changed), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('X');
  }
  // A file stored with no row naming it (as a rolled-back ingestion leaves).
  const std::string stray = archive_.blobs().put_bytes(std::string_view("stray bytes")).relative_key;

  IntegrityReport report = checker_.check(true);
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.checked, 3);
  EXPECT_EQ(report.missing, std::vector<std::string>{gone});
  EXPECT_EQ(report.corrupt, std::vector<std::string>{changed});
  EXPECT_EQ(report.unreferenced, std::vector<std::string>{stray});
}

TEST_F(IntegrityTest, KeepsTheReportUntilForcedOrReset) {
  const std::string key = key_of("one");
  EXPECT_TRUE(checker_.check().ok());
  std::filesystem::remove(archive_.blobs().resolve(key));
  EXPECT_TRUE(checker_.check().ok()) << "a fresh report is reused";
  EXPECT_FALSE(checker_.check(true).ok()) << "a forced check scans again";
  EXPECT_FALSE(checker_.check().ok()) << "and its report replaces the cache";
  // The cached report predates this file, so an unforced check still lists nothing; after the
  // reset the next one scans and finds it.
  archive_.blobs().put_bytes(std::string_view("stray"));
  EXPECT_TRUE(checker_.check().unreferenced.empty());
  checker_.reset();
  EXPECT_EQ(checker_.check().unreferenced.size(), 1u);
}

}  // namespace
}  // namespace brevant::archive
