// The purge of an account that really sent mail through an SMTP server.
#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "support/smtp_server.h"

namespace brevant::app::test_runtime {
namespace {

using PurgePeerTest = RuntimeTest;

// Sends one real mail so that the account owns a draft, its frozen version, a send attempt and an
// archived message, then checks that the purge takes them all.
TEST_F(PurgePeerTest, AnAccountThatSentMailThroughSmtpIsPurgedCompletely) {
  BREVANT_REQUIRE_SMTP_PEER();
  test::SmtpServer server({.auth_user = "a@x.test", .auth_password = "alpha"});
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: imap.x.test\n    smtp_server: " + server.host() +
                 "\n    smtp_port: " + std::to_string(server.port()) +
                 "\n    smtp_security: plain\n    password_env: PW_A\n");
  // Must equal the password the server was given, since the account reads it through PW_A.
  env_.set("PW_A", "alpha");
  RuntimeOptions opts = options();
  opts.smtp_factory = nullptr;  // the real transport
  ArchiveRuntime runtime(settings_, opts);
  runtime.initialize();

  storage::Id draft = frozen_draft(runtime, "a@x.test", std::nullopt, "to be purged");
  auto outcome = runtime.outbound_service()->send_draft(draft);
  ASSERT_EQ(outcome.status, "complete") << outcome.error.value_or("") << server.log();
  ASSERT_EQ(server.messages().size(), 1u);

  auto summary = runtime.purge_account(*runtime.find_account("a@x.test"));
  // The only message is the archived copy of the sent mail, with its one blob; nothing was ever
  // received.
  EXPECT_EQ(summary.deleted_artifacts, 1);
  EXPECT_EQ(summary.deleted_blobs, 1);
  auto conn = runtime.database().session();
  // Counts cannot be negative, so a sum of zero proves each of the six tables empty.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT (SELECT COUNT(*) FROM accounts) + (SELECT COUNT(*) FROM drafts)"
                                      " + (SELECT COUNT(*) FROM draft_versions) + (SELECT COUNT(*) FROM send_attempts)"
                                      " + (SELECT COUNT(*) FROM message_artifacts) + (SELECT COUNT(*) FROM blobs)"),
            0);
  // The registry still names it, so the policy step gives it a bare row again.
  {
    // apply_account_policy() asks for proof that the write lock is held. The scope frees the lock
    // again before the final count.
    RankedGuard guard(runtime.write_lock());
    runtime.apply_account_policy(storage::WriteLockHeld(guard.unique_lock()));
  }
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM accounts"), 1);
}

}  // namespace
}  // namespace brevant::app::test_runtime
