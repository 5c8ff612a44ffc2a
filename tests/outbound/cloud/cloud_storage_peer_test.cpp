// The cloud attachment clients against real storage peers on loopback: Apache
// with mod_dav (Basic and Digest), and an S3 stand-in that checks every
// signature with botocore's signer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "outbound/cloud_storage.h"
#include "support/storage_servers.h"
#include "utils/env.h"

namespace brevant::outbound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::S3Server;
using test::WebDavServer;

const std::string kUser = "alice";
// Contains a colon, which Basic also uses between user and password; only the first colon
// separates them, so the rest must arrive intact.
const std::string kPassword = "pa:ss \"w\" \\ word";

// The letters shift by one every 4096 bytes, so a block sent twice or out of order changes the
// content. With 1 MiB chunks, the first begins with `a` and the second with `u`.
fs::path make_file(const test::TempDir& dir, const std::string& name, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  test::write_file(dir / name, data);
  return dir / name;
}

long count_lines(const std::vector<std::string>& log, const std::string& prefix) {
  return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Returns a copy of the error, so a test can check message and status after the call. Other
// exception types escape and fail the test. Without an error it records the failure and returns an
// empty one, so the caller's checks still run.
template <class F>
CloudClientError client_error(F&& f) {
  try {
    f();
  } catch (const CloudClientError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return CloudClientError("", std::nullopt);
}

// Each test gets its own server, so the access log and the document root start fresh. The tests
// rely on that when they compare the whole log.
class WebDav : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_PEER(WebDavServer);
    server_ = std::make_unique<WebDavServer>(kUser, kPassword);
  }
  std::unique_ptr<WebDavServer> server_;
  test::TempDir files_;
};

TEST_F(WebDav, BasicUploadMakesTheMonthFolderOnceAndOverwrites) {
  // Three MiB and a bit: several chunks, the last one short.
  const fs::path file = make_file(files_, "report.pdf", 3 * CLOUD_CHUNK_BYTES + 123);
  // Here the URL ends in a slash and the path begins with one; the second upload below has
  // neither. Both must give the same target.
  webdav::put_file(server_->url("/basic/"), kUser, kPassword, "/2026-12/a1b2/report.pdf", file);
  EXPECT_EQ(test::read_file(server_->document_root() / "basic/2026-12/a1b2/report.pdf"), test::read_file(file));
  // The number is how many lines to wait for.
  auto log = server_->access_log(3);
  // MKCOL makes a single level, so the folders are created from the outside in, before the file.
  EXPECT_EQ(log, (std::vector<std::string>{"MKCOL /basic/2026-12/ 201", "MKCOL /basic/2026-12/a1b2/ 201",
                                           "PUT /basic/2026-12/a1b2/report.pdf 201"}));
  // Same month again, and the same name once more: the folder exists (405),
  // the file is replaced.
  const fs::path second = make_file(files_, "second.bin", 10);
  webdav::put_file(server_->url("/basic"), kUser, kPassword, "2026-12/a1b2/report.pdf", second);
  EXPECT_EQ(test::read_file(server_->document_root() / "basic/2026-12/a1b2/report.pdf"), test::read_file(second));
  log = server_->access_log(6);
  ASSERT_EQ(log.size(), 6u);
  // 405 means the folder is already there, and the upload goes on instead of failing.
  EXPECT_EQ(log[3], "MKCOL /basic/2026-12/ 405");
  // 204 tells that an existing file was replaced; a new one gives 201.
  EXPECT_EQ(log[5], "PUT /basic/2026-12/a1b2/report.pdf 204");
}

