/*
 * Exercises the archive runtime from start to close on a real archive folder: recovery after a
 * crash, account and settings reloads, background work and lock order. Crashes are staged rather
 * than suffered: a first runtime closes normally, the test plants the rows or files that killed
 * work would leave, and a second runtime on the same root has to settle them. Tests that depend on
 * timing use hooks in the runtime options, held locks or open transactions to fix the moment, with
 * polling bounded where background progress is awaited. Registry files and password variables come
 * from the fixture, so a client can be had only after a test has set both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <sstream>

#include "archive/cold/cold_archive.h"
#include "support/fake_model_server.h"
#include "runtime_fixture.h"
#include "storage/archive_status.h"
#include "storage/errors.h"
#include "storage/writers.h"
#include "storage/sqlite.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/log.h"

namespace brevant::app::test_runtime {
namespace {

namespace fs = std::filesystem;

// Only the first account has an SMTP server. The passwords are named but not set, so a test that
// wants a client must set PW_A or PW_B.
const std::string kTwoAccounts =
    "accounts:\n"
    "  - email: a@x.test\n    imap_server: imap.x.test\n    smtp_server: smtp.x.test\n    password_env: PW_A\n"
    "  - email: b@x.test\n    imap_server: imap.x.test\n    password_env: PW_B\n";

std::string runtime_message(const std::string& subject) {
  return "From: s@y.test\r\nTo: a@x.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@y.test>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
}

// Rows a crash leaves behind: an attempt "sending", a Sent copy "appending",
// a move "running", a sync run "running", an analysis run "running".
void leave_interrupted_work(ArchiveRuntime& runtime) {
  auto& db = runtime.database();
  archive::RemoteMessageLocation where{.account_email = "a@x.test", .mailbox_name = "INBOX", .uid_validity = "7",
                                       .imap_uid = 1, .mailbox_role = "inbox"};
  // This call is given the mutex itself, not proof of holding it, so it runs before the guard
  // below is taken.
  auto ingested = runtime.archive().ingest_raw(Bytes(runtime_message("one")), where, std::nullopt,
                                               runtime.write_lock().native());
  // One frozen version for each attempt: the first goes to k1, cut off inside the SMTP exchange,
  // the second to k2, which was accepted and then cut off while its Sent copy was being stored.
  storage::Id versions[2];
  {
    RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    for (auto& version : versions) {
      auto draft = runtime.drafts().create(held, {.account_email = "a@x.test", .to = outbound::AddressList{"r@y.test"},
                                                  .subject = "s", .body_text = "b"});
      version = runtime.drafts().freeze(held, draft.id, {}).version_id;
    }
  }
  auto conn = db.session();
  conn.execute(
      "INSERT INTO send_attempts (draft_version_id, idempotency_key, client_message_id, message_date,"
      " envelope_recipients_json, status, sent_copy_status) VALUES (?, 'k1', 'm1', '2024-01-01 00:00:00.000000',"
      " '[]', 'sending', 'pending'), (?, 'k2', 'm2', '2024-01-01 00:00:00.000000', '[]', 'accepted', 'appending')",
      versions[0], versions[1]);
  conn.execute(
      "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox, idempotency_key,"
      " status) VALUES (?, ?, 'move', 'Archive', 'mk', 'running')",
      *ingested.entry_id, ingested.artifact_id);
  // Selects from the epochs, so it adds one run for each; the single ingested INBOX message
  // provides the one epoch the tests expect.
  conn.execute(
      "INSERT INTO sync_runs (mailbox_id, epoch_id, status, start_uid, end_uid, fetched_count)"
      " SELECT mailbox_id, id, 'running', 0, 0, 0 FROM mailbox_epochs");
  conn.execute(
      "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version,"
      " input_sha256, status) VALUES (?, 'summary', 'p', 'm', 'r', 'v', 'd', 'running')",
      ingested.artifact_id);
}

std::string one(ArchiveRuntime& runtime, storage::SqlText sql) {
  auto conn = runtime.database().session();
  // A query that yields no value gives a visible marker, which no expected string here equals.
  return conn.scalar<std::string>(sql).value_or("<none>");
}

// The first runtime closes in good order, so the planted row states alone tell the second start
// that something was cut off. Work that may have taken effect on a server becomes "unknown", while
// sync and analysis become "failed".
TEST_F(RuntimeTest, InitializeSettlesWorkACrashCutOffAndWritesThePolicy) {
  write_accounts(kTwoAccounts + "  - email: OFF@x.test\n    imap_server: i\n    enabled: false\n");
  settings_->archive.sent_copy_policy = "append";
  settings_->archive.sent_mailbox_name = "Gesendet";
  {
    auto crashed = make_initialized();
    leave_interrupted_work(*crashed);
    crashed->close();
  }
  auto runtime = make_initialized();
  EXPECT_EQ(one(*runtime, "SELECT status || ' ' || error_message FROM send_attempts WHERE idempotency_key = 'k1'"),
            "unknown 进程在 SMTP 发送期间中断，投递结果未知");
  EXPECT_EQ(one(*runtime, "SELECT status || ' ' || sent_copy_status FROM send_attempts WHERE idempotency_key = 'k2'"),
            "accepted unknown");
  EXPECT_EQ(one(*runtime, "SELECT status || ' ' || error_message || ' ' || (completed_at IS NOT NULL)"
                          " FROM remote_mutations"),
            "unknown 进程在远程 IMAP 操作期间中断，结果未知 1");
  EXPECT_EQ(one(*runtime, "SELECT status || ' ' || error_message FROM sync_runs"), "failed 进程在同步期间中断");
  EXPECT_EQ(one(*runtime, "SELECT status || ' ' || error_message || ' ' || (completed_at IS NOT NULL)"
                          " FROM analysis_runs"),
            "failed 进程在 AI 分析期间中断 1");
  // Every registered account, enabled or not, carries the global policy.
  EXPECT_EQ(one(*runtime, "SELECT group_concat(email_address || '=' || sent_copy_policy || '/' || sent_mailbox_name,"
                          " ',') FROM (SELECT * FROM accounts ORDER BY email_address)"),
            "a@x.test=append/Gesendet,b@x.test=append/Gesendet,off@x.test=append/Gesendet");
}

// What killed work leaves on disk, as it leaves it; the next start removes
// all of it and finishes the removal a deletion had recorded.
TEST_F(RuntimeTest, InitializeRemovesWhatKilledWorkLeftOnDisk) {
  std::string kept_key;
  {
    auto crashed = make_initialized();
    crashed->archive().ingest_raw(Bytes(std::string("Subject: kept\r\n\r\nkept\r\n")), std::nullopt, std::nullopt,
                                  crashed->write_lock().native());
    // The root holds one message at this point, so this is the key of its only blob.
    kept_key = one(*crashed, "SELECT relative_key FROM blobs");
    crashed->close();
  }
  const fs::path blobs = root() / "store" / "blobs";
  const fs::path cold = root() / "cold";
  fs::create_directories(cold / ".import-0a1b2c3d4e5f6a7b" / "spool");
  const std::vector<fs::path> leftovers{
      blobs / ".tmp" / "blob-0123456789abcdef",                                 // an upload, import or restore
      cold / ".brevant-cold-20260101T000000Z-0a1b2c3d.tspack.tmp-01020304",  // a pack being written
      cold / ".index.json.tmp-0a0b0c0d",                                       // the index being written
      cold / ".import-0a1b2c3d4e5f6a7b" / "spool" / "plain",                   // an import's spool
  };
  for (const auto& path : leftovers) test::write_file(path, "private bytes");
  // A deletion killed after its commit: its record names a file no row
  // names any more, and one the database still names.
  const std::string orphan_key = archive::BlobStore::key_for_digest(crypto::sha256_hex("orphan"));
  test::write_file(blobs / orphan_key, "orphan");
  // The record lists one key a line. The start must delete the orphan, spare the kept blob because
  // a row still names it, and then drop the record itself.
  test::write_file(blobs / ".removal-0123456789abcdef", orphan_key + "\n" + kept_key + "\n");
  // Mail a killed sync, import or send stored and never published: no row,
  // no record names it. One a listed backup also holds stays.
  const std::string fetched_key = archive::BlobStore::key_for_digest(crypto::sha256_hex("fetched"));
  test::write_file(blobs / fetched_key, "fetched");
  const std::string backed_key = archive::BlobStore::key_for_digest(crypto::sha256_hex("backed up"));
  test::write_file(blobs / backed_key, "backed up");
  // The same key under a backup's blobs folder is the sole difference between this file and the
  // fetched one above, so it alone explains why one stays and the other goes.
  test::write_file(settings_->archive.backup_root_resolved() / "20260101T000000000000Z-0a1b2c3d" / "blobs" / backed_key,
                   "backed up");

  auto runtime = make_initialized();
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(cold / ".import-0a1b2c3d4e5f6a7b"));
  EXPECT_FALSE(fs::exists(blobs / orphan_key));
  EXPECT_FALSE(fs::exists(blobs / ".removal-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(blobs / fetched_key));
  EXPECT_TRUE(fs::exists(blobs / kept_key));
  EXPECT_TRUE(fs::exists(blobs / backed_key));
  // The check passes although backed_key has no row, so a blob kept for a backup does not count as
  // damage.
  EXPECT_TRUE(runtime->integrity().check(true).ok());
}

// The service's start: the walk over every blob file for mail a killed sync
// stored and never published runs after initialize() has returned, beside
// live work, and still removes that mail and nothing a row names.
TEST_F(RuntimeTest, TheWalkForUnpublishedMailRunsAfterTheStartAndRemovesIt) {
  std::string kept_key;
  {
    auto crashed = make_initialized();
    crashed->archive().ingest_raw(Bytes(runtime_message("kept")), std::nullopt, std::nullopt,
                                  crashed->write_lock().native());
    kept_key = one(*crashed, "SELECT relative_key FROM blobs");
    crashed->close();
  }
  const fs::path blobs = root() / "store" / "blobs";
  const std::string fetched_key = archive::BlobStore::key_for_digest(crypto::sha256_hex("fetched"));
  test::write_file(blobs / fetched_key, "fetched");

  std::promise<void> walk_may_start;
  // The hook is stored in a copyable function object, so it needs a shared_future; a plain future
  // can only be moved.
  std::shared_future<void> released = walk_may_start.get_future().share();
  RuntimeOptions later = options();
  later.sweep_unpublished_after_start = true;
  // Waits in slices of 10 ms instead of blocking on the future, so a stop request also gets it out
  // and a close does not hang on a promise nobody has kept.
  later.before_unpublished_sweep = [released](const std::stop_token& stop) {
    while (released.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !stop.stop_requested()) {
    }
  };
  auto runtime = std::make_unique<ArchiveRuntime>(settings_, later);
  runtime->initialize();
  // Started and writing while the walk has not begun.
  runtime->archive().ingest_raw(Bytes(runtime_message("meanwhile")), std::nullopt, std::nullopt,
                                runtime->write_lock().native());
  // The message from the first run plus the one just stored: writing works while the walk is held
  // back.
  EXPECT_EQ(one(*runtime, "SELECT count(*) FROM message_artifacts"), "2");
  EXPECT_TRUE(fs::exists(blobs / fetched_key));

  walk_may_start.set_value();
  // At most 6000 rounds of 10 ms, about 60 s; it ends as soon as the file is gone.
  for (int i = 0; i < 6000 && fs::exists(blobs / fetched_key); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(blobs / fetched_key));
  EXPECT_TRUE(fs::exists(blobs / kept_key));
  EXPECT_TRUE(runtime->integrity().check(true).ok());
}

// A close while the walk waits to start ends it without removing anything.
TEST_F(RuntimeTest, ACloseStopsTheWalkForUnpublishedMail) {
  const fs::path blobs = root() / "store" / "blobs";
  const std::string fetched_key = archive::BlobStore::key_for_digest(crypto::sha256_hex("fetched"));
  test::write_file(blobs / fetched_key, "fetched");
  RuntimeOptions later = options();
  later.sweep_unpublished_after_start = true;
  // Returns only on a stop request, so the walk cannot get past this hook before close() is
  // called. The file's survival then shows that the walk checks for the stop afterwards.
  later.before_unpublished_sweep = [](const std::stop_token& stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto runtime = std::make_unique<ArchiveRuntime>(settings_, later);
  runtime->initialize();
  runtime->close();
  EXPECT_TRUE(fs::exists(blobs / fetched_key));
}

// An import killed with messages of its pack stored and not yet published:
// the next start removes their files.
TEST_F(RuntimeTest, AnImportKilledWithMailStoredAheadLeavesNoFileAfterTheNextStart) {
  RuntimeOptions fast = options();
  // scrypt needs a power of two for N; 16384 is 2^14. Export, delete and import each work with the
  // password, so the cost counts several times.
  fast.cold_archive.scrypt_n = 16384;
  const auto started = [&] {
    auto runtime = std::make_unique<ArchiveRuntime>(settings_, fast);
    runtime->initialize();
    return runtime;
  };
  const std::string password = "correct horse battery";
  // Outside the root, because the recursive copy of the root must not find its own target inside
  // it.
  const fs::path killed = dir_.path() / "killed";
  {
    auto runtime = started();
    for (int i = 0; i < 4; ++i) {
      runtime->archive().ingest_raw(Bytes(runtime_message("packed-" + std::to_string(i))), std::nullopt,
                                    std::nullopt, runtime->write_lock().native());
    }
    auto cold = runtime->cold_archive();
    archive::ColdSelection all;
    // The messages date from 2024, so this bound takes in all four.
    all.before = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
    const auto pack = cold->export_pack(all, password, std::nullopt, &runtime->write_lock().native()).pack_name;
    (void)cold->delete_exported(pack, password);
    // Starting from an empty store, the four blobs counted later can have come only from the
    // import.
    ASSERT_EQ(runtime->blob_store().iter_blob_keys(), std::vector<std::string>{});
    // Declared outside the locked scope on purpose. A future from std::async waits for its task
    // when destroyed, so if an assertion leaves early, the write lock is released first and the
    // import can finish.
    std::future<archive::ColdImportResult> importing;
    {
      // Nothing commits while the lock is held: the copy is the disk as a
      // SIGKILL at this instant leaves it, every message of the pack stored
      // and none published.
      RankedGuard writer(runtime->write_lock());
      importing = std::async(std::launch::async, [&] {
        return cold->import_pack(password, pack, std::nullopt, &runtime->write_lock().native());
      });
      // Up to 1200 rounds of 50 ms, about 60 s, for the import to store its four messages ahead of
      // the commit it cannot make yet.
      for (int i = 0; i < 1200 && runtime->blob_store().iter_blob_keys().size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_EQ(runtime->blob_store().iter_blob_keys().size(), 4u);
      fs::copy(root(), killed, fs::copy_options::recursive);
    }
    // With the lock free again the live import publishes all four, so the pack was good and the
    // copied folder differs only in the moment it was taken.
    EXPECT_EQ(importing.get().imported, 4);
    runtime->close();
  }
  // The first runtime is closed and destroyed by now, so nothing has files open in the root that
  // is replaced.
  fs::remove_all(root());
  fs::rename(killed, root());

  auto runtime = started();
  EXPECT_EQ(runtime->blob_store().iter_blob_keys(), std::vector<std::string>{});
  EXPECT_EQ(one(*runtime, "SELECT CAST(COUNT(*) AS TEXT) FROM blobs"), "0");
  // Under cold, unfinished packs, indexes and import spools have names that begin with a dot; a
  // regular file of that kind here would be a leftover of the import.
  for (const auto& e : fs::recursive_directory_iterator(root() / "cold")) {
    EXPECT_FALSE(e.is_regular_file() && e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(RuntimeTest, InitializeOnAnIncompatibleFileReleasesTheLockAndCanBeRetried) {
  // Another program's SQLite file in the archive's place.
  fs::create_directories(settings_->archive.database_path().parent_path());
  {
    auto foreign = storage::Connection::open(settings_->archive.database_path());
    foreign.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  }
  // The same object goes through the failure and the retry, so a failed initialize() must leave it
  // as if it had never been started.
  auto runtime = make_runtime();
  EXPECT_THROW(runtime->initialize(), storage::IncompatibleArchiveSchemaError);
  EXPECT_TRUE(runtime->closed());
  EXPECT_TRUE(lock_is_free(lock_file()));

  // Once the foreign file is gone the path is empty, and the retry creates a new archive there.
  fs::remove(settings_->archive.database_path());
  ASSERT_NO_THROW(runtime->initialize());
  EXPECT_FALSE(runtime->closed());
  // The helper opens its own descriptor, so it sees the lock as taken although this very process
  // holds it.
  EXPECT_FALSE(lock_is_free(lock_file()));
  // The version is written out here, so raising the schema version means changing this line too.
  EXPECT_EQ(one(*runtime, "SELECT CAST(version AS TEXT) FROM archive_schema"), "18");
}

TEST_F(RuntimeTest, ReloadAccountsClosesOnlyClientsWhoseAccountWentOrChanged) {
  write_accounts(kTwoAccounts);
  env_.set("PW_A", "alpha");
  env_.set("PW_B", "beta");
  auto runtime = make_initialized();
  auto a = runtime->remote_client("a@x.test");
  // Spaces and capitals are normalized before the lookup; the event below names the account in its
  // plain form.
  auto b = runtime->remote_client(" B@X.test ");
  EXPECT_EQ(runtime->remote_client("a@x.test"), a) << "one client per account";

  // The first account loses its SMTP server, which its IMAP client does not depend on, so that
  // client stays. The second is disabled, so its client is closed.
  write_accounts(
      "accounts:\n"
      "  - email: a@x.test\n    imap_server: imap.x.test\n    password_env: PW_A\n"
      "  - email: b@x.test\n    imap_server: imap.x.test\n    password_env: PW_B\n    enabled: false\n");
  {
    RankedGuard guard(runtime->write_lock());
    runtime->reload_accounts(storage::WriteLockHeld(guard.unique_lock()));
  }
  EXPECT_EQ(log_->events(), std::vector<std::string>{"close b@x.test"});
  EXPECT_EQ(runtime->remote_client("a@x.test"), a);

  // The registry file stays as it is; the reload has to notice that the variable now gives another
  // password.
  env_.set("PW_A", "changed");
  {
    RankedGuard guard(runtime->write_lock());
    runtime->reload_accounts(storage::WriteLockHeld(guard.unique_lock()));
  }
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"close b@x.test", "close a@x.test"}));
  auto fresh = runtime->remote_client("a@x.test");
  EXPECT_NE(fresh, a);
  EXPECT_EQ(std::static_pointer_cast<FakeRemoteClient>(fresh)->password(), "changed");

  // A changed server is a changed connection too.
  write_accounts("accounts:\n  - email: a@x.test\n    imap_server: imap2.x.test\n    password_env: PW_A\n");
  {
    RankedGuard guard(runtime->write_lock());
    runtime->reload_accounts(storage::WriteLockHeld(guard.unique_lock()));
  }
  EXPECT_EQ(log_->events().back(), "close a@x.test");
  // The new object proves the replacement, since the close event reads the same as the one after
  // the password change. The second account is gone from the file, but its client was closed
  // earlier, so it adds no event.
  EXPECT_NE(runtime->remote_client("a@x.test"), fresh);
}

TEST_F(RuntimeTest, CloseClosesEverythingAndRethrowsTheFirstFailureAfterTheDatabaseAndLock) {
  write_accounts(kTwoAccounts);
  env_.set("PW_A", "alpha");
  env_.set("PW_B", "beta");
  auto runtime = make_initialized();
  auto a = std::static_pointer_cast<FakeRemoteClient>(runtime->remote_client("a@x.test"));
  auto b = std::static_pointer_cast<FakeRemoteClient>(runtime->remote_client("b@x.test"));
  // Both fail, so the test can tell a close that stops at the first error from one that goes on
  // and keeps that error for the end.
  a->fail_close = true;
  b->fail_close = true;
  // Taken before the close because the database counts up by one when it closes; the comparison
  // shows that this happened once.
  const auto generation = runtime->database().generation();

  try {
    runtime->close();
    FAIL() << "close hid the client's failure";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.message(), "close failed for a@x.test") << "the first failure, not the last";
  }
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"close a@x.test", "close b@x.test"}));
  EXPECT_EQ(runtime->database().generation(), generation + 1) << "database closed anyway";
  EXPECT_FALSE(runtime->database().initialized());
  EXPECT_TRUE(lock_is_free(lock_file())) << "writer lock released anyway";
  // A second close does nothing: the clients would still throw, yet no error comes and the count
  // of closes stays at 1.
  EXPECT_NO_THROW(runtime->close());
  EXPECT_EQ(a->closes, 1);
}

TEST_F(RuntimeTest, CloseWithNothingBuiltClosesTheDatabaseAndReleasesTheLock) {
  auto runtime = make_initialized();
  runtime->close();
  // No client was asked for, so none was made and none had to be closed.
  EXPECT_TRUE(log_->events().empty());
  EXPECT_FALSE(runtime->database().initialized());
  EXPECT_TRUE(lock_is_free(lock_file()));
}

TEST_F(RuntimeTest, RegistryLookupsAndResolvers) {
  auto runtime = make_initialized();
  // No registry at all.
  EXPECT_TRUE(runtime->account_set().accounts().empty());
  EXPECT_FALSE(runtime->find_account(std::nullopt));
  EXPECT_EQ(test::error_of([&] { runtime->remote_client(std::nullopt); }),
            "RuntimeError: IMAP 尚未配置（accounts.yaml 中没有可用账户）");

  // Written after the start and never reloaded: the lookups below still see it, so they follow the
  // file and not a copy made by initialize().
  write_accounts(
      "accounts:\n"
      "  - email: off@x.test\n    imap_server: i\n    smtp_server: s\n    password_env: PW_OFF\n    enabled: false\n"
      "  - email: a@x.test\n    imap_server: i\n    password_env: PW_A\n");
  env_.set("PW_OFF", "secret");
  // Unset explicitly, so that a value from the surrounding environment cannot hide the missing
  // password.
  env_.unset("PW_A");
  EXPECT_EQ(runtime->find_account("  OFF@X.test ")->email, "off@x.test") << "disabled found by address";
  EXPECT_EQ(runtime->find_account(std::nullopt)->email, "a@x.test") << "default is the first enabled";
  // A disabled account's address still counts as the user's own.
  EXPECT_EQ(runtime->own_addresses(), (std::set<std::string>{"a@x.test", "off@x.test"}));
  EXPECT_EQ(test::error_of([&] { runtime->remote_client(std::nullopt); }),
            "RuntimeError: 账户 a@x.test 未设置密码（.env 键 PW_A）");

  // A disabled account can still send, but gets no Sent appender.
  EXPECT_NE(runtime->smtp_transport_for("off@x.test"), nullptr);
  EXPECT_EQ(runtime->sent_appender_for("off@x.test"), nullptr);
  // This account lacks both an SMTP server and a password; the missing server is what gets
  // reported.
  EXPECT_EQ(test::error_of([&] { runtime->smtp_transport_for("a@x.test"); }),
            "RuntimeError: 账户 a@x.test 的 SMTP 未配置");
  EXPECT_EQ(test::error_of([&] { runtime->smtp_transport_for("who@x.test"); }),
            "RuntimeError: 发件账户未在注册表中: who@x.test");

  // A broken registry reads as empty.
  write_accounts("version: 2\naccounts: []\n");
  EXPECT_TRUE(runtime->account_set().accounts().empty());
}

// An entry with a wrong value is named at start, is nobody's default, and
// refuses IMAP work and sending with what is wrong; the others work.
TEST_F(RuntimeTest, ADamagedEntryIsNamedAtStartAndRefusesItsWork) {
  write_accounts(
      "accounts:\n"
      "  - email: bad@x.test\n    imap_server: i\n    smtp_server: s\n    password_env: PW_A\n"
      "    imap_port: \"993\"\n"
      "  - email: tls@x.test\n    imap_server: i\n    smtp_server: s\n    password_env: PW_A\n"
      "    smtp_security: TLS\n"
      "  - email: a@x.test\n    imap_server: i\n    smtp_server: s\n    password_env: PW_A\n");
  env_.set("PW_A", "secret");
  std::ostringstream captured;
  log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  auto runtime = make_initialized();
  // The sink writes into the local stream, so it must be taken out before that stream goes out of
  // scope.
  log::reset_sink();
  const std::string logged = captured.str();
  EXPECT_NE(logged.find("accounts.yaml 第 6 行（第 1 个账户，imap_port）: imap_port 必须是整数"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("accounts.yaml 第 11 行（第 2 个账户，smtp_security）"), std::string::npos) << logged;

  // The third entry is the default because the two before it are damaged.
  EXPECT_EQ(runtime->find_account(std::nullopt)->email, "a@x.test");
  EXPECT_EQ(runtime->own_addresses(), (std::set<std::string>{"a@x.test", "bad@x.test", "tls@x.test"}));
  EXPECT_EQ(test::error_of([&] { runtime->remote_client("bad@x.test"); }),
            "RuntimeError: accounts.yaml 第 6 行（第 1 个账户，imap_port）: imap_port 必须是整数");
  EXPECT_EQ(test::error_of([&] { runtime->smtp_transport_for("bad@x.test"); }),
            "RuntimeError: accounts.yaml 第 6 行（第 1 个账户，imap_port）: imap_port 必须是整数");
  // For a damaged account the appender is simply absent, whereas the client and the transport
  // throw.
  EXPECT_EQ(runtime->sent_appender_for("bad@x.test"), nullptr);
  EXPECT_NE(runtime->remote_client("a@x.test"), nullptr);
}

TEST_F(RuntimeTest, ReloadSettingsMakesANewSettingsObjectAndDropsTheThreadIndex) {
  write_accounts(kTwoAccounts);
  auto runtime = make_initialized();
  auto before = runtime->settings();
  // These handles are compared with the ones handed out after the reload: the contact index has to
  // survive, while the thread index, gateway and notifications have to be replaced.
  auto threads = runtime->thread_index();
  auto contacts = runtime->contact_index();
  auto gateway = runtime->llm();
  auto notifications = runtime->notifications();
  ASSERT_TRUE(notifications && notifications->macos);
  EXPECT_EQ(runtime->notifications(), notifications) << "kept between uses";
  EXPECT_EQ(runtime->thread_index(), threads) << "kept between uses";
  EXPECT_EQ(runtime->llm(), gateway) << "kept while the llm group is the same object";

  // The settings loader copies settings_ when the reload runs, so this edit arrives in a new
  // object, and the reload also writes it to the account rows.
  settings_->archive.sent_copy_policy = "provider";
  {
    RankedGuard guard(runtime->write_lock());
    runtime->reload_settings(storage::WriteLockHeld(guard.unique_lock()));
  }
  EXPECT_NE(runtime->settings(), before);
  EXPECT_NE(runtime->thread_index(), threads);
  EXPECT_EQ(runtime->contact_index(), contacts);
  EXPECT_NE(runtime->llm(), gateway) << "no model setting changed, but the group is another object";
  EXPECT_EQ(runtime->llm(), runtime->llm());
  EXPECT_NE(runtime->notifications(), notifications) << "the push group may have changed";
  // DISTINCT folds equal values, so one word means both accounts were updated; a row left behind
  // would add a second.
  EXPECT_EQ(one(*runtime, "SELECT group_concat(DISTINCT sent_copy_policy) FROM accounts"), "provider");

  // A token for some other mutex is refused.
  std::mutex other;
  std::unique_lock other_lock(other);
  // The token can be built from any locked mutex, so the runtime has to compare it with its own
  // write lock and not just trust that one exists.
  EXPECT_THROW(runtime->reload_settings(storage::WriteLockHeld(other_lock)), RuntimeError);
}

// Work that took the gateway before a settings reload (a group summary of
// several batches) goes on calling it afterwards.
TEST_F(RuntimeTest, AGatewayTakenBeforeAReloadStillAnswersAfterIt) {
  test::FakeModelServer model;
  settings_->llm.base_url = model.base_url();
  // No retries, so the single reply pushed below is enough and a failed call shows at once.
  settings_->llm.retry_attempts = 0;
  auto runtime = make_initialized();
  auto held = runtime->llm();
  {
    RankedGuard guard(runtime->write_lock());
    runtime->reload_settings(storage::WriteLockHeld(guard.unique_lock()));
  }
  // Without a real replacement the held gateway would still be the current one and the call below
  // would prove nothing.
  ASSERT_NE(runtime->llm(), held);
  model.push(test::FakeReply::chat("second batch"));
  EXPECT_EQ(held->chat({{.role = "user", .content = "next batch"}}), "second batch");
}

// The list views and counts that the query host reaches read the runtime's
// own clock: a "within the last N days" group moves with it.
TEST_F(RuntimeTest, MailGroupsOnTheQueryHostFollowTheRuntimesClock) {
  // The options keep a pointer to the clock, so it is declared before the runtime and destroyed
  // after it.
  ManualClock clock{*parse_db_time("2030-05-01 00:00:00")};
  RuntimeOptions opts = options();
  opts.clock = &clock;
  ArchiveRuntime runtime(settings_, std::move(opts));
  runtime.initialize();
  {
    auto session = runtime.database().session();
    // 64 characters, the length of a SHA-256 in hex. The count works on rows alone, so no blob
    // file is written for it.
    const std::string sha(64, 'a');
    storage::MessageArtifact row;
    row.raw_blob_id = storage::insert_blob(session, {.sha256 = sha, .relative_key = "sha256/" + sha, .size = 1});
    row.raw_sha256 = sha;
    // Seven days before 1 May is 24 April, so 28 April is inside. After the clock moves 5 days to
    // 6 May the bound is 29 April, and the message falls out.
    row.sent_at = parse_db_time("2030-04-28 00:00:00");
    row.parser_version = "test";
    storage::insert_artifact(session, row);
  }
  const storage::MailGroup week{.group_id = "week",
                                .name = "Week",
                                .rules = {storage::GroupRuleSpec{"date", "within_last", {"7"}}}};
  // The same host answers before and after the clock moves, so the changed count cannot come from
  // a newly made host.
  auto pinned = runtime.query_host();
  EXPECT_EQ(storage::count_group_messages(pinned.host, week).total, 1);
  clock.advance(std::chrono::days(5));
  EXPECT_EQ(storage::count_group_messages(pinned.host, week).total, 0);
  runtime.close();
}

TEST_F(RuntimeTest, OutboundServiceIsKeptUntilTheAccountsReload) {
  auto runtime = make_initialized();
  auto service = runtime->outbound_service();
  EXPECT_EQ(runtime->outbound_service(), service);
  {
    RankedGuard guard(runtime->write_lock());
    // The registry has not changed, yet the reload drops the service, so callers must not expect
    // the old one back.
    runtime->reload_accounts(storage::WriteLockHeld(guard.unique_lock()));
  }
  EXPECT_NE(runtime->outbound_service(), service);
}

// The idle merge of the full-text index: a writer that comes while a step is
// under way waits for that step and no other, and closing the runtime ends the
// merge after the step under way.
TEST_F(RuntimeTest, TheIdleMergeLetsAWaitingWriterInAfterOneStepAndEndsWithTheRuntime) {
  std::mutex mutex;
  std::condition_variable changed;
  int steps = 0;
  // Another connection's write transaction, begun after the second step:
  // while it is open, the merge that has the write lock waits inside its step.
  std::optional<storage::Connection> blocker;
  // Declared after the connection it runs on, so it is destroyed first.
  std::optional<storage::Transaction> held;
  auto steps_now = [&] {
    std::lock_guard lock(mutex);
    return steps;
  };
  auto wait_for_steps = [&](int n) {
    // Waits on the condition that after_step signals and gives up after 60 s, so a merge that
    // stalls fails the test and does not hang it.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return steps >= n; });
  };
  RuntimeOptions runtime_options = options();
  // No quiet time and no pause let the merge start at once and go on without gaps, and one page a
  // step gives it as many steps as possible.
  runtime_options.idle_merge = {.quiet = std::chrono::milliseconds(0),
                                .pause = std::chrono::milliseconds(0),
                                .step_pages = 1,
                                .after_step = [&] {
                                  std::lock_guard lock(mutex);
                                  // SQLite admits one write transaction at a time, so once this
                                  // one is open the following step has to wait. That is how the
                                  // test freezes the merge in mid-step.
                                  if (++steps == 2) held.emplace(blocker->begin_write());
                                  changed.notify_all();
                                }};
  auto runtime = std::make_unique<ArchiveRuntime>(settings_, std::move(runtime_options));
  runtime->initialize();
  // Opened before any mail is stored, because the hook begins its transaction on it at the second
  // step.
  blocker.emplace(storage::Connection::open(runtime->database().db_path(), {.create = false}));
  // A run that left many segments (one per message, none merged) behind,
  // each a few pages of the index, so that merging them takes many steps.
  std::vector<Bytes> raws;
  for (int i = 0; i < 40; ++i) {
    std::string text = runtime_message("merge-" + std::to_string(i));
    // 100003 is prime and the 16000 inputs are all below it, so no two words are equal; input 13
    // gives 102947 % 100003 = 2944. The multiplier scatters the words over the vocabulary, so the
    // segments overlap in range and merging them is real work.
    for (int w = 0; w < 400; ++w) text += "word" + std::to_string((i * 400 + w) * 7919 % 100003) + " ";
    raws.push_back(Bytes(text));
  }
  // The items point into raws, which is complete by now; growing it later could move the elements
  // and leave the pointers dangling.
  std::vector<archive::IngestItem> items;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    items.push_back({&raws[i], archive::RemoteMessageLocation{.account_email = "a@x.test", .mailbox_name = "INBOX",
                                                              .uid_validity = "7",
                                                              .imap_uid = static_cast<std::int64_t>(i) + 1}});
  }
  (void)runtime->archive().ingest_batch(
      items, runtime->write_lock().native(),
      {.hold_budget = std::chrono::milliseconds(0), .merge_fan_in = 1'000'000});
  ASSERT_TRUE(wait_for_steps(2)) << "the idle merge did not start after the batch";

  // Each round a writer comes while a step is held under way, so it is surely
  // seen blocked. It begins the next round's transaction while it holds the
  // write lock, so that the merge goes exactly one step a round.
  for (int round = 0; round < 20; ++round) {
    // Until the merge has the write lock: it is in its step then.
    while (runtime->write_lock().native().try_lock()) {
      runtime->write_lock().native().unlock();
      std::this_thread::yield();
    }
    int at_entry = -1;
    std::optional<storage::Transaction> next;
    std::thread writer([&] {
      RankedGuard guard(runtime->write_lock());
      // Read as soon as the lock is obtained, to count the steps that finished while this writer
      // waited.
      at_entry = steps_now();
      // The writer gets this far only after the main thread has committed the previous transaction
      // and the step has ended, so the connection never has two at once.
      next.emplace(blocker->begin_write());
    });
    while (runtime->write_lock().waiting() == 0) std::this_thread::yield();
    // Read once the writer is seen in the queue and while the open transaction still blocks the
    // step.
    const int at_wait = steps_now();
    // Lets the frozen step finish; the writer in the queue must be next, ahead of a further step.
    held->commit();
    // Joined before next is touched, because the thread writes it and at_entry without a lock of
    // its own.
    writer.join();
    held.reset();
    held.emplace(std::move(*next));
    // With 2 steps counted at the wait, the one under way may bring the count to 3 before the
    // writer enters. A 4 would mean that the merge took another turn ahead of it.
    EXPECT_LE(at_entry - at_wait, 1) << "round " << round;
  }
  held->commit();
  held.reset();
  blocker.reset();
  // Two more, because one could be just the step that was already under way when the last
  // transaction ended.
  ASSERT_TRUE(wait_for_steps(steps_now() + 2)) << "the idle merge did not go on after the writers";

  runtime->close();
  const int at_close = steps_now();
  // A database object of its own on the same file, so the checks read what the closed runtime left
  // on disk.
  storage::ArchiveDatabase reopened(runtime->database().db_path().string());
  reopened.initialize();
  auto conn = reopened.session();
  // This FTS5 command raises an error if the index is inconsistent, so no exception means that
  // stopping between steps left it whole.
  EXPECT_NO_THROW(conn.exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
  // The inner quotes make the term a phrase, since a bare hyphen is not valid in an FTS5 query
  // word. It belongs to the last of the 40 messages.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH '\"merge-39\"'"), 1);
  // Compared after the work on the reopened database, which gives a stray step time to show
  // itself.
  EXPECT_EQ(steps_now(), at_close) << "a step after the runtime closed";
}

using LockOrderDeathTest = RuntimeTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(LockOrderDeathTest, TakingALockOutOfOrderAborts) {
  if (!kLockOrderChecked) GTEST_SKIP() << "order checks are compiled only into debug builds";
  // In this style each death statement runs in a freshly started test program, not in a bare fork
  // that would copy one thread and whatever locks the rest held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Not initialized: the locks belong to the object and can be taken without an open archive.
  auto runtime = make_runtime();
  // The documented order passes.
  {
    RankedGuard delivery(runtime->outbound_delivery_lock());
    RankedGuard remote(runtime->remote_mutation_activity_lock());
    RankedGuard sync(runtime->sync_activity_lock());
    RankedGuard write(runtime->write_lock());
  }
  {
    // Delivery comes before sync in the order, but what counts is what the thread holds at that
    // moment, and after the unlock that is nothing.
    RankedGuard sync(runtime->sync_activity_lock());
    sync.unlock();
    RankedGuard delivery(runtime->outbound_delivery_lock());  // released first: allowed
  }
  // Each death statement runs in a child that re-ran the test with a folder
  // of its own and never reaches the fixture's clean-up: it removes it first.
  auto own_folder_gone = [this] {
    // The error code form does not throw, so a failed removal cannot end the child ahead of the
    // lock violation.
    std::error_code ec;
    std::filesystem::remove_all(dir_.path(), ec);
  };
  // The write lock is last in the order, so taking any of the others under it must abort; the
  // message has to name both locks.
  EXPECT_DEATH(
      {
        own_folder_gone();
        RankedGuard write(runtime->write_lock());
        RankedGuard sync(runtime->sync_activity_lock());
      },
      "lock order violated: taking sync_activity_lock while holding write_lock");
  // Plain lock_guards here, which shows that the check sits in the locks themselves and does not
  // depend on RankedGuard.
  EXPECT_DEATH(
      {
        own_folder_gone();
        std::lock_guard sync(runtime->sync_activity_lock());
        std::lock_guard remote(runtime->remote_mutation_activity_lock());
      },
      "taking remote_mutation_activity_lock while holding sync_activity_lock");
}

}  // namespace
}  // namespace brevant::app::test_runtime
