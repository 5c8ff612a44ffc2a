// The cold-archive routes over HTTP with the real service: export a
// selection, delete its local copies, import it back (by upload) and find
// everything as it was; the refusals and their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "support/archive_builder.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Encrypts the packs. It has to pass the routes' length check, which turns down the seven
// characters of "seven77" in Refusals.
constexpr const char* kPassword = "correct horse battery";

class ColdArchiveRoutes : public ::testing::Test {
 protected:
  // Called while service_ is still being constructed, so it must not use service_ or any helper
  // that does, such as root().
  ServiceSetup setup() {
    ServiceSetup s;
    s.token = kToken;
    s.allow_dangerous_tools = true;
    s.runtime_factory = [](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      // scrypt's N must be a power of two, here 2^14. Time and memory for each key derivation grow
      // with it, and these tests derive keys for exports, deletes and imports alike.
      options.cold_archive.scrypt_n = 16384;
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    return s;
  }
  fs::path root() { return service_.settings().archive.root_resolved(); }

  // extra carries additional headers, such as the X-Brevant-Confirm that a delete requires.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    return api_call(service_.port(), method, target, body, ApiCall{.token = kToken, .extra = std::move(extra)});
  }
  Json json_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  // Validation errors carry a list in detail instead of an object and so yield no code here.
  // Refusals relies on this difference.
  std::string code_of(const HttpAnswer& a) {
    const Json j = json_of(a);
    return j.contains("detail") && j["detail"].is_object() ? j["detail"].value("code", "") : "";
  }
  // A null file leaves the file part out altogether, which lets a test send a pack, a pack name,
  // both or neither. The boundary must not occur in the pack's bytes.
  HttpAnswer upload(const std::vector<std::pair<std::string, std::string>>& fields, const std::string* file) {
    const std::string b = "coldboundary7f3a";
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    if (file) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pack.tspack\"\r\n" +
              "Content-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
    }
    body += "--" + b + "--\r\n";
    HttpCall c;
    c.method = "POST";
    c.target = "/api/v2/cold-archive/import";
    c.body = body;
    c.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "multipart/form-data; boundary=" + b}};
    return http_call(service_.port(), c);
  }
  std::shared_ptr<app::ArchiveRuntime> runtime() { return service_.app().runtime_locator().current(); }
  // Returns -1 when the query yields no value, which no COUNT can be mistaken for.
  std::int64_t scalar(storage::SqlText sql) {
    auto s = runtime()->database().session();
    auto stmt = s.prepare(sql);
    return stmt.first<std::int64_t>().value_or(-1);
  }
  // Sorted, so that comparisons do not depend on the order of the list. The query goes into the
  // URL as it is, so callers percent-encode it themselves.
  std::vector<std::int64_t> list_ids(const std::string& query) {
    const Json page = json_of(call("GET", "/messages?" + query));
    std::vector<std::int64_t> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"].get<std::int64_t>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Three old messages (two classified, one read and starred) and one new.
  void fill() {
    // The order of the add() calls matters: in an empty archive they receive ids 1 to 5, and the
    // tests name 1, 2, 4 and 5 or count on them.
    ArchiveBuilder builder(root());
    // With the cutoff 2026-01-01 the three March mails and the archived one below are selected,
    // four in all, and the June 2026 mail, id 4, stays.
    const char* dates[] = {"01 Mar 2025 09:00:00 +0000", "02 Mar 2025 09:00:00 +0000", "03 Mar 2025 09:00:00 +0000",
                           "01 Jun 2026 09:00:00 +0000"};
    for (int i = 0; i < 4; ++i) {
      builder.add({.subject = "Quarterly report " + std::to_string(i), .message_id = "<q" + std::to_string(i) + "@x>",
                   .date = dates[i], .body = "walrus ledger number " + std::to_string(i)},
                  location(10 + i, "INBOX", "me@example.com", "inbox", i == 0 ? std::vector<std::string>{"\\Seen"}
                                                                               : std::vector<std::string>{}));
    }
    // Lies in a second mailbox, so an import has more than one mailbox to put entries back into.
    builder.add({.subject = "Archived", .message_id = "<a@x>", .date = "04 Mar 2025 09:00:00 +0000"},
                location(3, "Archive", "me@example.com", "archive", {}, "77"));
    auto s = builder.database().session();
    // OR REPLACE, because a state row for this mail may already exist.
    s.execute("INSERT OR REPLACE INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (1, 1, 1, 0)");
    // These two runs are the ones the import later counts as classifications_restored.
    for (int id : {1, 2}) {
      s.execute(
          "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version,"
          " input_sha256, status, output_json) VALUES (?, 'classification', 'user', '', '', 'v1', 'x', 'succeeded',"
          " '{\"category\": \"finance\"}')",
          id);
    }
  }

  // The rows a round trip must bring back, as text.
  std::string snapshot() {
    // Rows are sorted and joined by the mail's content hash, so the order in which an import
    // inserts them does not matter. The artifact id is part of the text, so a mail that came back
    // under a new id would show. The provider of a classification is left out, because imported
    // runs carry 'import' instead of the original 'user'.
    auto s = runtime()->database().session();
    std::string out;
    auto add = [&](storage::SqlText sql) {
      auto stmt = s.prepare(sql);
      for (const auto& row : stmt.rows()) {
        // A NULL is written as a word, so it differs from an empty text.
        for (int c = 0; c < row.column_count(); ++c) out += (row.is_null(c) ? "null" : row.get<std::string>(c)) + "|";
        out += "\n";
      }
    };
    add("SELECT id, raw_sha256, subject FROM message_artifacts ORDER BY raw_sha256");
    // State rows with no flag set are skipped: whether such a row exists makes no difference to
    // the mail.
    add("SELECT m.raw_sha256, l.is_read, l.is_starred, l.is_hidden FROM local_message_states l"
        " JOIN message_artifacts m ON m.id = l.artifact_id WHERE l.is_read OR l.is_starred OR l.is_hidden"
        " ORDER BY m.raw_sha256");
    add("SELECT m.raw_sha256, r.output_json FROM analysis_runs r JOIN message_artifacts m ON m.id = r.artifact_id"
        " WHERE r.task_type = 'classification' ORDER BY m.raw_sha256");
    add("SELECT m.raw_sha256, a.email_address, mb.remote_name, mb.role, ep.uid_validity, e.imap_uid, e.flags_json,"
        " e.remote_state FROM mailbox_entries e JOIN message_artifacts m ON m.id = e.artifact_id"
        " JOIN mailbox_epochs ep ON ep.id = e.epoch_id JOIN mailboxes mb ON mb.id = ep.mailbox_id"
        " JOIN accounts a ON a.id = mb.account_id ORDER BY m.raw_sha256, e.imap_uid");
    return out;
  }

  TestService service_{setup()};
};