TEST_F(WebDav, DigestIsAnsweredExactlyOnceWithTheWholeFileAgain) {
  const fs::path file = make_file(files_, "big.bin", 2 * CLOUD_CHUNK_BYTES + 5);
  webdav::put_file(server_->url("/digest"), kUser, kPassword, "big.bin", file);
  EXPECT_EQ(test::read_file(server_->document_root() / "digest/big.bin"), test::read_file(file));
  // The first PUT has no challenge to answer yet and gets 401. The second must read the file from
  // its start again, or the stored copy would be short.
  EXPECT_EQ(server_->access_log(2), (std::vector<std::string>{"PUT /digest/big.bin 401", "PUT /digest/big.bin 201"}));

  // Nested: the folder request learns the challenge, the PUT goes once.
  webdav::put_file(server_->url("/digest"), kUser, kPassword, "2026-12/x.bin", file);
  EXPECT_EQ(test::read_file(server_->document_root() / "digest/2026-12/x.bin"), test::read_file(file));
  auto log = server_->access_log(5);
  // The first two lines belong to the upload above. The challenge learnt from MKCOL is reused,
  // which spares sending the file twice.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
            (std::vector<std::string>{"MKCOL /digest/2026-12/ 401", "MKCOL /digest/2026-12/ 201",
                                      "PUT /digest/2026-12/x.bin 201"}));
  EXPECT_TRUE(webdav::delete_remote(server_->url("/digest"), kUser, kPassword, "2026-12/x.bin"));
  EXPECT_FALSE(fs::exists(server_->document_root() / "digest/2026-12/x.bin"));
}

// With Basic, the password already went with the first request, so a repeat could only fail again.
// With Digest, the first 401 supplies the challenge, and only the second says that the password is
// wrong.
TEST_F(WebDav, RefusalsCarryTheStatusAndBasicChallengesGetNoRetry) {
  const fs::path file = make_file(files_, "f.bin", 100);
  struct Case {
    std::string path, password;
    long puts;  // PUT requests the server saw for this case
  } cases[] = {
      {"/basic", "wrong", 1},   // Basic challenge: no second attempt
      {"/digest", "wrong", 2},  // Digest: exactly one more, still refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server is shared by both cases, so the log is measured from where the previous one
    // ended.
    const auto lines = server_->access_log().size();
    const auto before = count_lines(server_->access_log(), "PUT ");
    auto e = client_error([&] { webdav::put_file(server_->url(c.path), kUser, c.password, "f.bin", file); });
    EXPECT_EQ(e.message(), "WebDAV 上传失败: HTTP 401");
    EXPECT_EQ(e.status_code(), 401);
    auto d = client_error([&] { webdav::delete_remote(server_->url(c.path), kUser, c.password, "f.bin"); });
    EXPECT_EQ(d.message(), "WebDAV 删除失败: HTTP 401");
    // The deletion takes as many requests as the upload: wait for all of them.
    EXPECT_EQ(count_lines(server_->access_log(lines + 2 * c.puts), "PUT ") - before, c.puts);
  }
}

// A missing file is an answer, not an error, and on the Digest side this holds after the challenge
// too.
TEST_F(WebDav, DeleteOfAMissingFileIsFalse) {
  const fs::path file = make_file(files_, "f.bin", 10);
  webdav::put_file(server_->url("/basic"), kUser, kPassword, "f.bin", file);
  EXPECT_TRUE(webdav::delete_remote(server_->url("/basic/"), kUser, kPassword, "/f.bin"));
  EXPECT_FALSE(webdav::delete_remote(server_->url("/basic"), kUser, kPassword, "f.bin"));
  EXPECT_FALSE(webdav::delete_remote(server_->url("/digest"), kUser, kPassword, "never-there.bin"));
}

TEST_F(WebDav, RedirectsAreFollowedButCredentialsStayWithTheirHost) {
  const fs::path file = make_file(files_, "f.bin", CLOUD_CHUNK_BYTES + 1);
  // Same host: followed, then judged by the final answer.
  webdav::put_file(server_->url("/same"), kUser, kPassword, "moved.bin", file);
  // The file arrives under `basic/` although it was sent to `/same`, and it is longer than one
  // chunk, so the body was sent in full to the new address.
  EXPECT_EQ(test::read_file(server_->document_root() / "basic/moved.bin"), test::read_file(file));
  // Another host name: the credentials are not sent there, so it refuses.
  auto e = client_error([&] { webdav::put_file(server_->url("/elsewhere"), kUser, kPassword, "x.bin", file); });
  // The 401 comes from the second host, which asked for credentials and got none.
  EXPECT_EQ(e.status_code(), 401);
  EXPECT_FALSE(fs::exists(server_->document_root() / "basic/x.bin"));
}

