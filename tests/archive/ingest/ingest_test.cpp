/*
 * Runs the archive's ingestion against a temporary SQLite database and blob store, then checks the
 * rows, events, files and search index it leaves. Single messages go in through the builder or
 * ingest_raw; where a test has to change something between storing the bytes and committing the
 * rows, it calls prepare_raw and publish itself. Batches are held to the result of one-by-one
 * ingestion, and to keeping just the messages before a failure. Calls that need a WriteLockHeld
 * expect the caller to have locked the write mutex already, while ingest_raw and ingest_batch are
 * given the mutex itself and are called with it free. Manual clocks make the stored times
 * predictable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_service.h"
#include "core/config/settings.h"
#include "storage/flat_pages.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"
#include "storage/schema.h"
#include "storage/writers.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/tasks.h"

namespace brevant::archive {
namespace {

using storage::Id;
using test::ArchiveBuilder;
using test::location;
using test::MessageSpec;
using test::to_rfc822;

// Takes times with or without a fraction of a second. Text that does not parse makes value()
// throw, and as kStart is set during static initialization, a mistake there ends the program
// before any test runs.
UtcTime at(const char* text) { return parse_db_time(text).value(); }
const UtcTime kStart = at("2026-06-01 10:00:00.000000");

// Each test gets a fresh instance, so no rows or files carry over between tests. The builder is
// given the directory's path and the clock, so both must stay declared above it: members are built
// in this order and destroyed in reverse, which keeps them alive for as long as the archive uses
// them.
class Ingest : public ::testing::Test {
 protected:
  test::TempDir dir;
  ManualClock clock{kStart};
  ArchiveBuilder archive{dir.path(), clock};

  // Looks the row up anew on each call, so a test that compares before and after must call it
  // again. An id without a row makes value() throw, which fails the test there instead of letting
  // it go on with an empty artifact.
  storage::MessageArtifact artifact(Id id) {
    auto session = archive.database().session();
    return storage::find_artifact(session, id).value();
  }
  storage::MailboxEntry entry(Id id) {
    auto session = archive.database().session();
    return storage::find_entry(session, id).value();
  }
  // Ordering by id gives the events in the order they were written. Each becomes kind/source/UID,
  // so a message first seen by a sync at UID 7 reads "appeared/sync/7", and one comparison covers
  // number, order and content.
  std::vector<std::string> events() {
    auto session = archive.database().session();
    auto stmt = session.prepare("SELECT kind, source, imap_uid FROM location_events ORDER BY id");
    std::vector<std::string> out;
    for (const auto& row : stmt.rows()) {
      out.push_back(row.get<std::string>(0) + "/" + row.get<std::string>(1) + "/" +
                    std::to_string(row.get<std::int64_t>(2)));
    }
    return out;
  }
  std::int64_t count(const std::string& table) { return archive.count(table); }
  // Adds up the ten tables named here, so that 0 means a failed ingestion left nothing in any of
  // them. A table that ingestion starts to write must be added to the list, or the rollback tests
  // will not notice its rows. The full-text table is not counted.
  std::int64_t total_rows() {
    std::int64_t n = 0;
    for (const char* t : {"blobs", "message_artifacts", "mime_parts", "accounts", "mailboxes", "mailbox_epochs",
                          "mailbox_entries", "mailbox_entry_observations", "location_events",
                          "local_message_states"}) {
      n += count(t);
    }
    return n;
  }
  std::vector<std::string> blob_files() { return archive.blobs().iter_blob_keys(); }
};

// The Message-ID follows from the subject, so two calls with one subject describe the same message
// and two subjects describe different ones. Tests use this to ingest known bytes again without
// keeping them, as the \Seen test does with "seen".
MessageSpec spec(const std::string& subject) {
  MessageSpec s;
  s.subject = subject;
  s.message_id = "<" + subject + "@example.com>";
  return s;
}

TEST_F(Ingest, SameBytesTwiceGiveOneArtifactAndOneBlob) {
  const Bytes raw = to_rfc822(spec("twice"));
  IngestResult first = archive.add(raw);
  IngestResult second = archive.add(raw);
  EXPECT_TRUE(first.artifact_created);
  EXPECT_FALSE(second.artifact_created);
  EXPECT_EQ(first.artifact_id, second.artifact_id);
  EXPECT_EQ(first.raw_sha256, crypto::sha256_hex(raw.view()));
  EXPECT_EQ(second.raw_sha256, first.raw_sha256);
  // The second call creates nothing, yet it still has to report a parse status: that of the
  // artifact already there.
  EXPECT_EQ(second.parse_status, "parsed");
  // Without a location the message is archived but has no place in a mailbox, so there is no entry
  // id here and no mailbox_entries row at the end.
  EXPECT_FALSE(first.entry_id.has_value());
  EXPECT_EQ(count("blobs"), 1);
  EXPECT_EQ(count("message_artifacts"), 1);
  // Still one part row after two ingestions: known bytes do not get their parts written a second
  // time.
  EXPECT_EQ(count("mime_parts"), 1);
  EXPECT_EQ(blob_files().size(), 1u);
  EXPECT_EQ(count("mailbox_entries"), 0);
}

// The JSON columns are compared as whole strings, so the spaces after commas and colons, the key
// order and the unescaped non-ASCII letters are all part of what is checked. A serializer that
// gives equal JSON in another layout fails here.
TEST_F(Ingest, StoresDerivedColumnsInTheStoredJsonLayout) {
  MessageSpec s = spec("layout");
  s.from = "=?utf-8?q?Zo=C3=AB?= <Zoe@Example.com>";
  // The comma inside the quoted name must not split the list: the header holds two addresses, not
  // three. An address without a display name is stored with an empty name, not left out.
  s.to = "plain@example.com, \"Doe, Jane\" <jane@example.com>";
  s.references = "<a@x> <b@x>";
  s.in_reply_to = "<b@x>";
  s.body = "Grüße";
  IngestResult r = archive.add(s);
  auto a = artifact(r.artifact_id);
  EXPECT_EQ(a.from_json, "[{\"name\": \"Zoë\", \"address\": \"zoe@example.com\"}]");
  EXPECT_EQ(a.to_json,
            "[{\"name\": \"\", \"address\": \"plain@example.com\"}, "
            "{\"name\": \"Doe, Jane\", \"address\": \"jane@example.com\"}]");
  EXPECT_EQ(a.cc_json, "[]");
  EXPECT_EQ(a.references_json, "[\"<a@x>\", \"<b@x>\"]");
  // Two columns with similar names hold different headers. This one is the message id from
  // In-Reply-To, stored without its angle brackets although the references list keeps them;
  // reply_to_json holds the addresses of Reply-To and stays null when that header is absent, as
  // the second message below shows.
  EXPECT_EQ(a.reply_to, "b@x");
  EXPECT_FALSE(a.reply_to_json.has_value());
  EXPECT_EQ(a.subject, "layout");
  EXPECT_EQ(a.rfc_message_id.value_or(""), "layout@example.com");
  EXPECT_EQ(a.parse_status, "parsed");
  EXPECT_FALSE(a.parse_error.has_value());
  EXPECT_EQ(a.parser_version, std::string(PARSER_VERSION));
  EXPECT_EQ(a.semantic_fingerprint.value_or("").size(), 64u);
  EXPECT_FALSE(a.body_html_sanitized.has_value());
  // Comes from the message's own date, which the spec fills in by default. The clock stands at
  // 10:00, so a value taken from the time of ingestion would differ by half an hour.
  EXPECT_EQ(a.sent_at, at("2026-06-01 09:30:00"));
  EXPECT_NE(a.body_text.value_or("").find("Grüße"), std::string::npos);

  MessageSpec with_reply = spec("reply-to");
  with_reply.reply_to = "Desk <desk@example.com>";
  auto b = artifact(archive.add(with_reply).artifact_id);
  EXPECT_EQ(b.reply_to_json, "[{\"name\": \"Desk\", \"address\": \"desk@example.com\"}]");
}

// The expected order follows the code points: $ is 0x24, Z is 0x5A, the backslash is 0x5C and é is
// U+00E9. Backslash flags therefore come after "Zz", and the second \Seen disappears. Stored flags
// can then be compared as text, whatever order the server reported them in.
TEST(IngestJson, FlagsAreDistinctAndSortedByCodePoint) {
  EXPECT_EQ(ArchiveService::flags_json({}), "[]");
  EXPECT_EQ(ArchiveService::flags_json({"\\Seen", "$Label", "\xC3\xA9t\xC3\xA9", "\\Answered", "\\Seen", "Zz"}),
            "[\"$Label\", \"Zz\", \"\\\\Answered\", \"\\\\Seen\", \"\xC3\xA9t\xC3\xA9\"]");
  EXPECT_EQ(ArchiveService::strings_json({"a\x01" "b", "q\"t", "tab\t"}),
            "[\"a\\u0001b\", \"q\\\"t\", \"tab\\t\"]");
  EXPECT_EQ(ArchiveService::addresses_json({{"\x1f", "x@y"}}), "[{\"name\": \"\\u001f\", \"address\": \"x@y\"}]");
}

// Content and place are stored apart: the second mailbox adds an entry and an "appeared" event,
// but points at the artifact the first one made. Both names belong to one account, so that row is
// shared too.
TEST_F(Ingest, SameBytesInTwoMailboxesAddALocationNotAnArtifact) {
  const Bytes raw = to_rfc822(spec("copy"));
  IngestResult inbox = archive.add(raw, location(7, "INBOX"));
  IngestResult archive_copy = archive.add(raw, location(3, "Archive", "me@example.com", "archive"));
  EXPECT_TRUE(inbox.artifact_created);
  EXPECT_FALSE(archive_copy.artifact_created);
  EXPECT_EQ(inbox.artifact_id, archive_copy.artifact_id);
  EXPECT_TRUE(archive_copy.entry_created);
  EXPECT_TRUE(archive_copy.entry_activated);
  EXPECT_NE(*inbox.entry_id, *archive_copy.entry_id);
  EXPECT_EQ(count("message_artifacts"), 1);
  EXPECT_EQ(count("mailbox_entries"), 2);
  EXPECT_EQ(events(), (std::vector<std::string>{"appeared/sync/7", "appeared/sync/3"}));
  EXPECT_EQ(count("accounts"), 1);
}

TEST_F(Ingest, AccountIsTrimmedAndLowerCasedMailboxNameKeptExactly) {
  archive.add(spec("a"), location(1, "INBOX", "  Me@Example.COM "));
  archive.add(spec("b"), location(2, "inbox", "me@example.com"));
  auto session = archive.database().session();
  // group_concat joins rows with commas, so this exact match also shows that the two spellings
  // gave a single account. "INBOX" and "inbox" remain two mailboxes, since mailbox names are
  // compared as they are.
  EXPECT_EQ(session.scalar<std::string>("SELECT group_concat(email_address) FROM accounts"), "me@example.com");
  EXPECT_EQ(count("mailboxes"), 2);
}

TEST_F(Ingest, ReingestingAnActiveLocationRefreshesItWithoutAnEvent) {
  const Bytes raw = to_rfc822(spec("refresh"));
  auto loc = location(9);
  loc.internal_date = at("2026-05-01 08:00:00");
  IngestResult first = archive.add(raw, loc);

  // Moves the clock so that a refreshed last_seen_at can be told from the first one: 10:05 instead
  // of 10:00. The flags that follow are out of order and hold a duplicate, so the stored value
  // also shows that the refresh normalizes them.
  clock.advance(std::chrono::minutes(5));
  loc.flags = {"\\Flagged", "\\Answered", "\\Flagged"};
  loc.internal_date.reset();
  IngestResult again = archive.add(raw, loc);
  EXPECT_EQ(again.entry_id, first.entry_id);
  EXPECT_FALSE(again.entry_created);
  EXPECT_FALSE(again.entry_activated);
  auto e = entry(*again.entry_id);
  EXPECT_EQ(e.flags_json, "[\"\\\\Answered\", \"\\\\Flagged\"]");
  EXPECT_EQ(e.last_seen_at, kStart + std::chrono::minutes(5));
  EXPECT_EQ(e.internal_date, at("2026-05-01 08:00:00"));  // kept when not reported
  EXPECT_EQ(events().size(), 1u);
  // Observations record which content was seen at a place. The same bytes at the same UID add
  // none, unlike the content switch tested further down.
  EXPECT_EQ(count("mailbox_entry_observations"), 1);
}

TEST_F(Ingest, ReconciledGoneLocationIsReactivatedWithOneAppearedEvent) {
  const Bytes raw = to_rfc822(spec("back"));
  auto loc = location(4);
  loc.event_source = "sync_baseline";
  IngestResult first = archive.add(raw, loc);
  const Id epoch = entry(*first.entry_id).epoch_id;
  {
    // reconcile_epoch takes a WriteLockHeld made from the guard instead of the mutex, so the
    // caller has to lock first. The scope gives the lock back before the message is added again.
    std::lock_guard lock(archive.write_lock());
    storage::WriteLockHeld held(lock);
    // An empty list means the server reports no UIDs at all in this epoch, so the one active entry
    // goes. The return value is the number of entries marked gone by this call.
    EXPECT_EQ(archive.service().reconcile_epoch(epoch, std::vector<std::int64_t>{}, held), 1);
  }
  EXPECT_EQ(entry(*first.entry_id).remote_state, "gone");
  loc.event_source = "sync";
  IngestResult back = archive.add(raw, loc);
  EXPECT_FALSE(back.entry_created);
  EXPECT_TRUE(back.entry_activated);
  EXPECT_EQ(entry(*back.entry_id).remote_state, "active");
  // Each event carries the source of the call that caused it: the baseline source for the first,
  // reconcile_epoch's default "sync" for the disappearance, then "sync" from the changed location.
  // Coming back reuses the entry row, but does count as a new appearance.
  EXPECT_EQ(events(), (std::vector<std::string>{"appeared/sync_baseline/4", "vanished/sync/4", "appeared/sync/4"}));
}

// The UID stays while the bytes under it change. The entry keeps its id and is pointed at the new
// artifact, and since the place itself neither came nor went, no event is written.
TEST_F(Ingest, ContentSwitchAtTheSameUidAddsAnObservationAndNoEvent) {
  IngestResult old_bytes = archive.add(spec("old"), location(12));
  IngestResult new_bytes = archive.add(spec("new"), location(12));
  EXPECT_TRUE(new_bytes.artifact_created);
  EXPECT_FALSE(new_bytes.entry_created);
  EXPECT_FALSE(new_bytes.entry_activated);
  EXPECT_EQ(new_bytes.entry_id, old_bytes.entry_id);
  EXPECT_EQ(entry(*new_bytes.entry_id).artifact_id, new_bytes.artifact_id);
  auto session = archive.database().session();
  // The inner query sorts by observation id before the ids are joined, so the expected text is the
  // old artifact, a comma, then the new one. The old observation must survive the switch: it is
  // the record of what was there before.
  EXPECT_EQ(session.scalar<std::string>(
                "SELECT group_concat(artifact_id) FROM (SELECT artifact_id FROM mailbox_entry_observations "
                "WHERE entry_id = ? ORDER BY id)",
                *new_bytes.entry_id),
            std::to_string(old_bytes.artifact_id) + "," + std::to_string(new_bytes.artifact_id));
  EXPECT_EQ(events(), (std::vector<std::string>{"appeared/sync/12"}));
}

TEST_F(Ingest, SeenFlagSeedsReadStateOnlyWhenNoStateExists) {
  // The upper-case spelling is deliberate input: the flag has to be recognized whatever its case.
  IngestResult seen = archive.add(spec("seen"), location(1, "INBOX", "me@example.com", "inbox", {"\\SEEN"}));
  IngestResult unseen = archive.add(spec("unseen"), location(2, "INBOX", "me@example.com", "inbox", {"\\Flagged"}));
  auto session = archive.database().session();
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT is_read FROM local_message_states WHERE artifact_id = ?",
                                         seen.artifact_id),
            1);
  // Asks for the row, not its value. An unseen message gets no state row at all, which is
  // different from a row with is_read = 0: such a row would stop a later \Seen from seeding the
  // state.
  EXPECT_FALSE(session.scalar<std::int64_t>("SELECT 1 FROM local_message_states WHERE artifact_id = ?",
                                            unseen.artifact_id));

  // The user marks it unread; the server's \Seen at another location does not win.
  session.execute("UPDATE local_message_states SET is_read = 0 WHERE artifact_id = ?", seen.artifact_id);
  // The same bytes as the first message, now at a second place with \Seen. The artifact already
  // has a state row, so the 0 set just above must stay.
  archive.add(spec("seen"), location(5, "Archive", "me@example.com", "archive", {"\\Seen"}));
  EXPECT_EQ(session.scalar<std::int64_t>("SELECT is_read FROM local_message_states WHERE artifact_id = ?",
                                         seen.artifact_id),
            0);
  EXPECT_EQ(count("local_message_states"), 1);
}

// No bytes fail the real parser, so the failure path is driven by one that
// always fails the way a parse failure is stored.
class FailingParser : public MimeParser {
 public:
  // Throws for any input, the empty message included. The service's parse() is expected to catch
  // this type and return its text behind "MimeParseError: ", not to let it reach the caller.
  ParsedMessage parse(const Bytes&) const override { throw MimeParseError("cannot be read"); }
};

TEST_F(Ingest, UnparseableBytesAreArchivedWithAFailedStatus) {
  // A second service over the fixture's own database and blob store, so the fixture's helpers can
  // read what it writes. It uses a mutex of its own, which does not exclude holders of
  // archive.write_lock(); the calls here run one after another on one thread, so nothing depends
  // on that.
  ArchiveService failing(archive.database(), archive.blobs(), std::make_shared<FailingParser>(), clock);
  std::mutex write_lock;
  const Bytes raw = to_rfc822(spec("unreadable"));
  auto [parsed, error] = failing.parse(raw);
  ASSERT_FALSE(parsed.has_value());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("MimeParseError: ", 0), 0u) << *error;

  IngestResult r = failing.ingest_raw(raw, location(3), std::nullopt, write_lock);
  EXPECT_TRUE(r.artifact_created);
  EXPECT_EQ(r.parse_status, "failed");
  auto a = artifact(r.artifact_id);
  EXPECT_EQ(a.parse_status, "failed");
  // The text returned by parse() is stored unchanged, so the row tells why the message could not
  // be read. The list columns get "[]" instead of null, and columns holding one value stay null.
  EXPECT_EQ(a.parse_error, error);
  EXPECT_EQ(a.from_json, "[]");
  EXPECT_EQ(a.to_json, "[]");
  EXPECT_EQ(a.cc_json, "[]");
  EXPECT_EQ(a.references_json, "[]");
  EXPECT_EQ(a.parser_version, std::string(PARSER_VERSION));
  EXPECT_FALSE(a.subject || a.body_text || a.semantic_fingerprint || a.sent_at || a.rfc_message_id);
  EXPECT_EQ(count("mime_parts"), 0);
  // The bytes are kept although nothing could be derived from them, which is what lets a better
  // parser try again later.
  EXPECT_EQ(archive.blobs().read_bytes(BlobStore::key_for_digest(a.raw_sha256)), raw);
  EXPECT_EQ(archive.add(raw).parse_status, "failed");  // existing artifact reports its stored status
  EXPECT_EQ(error, "MimeParseError: cannot be read");
}

// "Box" starts as "other" and may still become "inbox". "Sent" already has a real role, so neither
// "inbox" nor "other" replaces it. The second part matters as much as the first: a later report
// must not move a mailbox from one role to another.
TEST_F(Ingest, MailboxRoleIsGainedOnceAndNeverTraded) {
  archive.add(spec("a"), location(1, "Box", "me@example.com", "other"));
  archive.add(spec("b"), location(2, "Box", "me@example.com", "inbox"));
  archive.add(spec("c"), location(1, "Sent", "me@example.com", "sent"));
  archive.add(spec("d"), location(2, "Sent", "me@example.com", "inbox"));
  archive.add(spec("e"), location(3, "Sent", "me@example.com", "other"));
  auto session = archive.database().session();
  EXPECT_EQ(session.scalar<std::string>("SELECT role FROM mailboxes WHERE remote_name = 'Box'"), "inbox");
  EXPECT_EQ(session.scalar<std::string>("SELECT role FROM mailboxes WHERE remote_name = 'Sent'"), "sent");
}

TEST_F(Ingest, BadLocationsFailWithTheirMessageAndWriteNothing) {
  struct Case {
    std::int64_t uid;
    std::string account;
    std::string message;
  };
  // Zero and a negative number stand for UIDs out of range, and the account made of blanks shows
  // that the check looks at the trimmed address.
  const std::vector<Case> cases = {
      {0, "me@example.com", kImapUidMessage},
      {-4, "me@example.com", kImapUidMessage},
      {1, "", kBlankAccountMessage},
      {1, " \t ", kBlankAccountMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " '" + c.account + "'");
    try {
      archive.add(spec("bad"), location(c.uid, "INBOX", c.account));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // Checked after every case, so a leftover is reported under the case that caused it. The sum
    // includes accounts and mailboxes, which must not be created for a location that is then
    // refused.
    EXPECT_EQ(total_rows(), 0);
    EXPECT_TRUE(blob_files().empty());
  }
}

TEST_F(Ingest, FailureInsidePublishingRollsBackEveryRow) {
  // A location checked only inside the transaction (publish called directly).
  const Bytes raw = to_rfc822(spec("rollback"));
  // Stores the blob file and parses the message before any lock is taken. Only the rows are
  // written by publish(), under the lock.
  PreparedRaw prepared = archive.service().prepare_raw(raw);
  std::lock_guard lock(archive.write_lock());
  storage::WriteLockHeld held(lock);
  EXPECT_THROW(archive.service().publish(raw, prepared, location(0), held), ValueError);
  // Only rows are checked here. The file was stored by prepare_raw, outside the transaction, so
  // rolling back does not concern it.
  EXPECT_EQ(total_rows(), 0);
}

TEST_F(Ingest, BlobRowThatDoesNotMatchItsFileFailsAndKeepsTheSharedFile) {
  const Bytes raw = to_rfc822(spec("mismatch"));
  const std::string digest = crypto::sha256_hex(raw.view());
  {
    auto session = archive.database().session();
    storage::Blob row;
    row.sha256 = digest;
    row.relative_key = BlobStore::key_for_digest(digest);
    // One byte more than the file has. The digest and key match, so ingestion finds this row for
    // the bytes and can notice the disagreement by the size alone.
    row.size = static_cast<std::int64_t>(raw.size()) + 1;
    storage::insert_blob(session, row);
  }
  try {
    archive.add(raw, location(1));
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), kBlobMetadataMismatchMessage);
  }
  EXPECT_EQ(count("blobs"), 1);
  // The single row is the planted one. No artifact, account or mailbox was left by the failed
  // attempt.
  EXPECT_EQ(total_rows(), 1);
  // The file is content-addressed and the blob row names it: it stays.
  EXPECT_EQ(blob_files(), (std::vector<std::string>{BlobStore::key_for_digest(digest)}));
}

TEST_F(Ingest, SizeLimitFailsBeforeTheDatabase) {
  const Bytes raw = to_rfc822(spec("large"));
  // The limit is inclusive: one byte below the message's size refuses it, and the exact size,
  // tried next with the same bytes, lets it in.
  EXPECT_THROW(archive.service().ingest_raw(raw, location(1), static_cast<std::int64_t>(raw.size()) - 1,
                                            archive.write_lock()),
               BlobStoreError);
  EXPECT_EQ(total_rows(), 0);
  EXPECT_NO_THROW(archive.service().ingest_raw(raw, location(1), static_cast<std::int64_t>(raw.size()),
                                               archive.write_lock()));
}

TEST_F(Ingest, RemovedBlobFileIsStoredAgainBeforePublishing) {
  const Bytes raw = to_rfc822(spec("restore"));
  PreparedRaw prepared = archive.service().prepare_raw(raw);
  // Takes the file away between the two phases. publish() is passed the raw bytes as well as the
  // prepared result, so it can write the file again instead of committing a row that names a
  // missing one.
  ASSERT_TRUE(archive.blobs().remove(prepared.blob.relative_key));
  std::lock_guard lock(archive.write_lock());
  storage::WriteLockHeld held(lock);
  IngestResult r = archive.service().publish(raw, prepared, std::nullopt, held);
  EXPECT_TRUE(r.artifact_created);
  EXPECT_TRUE(archive.blobs().verify(prepared.blob.relative_key, prepared.blob.sha256, prepared.blob.size));
}

TEST_F(Ingest, BlobFileReplacedBeforePublishingIsCheckedAgainAndRefused) {
  // Prepared, then another file of the same size put in its place: the
  // publish reads the file again instead of trusting what it checked before.
  const Bytes raw = to_rfc822(spec("replaced"));
  PreparedRaw prepared = archive.service().prepare_raw(raw);
  // The stamp is what publish() could compare to skip reading the file again. Without one the file
  // would be read in any case, and the test would not show that a replaced file is noticed.
  ASSERT_TRUE(prepared.blob_stamp);
  const std::filesystem::path path = archive.blobs().resolve(prepared.blob.relative_key);
  std::string other(raw.view());
  // Changes the last byte, choosing y when it is already x, so the content is sure to differ while
  // the size stays the same. A check of the size alone would accept this file.
  other.back() = other.back() == 'x' ? 'y' : 'x';
  // Written beside the target and renamed over it, so the path ends up naming a different file
  // instead of the old one edited in place. Staying in the same directory keeps the rename within
  // one file system.
  const std::filesystem::path planted = path.parent_path() / "planted";
  files::atomic_write(planted, other, {.sync = false});
  std::filesystem::rename(planted, path);

  std::lock_guard lock(archive.write_lock());
  storage::WriteLockHeld held(lock);
  EXPECT_THROW(archive.service().publish(raw, prepared, location(1), held), BlobStoreError);
  EXPECT_EQ(total_rows(), 0);
  EXPECT_EQ(files::read_text(path), other);  // left for the integrity check to report
}

TEST_F(Ingest, ReconcileMarksOnlyUnlistedActiveEntriesGone) {
  Id epoch = 0;
  for (int uid : {1, 2, 3}) {
    // All three messages share a mailbox and so an epoch; the loop simply keeps the last id it
    // read.
    epoch = entry(*archive.add(spec("r" + std::to_string(uid)), location(uid)).entry_id).epoch_id;
  }
  std::lock_guard lock(archive.write_lock());
  storage::WriteLockHeld held(lock);
  ArchiveService& service = archive.service();
  // UID 99 has no entry. A listed UID the archive does not know is ignored, since reconciling only
  // takes entries away and never adds any.
  EXPECT_EQ(service.reconcile_epoch(epoch, std::vector<std::int64_t>{1, 2, 3, 99}, held), 0);
  EXPECT_EQ(service.reconcile_epoch(epoch, std::vector<std::int64_t>{1, 3}, held, "mutation"), 1);
  EXPECT_EQ(service.reconcile_epoch(epoch, std::vector<std::int64_t>{1, 2, 3}, held), 0);  // gone stays gone
  // Returns 2, not 3: UID 2 went in the call with "mutation", and an entry already gone is neither
  // counted nor given another event. The event list below has one "vanished" for each UID for the
  // same reason.
  EXPECT_EQ(service.reconcile_epoch(epoch, std::vector<std::int64_t>{}, held), 2);
  EXPECT_EQ(events(), (std::vector<std::string>{"appeared/sync/1", "appeared/sync/2", "appeared/sync/3",
                                                "vanished/mutation/2", "vanished/sync/1", "vanished/sync/3"}));
  try {
    // Past any epoch this test created. An unknown epoch has to raise an error: a return of 0
    // would look the same as a mailbox with nothing to remove.
    service.reconcile_epoch(epoch + 100, std::vector<std::int64_t>{}, held);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), kUnknownEpochMessage);
  }
}

// The tests compare only how many ids come back. SQLite may give a new row the id of a deleted
// one, so equal ids do not prove that a part was left alone.
std::vector<Id> part_ids(storage::Session& session, Id artifact) {
  std::vector<Id> out;
  auto stmt = session.prepare("SELECT id FROM mime_parts WHERE artifact_id = ? ORDER BY id");
  stmt.bind_all(artifact);
  for (const auto& row : stmt.rows()) out.push_back(row.get<Id>(0));
  return out;
}

TEST_F(Ingest, ReparseAfterAParserVersionChangeRewritesDerivedColumnsAndParts) {
  const Bytes raw = to_rfc822(spec("reparse"));
  IngestResult r = archive.add(raw);
  ArchiveService& service = archive.service();
  auto session = archive.database().session();
  ASSERT_EQ(part_ids(session, r.artifact_id).size(), 1u);
  // Marks the old row, so its replacement shows even when SQLite reuses the id.
  session.execute("UPDATE mime_parts SET filename = 'stale' WHERE artifact_id = ?", r.artifact_id);

  // Taken only after the message has been added, and then held for all three cases below, because
  // reparse_artifact wants proof of the lock on every call.
  std::lock_guard lock(archive.write_lock());
  storage::WriteLockHeld held(lock);
  {
    // The same derivation under a newer version: no change, still new parts and stamp.
    ParsedMessage same = service.parse(raw).first.value();
    // Only the version differs, so the call returns false for "nothing derived has changed". It
    // still has to write the new version and replace the parts, or the artifact would be seen as
    // outdated again.
    same.parser_version = "next";
    // reparse_artifact works inside the caller's transaction. Nothing is kept until the commit,
    // which is why the row is read again after it.
    auto tx = session.begin_write();
    EXPECT_FALSE(service.reparse_artifact(session, artifact(r.artifact_id), same, held));
    tx.commit();
    auto a = artifact(r.artifact_id);
    EXPECT_EQ(a.parser_version, "next");
    EXPECT_EQ(a.parse_status, "parsed");
    EXPECT_EQ(part_ids(session, r.artifact_id).size(), 1u);
    // The part marked 'stale' was the only one with a filename. Zero such rows means it was
    // deleted and written anew, which the unchanged count of one could not show.
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM mime_parts WHERE filename IS NOT NULL"), 0);
  }
  {
    // A derivation that differs: subject, addresses and parts follow it.
    MessageSpec changed = spec("reparsed subject");
    changed.cc = "Carol <carol@example.com>";
    ParsedMessage other = service.parse(to_rfc822(changed)).first.value();
    auto tx = session.begin_write();
    EXPECT_TRUE(service.reparse_artifact(session, artifact(r.artifact_id), other, held));
    tx.commit();
    auto a = artifact(r.artifact_id);
    EXPECT_EQ(a.subject, "reparsed subject");
    EXPECT_EQ(a.cc_json, "[{\"name\": \"Carol\", \"address\": \"carol@example.com\"}]");
    // parse() stamps the current version itself, so the "next" set in the first case is
    // overwritten here.
    EXPECT_EQ(a.parser_version, std::string(PARSER_VERSION));
    // The full-text rows follow by the triggers.
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT COUNT(*) FROM message_fts WHERE message_fts MATCH ?",
                                           "\"carol\""),
              1);
  }
  {
    // Only the date's representation differs: the same instant is no change.
    MessageSpec changed = spec("reparsed subject");
    changed.cc = "Carol <carol@example.com>";
    ParsedMessage current = service.parse(to_rfc822(changed)).first.value();
    // 11:30 at +02:00 is 09:30 UTC, the instant the message's own date gives. The stored text
    // differs but the time does not, so the comparison must be made on instants; comparing text
    // would report a change for every row stored in the other form.
    session.execute("UPDATE message_artifacts SET sent_at = '2026-06-01 11:30:00+02:00' WHERE id = ?",
                    r.artifact_id);
    auto tx = session.begin_write();
    EXPECT_FALSE(service.reparse_artifact(session, artifact(r.artifact_id), current, held));
    tx.commit();
  }
}

TEST_F(Ingest, ConcurrentIngestionOfOverlappingSetsKeepsOneArtifactPerDigest) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 10;
  std::vector<Bytes> corpus;
  for (int i = 0; i < kMessages; ++i) corpus.push_back(to_rfc822(spec("concurrent-" + std::to_string(i))));

  tasks::WorkerPool pool(kThreads, "ingest-test");
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    done.push_back(pool.submit([&, t] {
      int ingested = 0;
      // Each thread takes an overlapping window, in its own mailbox, plus one
      // shared mailbox where all threads report the same locations.
      for (int k = 0; k < 6; ++k) {
        // Each thread starts two messages after the one before: 0-5, 2-7, 4-9, then 6-9 followed
        // by 0 and 1. Together they cover all ten, and each message is taken by more than one
        // thread, so threads do race to create the same artifact.
        const int i = (t * 2 + k) % kMessages;
        archive.add(corpus[i], location(i + 1, "Box" + std::to_string(t)));
        archive.add(corpus[i], location(i + 1, "Shared"));
        ++ingested;
      }
      return ingested;
    }));
  }
  // get() waits for the worker and rethrows whatever it threw, so an ingestion that failed under
  // contention fails the test here.
  for (auto& f : done) EXPECT_EQ(f.get(), 6);

  std::set<std::string> digests;
  for (int t = 0; t < kThreads; ++t) {
    // Repeats the window formula of the workers; the two must be changed together, or the expected
    // digests no longer match what was ingested.
    for (int k = 0; k < 6; ++k) digests.insert(crypto::sha256_hex(corpus[(t * 2 + k) % kMessages].view()));
  }
  EXPECT_EQ(count("message_artifacts"), static_cast<std::int64_t>(digests.size()));
  EXPECT_EQ(count("blobs"), static_cast<std::int64_t>(digests.size()));
  EXPECT_EQ(blob_files().size(), digests.size());
  // Each thread has six entries in its own mailbox, 4 * 6 = 24. The shared mailbox has one per
  // distinct message, 10, because the UID follows from the message and so all threads name the
  // same place for it. That gives 34.
  EXPECT_EQ(count("mailbox_entries"), kThreads * 6 + static_cast<std::int64_t>(digests.size()));
  // One "appeared" per location, however many threads reported it.
  EXPECT_EQ(count("location_events"), count("mailbox_entries"));
  EXPECT_EQ(count("mailboxes"), kThreads + 1);
}

// --- batches -----------------------------------------------------------------

// What a batch must leave behind: every row as one-by-one ingestion in the
// same order leaves it, ids and order of events included.
std::vector<std::string> archive_rows(ArchiveBuilder& a) {
  auto session = a.database().session();
  std::vector<std::string> out;
  // The letter in front of each row names its table, so equal values in two tables cannot be
  // confused and a failed comparison shows where it differs. Each query is ordered, because
  // without that SQLite promises no order and equal archives could compare as different.
  for (storage::SqlText sql :
       {storage::SqlText("SELECT 'a', id, raw_blob_id, raw_sha256, coalesce(subject, '-'), parse_status FROM message_artifacts ORDER BY id"),
        storage::SqlText("SELECT 'b', id, sha256, relative_key, size, '' FROM blobs ORDER BY id"),
        storage::SqlText("SELECT 'p', artifact_id, part_path, content_type, coalesce(decoded_size, -1), '' FROM mime_parts ORDER BY artifact_id, part_path"),
        storage::SqlText("SELECT 'e', id, epoch_id, imap_uid, artifact_id, flags_json || remote_state FROM mailbox_entries ORDER BY id"),
        storage::SqlText("SELECT 'o', id, entry_id, artifact_id, '', '' FROM mailbox_entry_observations ORDER BY id"),
        storage::SqlText("SELECT 'v', id, kind, source, imap_uid, artifact_id FROM location_events ORDER BY id"),
        storage::SqlText("SELECT 's', artifact_id, is_read, '', '', '' FROM local_message_states ORDER BY artifact_id"),
        storage::SqlText("SELECT 'm', id, account_id, remote_name, role, '' FROM mailboxes ORDER BY id"),
        storage::SqlText("SELECT 'f', rowid, artifact_id, subject, sender, recipients FROM message_fts ORDER BY rowid")}) {
    auto stmt = session.prepare(sql);
    for (const auto& row : stmt.rows()) {
      std::string line;
      // The separator keeps neighbouring values apart: 1 and 23 give "1|23|", while 12 and 3 give
      // "12|3|". Joined directly, both would read 123.
      for (int c = 0; c < row.column_count(); ++c) line += row.get_text(c) + "|";
      out.push_back(line);
    }
  }
  return out;
}

// Owns the bytes that an IngestItem only points to. The vector of cases must therefore outlive the
// items made from it and must not grow while they are in use.
struct BatchCase {
  Bytes raw;
  std::optional<RemoteMessageLocation> remote;
};

// The order matters. The repeats of a and b must follow their first use to count as known bytes,
// and c is placed under UID 2 of INBOX after b was put there, which makes it a content switch.
// With the twenty plain messages at UIDs 10 to 29 the batch has 28 items.
std::vector<BatchCase> mixed_batch() {
  std::vector<BatchCase> cases;
  const Bytes a = to_rfc822(spec("batch-a")), b = to_rfc822(spec("batch-b")), c = to_rfc822(spec("batch-c"));
  auto seen = [](std::int64_t uid, const std::string& box) {
    auto l = location(uid, box);
    l.flags = {"\\Seen"};
    return l;
  };
  cases.push_back({a, location(1)});
  cases.push_back({b, seen(2, "INBOX")});
  cases.push_back({a, location(1, "Archive")});    // same bytes, second place
  cases.push_back({a, location(3)});               // same bytes, second UID
  cases.push_back({Bytes(std::string("\xff\xfe not a message")), location(4)});
  cases.push_back({c, std::nullopt});              // no location
  cases.push_back({c, location(2)});               // other bytes under a known UID
  cases.push_back({b, location(5, "Sent", "me@example.com", "sent")});
  for (int i = 0; i < 20; ++i) cases.push_back({to_rfc822(spec("batch-n" + std::to_string(i))), seen(10 + i, "INBOX")});
  return cases;
}

TEST(IngestBatch, LeavesTheArchiveOneByOneIngestionLeavesWithTheSameResults) {
  const auto cases = mixed_batch();
  struct Budgets {
    std::chrono::milliseconds hold;
    std::size_t index_text;
  };
  // A hold of 0 ms gives each message its own hold, 20 ms may split the batch anywhere, and ten
  // seconds is meant to take it whole. The last pair keeps the long hold but allows only 1 for
  // index text, so that this limit, not time, is what acts. None of them may change the outcome.
  for (const Budgets budgets : {Budgets{std::chrono::milliseconds(0), 64 * 1024},
                                Budgets{std::chrono::milliseconds(20), 64 * 1024},
                                Budgets{std::chrono::milliseconds(10000), 64 * 1024},
                                Budgets{std::chrono::milliseconds(10000), 1}}) {
    SCOPED_TRACE(budgets.hold.count());
    SCOPED_TRACE(budgets.index_text);
    test::TempDir dir_one, dir_batch;
    // One clock for both archives, and it is never advanced, so neither can differ from the other
    // because of the time at which it ran.
    ManualClock clock{kStart};
    ArchiveBuilder one{dir_one.path(), clock}, batch{dir_batch.path(), clock};
    std::vector<IngestResult> expected;
    for (const auto& c : cases) expected.push_back(one.add(c.raw, c.remote));

    std::vector<IngestItem> items;
    for (const auto& c : cases) items.push_back({&c.raw, c.remote});
    const auto results = batch.service().ingest_batch(
        items, batch.write_lock(), {.hold_budget = budgets.hold, .index_text_budget = budgets.index_text});
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].artifact_id, expected[i].artifact_id);
      EXPECT_EQ(results[i].raw_sha256, expected[i].raw_sha256);
      EXPECT_EQ(results[i].entry_id, expected[i].entry_id);
      EXPECT_EQ(results[i].artifact_created, expected[i].artifact_created);
      EXPECT_EQ(results[i].entry_created, expected[i].entry_created);
      EXPECT_EQ(results[i].entry_activated, expected[i].entry_activated);
      EXPECT_EQ(results[i].parse_status, expected[i].parse_status);
    }
    EXPECT_EQ(archive_rows(batch), archive_rows(one));
    // The keys are already compared through the blobs rows; the number of files shows in addition
    // that the batch left none on disk that one-by-one ingestion would not have.
    EXPECT_EQ(batch.blobs().iter_blob_keys().size(), one.blobs().iter_blob_keys().size());
  }
}

// A body longer than the insert trigger indexes itself is indexed by its
// writer once the row is in. Every writer gives it the row the trigger gives
// a shorter one: the subject and addresses, and the body's first bytes up to
// the archive's limit, cut back to the start of the character the limit
// splits, while the artifact keeps its whole text. A search finds a word just
// before the cut and none past it; a broken index still keeps no such
// message out, and a rebuild indexes it alike.
TEST(IngestLongBody, EveryWriterIndexesItsStartUpToTheLimit) {
  enum class Writer { one_by_one, batch, row };
  struct Case {
    const char* what;
    Writer writer;
    std::int64_t limit;
  };
  constexpr std::int64_t kTrigger = storage::WRITER_INDEXED_BODY_BYTES;
  // Limits below and above the longest body the trigger indexes itself.
  const std::vector<Case> cases = {
      {"one by one, limit below", Writer::one_by_one, kTrigger / 2 + 1},
      {"one by one, limit above", Writer::one_by_one, kTrigger + 4097},
      {"in a batch, limit below", Writer::batch, kTrigger / 2 + 1},
      {"in a batch, limit above", Writer::batch, kTrigger + 4097},
      {"a row written directly, limit below", Writer::row, kTrigger / 2 + 1},
      {"a row written directly, limit above", Writer::row, kTrigger + 4097},
  };
  // Lines of words to `limit - 40`, a marker, a run of three-byte characters
  // whose 11th ends two bytes past the limit, and more lines past the
  // longest body the trigger takes, with a marker of their own.
  auto body_for = [](std::int64_t limit, const std::string& tag) {
    // The early marker carries the tag, so each message can be searched for on its own, while
    // "qzedge" further down is the same in all of them and counts messages.
    std::string text = "qzearly" + tag + " opening words\n";
    for (int i = 0; static_cast<std::int64_t>(text.size()) < limit - 40; ++i) {
      text += "line " + std::to_string(i) + " of plain words\n";
    }
    // The loop stops at or just past this length, so this trims the last line and never has to
    // pad. The text must be exactly limit - 40 bytes here for the arithmetic that follows.
    text.resize(static_cast<std::size_t>(limit - 40), 'x');
    text += "\nqzedge ";
    // The newline, "qzedge" and the space are 8 bytes, so this run starts at limit - 32. Ten
    // characters of three bytes reach limit - 2, and the eleventh takes the bytes at limit - 2,
    // limit - 1 and limit. A cut at the limit would therefore fall inside it.
    for (int i = 0; i < 30; ++i) text += "中";
    text += " qzlate" + tag + "\n";
    while (static_cast<std::int64_t>(text.size()) <= kTrigger + 64 * 1024) text += "closing words past the cut\n";
    return text;
  };
  // The quotes make the search a phrase, so several words must stand next to each other. A query
  // that returns no value gives -1, which cannot pass for the 0 that some checks expect.
  auto matches = [](storage::Session& conn, const std::string& word) {
    return conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?", "\"" + word + "\"")
        .value_or(-1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    // The second argument is the archive's limit on indexed body bytes. It belongs to the database
    // and not to the service, which is how a row inserted without the service is cut in the same
    // place.
    storage::ArchiveDatabase database((dir.path() / "data" / "brevant.db").string(), c.limit);
    BlobStore blobs(dir.path() / "store" / "blobs");
    ArchiveService service(database, blobs);
    std::mutex write_lock;
    database.initialize();

    auto write = [&](const std::string& tag, std::int64_t uid) -> Id {
      MessageSpec message = spec("long body " + tag);
      message.body = body_for(c.limit, tag);
      const Bytes raw = to_rfc822(message);
      // The three ways a row can come in: the single path, a batch of one, and a direct insert
      // that bypasses the service.
      switch (c.writer) {
        case Writer::one_by_one:
          return service.ingest_raw(raw, location(uid), std::nullopt, write_lock).artifact_id;
        case Writer::batch: {
          const std::vector<IngestItem> items{{&raw, location(uid)}};
          return service.ingest_batch(items, write_lock).at(0).artifact_id;
        }
        case Writer::row: {
          auto conn = database.session();
          const std::string digest = crypto::sha256_hex(raw.view());
          // A row with no file behind it and a size that is not the real one. This path is only
          // about the index, so nothing here reads the blob.
          const Id blob = storage::insert_blob(
              conn, storage::Blob{.sha256 = digest, .relative_key = "sha256/" + digest, .size = 1});
          return storage::insert_artifact(conn, storage::MessageArtifact{.raw_blob_id = blob,
                                                                         .raw_sha256 = digest,
                                                                         .subject = message.subject,
                                                                         .body_text = message.body,
                                                                         .parser_version = "5"});
        }
      }
      return 0;
    };

    const Id id = write("one", 1);
    std::string stored;
    std::size_t cut = 0;
    {
      auto conn = database.session();
      stored = conn.scalar<std::string>("SELECT body_text FROM message_artifacts WHERE id = ?", id).value();
      // A precondition for everything below: the body must be longer than the trigger indexes
      // itself, so that the writer has to do it, and longer than the limit, so that something is
      // cut off.
      ASSERT_GT(static_cast<std::int64_t>(stored.size()), std::max(c.limit, kTrigger));
      // Built apart from the index's own rule.
      cut = static_cast<std::size_t>(c.limit);
      while ((static_cast<unsigned char>(stored[cut]) & 0xC0) == 0x80) --cut;
      // The loop above steps back over UTF-8 continuation bytes, those of the form 10xxxxxx, to
      // the first byte of the split character. That is two steps from the limit; any other
      // distance means the body no longer has its three-byte character where the test needs it.
      ASSERT_EQ(cut, static_cast<std::size_t>(c.limit) - 2) << "the limit splits no character";
      EXPECT_EQ(conn.scalar<std::string>("SELECT body_text FROM message_fts WHERE rowid = ?", id),
                stored.substr(0, cut));
      EXPECT_EQ(conn.scalar<std::int64_t>("SELECT artifact_id FROM message_fts WHERE rowid = ?", id), id);
      EXPECT_EQ(matches(conn, "qzearlyone"), 1);
      EXPECT_EQ(matches(conn, "qzedge"), 1);
      // These words stand together only in the subject, so the match shows that the writer indexes
      // the other columns along with the body.
      EXPECT_EQ(matches(conn, "long body one"), 1);
      EXPECT_EQ(matches(conn, "qzlateone"), 0);
      // Confirms that the late marker is missing from the index because of the cut, not because it
      // was lost from the message.
      EXPECT_NE(stored.find("qzlateone"), std::string::npos);
      EXPECT_NO_THROW(conn.exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
    }
    if (c.writer == Writer::row) continue;  // only ingestion writes past a broken index

    // Done through a connection of its own, as damage from outside would be. The next write has to
    // find out for itself that the table no longer works.
    database.open_connection().exec("DROP TABLE message_fts_content");
    Id second = 0;
    ASSERT_NO_THROW(second = write("two", 2));
    EXPECT_NE(second, id);
    EXPECT_EQ(database.session().scalar<std::int64_t>("SELECT count(*) FROM message_artifacts"), 2);
    // The message was stored, but the failure must be on record: it tells that the index lacks
    // messages until it is rebuilt.
    EXPECT_TRUE(database.full_text_problem());
    database.rebuild_search_index();
    auto after = database.session();
    // Both messages are found, including the one written while the index was broken. The last two
    // checks make sure that the rebuild cuts at the same byte as the writers, so rebuilding does
    // not change what a search finds.
    EXPECT_EQ(matches(after, "qzedge"), 2);
    EXPECT_EQ(matches(after, "qzearlytwo"), 1);
    EXPECT_EQ(matches(after, "qzlatetwo"), 0);
    EXPECT_EQ(after.scalar<std::string>("SELECT body_text FROM message_fts WHERE rowid = ?", id), stored.substr(0, cut));
  }
}

// A long body written while the file holds another insert trigger than this
// version's (an older version's, before a start replaces it) is indexed by
// that trigger alone, never a second time by its writer; after a start the
// writer indexes it.
TEST(IngestLongBody, AnotherInsertTriggerIndexesItAloneUntilAStartReplacesIt) {
  test::TempDir dir;
  storage::ArchiveDatabase database((dir.path() / "data" / "brevant.db").string());
  BlobStore blobs(dir.path() / "store" / "blobs");
  ArchiveService service(database, blobs);
  std::mutex write_lock;
  database.initialize();
  {
    auto conn = database.session();
    // The replacement puts 'older trigger ' before the text and takes only 100 characters of it,
    // so the indexed body itself tells which of the two wrote it.
    conn.exec(
        "DROP TRIGGER message_fts_insert;\n"
        "CREATE TRIGGER message_fts_insert AFTER INSERT ON message_artifacts BEGIN\n"
        "  INSERT INTO message_fts(rowid, artifact_id, subject, sender, recipients, body_text)\n"
        "  VALUES (new.id, new.id, COALESCE(new.subject, ''), COALESCE(new.from_json, ''),\n"
        "          COALESCE(new.to_json, '') || ' ' || COALESCE(new.cc_json, ''), "
        "'older trigger ' || substr(new.body_text, 1, 100));\n"
        "END");
  }
  // The marker word is added to a text already as long as the trigger's limit, so the body ends up
  // past it and would normally be left to the writer.
  const std::string body = "qzfirst " + test::long_text(static_cast<std::size_t>(storage::WRITER_INDEXED_BODY_BYTES));
  MessageSpec message = spec("older trigger");
  message.body = body;
  const Id first = service.ingest_raw(to_rfc822(message), location(1), std::nullopt, write_lock).artifact_id;
  {
    auto conn = database.session();
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts"), 1);
    // 'older trigger ' has 14 characters and 'qzfirst ' has 8, so 22 characters cover the prefix
    // and the start of the body. With the count of one above, this shows that the writer neither
    // added a row nor replaced the trigger's.
    EXPECT_EQ(conn.scalar<std::string>("SELECT substr(body_text, 1, 22) FROM message_fts WHERE rowid = ?", first),
              "older trigger qzfirst ");
    EXPECT_FALSE(database.full_text_problem());
  }
  // Closing and initializing again is what a start does: it puts the current trigger back, and
  // from then on long bodies are the writer's task again.
  database.close();
  database.initialize();
  message = spec("after a start");
  message.body = "qzsecond " + body;
  const Id second = service.ingest_raw(to_rfc822(message), location(2), std::nullopt, write_lock).artifact_id;
  auto conn = database.session();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH '\"qzsecond\"'"), 1);
  // Equal lengths show that the whole body was indexed. The 100 characters of the replaced trigger
  // would be far fewer.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT length(body_text) FROM message_fts WHERE rowid = ?", second),
            conn.scalar<std::int64_t>("SELECT length(body_text) FROM message_artifacts WHERE id = ?", second));
}

TEST_F(Ingest, ABatchThatFailsKeepsTheMessagesBeforeTheFailureAndNothingAfter) {
  std::vector<Bytes> raws;
  for (int i = 0; i < 12; ++i) raws.push_back(to_rfc822(spec("fail-" + std::to_string(i))));
  raws[7] = Bytes(std::string(raws[7].view()) + std::string(4096, 'x'));  // past the limit below
  std::int64_t limit = 0;
  // The limit is the size of the largest message other than number 7, so each of the others just
  // fits and only that one, made 4096 bytes longer, is refused.
  for (int i = 0; i < 12; ++i) {
    if (i != 7) limit = std::max<std::int64_t>(limit, static_cast<std::int64_t>(raws[i].size()));
  }
  std::vector<IngestItem> items;
  for (int i = 0; i < 12; ++i) items.push_back({&raws[i], location(i + 1)});
  // Both rounds use the same archive. The second finds the first seven messages already there and
  // must fail at the same one, so every count stays at 7.
  for (auto budget : {std::chrono::milliseconds(0), std::chrono::milliseconds(10000)}) {
    EXPECT_THROW(archive.service().ingest_batch(items, archive.write_lock(), {.max_bytes = limit, .hold_budget = budget}),
                 BlobStoreError);
    EXPECT_EQ(count("message_artifacts"), 7);
    EXPECT_EQ(count("mailbox_entries"), 7);
    auto session = archive.database().session();
    // Item i has UID i + 1, so the items 0 to 6 end at UID 7. With seven entries in all, this
    // means that exactly the messages before the failure were kept.
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT max(imap_uid) FROM mailbox_entries"), 7);
    // Those stored after the failure, never published, are not left on disk.
    EXPECT_EQ(blob_files().size(), 7u);
  }
}

// A step after a message's own checks can still fail (here a refusing
// trigger on its location row): the hold is then published again one message
// at a time, so the archive ends as if the batch had stopped at that message.
TEST_F(Ingest, ABatchFailingAtALocationKeepsTheMessagesBeforeItAndTheirIndex) {
  {
    auto session = archive.database().session();
    // UID 5 belongs to the fifth message, so four come before it. The refusal happens when the
    // entry is inserted, at which point the message has passed the size and location checks.
    session.exec("CREATE TRIGGER refuse_uid_5 BEFORE INSERT ON mailbox_entries WHEN new.imap_uid = 5 "
                 "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  }
  std::vector<Bytes> raws;
  for (int i = 0; i < 9; ++i) raws.push_back(to_rfc822(spec("refused-" + std::to_string(i))));
  std::vector<IngestItem> items;
  for (int i = 0; i < 9; ++i) items.push_back({&raws[i], location(i + 1)});
  for (auto budget : {std::chrono::milliseconds(0), std::chrono::milliseconds(10000)}) {
    SCOPED_TRACE(budget.count());
    EXPECT_ANY_THROW(archive.service().ingest_batch(items, archive.write_lock(), {.hold_budget = budget}));
    EXPECT_EQ(count("message_artifacts"), 4);
    EXPECT_EQ(count("mailbox_entries"), 4);
    auto session = archive.database().session();
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT count(*) FROM message_fts"), 4);
    // Looks for artifacts that lost their parts. Publishing a hold again must write complete
    // messages, not just the rows that the first attempt had not reached.
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts a WHERE NOT EXISTS "
                                           "(SELECT 1 FROM mime_parts p WHERE p.artifact_id = a.id)"),
              0);
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT max(imap_uid) FROM mailbox_entries"), 4);
    // Published again with their bodies, which the first attempt had moved on.
    EXPECT_EQ(session.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts WHERE length(body_text) > 0"), 4);
    EXPECT_EQ(blob_files().size(), 4u);
  }
  // One message alone the same: its file goes with the failed transaction.
  EXPECT_ANY_THROW(archive.service().ingest_raw(raws[4], location(5), std::nullopt, archive.write_lock()));
  // Still four files: the refused message's bytes were stored before its transaction failed and
  // then removed, as no row names them.
  EXPECT_EQ(blob_files().size(), 4u);
}

// A batch stored ahead and dropped before it is published (a sync stopped
// while the next batch was fetched) takes its files with it, but never one
// a row names or that another writer has stored and not yet published.
TEST_F(Ingest, ABatchDroppedUnpublishedLeavesNoFileOfItsOwn) {
  std::vector<Bytes> raws;
  for (int i = 0; i < 6; ++i) raws.push_back(to_rfc822(spec("ahead-" + std::to_string(i))));
  archive.add(raws[0], location(100));                             // already archived
  const PreparedRaw elsewhere = archive.service().prepare_raw(raws[1]);  // another writer, before its commit
  std::vector<IngestItem> items;
  for (int i = 0; i < 6; ++i) items.push_back({&raws[i], location(i + 1)});
  {
    // Storing goes on in the background once this returns, without anything being published.
    // Destroying the object at the end of the scope is the drop under test.
    PreparingBatch ahead = archive.service().prepare_batch(items, archive.write_lock());
    // Every message stored ahead, then the batch is dropped (a stopped sync).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls with an end, so a batch that never stores its files fails at the assertion below
    // instead of hanging. Two of the six files were there before; the batch adds the other four.
    while (blob_files().size() < 6u && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(blob_files().size(), 6u);
  }
  // The four files of the batch's own are gone. What stays is the one an artifact row names and
  // the one prepared elsewhere, which has no row yet and so cannot be recognized by looking at the
  // database alone.
  EXPECT_EQ(blob_files().size(), 2u);
  EXPECT_TRUE(archive.blobs().verify(elsewhere.blob.relative_key, elsewhere.blob.sha256, elsewhere.blob.size));
  EXPECT_EQ(count("message_artifacts"), 1);
  // Published, the batch keeps every file.
  PreparingBatch next = archive.service().prepare_batch(items, archive.write_lock());
  archive.service().ingest_batch(items, next, archive.write_lock());
  EXPECT_EQ(blob_files().size(), 6u);
}

TEST_F(Ingest, ABatchWithABadLocationWritesNothing) {
  const Bytes good = to_rfc822(spec("good")), other = to_rfc822(spec("other"));
  auto blank = location(2);
  blank.account_email = "  ";
  for (const auto& bad : {location(0), blank}) {
    // The good message comes first, and still nothing of it is kept. Locations are checked for the
    // whole batch before anything is published, unlike the size limit, where the messages before
    // the failure stay.
    std::vector<IngestItem> items{{&good, location(1)}, {&other, bad}};
    EXPECT_THROW(archive.service().ingest_batch(items, archive.write_lock()), ValueError);
    EXPECT_EQ(total_rows(), 0);
    EXPECT_TRUE(blob_files().empty());
  }
}

}  // namespace
}  // namespace brevant::archive

namespace brevant::archive {
namespace {

// Publishing tells the list cache what each of its commits added: a total
// kept before a batch of new messages is carried across it (a planted wrong
// total shows it was), and after batches that also give known messages new
// places, switch a UID's content or hold unreadable bytes, every kept total
// still equals a fresh count, whether one hold takes the batch or each
// message has its own.
TEST(IngestBatch, KeptListTotalsFollowWhatEachCommitChanged) {
  test::TempDir dir;
  ManualClock clock{kStart};
  ArchiveBuilder archive{dir.path(), clock};
  config::Settings settings;
  settings.mail_groups.path = (dir.path() / "mail-groups.yaml").string();
  storage::MailQueryHost host{archive.database(), settings};
  // Three kinds of list: everything, one mailbox role, and a text search. What a commit adds to
  // each of them differs, so a total carried along wrongly in one would not show in the others.
  std::vector<storage::MailListParams> views(3);
  views[1].mailbox_role = "inbox";
  views[2].q = "batch-n1";
  // Counts with the selection's own condition directly in SQL and does not go through the list
  // cache, so it is the reference for the kept totals.
  auto fresh = [&](const storage::Selection& s) {
    auto session = archive.database().session();
    storage::Sql sql("SELECT count(*) FROM message_artifacts m WHERE ");
    sql << s.where;
    return session.scalar<std::int64_t>(sql).value_or(0);
  };
  // Gets the total the way a list page does, which uses a kept one where there is one. The page
  // size of 5 has no effect on it.
  auto total = [&](const storage::Selection& s) {
    auto session = archive.database().session();
    return storage::flat_list_page(session, s, std::nullopt, 5).total;
  };
  auto ingest = [&](const std::vector<BatchCase>& cases, std::chrono::milliseconds hold) {
    std::vector<IngestItem> items;
    for (const auto& c : cases) items.push_back({&c.raw, c.remote});
    (void)archive.service().ingest_batch(items, archive.write_lock(), {.hold_budget = hold});
  };

  std::vector<BatchCase> first;
  for (int i = 0; i < 3; ++i) first.push_back({to_rfc822(spec("first-" + std::to_string(i))), location(100 + i)});
  ingest(first, std::chrono::milliseconds(10000));
  const storage::Selection all = storage::mail_list_statement(host, views[0]);
  ASSERT_EQ(total(all), 3);
  // Far from any real count. After four more messages a fresh count would give 7, so 1004 can only
  // come from the kept total with the batch's additions put on top.
  constexpr std::int64_t kPlanted = 1000;
  {
    // A total kept alone (no order beside it, which later commits would
    // carry instead).
    storage::list_cache::clear();
    auto token = storage::list_cache::current_token(archive.database());
    ASSERT_TRUE(token);
    // The key must be the one the list page builds for this selection, including the order text.
    // With another key the planted total would never be read and the check below would see 7.
    storage::list_cache::store_total(*token, storage::list_cache::key_of(all, all.whole_set_where(), "m.sent_at,m.id"),
                                     kPlanted);
  }
  std::vector<BatchCase> added;
  for (int i = 0; i < 4; ++i) added.push_back({to_rfc822(spec("added-" + std::to_string(i))), location(200 + i)});
  ingest(added, std::chrono::milliseconds(10000));
  EXPECT_EQ(total(all), kPlanted + 4);
  // Removes the planted total, which would otherwise be carried on into the rounds below.
  storage::list_cache::clear();

  for (const auto hold : {std::chrono::milliseconds(10000), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(hold.count());
    // Fills the cache before the batch. Without this the totals afterwards would be counted anew
    // and could not show whether the commits were followed.
    for (const auto& p : views) (void)total(storage::mail_list_statement(host, p));  // kept
    const bool second = hold.count() == 0;
    auto cases = mixed_batch();
    for (auto& c : cases) {
      // The second round brings bytes that are already archived. Moving the UIDs by 1000 makes
      // each of them a new place for a known message, which must not raise the totals as a new
      // message would.
      if (c.remote) c.remote->imap_uid += second ? 1000 : 0;  // the second round in new places
    }
    // Kept out of the lists by its only place, then shown by a second one.
    cases.push_back({to_rfc822(spec("trashed")), second ? location(901) : location(900, "Trash", "me@example.com", "trash")});
    ingest(cases, hold);
    for (const auto& p : views) {
      const storage::Selection s = storage::mail_list_statement(host, p);
      EXPECT_EQ(total(s), fresh(s));
    }
  }
}

}  // namespace
}  // namespace brevant::archive