// Each step needs the one before: the snapshot precedes the export, the delete needs the exported
// pack, and the import needs the pack's bytes after the local copies are gone.
TEST_F(ColdArchiveRoutes, ExportDeleteAndImportRoundTrip) {
  fill();
  const Json estimate = json_of(call("GET", "/cold-archive/estimate?before=2026-01-01"));
  EXPECT_EQ(estimate["artifact_count"], 4);
  EXPECT_EQ(estimate["cutoff"], "2026-01-01");
  EXPECT_EQ(estimate["selection"], Json({{"before", "2026-01-01"}}));
  const std::string before = snapshot();
  const auto old_ids = list_ids("visibility=all");

  const auto exported = call("POST", "/cold-archive/export", Json{{"before", "2026-01-01"}, {"password", kPassword}}.dump());
  ASSERT_EQ(exported.status, 200) << exported.body;
  const Json ex = json_of(exported);
  EXPECT_EQ(ex["artifact_count"], 4);
  EXPECT_EQ(ex["verified"], true);
  // The estimate and the export must count the same selection in the same way.
  EXPECT_EQ(ex["blob_bytes"], estimate["blob_bytes"]);
  const std::string pack_name = ex["pack_name"];
  const Json packs = json_of(call("GET", "/cold-archive/packs"));
  ASSERT_EQ(packs["items"].size(), 1u);
  EXPECT_EQ(packs["items"][0]["pack_name"], pack_name);
  EXPECT_EQ(packs["items"][0]["verified"], true);
  EXPECT_EQ(packs["cold_root"], (root() / "cold").string());

  const auto delete_body = Json{{"pack_name", pack_name}, {"password", kPassword}}.dump();
  // The password is right here, but without the confirmation header nothing is deleted.
  EXPECT_EQ(code_of(call("POST", "/cold-archive/delete", delete_body)), "security.confirmRequired");
  // The confirmation names the action and this one pack. It is correct here, so the password is
  // what the refusal is about.
  const auto wrong = call("POST", "/cold-archive/delete", Json{{"pack_name", pack_name}, {"password", "not the password"}}.dump(),
                          {{"X-Brevant-Confirm", "cold_archive_delete:" + pack_name}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(code_of(wrong), "coldArchive.passwordError");
  const auto deleted = call("POST", "/cold-archive/delete", delete_body, {{"X-Brevant-Confirm", "cold_archive_delete:" + pack_name}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const Json del = json_of(deleted);
  EXPECT_EQ(del["deleted_artifacts"], 4);
  EXPECT_EQ(del["deleted_blobs"], 4);
  EXPECT_LT(del["blob_bytes_after"].get<std::int64_t>(), del["blob_bytes_before"].get<std::int64_t>());
  // freed_bytes has to equal the difference of the two totals, not merely be positive.
  EXPECT_EQ(del["blob_bytes_before"].get<std::int64_t>() - del["blob_bytes_after"].get<std::int64_t>(), del["freed_bytes"]);
  EXPECT_TRUE(runtime()->integrity().check().ok());
  EXPECT_EQ(list_ids("visibility=all").size(), 1u);
  // The search index must forget the deleted mails as well. The same query finds its one mail
  // again after the import.
  EXPECT_TRUE(list_ids("q=walrus%20ledger%20number%201").empty());

  // The pack goes elsewhere and comes back as an upload.
  std::ifstream in(root() / "cold" / pack_name, std::ios::binary);
  std::stringstream pack;
  pack << in.rdbuf();
  const std::string bytes = pack.str();
  // With the local pack gone, the import can draw on the uploaded bytes alone, which were read
  // into memory above.
  fs::remove(root() / "cold" / pack_name);
  const auto imported = upload({{"password", kPassword}}, &bytes);
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json im = json_of(imported);
  EXPECT_EQ(im["imported"], 4);
  // None of the four was still in the archive, so none may be counted as already present.
  EXPECT_EQ(im["existing"], 0);
  EXPECT_EQ(im["entries_restored"], 4);
  EXPECT_EQ(im["classifications_restored"], 2);
  // Covers ids, read and star flags, classifications and mailbox positions in a single comparison.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(runtime()->integrity().check().ok());
  EXPECT_EQ(list_ids("visibility=all").size(), old_ids.size());
  EXPECT_EQ(list_ids("q=walrus%20ledger%20number%201").size(), 1u);
  // Restored classifications are marked with their own provider, so they can be told from runs
  // made here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM analysis_runs WHERE provider = 'import'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_events WHERE source = 'import' AND kind = 'appeared'"), 4);
  // Nothing of the upload or its decryption is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root() / "cold")) left.push_back(e.path().filename().string());
  // The index outlives its pack; neither the uploaded pack nor a working folder may remain next to
  // it.
  EXPECT_EQ(left, std::vector<std::string>{"index.json"});
}

// What a link, an open reader or a chat's citation asks for before a
// deletion answers the same mail after the import; meanwhile a deleted id
// says the mail is no longer in the archive, on every route that opens one.
TEST_F(ColdArchiveRoutes, LinksAndCitationsOutliveADeleteAndImport) {
  fill();
  const auto old_ids = list_ids("visibility=all");
  // The subjects by id before the deletion, compared one by one after the import.
  std::map<std::int64_t, Json> subjects;
  for (const auto id : old_ids) subjects[id] = json_of(call("GET", "/messages/" + std::to_string(id)))["subject"];
  {
    // The block ends the session before the service starts exporting and deleting in the same
    // database.
    auto s = runtime()->database().session();
    s.exec("INSERT INTO group_chats (id, group_id) VALUES (1, 'finance')");
    // Cites mail 1 directly and mail 5 through an attachment. Both are older than the cutoff, so
    // both citations point at deleted mail until the import.
    s.exec(
        "INSERT INTO group_chat_messages (chat_id, role, content, citations_json) VALUES (1, 'assistant',"
        " 'See [mail #1] and [attachment #40]',"
        " '[{\"type\": \"message\", \"id\": 1, \"label\": \"Quarterly report 0\"},"
        " {\"type\": \"attachment\", \"id\": 40, \"message_id\": 5, \"label\": \"\"}]')");
  }
  const auto exported =
      call("POST", "/cold-archive/export", Json{{"before", "2026-01-01"}, {"password", kPassword}}.dump());
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string pack_name = json_of(exported)["pack_name"];
  const auto deleted =
      call("POST", "/cold-archive/delete", Json{{"pack_name", pack_name}, {"password", kPassword}}.dump(),
           {{"X-Brevant-Confirm", "cold_archive_delete:" + pack_name}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;

  // Mail 5 did exist, so each route answers 410, while an id that was never given out gets a 404
  // below.
  for (const char* route : {"", "/thread", "/raw", "/body.html"}) {
    const auto gone = call("GET", std::string("/messages/5") + route);
    EXPECT_EQ(gone.status, 410) << route;
    EXPECT_EQ(code_of(gone), "message.gone") << route;
    EXPECT_EQ(json_of(gone)["detail"]["message"], "这封邮件已不在档案中") << route;
  }
  EXPECT_EQ(code_of(call("GET", "/messages/999")), "message.notFound");
  // Mail that arrives meanwhile takes a new id.
  const auto arrived = ArchiveBuilder(root()).add({.subject = "Arrived meanwhile", .message_id = "<new@x>"});
  // After the deletion the highest id still in use is 4. Handing out 5 again would make old links
  // to the archived mail open this one, so the new mail must get 6.
  EXPECT_EQ(arrived.artifact_id, 6);

  // This time the pack is still in the cold folder and is named instead of uploaded.
  const auto imported = upload({{"password", kPassword}, {"pack_name", pack_name}}, nullptr);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Includes mail 4, which was never deleted and must be unaffected.
  for (const auto& [id, subject] : subjects) {
    const auto answer = call("GET", "/messages/" + std::to_string(id));
    ASSERT_EQ(answer.status, 200) << id;
    EXPECT_EQ(json_of(answer)["id"], id);
    EXPECT_EQ(json_of(answer)["subject"], subject) << id;
  }
  auto s = runtime()->database().session();
  const Json citations = json::parse(*s.scalar<std::string>("SELECT citations_json FROM group_chat_messages")).value();
  for (const auto& c : citations) {
    // An attachment citation is opened through the mail that holds it, so its message_id is the
    // one to follow.
    const Json& id = c["type"] == "attachment" ? c["message_id"] : c["id"];
    EXPECT_EQ(call("GET", "/messages/" + id.dump()).status, 200) << c.dump();
  }
  EXPECT_EQ(json_of(call("GET", "/messages/5"))["subject"], "Archived");

  // An id whose mail is held under another one leads there, on every route.
  s.exec("INSERT INTO retired_artifact_ids (artifact_id, raw_sha256) SELECT 77, raw_sha256 FROM message_artifacts"
         " WHERE id = 2");
  // The answer carries the id the mail is held under now, not the one that was asked for. The
  // download name below follows the same rule.
  EXPECT_EQ(json_of(call("GET", "/messages/77"))["id"], 2);
  EXPECT_EQ(call("GET", "/messages/77/raw").header("content-disposition"), "attachment; filename=message-2.eml");
  EXPECT_EQ(json_of(call("GET", "/messages/77/thread"))["messages"][0]["id"], 2);
  // Mail 2 has a plain text body. This code, rather than message.gone, shows that 77 was resolved
  // to it before the body was looked for.
  EXPECT_EQ(code_of(call("GET", "/messages/77/body.html")), "message.noHtmlBody");
}

TEST_F(ColdArchiveRoutes, Refusals) {
  fill();
  // An empty code stands for the framework's own validation answer, which has a list in place of a
  // code.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  // A contact of two encoded blanks counts as no selection. The export before 2000 passes
  // validation but matches no mail, as the oldest is from March 2025, hence 409. The delete sends
  // no confirmation header and still gets invalidPackName, so the name is checked before the
  // confirmation.
  const Case cases[] = {
      {"GET", "/cold-archive/estimate", "", 422, "coldArchive.selectionRequired"},
      {"GET", "/cold-archive/estimate?contact=%20%20", "", 422, "coldArchive.selectionRequired"},
      {"GET", "/cold-archive/estimate?group=nope", "", 404, "mailGroup.notFound"},
      {"GET", "/cold-archive/estimate?contact=not-an-address", "", 400, "message.invalidContact"},
      {"GET", "/cold-archive/estimate?before=2026-13-01", "", 422, ""},
      {"GET", "/cold-archive/estimate?contact=a@b.c&contact_side=both", "", 422, ""},
      {"POST", "/cold-archive/export", R"({"password": "correct horse"})", 422, "coldArchive.selectionRequired"},
      {"POST", "/cold-archive/export", R"({"before": "2026-01-01", "password": "seven77"})", 422, ""},
      {"POST", "/cold-archive/export", R"({"before": "2000-01-01", "password": "correct horse"})", 409, "coldArchive.exportFailed"},
      {"POST", "/cold-archive/delete", R"({"pack_name": "brevant-cold-20260101T000000Z-00000000", "password": "correct horse"})", 409,
       "coldArchive.invalidPackName"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " " << a.body;
    if (c.code.empty()) {
      EXPECT_TRUE(json_of(a)["detail"].is_array()) << a.body;  // the framework's validation list
    } else {
      EXPECT_EQ(code_of(a), c.code) << c.target << " " << a.body;
    }
  }
  const std::string file = "not a pack at all, but long enough to be read as one........";
  const auto neither = upload({{"password", kPassword}}, nullptr);
  EXPECT_EQ(neither.status, 422);
  EXPECT_EQ(code_of(neither), "coldArchive.sourceRequired");
  // A file and a name together are refused as well, although each would be a valid source by
  // itself.
  const auto both = upload({{"password", kPassword}, {"pack_name", "brevant-cold-20260101T000000Z-00000000.tspack"}}, &file);
  EXPECT_EQ(both.status, 409);
  EXPECT_EQ(code_of(both), "coldArchive.importFailed");
  EXPECT_EQ(json_of(both)["detail"]["message"], "需要提供包文件或包文件名之一");
  // The suffix alone does not make a pack name; this is refused for its form, while the
  // well-formed name further down fails because no such pack exists.
  const auto bad_name = upload({{"password", kPassword}, {"pack_name", "x.tspack"}}, nullptr);
  EXPECT_EQ(code_of(bad_name), "coldArchive.invalidPackName");
  const auto garbage = upload({{"password", kPassword}}, &file);
  EXPECT_EQ(garbage.status, 409);
  EXPECT_EQ(json_of(garbage)["detail"]["message"], "不是有效的 brevant 冷归档包");
  const auto missing = upload({{"password", kPassword}, {"pack_name", "brevant-cold-20260101T000000Z-00000000.tspack"}}, nullptr);
  EXPECT_EQ(json_of(missing)["detail"]["message"], "冷归档包不存在: brevant-cold-20260101T000000Z-00000000.tspack");
  // The file is the same garbage that gave 409 above, so the 422 shows that the password's length
  // is checked first.
  const auto short_password = upload({{"password", "short"}}, &file);
  EXPECT_EQ(short_password.status, 422);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root() / "cold")) left.push_back(e.path().filename().string());
  // No export succeeded, so not even an index.json is expected, and the refused uploads must have
  // removed their copies.
  EXPECT_TRUE(left.empty());
}

TEST_F(ColdArchiveRoutes, StartRemovesDecryptedLeftovers) {
  fill();
  // Laid out before the first request, since the cleanup under test runs when the runtime starts.
  fs::create_directories(root() / "cold" / ".import-0badc0de" / "spool");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the service looks at the folder.
  std::ofstream(root() / "cold" / ".import-0badc0de" / "spool" / "plain") << "Subject: secret";
  std::ofstream(root() / "cold" / "upload-0123456789abcdef0123456789abcdef.tspack") << "pack";
  // Cleaning goes by name and does not empty the folder: a file the archive did not create has to
  // stay.
  std::ofstream(root() / "cold" / "mine.txt") << "kept";
  // Any request starts the runtime; the cold archive itself is not used.
  ASSERT_EQ(call("GET", "/messages").status, 200);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root() / "cold")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"mine.txt"});
}

}  // namespace
}  // namespace brevant::test