// The configuration holds the names of environment variables, not their values, so a password
// changed between two calls takes effect at the next one.
TEST_F(WebDav, EntryPointReadsCredentialsAtEachCall) {
  env::ScopedOverride vars;
  vars.set("BREVANT_TEST_DAV_USER", kUser);
  vars.set("BREVANT_TEST_DAV_PASSWORD", kPassword);
  config::CloudAttachmentConfig g;
  // The blanks around the URL must be trimmed before use.
  g.webdav_url = "  " + server_->url("/digest/") + "  ";
  g.webdav_username_env = "BREVANT_TEST_DAV_USER";
  g.webdav_password_env = "BREVANT_TEST_DAV_PASSWORD";
  const fs::path file = make_file(files_, "f.bin", 1000);
  cloud_storage::put_file(g, "2026-12/f.bin", file);
  EXPECT_TRUE(fs::exists(server_->document_root() / "digest/2026-12/f.bin"));
  EXPECT_TRUE(cloud_storage::delete_file(g, "2026-12/f.bin"));
  EXPECT_FALSE(cloud_storage::delete_file(g, "2026-12/f.bin"));
  vars.set("BREVANT_TEST_DAV_PASSWORD", "changed");
  try {
    cloud_storage::put_file(g, "2026-12/f.bin", file);
    ADD_FAILURE();
  } catch (const CloudStorageError& e) {
    // The entry point throws its own type but keeps the client's message.
    EXPECT_EQ(e.message(), "WebDAV 上传失败: HTTP 401");
  }
}

// Linux reports the peak resident size as `VmHWM`, in kB. `substr(6)` skips the label, and `stol`
// skips the blanks and stops at the unit. Returns -1 when the line is not found.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(WebDav, ASparseThreeGigabyteFileStreamsWithFlatMemory) {
  const fs::path file = files_ / "sparse.bin";
  // 3 GiB is 3221225472, more than a 32-bit `int` holds, hence the shift on `off_t`.
  const off_t size = off_t{3} << 30;
  // The server stores the upload as real data: leave room for it and more.
  std::error_code ec;
  const auto space = fs::space(server_->document_root(), ec);
  if (ec || space.available < static_cast<std::uintmax_t>(size) * 2) {
    GTEST_SKIP() << "needs 6 GiB free beside the server's document root";
  }
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the source takes almost no disk space; the server's
    // copy does.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // Marks the last three bytes; finding them in the stored copy shows that the end arrived in
    // its place, not just that the size is right.
    ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
    ::close(fd);
  }
  // Reset the peak so that only the upload counts.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Taken after the reset, so the peak of earlier tests does not hide growth in this one.
  const long before = peak_rss_kib();
  webdav::put_file(server_->url("/basic"), kUser, kPassword, "2026-12/sparse.bin", file);
  const long growth_mib = (peak_rss_kib() - before) / 1024;
  const fs::path stored = server_->document_root() / "basic/2026-12/sparse.bin";
  EXPECT_EQ(fs::file_size(stored), static_cast<std::uintmax_t>(size));
  {
    std::ifstream in(stored, std::ios::binary);
    in.seekg(size - 3);
    std::string tail(3, '\0');
    in.read(tail.data(), 3);
    EXPECT_EQ(tail, "end");
  }
  // Removed before the memory check, so the 3 GiB are freed whatever that check says.
  fs::remove(stored);
  // Generous: a body held in memory would take 3072 MiB.
  EXPECT_LT(growth_mib, 256) << "peak resident memory grew by " << growth_mib << " MiB";
  std::printf("3 GiB upload: peak resident growth %ld MiB\n", growth_mib);
}

// No HTTP answer exists here, so the status must be empty rather than 0. Only the prefix of the
// message is compared, because the rest describes the connection error.
TEST(WebDavTransport, AClosedPortIsAConnectionFailureWithoutStatus) {
  test::TempDir dir;
  const fs::path file = make_file(dir, "f.bin", 10);
  const int port = test::free_loopback_port();
  auto e = client_error([&] {
    webdav::put_file("http://127.0.0.1:" + std::to_string(port), kUser, kPassword, "f.bin", file,
                     TransferOptions{.timeout = 10s});
  });
  EXPECT_TRUE(e.message().starts_with("WebDAV 连接失败: ")) << e.message();
  EXPECT_FALSE(e.status_code());
}

