// The routes whose work writes files, on a disk that fills up: each answers
// in the one error form and says that the disk is full (how much was needed
// where that is known), and the archive is as it was, no work file left.
//
// The disk is a small tmpfs, mounted in a mount namespace of this process's
// own, entered at start while the process has one thread (as root directly,
// else through a user namespace). Where the system allows neither, the tests
// are skipped.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "archive/cold/cold_archive.h"
#include "support/archive_builder.h"
#include "storage/sqlite.h"
#include "support/fake_imap_server.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kPassword = "correct horse battery";

// Why the tests cannot mount a disk of their own; empty when they can.
std::string g_no_namespace;

bool write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string enter_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "cannot map the user namespace";
    }
  }
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate: ") + std::strerror(errno);
  }
  return {};
}

// Text that compresses and indexes like mail: words, not one repeated byte.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* words[] = {"ledger", "walrus", "quarterly", "harbour", "invoice", "meeting", "lantern",
                                "granite", "parcel", "orchard", "velvet", "summit", "cobalt", "meadow"};
  std::string out;
  unsigned state = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    state = state * 1103515245u + 12345u;
    out += words[(state >> 16) % std::size(words)];
    out += std::to_string(state % 9973);
    out += (state & 7) == 0 ? "\r\n" : " ";
  }
  return out;
}

// Text of nearly unique words (random letters and digits): the most index
// a byte of mail can take.
std::string unique_words(std::size_t bytes, unsigned seed) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (out.size() < bytes) {
    const std::uint64_t length = 3 + next() % 8;
    for (std::uint64_t i = 0; i < length; ++i) out += kLetters[next() % (sizeof kLetters - 1)];
    out += next() % 12 == 0 ? "\r\n" : " ";
  }
  return out;
}

// Messages of about `bytes` each, `count` of them.
void fill_archive(const fs::path& root, int count, std::size_t bytes) {
  ArchiveBuilder builder(root);
  for (int i = 0; i < count; ++i) {
    builder.add({.subject = "Report " + std::to_string(i), .message_id = "<r" + std::to_string(i) + "@x.test>",
                 .date = "01 Mar 2025 09:00:00 +0000", .body = prose(bytes, static_cast<unsigned>(i))},
                location(1 + i));
  }
}

