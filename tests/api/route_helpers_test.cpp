// Shared route helpers: the account filter and the analysis-run wire form.
#include <gtest/gtest.h>

#include "api/route_helpers.h"
#include "app/archive_runtime.h"
#include "storage/records.h"
#include "storage/writers.h"
#include "support/temp_dir.h"

namespace brevant::test {
namespace {

TEST(ArchiveAccountScope, KnownRegistryOrArchivedAccountsOnly) {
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
  EXPECT_EQ(api::archive_account_scope(runtime, std::nullopt), std::nullopt);
  EXPECT_EQ(api::archive_account_scope(runtime, std::string("  Kept@Example.COM ")), "kept@example.com");
  try {
    (void)api::archive_account_scope(runtime, std::string(" Nobody@Example.com"));
    ADD_FAILURE() << "an unknown account was accepted";
  } catch (const api::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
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

}  // namespace
}  // namespace brevant::test
