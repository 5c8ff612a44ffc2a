/*
 * Drives the draft service against a database and a blob store in a temporary directory, with a
 * clock that the tests move by hand. Two tests check the address and file name helpers by
 * themselves; the fixture tests follow a draft from creation through edits and attachments to
 * freezing, which copies it into a numbered version, and then back to editing, to a scheduled
 * claim or to deletion. Results are checked on the returned values and read back through the
 * service or by plain SQL. Service calls that write take proof that the write lock is held, which
 * the fixture keeps for its whole life. Some states are written straight into the tables because
 * the tests need them without going through the service.
 */
#include "outbound/draft_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/writers.h"
#include "support/temp_dir.h"
#include "utils/tasks.h"

namespace brevant::outbound {
namespace {

using storage::Id;

// Dereferences the parse result unchecked, so the text must be a full database time such as
// 2026-03-01 10:00:00.000000.
UtcTime at(const char* db_time) { return *parse_db_time(db_time); }

// Passes only when fn throws a ValueError whose message matches exactly. A missing error is
// recorded without ending the test, and an exception of another type is not caught here and fails
// the test in GoogleTest.
void expect_value_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), message);
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory,
// database and clock, and ids or counts do not leak between tests.
class DraftTest : public ::testing::Test {
 protected:
  // lock_ acquires write_lock_ and held_ is then made from that lock. Members are initialised in
  // declaration order, so the mutex, the lock and the proof must stay declared in this sequence.
  DraftTest() : lock_(write_lock_), held_(lock_) {}

  // Gives the smallest draft the tests need. The account address is the same each time, so drafts
  // made from it share one account unless a test changes it.
  NewDraft basic(std::string subject = "Hello") {
    NewDraft d;
    d.account_email = "me@example.test";
    d.to = AddressList{"you@example.test"};
    d.subject = std::move(subject);
    d.body_text = "body";
    return d;
  }

  // Initialises the database first, so a count also works when the service calls before it were
  // refused. A query without a value yields -1, which cannot be mistaken for a real count.
  std::int64_t count(storage::SqlText sql) {
    db_.initialize();
    auto conn = db_.session();
    return conn.scalar<std::int64_t>(sql).value_or(-1);
  }

  // Writes the status past the service's rules and leaves the version, schedule and stamp as they
  // were. Tests use it for states such as "sent" or an unknown word.
  void set_status(Id draft_id, const char* status) {
    db_.initialize();
    auto conn = db_.session();
    conn.execute("UPDATE drafts SET status = ? WHERE id = ?", std::string(status), draft_id);
  }

  Id add_attempt(Id version_id, const char* status) {
    auto conn = db_.session();
    const std::string key = "key-" + std::to_string(version_id);
    conn.execute(
        "INSERT INTO send_attempts (draft_version_id, idempotency_key, client_message_id, message_date,"
        " envelope_recipients_json, status, sent_copy_status) VALUES (?, ?, ?, ?, '[]', ?, 'pending')",
        version_id, key, "<" + key + "@example.test>", format_db_time(clock_.now()), std::string(status));
    // The row id has to be read on the connection that did the insert, because it is kept per
    // connection.
    return conn.last_insert_rowid();
  }

  // Declared first because the database and blob paths are built from it, and because members are
  // destroyed in reverse order, so the directory outlives the objects that use it.
  test::TempDir dir_;
  storage::ArchiveDatabase db_{(dir_.path() / "data" / "brevant.db").string()};
  archive::BlobStore blobs_{dir_.path() / "blobs"};
  // Time stands still until a test calls advance, which is why stamps can be compared for equality
  // with clock_.now().
  ManualClock clock_{at("2026-03-01 10:00:00.000000")};
  DraftService service_{db_, blobs_, clock_};
  std::mutex write_lock_;
  std::unique_lock<std::mutex> lock_;
  storage::WriteLockHeld held_;
};

// --- addresses -------------------------------------------------------------

TEST(DraftAddresses, AddressCheck) {
  // A domain needs no dot, may be a bracketed address literal, and both sides may hold non-ASCII
  // characters.
  for (const char* good : {"a@b", "a@intranet", "a.b@example.test", "名字@例子.测试", "a@[127.0.0.1]"}) {
    SCOPED_TRACE(good);
    EXPECT_NO_THROW(validate_address(good));
  }
  // Refused are a second @, an empty side, whitespace or control characters, and the punctuation
  // of a full mailbox form: display names, angle brackets, quotes, comments, list separators and
  // backslashes.
  for (const char* bad : {"a@@b", "a@b@c", "@b", "a@", "ab", "", "a b@c", "a@b\tc", "a@b\xE3\x80\x80",
                          "\xE5\xBC\xA0\xE4\xB8\x89<a@b>", "<a@b>", "a,b@c", "a;b@c", "\"a\"@b", "a(x)@b", "a\\b@c",
                          "a@b\x01"}) {
    SCOPED_TRACE(bad);
    expect_value_error([&] { validate_address(bad); }, std::string("收件人地址无效: ") + bad);
  }
}