// Eight messages of about 256 KiB each.
void fill_archive(const fs::path& root) { fill_archive(root, 8, 262144); }

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_no_namespace.empty()) GTEST_SKIP() << "no mount namespace here: " << g_no_namespace;
    small_ = dir_.path() / "small";
    fs::create_directories(small_);
    ASSERT_EQ(::mount("tmpfs", small_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    service_.reset();
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
  }

  // The service over these roots; the runtime is built by its first call.
  void serve(const fs::path& data_root, const fs::path& backup_root) {
    ServiceSetup setup;
    setup.token = kToken;
    setup.allow_dangerous_tools = true;
    setup.runtime_factory = [this](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      options.cold_archive.scrypt_n = 16384;
      options.cold_archive.on_step = [this](std::string_view step) {
        if (on_step_) on_step_(step);
      };
      // Accounts are served in plain text by a server on loopback.
      options.remote_client_factory = plain_imap_clients();
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    service_.emplace(std::move(setup));
    service_->settings().archive.data_root = data_root.string();
    service_->settings().archive.backup_root = backup_root.string();
    ASSERT_EQ(call("GET", "/cold-archive/packs").status, 200);
  }
  std::shared_ptr<app::ArchiveRuntime> runtime() { return service_->app().runtime_locator().current(); }

  // Leaves about `left` bytes free on the small disk (filling again while
  // room that files of earlier work held comes back).
  void fill_to(std::int64_t left) {
    ASSERT_GT(files::free_bytes(small_).value(), left);
    const std::string chunk(1 << 16, 'x');
    for (int round = 0; round < 100; ++round) {
      const std::int64_t free = files::free_bytes(small_).value();
      if (free <= left + 65536) return;
      std::ofstream out(small_ / "filler", std::ios::binary | std::ios::app);
      for (std::int64_t n = free - left; n > 0; n -= static_cast<std::int64_t>(chunk.size())) {
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::int64_t>(n, chunk.size())));
      }
    }
    ADD_FAILURE() << "the small disk does not fill";
  }

  // Fills the small disk to its last byte.
  void fill_up() {
    const int fd = ::open((small_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    ASSERT_EQ(files::free_bytes(small_).value(), 0);
  }

  // The service over the small disk, with one account on `server`.
  void serve_account(const FakeMailServer& server) {
    env_.set("BREVANT_TEST_DISK_FULL_PW", "secret");
    serve(small_ / "root", dir_.path() / "backups");
    const fs::path registry = dir_.path() / "accounts.yaml";
    {
      std::ofstream out(registry);
      out << "accounts:\n  - email: me@example.com\n    imap_server: " << server.host()
          << "\n    imap_port: " << server.port() << "\n    password_env: BREVANT_TEST_DISK_FULL_PW\n";
    }
    service_->settings().account_registry.path = registry.string();
  }
  // One sync job through the route, awaited; its last answer.
  Json sync() {
    const HttpAnswer started = call("POST", "/sync");
    EXPECT_EQ(started.status, 202) << started.body;
    const std::string id = json::parse(started.body).value_or(Json::object()).value("job_id", "");
    for (int i = 0; i < 3000; ++i) {
      const Json job = json::parse(call("GET", "/sync/jobs/" + id).body).value_or(Json::object());
      if (job.value("status", "") != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the sync job does not end";
    return Json(Json::object());
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    return api_call(service_->port(), method, target, body, ApiCall{.token = kToken, .extra = std::move(extra)});
  }
  HttpAnswer upload(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& file) {
    const std::string b = "diskfullboundary5c1e";
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
            "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + b + "--\r\n";
    HttpCall c;
    c.method = "POST";
    c.target = "/api/v2" + target;
    c.body = std::move(body);
    c.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "multipart/form-data; boundary=" + b}};
    return http_call(service_->port(), c);
  }

  // The answer is the one error form with this status and code; its message.
  std::string error_message(const HttpAnswer& answer, int status, const std::string& code) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json") << answer.body;
    const Json body = json::parse(answer.body).value_or(Json());
    if (!body.contains("detail") || !body["detail"].is_object()) {
      ADD_FAILURE() << "not the error form: " << answer.body;
      return {};
    }
    EXPECT_EQ(body["detail"].value("code", ""), code);
    return body["detail"].value("message", "");
  }

  // A full-disk text says what needed how much and how much was free, and
  // nothing else: no path, no statement, no system or library text.
  static void expect_room_text(const std::string& message, const std::string& what) {
    EXPECT_NE(message.find(std::string(kDiskFullMessage) + "：" + what + "约需 "), std::string::npos) << message;
    EXPECT_NE(message.find("，所在磁盘只剩 "), std::string::npos) << message;
    for (const char* foreign : {"/", "running", "DELETE", "INSERT", "filesystem", "No space", "Input/output",
                                "database or disk", "（"}) {
      EXPECT_EQ(message.find(foreign), std::string::npos) << foreign << " in " << message;
    }
  }
  // The free room the text states, in bytes (format_size's units).
  static double stated_free(const std::string& message) { return stated_size(message, "所在磁盘只剩 "); }
  // The room the text says the work needs, in bytes.
  static double stated_needed(const std::string& message) { return stated_size(message, "约需 "); }
  static double stated_size(const std::string& message, const std::string& mark) {
    const auto at = message.find(mark);
    if (at == std::string::npos) return -1;
    std::size_t end = 0;
    const double value = std::stod(message.substr(at + mark.size()), &end);
    const std::string unit = message.substr(at + mark.size() + end + 1, 3);
    const double scale = unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : unit == "GiB" ? 1073741824.0 : 1.0;
    return value * scale;
  }

  std::int64_t count(storage::SqlText sql) {
    auto s = runtime()->database().session();
    return s.scalar<std::int64_t>(sql).value_or(-1);
  }
  bool archive_intact() { return runtime()->integrity().check(/*force=*/true).ok(); }
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }

  env::ScopedOverride env_;
  TempDir dir_;
  fs::path small_;
  bool mounted_ = false;
  std::optional<TestService> service_;
  std::function<void(std::string_view)> on_step_;  // the cold archive's steps
};

