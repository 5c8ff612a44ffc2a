/*
 * Fills an archive database with invented mail by inserting rows directly; no raw message is
 * written or parsed. Filling starts with a count of the stored messages, and a database that has
 * some is reused whatever its size. Otherwise accounts and mailboxes are committed first, then
 * messages in batches. Within a message the order is fixed, since later rows carry the ids of
 * earlier ones: blob, artifact, parts, mailbox entries with their events, local state. One seeded
 * engine drives all choices, so equal options give equal content. The schema must exist before the
 * fill.
 */
#include "support/archive_fixture.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/writers.h"
#include "support/timing.h"
#include "utils/json.h"

namespace brevant::bench {
namespace {

using storage::Id;

constexpr std::array kNames = {"张伟", "李娜", "王芳", "Alice Martin", "Bob Chen", "Carla Ruiz", "陈静", "David Ng",
                               "刘洋", "Emma Weber", "赵磊", "Farid Haddad"};
// One domain is not ASCII, so internationalised addresses turn up among the rest.
constexpr std::array kDomains = {"example.com", "mail.example.org", "corp.example.net", "学校.example.cn",
                                 "vendor.example.io"};
constexpr std::array kSubjectWords = {"季度预算", "会议纪要", "项目进展", "invoice", "weekly report", "合同审批",
                                      "travel plan", "design review", "发票", "release notes", "招聘", "offsite"};
constexpr std::array kBodyWords = {"请", "查收", "附件", "谢谢", "the", "meeting", "is", "moved", "to", "Thursday",
                                   "预算", "调整", "please", "review", "draft", "合同", "我们", "下周", "确认", "deadline"};
// Remote name and role. Each account gets all four, so there are four boxes per account to spread
// messages over.
constexpr std::array kMailboxes = {std::pair{"INBOX", "inbox"}, std::pair{"Sent", "sent"},
                                   std::pair{"Archive", "archive"}, std::pair{"Trash", "trash"}};

// Returns the list as JSON text; a count of 0 without `extra` gives an empty array. Name, number
// and domain are drawn independently, so one address appears under different names. 500 users at 5
// domains make at most 2,500 distinct generated addresses.
std::string address_list(std::mt19937_64& rng, int count, std::vector<std::string>* extra = nullptr) {
  json::Json list = json::Json::array();
  for (int i = 0; i < count; ++i) {
    const char* name = kNames[rng() % kNames.size()];
    std::string local = "user" + std::to_string(rng() % 500);
    list.push_back({{"name", name}, {"address", local + "@" + kDomains[rng() % kDomains.size()]}});
  }
  if (extra) {
    for (const auto& address : *extra) list.push_back({{"name", "Audit"}, {"address", address}});
  }
  return json::dump_stored(list);
}

// Has the form of a SHA-256 in hex, four groups of 16 digits, but is not a hash of anything. It is
// unique per message because one argument is the message number.
std::string hex64(std::uint64_t a, std::uint64_t b) {
  char out[65];
  std::snprintf(out, sizeof out, "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(a ^ 0x9e3779b97f4a7c15ULL),
                static_cast<unsigned long long>(b * 31 + 7));
  return out;
}

}  // namespace

ArchiveFixtureSummary build_synthetic_archive(storage::ArchiveDatabase& db, const ArchiveFixtureOptions& options) {
  using namespace storage;
  // The raw engine output is reduced with %, which gives the same numbers with every standard
  // library; the standard distributions do not promise that.
  std::mt19937_64 rng(options.seed);
  ArchiveFixtureSummary summary;
  auto conn = db.session();
  // The indexes outgrow SQLite's default 2 MB page cache early, after which
  // every batch rereads the index pages it adds to; and a fixture is rebuilt
  // rather than recovered, so its commits need not reach the disk (together
  // 40 s to 32 s for 100,000 messages).
  conn.exec("PRAGMA cache_size=-262144");
  // Has to be set before the first transaction, because SQLite does not change this setting inside
  // one.
  conn.exec("PRAGMA synchronous=OFF");

  struct Box {
    Id mailbox;
    Id epoch;
    // IMAP UIDs are unique within an epoch, so each box counts its own from 1.
    std::int64_t next_uid = 1;
  };
  std::vector<Box> boxes;
  {
    auto tx = conn.begin_write();
    // At least one account is needed: the message loop takes a remainder by the number of boxes.
    for (int a = 0; a < options.accounts; ++a) {
      Id account = insert_account(conn, Account{.email_address = "owner" + std::to_string(a) + "@example.com"});
      for (auto [name, role] : kMailboxes) {
        Id mailbox = insert_mailbox(conn, Mailbox{.account_id = account, .remote_name = name, .role = role});
        Id epoch = insert_epoch(conn, MailboxEpoch{.mailbox_id = mailbox, .uid_validity = "1700000000",
                                                   .baseline_done = true});
        boxes.push_back({mailbox, epoch});
      }
    }
    tx.commit();
  }

  const UtcTime start = *parse_db_time("2022-01-01 00:00:00");
  // 1,095 days, so the dates run from 2022-01-01 up to, but not including, 2024-12-31.
  const std::int64_t span_seconds = 3LL * 365 * 24 * 3600;
  std::vector<std::string> cc_only{kFixtureCcOnlyAddress};

  for (std::int64_t done = 0; done < options.messages;) {
    auto tx = conn.begin_write();
    // The last batch may be shorter: 1,000 messages in batches of 300 commit at 300, 600, 900 and
    // 1,000. The batch size must be positive or `done` would not advance.
    std::int64_t end = std::min<std::int64_t>(options.messages, done + options.batch);
    for (; done < end; ++done) {
      std::uint64_t r = rng();
      // The message number fills the first 16 digits, so digests do not collide. For the same
      // reason the keys below all start with sha256/00/00/.
      std::string digest = hex64(static_cast<std::uint64_t>(done), r);
      // 2,000 to 201,999 bytes. This is a number in the row only; no blob file of that size
      // exists.
      std::int64_t size = 2000 + static_cast<std::int64_t>(r % 200000);
      Id blob = insert_blob(conn, Blob{.sha256 = digest,
                                       .relative_key = "sha256/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) +
                                                       "/" + digest,
                                       .size = size,
                                       .verified_at = start});

      std::string subject = kSubjectWords[rng() % kSubjectWords.size()];
      subject += " ";
      subject += kSubjectWords[rng() % kSubjectWords.size()];
      subject += " #" + std::to_string(done);
      std::string body;
      int words = 30 + static_cast<int>(rng() % 90);
      for (int w = 0; w < words; ++w) {
        if (w) body.push_back(' ');
        body += kBodyWords[rng() % kBodyWords.size()];
      }
      // True for messages 0, 97, 194 and so on, 11 in the first 1,000. The special address is
      // passed for Cc alone, so a search for it has a known, sparse set of hits.
      bool audit_cc = done % 97 == 0;
      UtcTime sent = start + std::chrono::seconds(static_cast<std::int64_t>(rng() % span_seconds));
      // The members of a braced list are evaluated in the order written, so reordering the address
      // lines changes the random draws and with them the content.
      MessageArtifact artifact{
          .raw_blob_id = blob,
          .raw_sha256 = digest,
          .semantic_fingerprint = hex64(r, static_cast<std::uint64_t>(done)),
          .rfc_message_id = "<m" + std::to_string(done) + "@fixture.example>",
          .subject = subject,
          .from_json = address_list(rng, 1),
          .to_json = address_list(rng, 1 + static_cast<int>(rng() % 3)),
          .cc_json = address_list(rng, static_cast<int>(rng() % 2), audit_cc ? &cc_only : nullptr),
          .references_json = "[]",
          .sent_at = sent,
          .body_text = body,
          .parser_version = "5",
      };
      Id id = insert_artifact(conn, artifact);
      ++summary.messages;

      insert_mime_part(conn, MimePart{.artifact_id = id, .part_path = "0", .content_type = "multipart/mixed"});
      insert_mime_part(conn, MimePart{.artifact_id = id, .part_path = "1", .parent_part_path = std::string("0"),
                                      .content_type = "text/plain", .charset = std::string("utf-8"),
                                      .transfer_encoding = std::string("quoted-printable"),
                                      .encoded_size = static_cast<std::int64_t>(body.size() + 40),
                                      .decoded_size = static_cast<std::int64_t>(body.size())});
      summary.mime_parts += 2;
      // A quarter of the messages get a PDF part. Its decoded size is three quarters of the
      // encoded one, as base64 turns 3 bytes into 4, and r + 1 keeps its digest apart from the
      // message's fingerprint.
      if (rng() % 4 == 0) {
        insert_mime_part(conn, MimePart{.artifact_id = id, .part_path = "2", .parent_part_path = std::string("0"),
                                        .content_type = "application/pdf", .disposition = std::string("attachment"),
                                        .filename = "报告-" + std::to_string(done) + ".pdf",
                                        .transfer_encoding = std::string("base64"),
                                        .encoded_size = size, .decoded_size = size * 3 / 4,
                                        .decoded_sha256 = hex64(r + 1, static_cast<std::uint64_t>(done)),
                                        .is_attachment = true});
        ++summary.mime_parts;
      }

      // One location, a few in a second mailbox.
      int copies = rng() % 10 == 0 ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        // Must be a reference, so that the UID increment stays in `boxes`. The copies draw their
        // box independently; if both land in the same one, they still get different UIDs.
        Box& box = boxes[rng() % boxes.size()];
        std::int64_t uid = box.next_uid++;
        // After C++ and JSON unescaping the flag reads \Seen. About half of the entries have it.
        insert_entry(conn, MailboxEntry{.epoch_id = box.epoch, .imap_uid = uid, .artifact_id = id,
                                        .internal_date = sent,
                                        .flags_json = rng() % 2 ? "[\"\\\\Seen\"]" : "[]"});
        // Each entry gets a matching "appeared" event, so the two totals in the summary are equal.
        insert_location_event(conn, LocationEvent{.artifact_id = id, .mailbox_id = box.mailbox,
                                                  .epoch_id = box.epoch, .imap_uid = uid, .kind = "appeared",
                                                  .source = "sync"});
        ++summary.entries;
        ++summary.events;
      }
      // A third of the messages have local state, read in each case, whatever the server flags
      // say. About 1 in 30 of all messages ends up starred and 1 in 150 hidden.
      if (rng() % 3 == 0) {
        insert_local_state(conn, LocalMessageState{.artifact_id = id, .is_read = true,
                                                   .is_starred = rng() % 10 == 0, .is_hidden = rng() % 50 == 0});
        ++summary.local_states;
      }
    }
    tx.commit();
    // Called after the commit with the running total, so the reported messages are already stored.
    if (options.progress) options.progress(done);
  }
  return summary;
}