// ---------------------------------------------------------------- S3

const std::string kAccess = "AKIDEXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

class S3 : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANT_REQUIRE_PEER(S3Server);
    server_ = std::make_unique<S3Server>(kAccess, kSecret, "eu-central-1");
  }
  std::unique_ptr<S3Server> server_;
  test::TempDir files_;
};

TEST_F(S3, SignedPutsWithADeclaredLengthAreAcceptedByTheBotocoreSigner) {
  const fs::path file = make_file(files_, "f.bin", 2 * CLOUD_CHUNK_BYTES + 17);
  // The second key has a space and brackets, which must be encoded, and a tilde, which must not;
  // the slash stays a separator.
  for (const std::string key : {"2026-12/report.pdf", "2026-12/my report (final)~1.pdf"}) {
    SCOPED_TRACE(key);
    // The last argument, true, puts the bucket in the path; `VirtualHostStyleSignsTheBucketHost`
    // passes false. The slash added to the endpoint must not double in the URL.
    const std::string url = s3::put_object(server_->endpoint() + "/", "data", "eu-central-1", kAccess, kSecret, key,
                                           file, true);
    EXPECT_EQ(url, s3::object_url(server_->endpoint(), "data", key));
    EXPECT_EQ(test::read_file(server_->object_path("data", key)), test::read_file(file));
  }
  for (const auto& r : server_->requests()) {
    EXPECT_EQ(r.status, 200) << r.path << " " << r.reason;
    EXPECT_EQ(r.content_length, std::to_string(2 * CLOUD_CHUNK_BYTES + 17));
    // No transfer encoding means that the body was not sent chunked; its length was declared up
    // front.
    EXPECT_EQ(r.transfer_encoding, "");
  }
  EXPECT_EQ(server_->requests().back().path, "/data/2026-12/my%20report%20%28final%29~1.pdf");
}

TEST_F(S3, RefusalsAndDeletes) {
  const fs::path file = make_file(files_, "f.bin", 10);
  auto e = client_error(
      [&] { s3::put_object(server_->endpoint(), "data", "eu-central-1", kAccess, "wrong", "k", file, true); });
  EXPECT_EQ(e.message(), "S3 上传失败: HTTP 403");
  EXPECT_EQ(e.status_code(), 403);
  // The keys are right here. The region is part of what is signed, so a wrong one alone breaks the
  // signature.
  auto region = client_error(
      [&] { s3::put_object(server_->endpoint(), "data", "us-east-1", kAccess, kSecret, "k", file, true); });
  EXPECT_EQ(region.status_code(), 403);

  s3::put_object(server_->endpoint(), "data", "eu-central-1", kAccess, kSecret, "k", file, true);
  EXPECT_TRUE(s3::delete_object(server_->endpoint(), "data", "eu-central-1", kAccess, kSecret, "k", true));
  EXPECT_FALSE(fs::exists(server_->object_path("data", "k")));
  // The object is gone after the first deletion, and the second reports that as false, as the
  // WebDAV client does.
  EXPECT_FALSE(s3::delete_object(server_->endpoint(), "data", "eu-central-1", kAccess, kSecret, "k", true));
  auto d = client_error(
      [&] { s3::delete_object(server_->endpoint(), "data", "eu-central-1", kAccess, "wrong", "k", true); });
  EXPECT_EQ(d.message(), "S3 删除失败: HTTP 403");

  const int closed = test::free_loopback_port();
  auto t = client_error([&] {
    s3::put_object("http://127.0.0.1:" + std::to_string(closed), "data", "eu-central-1", kAccess, kSecret, "k", file,
                   true, TransferOptions{.timeout = 10s});
  });
  EXPECT_TRUE(t.message().starts_with("S3 连接失败: ")) << t.message();
  EXPECT_FALSE(t.status_code());
}