// No room for the body; room for the body but not for its copy in the
// store (a 24 MiB attachment among them): each refused before the first
// byte, saying the room needed and the room there was.
TEST_F(DiskFull, ADraftAttachmentUploadAnswersInTheErrorFormAndLeavesNoPartialFile) {
  serve(small_ / "root", dir_.path() / "backups");
  storage::Id draft = 0;
  {
    app::RankedGuard guard(runtime()->write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    draft = runtime()->drafts().create(held, {.account_email = "me@x.test", .subject = "s", .body_text = "b"}).id;
  }
  struct Case {
    std::int64_t left;
    std::size_t file;
    const char* what;
    double free;  // what the answer says was free: before the body, or once it was spooled
  };
  for (const Case c : {Case{512 * 1024, 4 << 20, "接收请求体", 512 * 1024}, Case{6 << 20, 4 << 20, "保存附件", 2 << 20},
                       Case{26 << 20, 24 << 20, "保存附件", 2 << 20}}) {
    fill_to(c.left);
    const std::string message =
        error_message(upload("/drafts/" + std::to_string(draft) + "/attachments", {}, prose(c.file, 7)), 500,
                      "storage.diskFull");
    EXPECT_EQ(message.rfind(kDiskFullMessage, 0), 0u) << message;
    expect_room_text(message, c.what);
    EXPECT_GT(stated_free(message), 0.5 * c.free) << message;
    EXPECT_LT(stated_free(message), 1.5 * c.free) << message;
    EXPECT_EQ(entries(runtime()->blob_store().root() / ".tmp"), std::vector<std::string>{});
    EXPECT_TRUE(runtime()->drafts().list_attachments(draft).empty());
    EXPECT_TRUE(archive_intact());
    fs::remove(small_ / "filler");
  }
}

// A pack made elsewhere, as a client uploads it (of the eight messages of
// fill_archive unless told).
std::string pack_made_elsewhere(const fs::path& elsewhere, int count = 8, std::size_t bytes = 262144) {
  fill_archive(elsewhere, count, bytes);
  ArchiveBuilder builder(elsewhere);
  config::Settings settings;
  settings.archive.data_root = elsewhere.string();
  auto host = std::make_shared<storage::MailQueryHost>(storage::MailQueryHost{builder.database(), settings});
  archive::ColdArchiveOptions options;
  options.scrypt_n = 16384;
  archive::ColdArchiveService cold(builder.database(), builder.blobs(), builder.service(), elsewhere,
                                   [host] { return host; }, archive::COLD_DEFAULT_MAX_BLOB_BYTES,
                                   archive::COLD_DEFAULT_MAX_TOTAL_BYTES, options);
  archive::ColdSelection all;
  all.before = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  const auto exported = cold.export_pack(all, kPassword);
  std::ifstream in(exported.pack_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Too little room for the body, then room for the body but not for the
// decrypted container: each answers that the disk is full, with the room
// there was when the import was asked (before the body took its share) and
// a room needed that is more than that. A large body is spooled by the
// server, a small one copied by the route: both onto the same disk.
TEST_F(DiskFull, AnImportByUploadSaysTheDiskIsFullAndLeavesNoUpload) {
  const std::string large = pack_made_elsewhere(dir_.path() / "elsewhere");
  ASSERT_GT(large.size(), 2u << 20);
  const std::string small = pack_made_elsewhere(dir_.path() / "elsewhere-small", 2, 60000);
  ASSERT_LT(small.size(), 200u * 1024);
  serve(small_ / "root", dir_.path() / "backups");
  struct Case {
    const std::string& pack;
    double room;       // free before the request, in packs
    const char* what;  // what the text says needed the room
  };
  for (const Case c : {Case{large, 0.5, "接收请求体"}, Case{large, 1.5, "导入冷归档包"}, Case{small, 1.5, "导入冷归档包"}}) {
    const std::string trace = std::to_string(c.pack.size()) + " bytes, room " + std::to_string(c.room);
    SCOPED_TRACE(trace);
    const double left = static_cast<double>(c.pack.size()) * c.room;
    fill_to(static_cast<std::int64_t>(left));
    const double free_before = static_cast<double>(files::free_bytes(small_).value());
    // No pack is written: the disk's text alone, not the pack writer's.
    const std::string message =
        error_message(upload("/cold-archive/import", {{"password", kPassword}}, c.pack), 500, "storage.diskFull");
    EXPECT_EQ(message.rfind(kDiskFullMessage, 0), 0u) << message;
    expect_room_text(message, c.what);
    // The room there was before the first byte, not what the body left;
    // and the room needed is more than that (the text is rounded to a tenth
    // of its unit).
    EXPECT_GT(stated_free(message), 0.95 * free_before) << message;
    EXPECT_LT(stated_free(message), 1.05 * free_before) << message;
    EXPECT_GT(stated_needed(message), 1.05 * stated_free(message)) << message;
    EXPECT_EQ(entries(small_ / "root" / "cold"), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 0);
    EXPECT_TRUE(archive_intact());
    fs::remove(small_ / "filler");
  }
  // With room the same upload is imported.
  const HttpAnswer done = upload("/cold-archive/import", {{"password", kPassword}}, small);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body).value()["imported"], 2);
}

// The import reads the pack where the server spooled the request body: no
// copy of the upload of its own while it decrypts.
TEST_F(DiskFull, AnImportByUploadReadsThePackWhereTheBodyWasSpooled) {
  const std::string pack = pack_made_elsewhere(dir_.path() / "elsewhere");
  const fs::path cold = dir_.path() / "root" / "cold";
  std::vector<std::string> while_reading{"not reached"};
  on_step_ = [&](std::string_view step) {
    if (step == "import.started") while_reading = entries(cold);
  };
  serve(dir_.path() / "root", dir_.path() / "backups");
  const HttpAnswer answer = upload("/cold-archive/import", {{"password", kPassword}}, pack);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body).value()["imported"], 8);
  EXPECT_EQ(while_reading, std::vector<std::string>{});
  EXPECT_EQ(entries(cold), std::vector<std::string>{});
  EXPECT_TRUE(archive_intact());
}

