/*
 * These helpers back the cold-archive tests: they build and alter packs and ZIP containers as byte
 * strings, and set up a small archive with a service over it. The fixture's constructor wires
 * database, query host and service together, and a test then calls fill() when it needs messages.
 * Services made by new_service() share the fixture's database, blobs and host, so a second one
 * sees what the first left behind.
 */
#include "cold_fixture.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "storage/sqlite.h"

namespace brevant::archive::test_cold {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that can't be opened inserts no characters, so the result is an empty string rather
  // than an error.
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string encrypt_bytes(const std::string& container, const std::string& password, std::uint32_t n) {
  test::TempDir tmp;
  write_bytes(tmp / "in", container);
  const int in = ::open((tmp / "in").c_str(), O_RDONLY);
  const int out = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Encryption works between descriptors, so the bytes pass through files and are read back by
  // path once both are closed.
  encrypt_stream(in, out, password, n);
  ::close(in);
  ::close(out);
  return read_file(tmp / "out");
}

void replace_zip_entry(const fs::path& path, const std::string& name, const std::string& bytes) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(z, nullptr);
  // A missing name gives -1, and the assertion then ends the helper before anything is replaced.
  const zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  ASSERT_GE(index, 0);
  // libzip keeps the buffer until zip_close.
  static std::string kept;
  kept = bytes;
  zip_source_t* src = zip_source_buffer(z, kept.data(), kept.size(), 0);
  ASSERT_EQ(zip_file_replace(z, static_cast<zip_uint64_t>(index), src, 0), 0);
  // The new bytes reach the file only here.
  ASSERT_EQ(zip_close(z), 0);
}

// dir_ is declared before builder_, so its path exists when the builder is constructed.
ColdFixture::ColdFixture() : builder_(dir_.path()) {
  settings_.archive.data_root = dir_.path().string();
  host_ = std::make_shared<storage::MailQueryHost>(storage::MailQueryHost{builder_.database(), settings_});
  service_ = new_service();
}

std::unique_ptr<ColdArchiveService> ColdFixture::new_service(ColdArchiveOptions options) {
  options.scrypt_n = 16384;
  // The lambda holds its own shared pointer, which keeps the host alive without capturing the
  // fixture.
  auto host = host_;
  return std::make_unique<ColdArchiveService>(builder_.database(), builder_.blobs(), builder_.service(), root(),
                                              [host] { return host; }, COLD_DEFAULT_MAX_BLOB_BYTES,
                                              COLD_DEFAULT_MAX_TOTAL_BYTES, std::move(options));
}

void ColdFixture::fill() {
  std::vector<storage::Id> ids;
  for (int day = 1; day <= 4; ++day) {
    char date[64];
    std::snprintf(date, sizeof date, "%02d Jun 2026 09:00:00 +0000", day);
    ids.push_back(builder_
                      .add({.subject = "Day " + std::to_string(day), .message_id = "<d" + std::to_string(day) + "@x>",
                            .date = date, .body = "Body of day " + std::to_string(day)},
                           test::location(day, "INBOX", "me@example.com", "inbox", {"\\Seen"}))
                      .artifact_id);
  }
  // ids[1] is day 2. The UPDATE handles an existing state row; the INSERT adds one if there is
  // none and is ignored on a uniqueness conflict.
  auto s = builder_.database().session();
  s.execute("UPDATE local_message_states SET is_read = 1, is_starred = 1 WHERE artifact_id = ?", ids[1]);
  s.execute(
      "INSERT OR IGNORE INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 1, 1, 0)",
      ids[1]);
  s.execute(
      "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version,"
      " input_sha256, status, output_json) VALUES (?, 'classification', 'llm', 'm', 'r', 'v1', 'x', 'succeeded',"
      " '{\"category\": \"work\"}')",
      ids[1]);
}

ColdSelection ColdFixture::before(int year, unsigned month, unsigned day) const {
  ColdSelection s;
  // The cutoff is midnight UTC at the start of that day: before(2026, 6, 3) gives 2026-06-03
  // 00:00.
  s.before = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
  return s;
}

std::vector<std::string> ColdFixture::cold_entries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(cold())) out.push_back(e.path().filename().string());
  // Directory iteration order is unspecified, so sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

bool ColdFixture::blobs_intact() {
  auto s = builder_.database().session();
  auto stmt = s.prepare("SELECT relative_key FROM blobs");
  for (const auto& row : stmt.rows()) {
    // Checks existence, not content; with no blob rows the answer is true.
    if (!fs::exists(builder_.blobs().root() / row.get<std::string>(0))) return false;
  }
  return true;
}

}  // namespace brevant::archive::test_cold

namespace brevant::archive::test_cold {
std::string make_container(const std::vector<std::pair<std::string, std::string>>& entries) {
  test::TempDir tmp;
  const fs::path path = tmp / "c.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // libzip reads these buffers at zip_close, so they point into the caller's entries, which
    // outlive the call.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, 0);
    EXPECT_GE(idx, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return read_file(path);
}
}  // namespace brevant::archive::test_cold