// The `moved` bucket redirects to `localhost`, while the first request went to the endpoint's own
// host name. The port is the same, so the name alone makes it another host.
TEST_F(S3, ARedirectToAnotherHostCarriesNoSignature) {
  const fs::path file = make_file(files_, "f.bin", CLOUD_CHUNK_BYTES + 3);
  auto e = client_error(
      [&] { s3::put_object(server_->endpoint(), "moved", "eu-central-1", kAccess, kSecret, "k", file, true); });
  EXPECT_EQ(e.status_code(), 403);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // 307 keeps the method and the body, so the PUT is repeated at the new address.
  EXPECT_EQ(requests[0].status, 307);
  EXPECT_TRUE(requests[0].authorization);
  EXPECT_EQ(requests[1].host, "localhost:" + std::to_string(server_->port()));
  EXPECT_FALSE(requests[1].authorization);
  EXPECT_EQ(requests[1].reason, "missing Authorization");
}

// Each reading is one second later than the last, without waiting: the first gives `start_`, the
// second `start_` plus 1 s. The counter is mutable because `now()` is const, and it is meant for
// one thread.
class SteppingClock final : public Clock {
 public:
  UtcTime now() const override {
    const UtcTime t = start_ + std::chrono::seconds(calls_++);
    return t;
  }

 private:
  UtcTime start_ = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  mutable int calls_ = 0;
};

TEST_F(S3, UploadsASecondApartAreSignedApartAndTheEntryPointUsesTheGroup) {
  env::ScopedOverride vars;
  vars.set("BREVANT_TEST_S3_ACCESS", kAccess);
  vars.set("BREVANT_TEST_S3_SECRET", kSecret);
  config::CloudAttachmentConfig g;
  g.protocol = "s3";
  g.s3_endpoint = server_->endpoint();
  g.s3_bucket = "data";
  g.s3_region = "eu-central-1";
  g.s3_access_key_env = "BREVANT_TEST_S3_ACCESS";
  g.s3_secret_key_env = "BREVANT_TEST_S3_SECRET";
  const fs::path file = make_file(files_, "f.bin", 100);
  SteppingClock clock;
  // The options hold only a pointer to the clock, so it must outlive the call. Both uploads share
  // it, which is why the second is signed at a later time.
  cloud_storage::put_file(g, "same.bin", file, TransferOptions{.clock = &clock});
  cloud_storage::put_file(g, "same.bin", file, TransferOptions{.clock = &clock});
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[1].status, 200);
  // The date has a resolution of one second; with the system clock, two quick uploads could carry
  // the same one.
  EXPECT_NE(requests[0].x_amz_date, requests[1].x_amz_date);
  EXPECT_TRUE(cloud_storage::delete_file(g, "same.bin"));
  EXPECT_FALSE(cloud_storage::delete_file(g, "same.bin"));
  vars.set("BREVANT_TEST_S3_SECRET", "rotated");
  try {
    cloud_storage::put_file(g, "same.bin", file);
    ADD_FAILURE();
  } catch (const CloudStorageError& e) {
    EXPECT_EQ(e.message(), "S3 上传失败: HTTP 403");
    try {
      // Rethrows the client's error stored inside the outer one. If nothing was nested, it simply
      // returns, and the next line records the failure.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const S3Error& cause) {
      EXPECT_EQ(cause.status_code(), 403);
    }
  }
}

// The bucket moves into the host name, which is part of the signed data, so status 200 shows that
// the signed host and the sent one agree.
TEST_F(S3, VirtualHostStyleSignsTheBucketHost) {
  const fs::path file = make_file(files_, "f.bin", 50);
  const std::string endpoint = "http://localhost:" + std::to_string(server_->port()) + "/ignored";
  const std::string url = s3::put_object(endpoint, "data", "eu-central-1", kAccess, kSecret, "a b.bin", file, false);
  // The endpoint's own path is dropped, and the key follows the host directly.
  EXPECT_EQ(url, "http://data.localhost:" + std::to_string(server_->port()) + "/a%20b.bin");
  EXPECT_EQ(test::read_file(server_->object_path("data", "a b.bin")), test::read_file(file));
  EXPECT_EQ(server_->requests().back().status, 200) << server_->requests().back().reason;
}

}  // namespace
}  // namespace brevant::outbound