// The mail files live on another volume, so the export's staging copies them.
TEST_F(DiskFull, AnExportWhoseStagingCopyFillsTheDiskAnswersWriteFailed) {
  const fs::path root = small_ / "root";
  fs::create_directories(root);
  fs::create_directories(dir_.path() / "store");
  fs::create_directory_symlink(dir_.path() / "store", root / "store");
  fill_archive(root);
  serve(root, dir_.path() / "backups");
  // Too little for the staging copy, then for the container, the pack and
  // the copy its check decrypts: refused before the first byte each time.
  for (const std::int64_t left : {512 * 1024, 1 << 20, 3 << 20, 5 << 20}) {
    fill_to(left);
    const std::string message =
        error_message(call("POST", "/cold-archive/export", R"({"before": "2030-01-01", "password": ")" +
                                                               std::string(kPassword) + R"("})"),
                      500, "coldArchive.writeFailed");
    EXPECT_EQ(message.rfind(std::string("写入冷归档包失败: ") + kDiskFullMessage, 0), 0u) << message;
    expect_room_text(message, "导出冷归档包");
    EXPECT_GT(stated_free(message), 0.5 * static_cast<double>(left)) << message;
    EXPECT_EQ(entries(root / "cold"), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 8);
    EXPECT_TRUE(archive_intact());
    fs::remove(small_ / "filler");
  }
}

// The backups live on the small disk and the mail files elsewhere, so a
// backup copies them: it refuses before writing, saying how much it needs.
TEST_F(DiskFull, ABackupSaysTheDiskIsFullAndHowMuchItNeeds) {
  fill_archive(dir_.path() / "root");
  serve(dir_.path() / "root", small_ / "backups");
  fill_to(256 * 1024);
  const std::string message = error_message(call("POST", "/backups"), 500, "backup.createFailed");
  EXPECT_EQ(message.rfind(std::string(kDiskFullMessage) + "：创建备份约需 ", 0), 0u) << message;
  expect_room_text(message, "创建备份");
  EXPECT_GT(stated_free(message), 0.5 * 256 * 1024) << message;
  EXPECT_EQ(entries(small_ / "backups"), std::vector<std::string>{});
  EXPECT_TRUE(archive_intact());
}