// Returns the number actually held, which can differ from the request: asking for 100,000 when 500
// exist returns 500.
std::int64_t fill_unless_filled(storage::ArchiveDatabase& db, std::int64_t messages) {
  std::int64_t existing = 0;
  {
    // The inner scope closes this session before the build opens its own.
    auto probe = db.session();
    existing = probe.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts").value_or(0);
  }
  if (existing > 0) {
    std::printf("fixture: reusing %lld messages\n", static_cast<long long>(existing));
    return existing;
  }
  const auto start = Steady::now();
  ArchiveFixtureOptions options;
  options.messages = messages;
  const std::int64_t written = build_synthetic_archive(db, options).messages;
  std::printf("fixture: %lld messages in %.1f s\n", static_cast<long long>(written), ms_since(start) / 1000);
  return written;
}

// Only fills in paths and the token; nothing is created on disk. The paths sit under `dir`, so one
// folder holds the whole fixture.
std::shared_ptr<config::Settings> service_settings(const std::filesystem::path& dir, const std::string& token) {
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = dir.string();
  settings->archive.backup_root = (dir / "backups").string();
  settings->mail_groups.path = (dir / "mail-groups.yaml").string();
  settings->api.token = token;
  return settings;
}

std::int64_t fill_service_archive(const config::Settings& settings, std::int64_t messages) {
  std::filesystem::create_directories(settings.archive.database_path().parent_path());
  storage::ArchiveDatabase db(settings.archive.database_path().string());
  // Must come before the fill, whose first query already reads message_artifacts.
  db.initialize();
  return fill_unless_filled(db, messages);
}

}  // namespace brevant::bench
