// Shared route helpers: the account filter and the analysis-run wire form.
#include <gtest/gtest.h>

#include "api/route_helpers.h"
#include "app/archive_runtime.h"
#include "storage/records.h"
#include "storage/writers.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::test {
namespace {

// Calls the shared route helpers directly, with no HTTP in between. Where a helper needs stored
// data, the test first seeds an archive in a temporary directory, then opens a runtime on it and
// closes that at the end. The other tests fill in records by hand and check only how the helper
// maps them.
TEST(ArchiveAccountScope, KnownRegistryOrArchivedAccountsOnly) {
  // Declared before the runtime and so destroyed after it: the directory outlives the object that
  // keeps its files there.
  TempDir dir;
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = (dir.path() / "archive").string();
  app::ArchiveRuntime runtime(settings);
  runtime.initialize();
  {
    auto conn = runtime.database().session();
    storage::Account row;
    row.email_address = "kept@example.com";  // removed from the registry, mail kept
    storage::insert_account(conn, row);
  }
  // No account asked for means no filter, not an error.
  EXPECT_EQ(api::archive_account_scope(runtime, std::nullopt), std::nullopt);
  EXPECT_EQ(api::archive_account_scope(runtime, std::string("  Kept@Example.COM ")), "kept@example.com");
  try {
    (void)api::archive_account_scope(runtime, std::string(" Nobody@Example.com"));
    ADD_FAILURE() << "an unknown account was accepted";
  } catch (const api::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    // The message and params echo the input untrimmed: the two spaces after the colon are the
    // message's own and the leading one of the input.
    EXPECT_EQ(e.detail().dump(),
              R"({"code":"account.unknown","message":"未知账户:  Nobody@Example.com","params":{"account":" Nobody@Example.com"}})");
  }
  runtime.close();
}

TEST(AnalysisValue, OutputOnlyWhenItIsAnObject) {
  storage::AnalysisRun run;
  run.id = 3;
  run.status = "completed";
  run.created_at = from_unix_seconds(0);
  // One run is reused with its output replaced on each pass. "[1,2]" is valid JSON but no object,
  // and "not json" does not parse; both end as null instead of failing the whole value.
  for (const auto& [stored, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {R"({"summary":"x"})", R"({"summary":"x"})"}, {"[1,2]", "null"}, {"not json", "null"}, {std::nullopt, "null"}}) {
    run.output_json = stored;
    const api::Json value = api::analysis_value(run);
    EXPECT_EQ(value["output"].dump(), expected);
    EXPECT_EQ(value["created_at"], "1970-01-01T00:00:00+00:00");
    EXPECT_TRUE(value["completed_at"].is_null());
  }
  EXPECT_EQ(api::analysis_value(run).begin().key(), "id");
}

TEST(InlineImages, CidsReferencedByTheHtmlBody) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "archive";
  // One HTML part names two cids, logo@x in an img and not-an-image@x in a link; only the img one
  // may come back.
  const std::string raw =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: pic\r\nMessage-ID: <m1@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>hi <img src=\"cid:logo@x\"> <a href=\"cid:not-an-image@x\">x</a></p>\r\n"
      "--b\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "iVBORw0KGgo=\r\n--b--\r\n";
  storage::Id artifact = 0;
  {
    // The builder goes out of scope before the runtime opens the same root.
    ArchiveBuilder builder(root);
    artifact = builder.add(Bytes(raw)).artifact_id;
  }
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = root.string();
  app::ArchiveRuntime runtime(settings);
  runtime.initialize();
  std::vector<storage::MimePart> html_parts;
  {
    auto conn = runtime.database().session();
    auto stmt = conn.prepare("SELECT id FROM mime_parts WHERE artifact_id = ? AND content_type = 'text/html'");
    stmt.bind_all(artifact);
    for (const auto& row : stmt.rows()) {
      // The id, artifact and content type are all the helper is given; it has to fetch the body
      // text from the archive itself.
      storage::MimePart part;
      part.id = row.get<storage::Id>(0);
      part.artifact_id = artifact;
      part.content_type = "text/html";
      html_parts.push_back(part);
    }
  }
  // Exactly one part must be found, or the cid check below would not be about this HTML.
  ASSERT_EQ(html_parts.size(), 1u);
  EXPECT_EQ(api::referenced_inline_cids(api::decoded_html_parts(runtime, html_parts)), (std::set<std::string>{"logo@x"}));
  // A part that cannot be read hides nothing and fails nothing.
  storage::MimePart missing;
  missing.id = 999999;
  EXPECT_TRUE(api::referenced_inline_cids(api::decoded_html_parts(runtime, {missing})).empty());
  runtime.close();
}

TEST(InlineImages, ReferencedRasterImagesOnlyWhateverTheirDisposition) {
  const std::set<std::string> referenced = {"logo@x", "chart@x"};
  struct Case {
    const char* content_type;
    std::optional<std::string> content_id;
    bool attachment;
    bool inline_expected;
  };
  // The JPEG row shows that the type is matched in any case and that a content id may come without
  // angle brackets. SVG stays out even though its id is referenced, since it is not a raster
  // format.
  const Case cases[] = {
      {"image/png", "<logo@x>", true, true},   // marked as an attachment, still inline
      {"IMAGE/JPEG", "chart@x", false, true},
      {"image/svg+xml", "<logo@x>", false, false},
      {"image/png", "<other@x>", false, false},
      {"image/png", std::nullopt, false, false},
      {"image/png", "<>", false, false},
  };
  for (const Case& c : cases) {
    storage::MimePart part;
    part.content_type = c.content_type;
    part.content_id = c.content_id;
    part.is_attachment = c.attachment;
    EXPECT_EQ(api::is_inline_image_part(part, referenced), c.inline_expected) << c.content_type;
  }
}

}  // namespace
}  // namespace brevant::test