// The room a refusal says is the room the work needs: with that much free
// (and no more than a little over) it is done. The backups, then the cold
// folder, each on a small disk of its own.
TEST_F(DiskFull, TheRoomARefusalStatesIsEnough) {
  struct Case {
    const char* name;
    std::function<void()> serve_it;
    std::function<HttpAnswer()> work;
    int status_when_full;
    const char* code_when_full;
    int status_done;
  };
  const fs::path root = dir_.path() / "root";
  fill_archive(root);
  // And many small messages, whose files take whole blocks of the disk.
  {
    ArchiveBuilder builder(root);
    for (int i = 0; i < 300; ++i) {
      builder.add({.subject = "Note " + std::to_string(i), .message_id = "<n" + std::to_string(i) + "@x.test>",
                   .date = "02 Mar 2025 09:00:00 +0000", .body = prose(600, static_cast<unsigned>(100 + i))},
                  location(100 + i));
    }
  }
  const std::string export_body = R"({"before": "2030-01-01", "password": ")" + std::string(kPassword) + R"("})";
  const Case cases[] = {
      {"backup", [&] { serve(root, small_ / "backups"); }, [&] { return call("POST", "/backups"); }, 500,
       "backup.createFailed", 201},
      {"cold export",
       [&] {
         fs::remove_all(root / "cold");
         fs::create_directories(small_ / "cold");
         fs::create_directory_symlink(small_ / "cold", root / "cold");
         serve(root, dir_.path() / "backups");
       },
       [&] { return call("POST", "/cold-archive/export", export_body); }, 500, "coldArchive.writeFailed", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve_it();
    fill_to(64 * 1024);
    const std::string message = error_message(c.work(), c.status_when_full, c.code_when_full);
    const double needed = stated_needed(message);
    ASSERT_GT(needed, 1 << 20) << message;
    fs::remove(small_ / "filler");
    // The stated size is rounded to a tenth of its unit.
    fill_to(static_cast<std::int64_t>(needed * 1.01));
    const HttpAnswer done = c.work();
    EXPECT_EQ(done.status, c.status_done) << "free " << files::free_bytes(small_).value_or(-1) << " of the stated "
                                          << message << ": " << done.body;
    fs::remove(small_ / "filler");
    service_.reset();
  }
}

TEST_F(DiskFull, ARestoreSaysTheDiskIsFullAndLeavesTheArchiveAsItWas) {
  const fs::path root = small_ / "root";
  fill_archive(root);
  serve(root, dir_.path() / "backups");
  const HttpAnswer made = call("POST", "/backups");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json::parse(made.body).value()["id"].get<std::string>();
  fill_to(64 * 1024);
  const std::string message = error_message(
      call("POST", "/backups/" + id + "/restore", "", {{"X-Brevant-Confirm", "restore_v2_backup:" + id}}), 409,
      "backup.restoreFailed");
  EXPECT_EQ(message.rfind(std::string(kDiskFullMessage) + "：恢复备份约需 ", 0), 0u) << message;
  expect_room_text(message, "恢复备份");
  EXPECT_GT(stated_free(message), 0.5 * 64 * 1024) << message;
  for (const auto& name : entries(root / "data")) EXPECT_EQ(name.find(".restore-"), std::string::npos) << name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 8);
  EXPECT_TRUE(archive_intact());

  // With room, the restore copies the database file from the backups' disk
  // onto this one.
  fs::remove(small_ / "filler");
  const HttpAnswer restored =
      call("POST", "/backups/" + id + "/restore", "", {{"X-Brevant-Confirm", "restore_v2_backup:" + id}});
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 8);
  EXPECT_TRUE(archive_intact());
}

// A purge on a nearly full disk: refused in the error form, saying the
// room its log takes and the room there was; the account stays whole, to
// be purged again once there is room.
TEST_F(DiskFull, APurgeOnAFullDiskSaysTheRoomItNeedsAndKeepsTheAccount) {
  const fs::path root = small_ / "root";
  fill_archive(root);
  const fs::path registry = dir_.path() / "accounts.yaml";
  {
    std::ofstream out(registry);
    out << "version: 1\naccounts:\n  - email: me@example.com\n    imap_server: imap.example.com\n";
  }
  serve(root, dir_.path() / "backups");
  service_->settings().account_registry.path = registry.string();
  for (const std::int64_t left : {64 * 1024, 1 << 20}) {
    fill_to(left);
    const std::string message =
        error_message(call("DELETE", "/accounts/me@example.com?purge=true", "",
                           {{"X-Brevant-Confirm", "purge_account:me@example.com"}}),
                      500, "storage.diskFull");
    expect_room_text(message, "清除账户的邮件");
    EXPECT_GT(stated_free(message), 0.5 * static_cast<double>(left)) << message;
    EXPECT_LT(stated_free(message), 1.5 * static_cast<double>(left)) << message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 8);
    EXPECT_TRUE(archive_intact());
    fs::remove(small_ / "filler");
  }
  const HttpAnswer purged =
      call("DELETE", "/accounts/me@example.com?purge=true", "", {{"X-Brevant-Confirm", "purge_account:me@example.com"}});
  EXPECT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 0);
}