TEST(DraftAddresses, ListsAreTrimmedDeduplicatedAndKeepNonAscii) {
  struct Case {
    std::optional<AddressList> given;
    const char* stored;
  };
  const Case cases[] = {
      {std::nullopt, "[]"},
      {AddressList{}, "[]"},
      {AddressList{"a@x.test", "  a@x.test  ", "", "   ", "a@x.test"}, "[\"a@x.test\"]"},
      {AddressList{"a@x.test", "A@x.test"}, "[\"a@x.test\", \"A@x.test\"]"},
      {AddressList{"b@x", "a@x", "b@x"}, "[\"b@x\", \"a@x\"]"},
      {AddressList{"张三@例子.测试"}, "[\"张三@例子.测试\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The stored text is compared byte for byte, which fixes the ", " separator and keeps
    // non-ASCII characters unescaped.
    EXPECT_EQ(address_list_json(c.given), c.stored);
  }
  // One bad entry refuses the whole list. The message shows the address after trimming: " bad @x"
  // is reported as "bad @x", and the space left inside is what makes it invalid.
  expect_value_error([] { address_list_json(AddressList{"ok@x", " bad @x"}); }, "收件人地址无效: bad @x");
}

// --- create, update, list ----------------------------------------------------

TEST_F(DraftTest, CreateMakesTheAccountOnceAndStoresFieldsAsTheRulesSay) {
  NewDraft d = basic();
  d.account_email = "  Me@Example.TEST ";
  d.cc = AddressList{" c@x "};
  // Empty input is not treated alike on create: body_html, quote_text and signature_id turn into
  // null, while signature_text and in_reply_to keep the empty string.
  d.body_html = "";
  d.quote_text = "";
  d.signature_id = "";
  d.signature_text = "";
  d.in_reply_to = "";
  d.references_json = "[\"<r@x>\"]";
  const auto draft = service_.create(held_, d);
  EXPECT_EQ(draft.status, "editing");
  EXPECT_EQ(draft.current_version, 0);
  EXPECT_EQ(draft.to_json, "[\"you@example.test\"]");
  EXPECT_EQ(draft.cc_json, "[\"c@x\"]");
  EXPECT_EQ(draft.bcc_json, "[]");
  EXPECT_EQ(draft.body_html, std::nullopt);
  EXPECT_EQ(draft.quote_text, std::nullopt);
  EXPECT_EQ(draft.signature_id, std::nullopt);
  EXPECT_EQ(draft.signature_text, "");
  EXPECT_EQ(draft.in_reply_to, "");
  EXPECT_EQ(draft.references_json, "[\"<r@x>\"]");
  EXPECT_EQ(draft.updated_at, clock_.now());

  const auto second = service_.create(held_, basic());
  EXPECT_EQ(second.account_id, draft.account_id);
  auto conn = db_.session();
  // Both columns are joined into one value so that a single query checks the normalised address
  // and the policy a new account gets.
  EXPECT_EQ(conn.scalar<std::string>("SELECT email_address || '/' || sent_copy_policy FROM accounts"),
            "me@example.test/local_only");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
}

TEST_F(DraftTest, CreateRefusalsWriteNothing) {
  NewDraft d = basic();
  // Nothing is left of this address after trimming, so it counts as missing.
  d.account_email = " \t";
  expect_value_error([&] { service_.create(held_, d); }, "邮箱账户不能为空");
  d = basic();
  // The account is new and the first recipient is valid, so the zero counts below show that the
  // refusal leaves behind neither a draft nor a freshly made account.
  d.account_email = "new@example.test";
  d.bcc = AddressList{"ok@x", "broken"};
  expect_value_error([&] { service_.create(held_, d); }, "收件人地址无效: broken");
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(DraftTest, UpdateTellsAbsentFromEmptyAndFromNull) {
  NewDraft d = basic();
  d.body_html = "<p>x</p>";
  d.quote_html = "<blockquote>q</blockquote>";
  d.signature_text = "sig";
  d.in_reply_to = "<a@x>";
  const Id id = service_.create(held_, d).id;

  struct Case {
    const char* name;
    DraftChanges changes;
    std::function<void(const storage::OutboundDraft&)> check;
  };
  // The cases run in order on one draft, and each starts from what the one before left. The third
  // can still see quote_html because only the fourth clears it.
  std::vector<Case> cases;
  cases.push_back({"omitted leaves everything", {}, [](const storage::OutboundDraft& r) {
                     EXPECT_EQ(r.body_html, "<p>x</p>");
                     EXPECT_EQ(r.subject, "Hello");
                     EXPECT_EQ(r.signature_text, "sig");
                   }});
  {
    DraftChanges c;
    c.subject = "";
    // An empty signature is a value of its own and stays an empty string; only an explicit null
    // removes it.
    c.signature_text = "";
    c.to = AddressList{" z@x ", "z@x"};
    cases.push_back({"empty texts stored as given", c, [](const storage::OutboundDraft& r) {
                       EXPECT_EQ(r.subject, "");
                       EXPECT_EQ(r.signature_text, "");
                       EXPECT_EQ(r.to_json, "[\"z@x\"]");
                       EXPECT_EQ(r.body_html, "<p>x</p>");
                     }});
  }
  {
    DraftChanges c;
    // For these two fields an empty string means clear. For in_reply_to this differs from create,
    // which stores the empty string as given.
    c.body_html = "";
    c.in_reply_to = "";
    cases.push_back({"empty clears the nullable ones", c, [](const storage::OutboundDraft& r) {
                       EXPECT_EQ(r.body_html, std::nullopt);
                       EXPECT_EQ(r.in_reply_to, std::nullopt);
                       EXPECT_EQ(r.quote_html, "<blockquote>q</blockquote>");
                     }});
  }
  {
    DraftChanges c;
    // An explicit null is a third state beside absent and empty. body_text and the recipient list
    // have no null form in storage, so they come back as "" and "[]".
    c.quote_html = Field<std::string>::null();
    c.signature_text = Field<std::string>::null();
    c.body_text = Field<std::string>::null();
    c.to = Field<AddressList>::null();
    cases.push_back({"null clears; non-null columns become empty", c, [](const storage::OutboundDraft& r) {
                       EXPECT_EQ(r.quote_html, std::nullopt);
                       EXPECT_EQ(r.signature_text, std::nullopt);
                       EXPECT_EQ(r.body_text, "");
                       EXPECT_EQ(r.to_json, "[]");
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock has to move before each update. With a standing clock the service would pick a
    // stamp later than now, and the equality check on updated_at would fail.
    clock_.advance(std::chrono::seconds(1));
    const auto returned = service_.update(held_, id, c.changes);
    c.check(returned);
    EXPECT_EQ(returned.updated_at, clock_.now());
    // The row is read again because the returned draft alone would not prove that the change was
    // stored.
    c.check(*service_.get(id));
  }

  // A valid subject is paired with an invalid cc to show that an update applies whole or not at
  // all: the subject is still the "" set by the second case.
  DraftChanges bad;
  bad.subject = "changed";
  bad.cc = AddressList{"x@"};
  expect_value_error([&] { service_.update(held_, id, bad); }, "收件人地址无效: x@");
  EXPECT_EQ(service_.get(id)->subject, "");
  expect_value_error([&] { service_.update(held_, 999, {}); }, "草稿不存在: 999");
  service_.freeze(held_, id);
  // The cc is still invalid here, so this message also shows that the frozen state is checked
  // before the addresses.
  expect_value_error([&] { service_.update(held_, id, bad); }, "冻结后的草稿不能编辑");
}

// A clock that stands still (or went back) still gives each state of a
// draft its own updated_at, so a change based on the older one is told
// apart and refused without writing anything.
TEST_F(DraftTest, EachUpdateHasItsOwnStampAndAStaleBaseIsRefused) {
  const auto created = service_.create(held_, basic());
  ASSERT_TRUE(created.updated_at);
  DraftChanges first;
  first.body_text = std::string("one");
  // The base equals the draft's current stamp, so the change is accepted.
  first.base_updated_at = created.updated_at;
  const auto a = service_.update(held_, created.id, first);
  ASSERT_TRUE(a.updated_at);
  // The clock has not moved since create, so the later stamp cannot come from the clock alone.
  EXPECT_GT(*a.updated_at, *created.updated_at);
  // Puts the clock an hour behind the stored stamp; the update further down must still get a later
  // one.
  clock_.advance(-std::chrono::hours(1));
  DraftChanges stale;
  stale.body_text = std::string("two");
  stale.base_updated_at = created.updated_at;
  try {
    service_.update(held_, created.id, stale);
    ADD_FAILURE() << "a change based on the replaced state went through";
  } catch (const DraftConflictError& e) {
    // The error carries the stamp now in force, so a caller can tell which state replaced its own.
    EXPECT_EQ(e.current_updated_at, a.updated_at);
  }
  EXPECT_EQ(service_.get(created.id)->body_text, "one");
  // The same change goes through once it names the current state, which shows that only the base
  // was refused before.
  stale.base_updated_at = a.updated_at;
  const auto b = service_.update(held_, created.id, stale);
  EXPECT_GT(*b.updated_at, *a.updated_at);
  EXPECT_EQ(b.body_text, "two");
}

// Order follows the last change, not creation: a is made at 10:00:00 and b at 10:00:01, then a
// changes at 10:00:02 and moves to the front.
TEST_F(DraftTest, ListsNewestFirstByStatusAndAccount) {
  const Id a = service_.create(held_, basic("a")).id;
  clock_.advance(std::chrono::seconds(1));
  NewDraft other = basic("b");
  other.account_email = "other@example.test";
  const Id b = service_.create(held_, other).id;
  clock_.advance(std::chrono::seconds(1));
  // An update without fields is still a change and renews the stamp.
  service_.update(held_, a, DraftChanges{});
  service_.freeze(held_, a);

  auto ids = [](const std::vector<storage::OutboundDraft>& drafts) {
    std::vector<Id> out;
    for (const auto& d : drafts) out.push_back(d.id);
    return out;
  };
  EXPECT_EQ(ids(service_.list_drafts()), (std::vector<Id>{a, b}));
  EXPECT_EQ(ids(service_.list_drafts("frozen")), std::vector<Id>{a});
  // The account filter is trimmed and lowercased like the address on create, while the status
  // filter must match exactly, so "Frozen" below finds nothing.
  EXPECT_EQ(ids(service_.list_drafts("editing", " OTHER@example.test ")), std::vector<Id>{b});
  EXPECT_TRUE(service_.list_drafts("editing", "me@example.test").empty());
  EXPECT_TRUE(service_.list_drafts("Frozen").empty());
}

// --- attachments -----------------------------------------------------------

TEST(DraftFileNames, Cleaning) {
  struct Case {
    std::string given;
    const char* stored;
  };
  // Only the part after the last slash or backslash counts, control characters become underscores,
  // and dots and spaces at the ends go. In the first case "re\0port. " becomes "re_port"; its
  // explicit length of 21 keeps the NUL, where a plain literal would stop. If nothing remains, as
  // for "..." or "a/b/", the name is "unnamed".
  const Case cases[] = {
      {std::string("C:\\Users\\me\\re\0port. ", 21), "re_port"},
      {"dir/sub/file.txt", "file.txt"},
      {"...", "unnamed"},
      {"", "unnamed"},
      {"a/b/", "unnamed"},
      {"  spaced.. \xE3\x80\x80", "spaced"},
      {"ﬁle\x7f.pdf", "file_.pdf"},  // NFKC turns the ligature into "fi"
      {"tab\there", "tab_here"},
      {"报告.docx", "报告.docx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(clean_attachment_filename(c.given), c.stored);
  }
}

TEST_F(DraftTest, AttachmentPositionsTypesAndBlobs) {
  const Id id = service_.create(held_, basic()).id;
  // Without a given type, the file extension decides, whatever its case; an extension that is not
  // recognised gives application/octet-stream.
  const auto p1 = service_.add_attachment(held_, id, "a.PDF", Bytes(std::string("one")));
  const auto p2 = service_.add_attachment(held_, id, "b.unknownext", Bytes(std::string("two")));
  const auto p3 = service_.add_attachment(held_, id, "c", Bytes(std::string("one")), std::string_view("text/x-custom"));
  EXPECT_EQ(p1.position, 1);
  EXPECT_EQ(p1.mime_type, "application/pdf");
  EXPECT_EQ(p2.mime_type, "application/octet-stream");
  EXPECT_EQ(p3.mime_type, "text/x-custom");
  EXPECT_EQ(p3.blob_id, p1.blob_id);  // same content, one blob row
  // Three attachments hold two distinct contents, so two verified blob rows are expected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blobs WHERE state = 'verified' AND verified_at IS NOT NULL"), 2);

  service_.remove_attachment(held_, id, p2.id);
  // Position 2 was just freed but is not used again: the new part comes after the highest one, 3,
  // and gets 4. An empty type counts as not given, so the extension decides.
  const auto p4 = service_.add_attachment(held_, id, "d.png", Bytes(std::string("four")), std::string_view(""));
  EXPECT_EQ(p4.position, 4);
  EXPECT_EQ(p4.mime_type, "image/png");
  // A multipart type is no file's: the bytes go as an opaque file.
  const auto p5 = service_.add_attachment(held_, id, "e.mime", Bytes(std::string("five")),
                                          std::string_view(" Multipart/Mixed; boundary=x"));
  // The type is recognised as multipart despite the leading space, the capitals and the parameter.
  EXPECT_EQ(p5.mime_type, "application/octet-stream");
  service_.remove_attachment(held_, id, p5.id);
  const auto parts = service_.list_attachments(id);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].position, 1);
  EXPECT_EQ(parts[1].position, 3);
  EXPECT_EQ(parts[2].position, 4);
  EXPECT_EQ(parts[2].filename, "d.png");
  // The removed part's blob stays.
  const std::vector<Id> blob_ids{p2.blob_id, p1.blob_id, p1.blob_id, 9999};
  // The request repeats one blob id and includes 9999, which does not exist. The answer holds each
  // known blob once and simply leaves out the unknown one.
  const auto sizes = service_.blob_sizes(blob_ids);
  EXPECT_EQ(sizes, (std::map<Id, std::int64_t>{{p1.blob_id, 3}, {p2.blob_id, 3}}));
  EXPECT_TRUE(service_.blob_sizes({}).empty());
}

TEST_F(DraftTest, AttachmentRefusals) {
  const Id id = service_.create(held_, basic()).id;
  const Id other = service_.create(held_, basic()).id;
  // A real attachment on another draft, used below to show that existing is not enough: it must
  // belong to the draft named in the call.
  const auto foreign = service_.add_attachment(held_, other, "x.txt", Bytes(std::string("x")));
  // A type needs a slash and may not contain line breaks, not even at its end, since a line break
  // in a header value would begin a new header line.
  for (const char* bad : {"text", "text/plain\r\nX-Evil: 1", "text/plain\n"}) {
    SCOPED_TRACE(bad);
    expect_value_error([&] { service_.add_attachment(held_, id, "a.txt", Bytes(std::string("a")), std::string_view(bad)); },
                       "无效的 MIME 类型");
  }
  // The type is well formed but 2 + 254 = 256 characters long, so its length is what gets it
  // refused.
  expect_value_error(
      [&] { service_.add_attachment(held_, id, "a.txt", Bytes(std::string("a")), std::string_view("a/" + std::string(254, 'b'))); },
      "无效的 MIME 类型");
  // The last argument limits the size: five bytes against a limit of four. This error comes from
  // the blob store and is not a ValueError.
  EXPECT_THROW(service_.add_attachment(held_, id, "big", Bytes(std::string("12345")), std::nullopt, 4), archive::BlobStoreError);
  expect_value_error([&] { service_.add_attachment(held_, 999, "a.txt", Bytes(std::string("a"))); }, "草稿不存在: 999");
  // A part of another draft and a part that does not exist give the same message, so the caller
  // cannot tell the two apart.
  expect_value_error([&] { service_.remove_attachment(held_, id, foreign.id); },
                     "附件不属于该草稿: " + std::to_string(foreign.id));
  expect_value_error([&] { service_.remove_attachment(held_, id, 4242); }, "附件不属于该草稿: 4242");
  EXPECT_EQ(service_.list_attachments(other).size(), 1u);
  EXPECT_TRUE(service_.list_attachments(id).empty());

  // Once frozen, a draft's attachments are fixed: both adding and removing are refused, and the
  // list stays as it was.
  service_.freeze(held_, other);
  expect_value_error([&] { service_.add_attachment(held_, other, "y.txt", Bytes(std::string("y"))); }, "冻结后的草稿不能添加附件");
  expect_value_error([&] { service_.remove_attachment(held_, other, foreign.id); }, "冻结后的草稿不能移除附件");
  EXPECT_EQ(service_.list_attachments(other).size(), 1u);
}

TEST_F(DraftTest, OwnedPartIds) {
  db_.initialize();
  auto conn = db_.session();
  // Inserts rows only, with no file behind them. The hash is one character repeated 64 times, so
  // 'a' gives the key sha256/aa/aa/ followed by the hash, and the two artifacts cannot collide.
  auto artifact = [&](char c) {
    storage::Blob blob;
    blob.sha256 = std::string(64, c);
    blob.relative_key = "sha256/" + std::string(2, c) + "/" + std::string(2, c) + "/" + blob.sha256;
    storage::MessageArtifact a;
    a.raw_blob_id = storage::insert_blob(conn, blob);
    a.raw_sha256 = blob.sha256;
    return storage::insert_artifact(conn, a);
  };
  const Id mine = artifact('a');
  const Id theirs = artifact('b');
  auto part = [&](Id artifact_id, const char* path) {
    storage::MimePart p;
    p.artifact_id = artifact_id;
    p.part_path = path;
    p.content_type = "text/plain";
    return storage::insert_mime_part(conn, p);
  };
  const Id m1 = part(mine, "1");
  const Id m2 = part(mine, "2");
  const Id t1 = part(theirs, "1");
  // Asks for m2 twice, for a part of the other artifact and for an id that was never inserted.
  // Only the artifact's own parts may come back, once each.
  const std::vector<Id> asked{m2, m1, m2, t1, 777};
  auto owned = service_.owned_part_ids(mine, asked);
  // Sorted so that the check does not depend on the order in which the ids are returned.
  std::sort(owned.begin(), owned.end());
  EXPECT_EQ(owned, (std::vector<Id>{m1, m2}));
  EXPECT_TRUE(service_.owned_part_ids(mine, {}).empty());
}

// --- freeze and versions -----------------------------------------------------

TEST_F(DraftTest, EachFreezeKeepsItsOwnVersion) {
  NewDraft d = basic("first subject");
  d.signature_text = "plain sig";
  d.body_html = "<p>one</p>";
  const Id id = service_.create(held_, d).id;
  const auto a1 = service_.add_attachment(held_, id, "one.txt", Bytes(std::string("first")));
  service_.add_attachment(held_, id, "two.txt", Bytes(std::string("second")));

  FreezeInput f1;
  f1.signature_html = "<b>sig v1</b>";
  f1.signature_images_json = "[{\"cid\": \"s1\"}]";
  f1.body_images_json = "[]";
  f1.brand_footer = "footer 1";
  const auto s1 = service_.freeze(held_, id, f1);
  EXPECT_EQ(s1.version, 1);
  EXPECT_EQ(s1.draft_id, id);
  // The clock has not moved since the freeze, so this is the stamp that version 1 must carry.
  const auto frozen_at_1 = clock_.now();

  clock_.advance(std::chrono::minutes(1));
  // Going back to editing keeps current_version at 1, and the next freeze counts on from there to
  // 2.
  const auto back = service_.unfreeze(held_, id);
  EXPECT_EQ(back.status, "editing");
  EXPECT_EQ(back.current_version, 1);
  DraftChanges c;
  c.subject = "second subject";
  c.body_html = "";
  c.to = AddressList{"other@example.test"};
  service_.update(held_, id, c);
  // Removes the part from the draft only. Version 1 has its own list of parts and must still show
  // one.txt with the same blob.
  service_.remove_attachment(held_, id, a1.id);
  service_.add_attachment(held_, id, "three.txt", Bytes(std::string("third")));

  // Sets signature_plain, which replaces the draft's own signature in this version. The HTML
  // signature and images given to the first freeze are not carried over, so version 2 has none.
  FreezeInput f2;
  f2.signature_plain = "override sig";
  f2.brand_footer = "footer 2";
  const auto s2 = service_.freeze(held_, id, f2);
  EXPECT_EQ(s2.version, 2);
  EXPECT_NE(s2.version_id, s1.version_id);
  EXPECT_EQ(service_.get(id)->current_version, 2);

  const auto v1 = *service_.get_version(s1.version_id);
  EXPECT_EQ(v1.version, 1);
  EXPECT_EQ(v1.subject, "first subject");
  EXPECT_EQ(v1.to_json, "[\"you@example.test\"]");
  EXPECT_EQ(v1.body_html, "<p>one</p>");
  // The first freeze gave no signature_plain, so the snapshot takes the draft's signature_text.
  EXPECT_EQ(v1.signature_snapshot, "plain sig");
  EXPECT_EQ(v1.signature_html, "<b>sig v1</b>");
  EXPECT_EQ(v1.signature_images_json, "[{\"cid\": \"s1\"}]");
  EXPECT_EQ(v1.body_images_json, "[]");
  EXPECT_EQ(v1.brand_footer, "footer 1");
  EXPECT_EQ(v1.frozen_at, frozen_at_1);
  const auto v1_parts = service_.list_version_parts(v1.id);
  ASSERT_EQ(v1_parts.size(), 2u);
  EXPECT_EQ(v1_parts[0].filename, "one.txt");
  EXPECT_EQ(v1_parts[0].blob_id, a1.blob_id);
  EXPECT_EQ(v1_parts[1].filename, "two.txt");

  const auto v2 = *service_.find_version(id, 2);
  EXPECT_EQ(v2.id, s2.version_id);
  EXPECT_EQ(v2.subject, "second subject");
  EXPECT_EQ(v2.to_json, "[\"other@example.test\"]");
  EXPECT_EQ(v2.body_html, std::nullopt);
  EXPECT_EQ(v2.signature_snapshot, "override sig");
  EXPECT_EQ(v2.signature_html, std::nullopt);
  EXPECT_EQ(v2.signature_images_json, std::nullopt);
  EXPECT_EQ(v2.brand_footer, "footer 2");
  EXPECT_EQ(v2.frozen_at, clock_.now());
  const auto v2_parts = service_.list_version_parts(v2.id);
  ASSERT_EQ(v2_parts.size(), 2u);
  EXPECT_EQ(v2_parts[0].filename, "two.txt");
  // Parts keep the positions they had in the draft, 2 and 3, and are not renumbered from 1.
  EXPECT_EQ(v2_parts[0].position, 2);
  EXPECT_EQ(v2_parts[1].filename, "three.txt");
  EXPECT_EQ(v2_parts[1].position, 3);
  EXPECT_EQ(service_.list_versions(id).size(), 2u);
}

TEST_F(DraftTest, EmptySignaturePlainWinsOverTheDraftsSignature) {
  NewDraft d = basic();
  d.signature_text = "kept on the draft";
  const Id id = service_.create(held_, d).id;
  FreezeInput f;
  // Empty but set: only an absent signature_plain falls back to the draft's signature, so the
  // snapshot is empty.
  f.signature_plain = "";
  const auto s = service_.freeze(held_, id, f);
  EXPECT_EQ(service_.get_version(s.version_id)->signature_snapshot, "");
}

TEST_F(DraftTest, FreezingAFrozenOrSentDraftIgnoresItsArguments) {
  const Id id = service_.create(held_, basic()).id;
  FreezeInput first;
  first.brand_footer = "original";
  first.scheduled_at = at("2026-03-02 08:00:00.000000");
  const auto s1 = service_.freeze(held_, id, first);
  // Taken after the first freeze, as the state that the repeated calls must leave untouched.
  const auto before = *service_.get(id);

  FreezeInput second;
  second.brand_footer = "changed";
  second.signature_plain = "changed";
  second.scheduled_at = at("2026-04-01 08:00:00.000000");
  for (const char* status : {"frozen", "sent"}) {
    SCOPED_TRACE(status);
    set_status(id, status);
    clock_.advance(std::chrono::seconds(5));
    // A repeated freeze returns the existing version instead of failing, so calling it twice does
    // no harm. The clock has moved five seconds, so an unchanged updated_at shows that nothing was
    // written.
    EXPECT_EQ(service_.freeze(held_, id, second), s1);
    const auto after = *service_.get(id);
    EXPECT_EQ(after.scheduled_at, first.scheduled_at);
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(after.current_version, 1);
  }
  EXPECT_EQ(service_.list_versions(id).size(), 1u);
  EXPECT_EQ(service_.get_version(s1.version_id)->brand_footer, "original");
}

TEST_F(DraftTest, FreezeRefusals) {
  expect_value_error([&] { service_.freeze(held_, 5); }, "草稿不存在: 5");
  const Id id = service_.create(held_, basic()).id;
  // A status the service does not know is refused, and the message names it.
  set_status(id, "odd");
  expect_value_error([&] { service_.freeze(held_, id); }, "草稿状态不允许冻结: odd");
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_versions"), 0);

  // Frozen without its version row.
  auto conn = db_.session();
  // Claims version 3 while no version row exists. That is damaged data rather than bad input,
  // hence a different kind of error below.
  conn.execute("UPDATE drafts SET status = 'frozen', current_version = 3 WHERE id = ?", id);
  try {
    service_.freeze(held_, id);
    ADD_FAILURE() << "froze a draft missing its version";
  } catch (const ValueError&) {
    ADD_FAILURE() << "should be a runtime error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "冻结草稿缺少版本快照");
  }
}

// --- return to editing, delete -------------------------------------------------

TEST_F(DraftTest, ReturnToEditingDependsOnTheAttempts) {
  struct Case {
    const char* attempt;
    bool returns;
  };
  // A null attempt means that none was recorded. Attempts that failed or whose outcome is unknown
  // let the draft return; those under way, accepted or complete hold it frozen.
  const Case cases[] = {{nullptr, true},      {"failed", true},   {"unknown", true},
                        {"preparing", false}, {"prepared", false}, {"sending", false},
                        {"accepted", false},  {"complete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt ? c.attempt : "none");
    const Id id = service_.create(held_, basic()).id;
    FreezeInput f;
    f.scheduled_at = at("2026-03-05 00:00:00.000000");
    const auto s = service_.freeze(held_, id, f);
    if (c.attempt) add_attempt(s.version_id, c.attempt);
    if (c.returns) {
      const auto r = service_.unfreeze(held_, id);
      EXPECT_EQ(r.status, "editing");
      // Returning to editing also drops the schedule, whereas a refused return leaves status and
      // schedule as they were.
      EXPECT_EQ(r.scheduled_at, std::nullopt);
    } else {
      expect_value_error([&] { service_.unfreeze(held_, id); }, "存在进行中或已投递的发送尝试，不能退回编辑");
      EXPECT_EQ(service_.get(id)->status, "frozen");
      EXPECT_EQ(service_.get(id)->scheduled_at, f.scheduled_at);
    }
  }
  const Id editing = service_.create(held_, basic()).id;
  expect_value_error([&] { service_.unfreeze(held_, editing); }, "草稿状态不允许退回编辑: editing");
  // Frozen first so that the draft has a version and no attempts; the refusal can then come only
  // from the status "sent".
  service_.freeze(held_, editing);
  set_status(editing, "sent");
  expect_value_error([&] { service_.unfreeze(held_, editing); }, "草稿状态不允许退回编辑: sent");
  expect_value_error([&] { service_.unfreeze(held_, 404); }, "草稿不存在: 404");
}

TEST_F(DraftTest, ADraftWithAnAttemptCannotBeDeletedAndStaysWhole) {
  const Id id = service_.create(held_, basic()).id;
  service_.add_attachment(held_, id, "a.txt", Bytes(std::string("a")));
  const auto s = service_.freeze(held_, id);
  const Id attempt = add_attempt(s.version_id, "failed");
  // A failed attempt allows the return to editing, so the refusal to delete below is due to the
  // recorded attempt and not to a frozen state.
  service_.unfreeze(held_, id);

  expect_value_error([&] { service_.delete_draft(held_, id); }, kDraftWithAttemptsMessage);
  ASSERT_TRUE(service_.get(id));
  EXPECT_EQ(service_.list_attachments(id).size(), 1u);
  EXPECT_EQ(service_.list_versions(id).size(), 1u);
  EXPECT_EQ(service_.list_version_parts(s.version_id).size(), 1u);
  auto conn = db_.session();
  EXPECT_EQ(conn.scalar<Id>("SELECT draft_version_id FROM send_attempts WHERE id = ?", attempt), s.version_id);
}

TEST_F(DraftTest, DeleteTakesPartsAndVersionsAlong) {
  const Id id = service_.create(held_, basic()).id;
  const auto part = service_.add_attachment(held_, id, "a.txt", Bytes(std::string("a")));
  service_.freeze(held_, id);
  expect_value_error([&] { service_.delete_draft(held_, id); }, "冻结后的草稿不能删除");
  service_.unfreeze(held_, id);
  service_.delete_draft(held_, id);
  EXPECT_FALSE(service_.get(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_parts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_version_parts"), 0);
  // Deleting a draft removes its parts and versions, but the blob row stays, as it does when a
  // single attachment is removed.
  EXPECT_EQ(service_.blob_sizes(std::vector<Id>{part.blob_id}).size(), 1u);
  expect_value_error([&] { service_.delete_draft(held_, id); }, "草稿不存在: " + std::to_string(id));
}

// --- scheduling ----------------------------------------------------------------

TEST_F(DraftTest, DueDraftsInOrderAndClaimBoundaries) {
  const UtcTime now = at("2026-03-01 12:00:00.000000");
  auto scheduled = [&](const char* when) {
    const Id id = service_.create(held_, basic()).id;
    FreezeInput f;
    f.scheduled_at = at(when);
    service_.freeze(held_, id, f);
    return id;
  };
  // Made out of time order so that the sorted result cannot come from the ids. A draft is due when
  // its time is at or before now: exact counts, while one microsecond later does not.
  const Id late = scheduled("2026-03-01 11:59:00.500000");
  const Id exact = scheduled("2026-03-01 12:00:00.000000");
  const Id early = scheduled("2026-03-01 09:00:00.000000");
  const Id future = scheduled("2026-03-01 12:00:01.000000");
  const Id future_micro = scheduled("2026-03-01 12:00:00.000001");
  service_.freeze(held_, service_.create(held_, basic()).id);  // frozen, unscheduled
  const Id editing = service_.create(held_, basic()).id;

  EXPECT_EQ(service_.list_due_scheduled(now), (std::vector<Id>{early, late, exact}));
  // The limit applies after sorting, so it keeps the earliest two.
  EXPECT_EQ(service_.list_due_scheduled(now, 2), (std::vector<Id>{early, late}));

  // A claim that cannot succeed returns false instead of throwing, whether the draft is not yet
  // due, still being edited or missing.
  EXPECT_FALSE(service_.claim_scheduled(held_, future, now));
  EXPECT_FALSE(service_.claim_scheduled(held_, future_micro, now));
  EXPECT_FALSE(service_.claim_scheduled(held_, editing, now));
  EXPECT_FALSE(service_.claim_scheduled(held_, 9999, now));
  // A successful claim clears scheduled_at and leaves the draft frozen. The second claim therefore
  // finds no schedule and returns false, so a due draft is handed out once.
  EXPECT_TRUE(service_.claim_scheduled(held_, exact, now));
  EXPECT_FALSE(service_.claim_scheduled(held_, exact, now));
  const auto claimed = *service_.get(exact);
  EXPECT_EQ(claimed.status, "frozen");
  EXPECT_EQ(claimed.scheduled_at, std::nullopt);
  EXPECT_TRUE(service_.get(future)->scheduled_at.has_value());
  EXPECT_EQ(service_.list_due_scheduled(now), (std::vector<Id>{early, late}));

  // Clearing a second time, or for an unknown id, does nothing and raises no error.
  service_.clear_scheduled(held_, late);
  service_.clear_scheduled(held_, late);
  service_.clear_scheduled(held_, 9999);
  EXPECT_EQ(service_.get(late)->status, "frozen");
  EXPECT_EQ(service_.list_due_scheduled(now), std::vector<Id>{early});
}

TEST_F(DraftTest, Unschedule) {
  const Id id = service_.create(held_, basic()).id;
  service_.add_attachment(held_, id, "a.txt", Bytes(std::string("a")));
  // A draft without a schedule and a draft that does not exist get the same message.
  expect_value_error([&] { service_.unschedule(held_, id); }, "草稿没有排定的发送: " + std::to_string(id));
  expect_value_error([&] { service_.unschedule(held_, 77); }, "草稿没有排定的发送: 77");
  FreezeInput f;
  f.scheduled_at = at("2026-03-02 00:00:00.000000");
  service_.freeze(held_, id, f);
  // Cancels the schedule and returns the draft to editing in one call, with content and
  // attachments kept.
  const auto r = service_.unschedule(held_, id);
  EXPECT_EQ(r.status, "editing");
  EXPECT_EQ(r.scheduled_at, std::nullopt);
  EXPECT_EQ(r.subject, "Hello");
  EXPECT_EQ(service_.list_attachments(id).size(), 1u);
}

TEST_F(DraftTest, OnlyOneOfConcurrentClaimersWins) {
  const UtcTime now = at("2026-03-01 12:00:00.000000");
  constexpr int kClaimers = 6;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const Id id = service_.create(held_, basic()).id;
    FreezeInput f;
    f.scheduled_at = now;
    service_.freeze(held_, id, f);

    std::atomic<int> wins{0};
    // Holds the claimers back until all six have built their database, service and lock, so that
    // the claims fall as close together as possible.
    std::latch start(kClaimers);
    {
      // The inner block matters: leaving it destroys the threads, which joins them, so wins is
      // final when it is read and the captured locals outlive their users.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kClaimers; ++i) {
        threads.push_back(tasks::spawn_thread("claimer", [&](std::stop_token) {
          // Each claimer has its own database object, connection and lock,
          // like separate processes: only the database arbitrates.
          storage::ArchiveDatabase db(db_.db_path().string());
          DraftService service(db, blobs_, clock_);
          // A separate mutex for each claimer satisfies the lock proof without putting the
          // claimers in a queue. Taking the fixture's write_lock_ here would hang, because the
          // test thread holds it while it waits for the joins.
          std::mutex own_lock;
          std::unique_lock<std::mutex> guard(own_lock);
          storage::WriteLockHeld held(guard);
          start.arrive_and_wait();
          if (service.claim_scheduled(held, id, now)) wins.fetch_add(1);
        }));
      }
    }
    EXPECT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(service_.get(id)->scheduled_at, std::nullopt);
  }
}

}  // namespace
}  // namespace brevant::outbound