// A cold deletion writes no pack: on a full disk it says what it was doing,
// the room that takes and the room there was, and keeps every local copy.
TEST_F(DiskFull, AColdDeletionOnAFullDiskSaysWhatItNeedsNotThatAPackFailed) {
  const fs::path root = small_ / "root";
  fill_archive(root);
  serve(root, dir_.path() / "backups");
  const HttpAnswer exported = call(
      "POST", "/cold-archive/export", R"({"before": "2030-01-01", "password": ")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string pack = json::parse(exported.body).value()["pack_name"].get<std::string>();
  const std::int64_t blobs = count("SELECT COUNT(*) FROM blobs");
  const std::string body = R"({"pack_name": ")" + pack + R"(", "password": ")" + std::string(kPassword) + R"("})";
  for (const std::int64_t left : {64 * 1024, 512 * 1024}) {
    fill_to(left);
    const std::string message =
        error_message(call("POST", "/cold-archive/delete", body, {{"X-Brevant-Confirm", "cold_archive_delete:" + pack}}),
                      500, "storage.diskFull");
    EXPECT_EQ(message.find("写入冷归档包失败"), std::string::npos) << message;
    expect_room_text(message, "读取冷归档包");
    EXPECT_GT(stated_free(message), 0.5 * static_cast<double>(left)) << message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), blobs);
    for (const auto& name : entries(root / "cold")) EXPECT_EQ(name.find(".read-"), std::string::npos) << name;
    EXPECT_TRUE(archive_intact());
    fs::remove(small_ / "filler");
  }
}

// A sync whose new mail does not fit: the job and the account say, in the
// product's own words, which mailbox the full disk stopped, with the room
// the sync needed and the room there was; no internal name. The mailbox
// before it is archived all the same; once there is room, the next sync
// archives everything.
TEST_F(DiskFull, ASyncOnAFullDiskSaysTheRoomItNeededAndTheRoomThereWas) {
  FakeMailServer server;
  FakeFolder inbox{.wire = "INBOX"};
  inbox.messages[1] = std::string(to_rfc822({.subject = "Short", .message_id = "<short@x.test>"}).view());
  server.add(std::move(inbox));
  FakeFolder reports{.wire = "Reports"};
  for (int i = 0; i < 8; ++i) {
    const Bytes raw = to_rfc822({.subject = "Synced " + std::to_string(i),
                                 .message_id = "<s" + std::to_string(i) + "@x.test>",
                                 .body = prose(262144, static_cast<unsigned>(50 + i))});
    reports.messages[i + 1] = std::string(raw.view());
  }
  server.add(std::move(reports));
  serve_account(server);
  // No room for the mail files; room for them, not for their rows as well.
  for (const std::int64_t left : {512 * 1024, 3 << 20}) {
    SCOPED_TRACE(left);
    fill_to(left);
    const double free_before = static_cast<double>(files::free_bytes(small_).value());
    const Json job = sync();
    EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
    const std::string message = job.value("error", "");
    EXPECT_EQ(message.rfind("邮箱目录 Reports 同步失败: " + std::string(kDiskFullMessage), 0), 0u) << message;
    expect_room_text(message, "同步邮件");
    for (const char* internal : {"Error", "MailboxSync"}) {
      EXPECT_EQ(message.find(internal), std::string::npos) << message;
    }
    EXPECT_GT(stated_free(message), 0.5 * free_before) << message;
    EXPECT_LT(stated_free(message), 1.05 * free_before) << message;
    EXPECT_GT(stated_needed(message), stated_free(message)) << message;
    ASSERT_EQ(job["result"]["account_errors"].size(), 1u) << job.dump();
    EXPECT_EQ(job["result"]["account_errors"][0].value("error", ""), message);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts WHERE subject = 'Short'"), 1);
    EXPECT_TRUE(archive_intact());
    fs::remove(small_ / "filler");
  }
  const Json done = sync();
  EXPECT_EQ(done.value("status", ""), "succeeded") << done.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), 9);
}

// The disk fills before the sync's first mailbox, while the listing is
// recorded (a folder gone from the server gives up its mail): the same text
// with the room and the room there was, and with that room the next sync
// records it.
TEST_F(DiskFull, ASyncWhoseListingMeetsAFullDiskSaysTheRoomItNeeded) {
  FakeMailServer server;
  for (const char* wire : {"INBOX", "Old"}) {
    FakeFolder folder{.wire = wire};
    folder.messages[1] = std::string(
        to_rfc822({.subject = wire, .message_id = "<" + std::string(wire) + "@x.test>"}).view());
    server.add(std::move(folder));
  }
  serve_account(server);
  ASSERT_EQ(sync().value("status", ""), "succeeded");
  const storage::SqlText located =
      "SELECT COUNT(*) FROM mailbox_epochs ep JOIN mailboxes mb ON mb.id = ep.mailbox_id "
      "WHERE mb.remote_name = 'Old' AND ep.status = 'active'";
  ASSERT_EQ(count(located), 1);
  server.remove("Old");
  {
    // The log's room is given back, so the listing's rows need new room.
    auto conn = storage::Connection::open(runtime()->database().db_path(), {.create = false});
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fill_up();
  const Json job = sync();
  EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
  const std::string message = job.value("error", "");
  EXPECT_EQ(message.rfind(std::string(kDiskFullMessage) + "：", 0), 0u) << message;
  expect_room_text(message, "同步邮件");
  EXPECT_EQ(message.find("Error"), std::string::npos) << message;
  EXPECT_LT(stated_free(message), 4096) << message;
  const double needed = stated_needed(message);
  EXPECT_GT(needed, 0) << message;
  EXPECT_EQ(count(located), 1);
  EXPECT_TRUE(archive_intact());

  fs::remove(small_ / "filler");
  fill_to(static_cast<std::int64_t>(needed));
  EXPECT_EQ(sync().value("status", ""), "succeeded");
  EXPECT_EQ(count(located), 0);
}

// The room a sync's full disk states is the room its batch takes: mail
// files, rows, the search index and the log's copy of their pages. From
// the same start with that much free (and a little over for the rounding
// of the text), the sync archives the whole batch.
TEST_F(DiskFull, TheRoomASyncStatesIsEnough) {
  struct Case {
    const char* what;
    int count;
    std::function<std::string(int)> body;
    std::string attachment;  // none when empty
  };
  std::string binary(3 << 20, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Case cases[] = {
      {"nearly unique words", 6, [](int i) { return unique_words(262144, 70 + i); }},
      {"prose", 6, [](int i) { return prose(262144, 90 + i); }},
      {"Chinese text", 6, [](int) { return long_text(196608); }},
      {"many small messages", 50, [](int i) { return unique_words(1500, 200 + i); }},
      {"an attachment", 2, [](int i) { return unique_words(2000, 300 + i); }, binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMailServer server;
    FakeFolder inbox{.wire = "INBOX"};
    for (int i = 0; i < c.count; ++i) {
      const MessageSpec spec{.subject = "Synced " + std::to_string(i),
                             .message_id = "<s" + std::to_string(i) + "@x.test>",
                             .body = c.body(i)};
      const Bytes raw = c.attachment.empty() ? to_rfc822(spec) : with_attachment(spec, "data.bin", c.attachment);
      inbox.messages[i + 1] = std::string(raw.view());
    }
    server.add(std::move(inbox));
    const auto fresh = [&] {
      service_.reset();
      fs::remove_all(small_ / "root");
      fs::remove(small_ / "filler");
      serve_account(server);
    };
    fresh();
    fill_to(512 * 1024);
    const Json job = sync();
    EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
    const std::string message = job.value("error", "");
    expect_room_text(message, "同步邮件");
    const double needed = stated_needed(message);

    fresh();
    // The stated size is rounded to a tenth of its unit.
    fill_to(static_cast<std::int64_t>(needed * 1.01));
    const Json retried = sync();
    EXPECT_EQ(retried.value("status", ""), "succeeded")
        << "free " << files::free_bytes(small_).value_or(-1) << " of the stated " << message << ": " << retried.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_artifacts"), c.count);
    EXPECT_TRUE(archive_intact());
  }
}

}  // namespace
}  // namespace brevant::test

int main(int argc, char** argv) {
  brevant::test::g_no_namespace = brevant::test::enter_mount_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
