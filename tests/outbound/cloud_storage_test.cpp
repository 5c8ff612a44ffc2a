// Cloud attachment storage without a server: URLs, signing, the entry
// point's credential checks and link base.
#include <gtest/gtest.h>


#include "outbound/cloud_storage.h"
#include "support/temp_dir.h"
#include "utils/env.h"

namespace brevant::outbound {
namespace {

using namespace std::chrono_literals;

// Slashes are stripped only where the two parts meet, from the end of the base and the start of
// the path, and a single one is put between them. The path is not encoded again: "a%20b.pdf" keeps
// its %20 and does not become "a%2520b.pdf", so callers pass paths that are already encoded.
TEST(CloudUrls, WebDavJoinsWithExactlyOneSlash) {
  struct Case {
    std::string base, path, url;
  } cases[] = {
      {"https://dav.example/files/", "/2026-12/a.pdf", "https://dav.example/files/2026-12/a.pdf"},
      {"https://dav.example/files///", "///a.pdf", "https://dav.example/files/a.pdf"},
      {"https://dav.example/files", "a%20b.pdf", "https://dav.example/files/a%20b.pdf"},  // used as given
  };
  for (const auto& c : cases) EXPECT_EQ(webdav::join_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

// Path style appends the bucket to the endpoint's own path. The other style puts the bucket before
// the host, keeps the port and drops the endpoint's path, so "/base/" is gone from the third URL.
// Keys are percent-encoded here as UTF-8 bytes, with "/" and "~" left alone: the two characters of
// "报告" become six escapes.
TEST(CloudUrls, S3ObjectUrlsInBothStyles) {
  struct Case {
    std::string endpoint, bucket, key;
    bool path_style;
    std::string url;
  } cases[] = {
      {"https://s3.example.com", "bucket", "2026-12/my file.pdf", true,
       "https://s3.example.com/bucket/2026-12/my%20file.pdf"},
      {" https://s3.example.com/base/ ", "b", "k", true, "https://s3.example.com/base/b/k"},  // path kept
      {"https://s3.example.com:9000/base/", "b", "dir/k~x.pdf", false, "https://b.s3.example.com:9000/dir/k~x.pdf"},
      {"http://minio.local", "b", "报告.pdf", true, "http://minio.local/b/%E6%8A%A5%E5%91%8A.pdf"},
      {"http://minio.local", "b", "a+b=c&d", true, "http://minio.local/b/a%2Bb%3Dc%26d"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3::object_url(c.endpoint, c.bucket, c.key, c.path_style), c.url) << c.key;
  // An endpoint needs its scheme; a bare host name throws and no scheme is assumed.
  EXPECT_THROW(s3::object_url("s3.example.com", "b", "k"), ValueError);
}

UtcTime at(std::int64_t unix_seconds) { return UtcTime(std::chrono::seconds(unix_seconds)); }

// The variants at the end are compared from "Signature=" onwards. Another region also changes the
// Credential text, so comparing whole headers would pass even if the signature had stayed the
// same.
TEST(CloudUrls, SignatureTakesTheRequestSecond) {
  const std::string url = "http://127.0.0.1:9000/bucket/a%20b.pdf";
  // 2026-12-15 14:37:01 UTC
  const auto first = s3::sign_request("PUT", url, "us-east-1", "AKID", "secret", at(1797345421));
  EXPECT_EQ(first.amz_date, "20261215T143701Z");
  EXPECT_EQ(first.host, "127.0.0.1:9000");
  EXPECT_EQ(first.content_sha256, "UNSIGNED-PAYLOAD");
  EXPECT_TRUE(first.authorization.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKID/20261215/us-east-1/s3/aws4_request, "
      "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="))
      << first.authorization;
  // 900 ms later is still 14:37:01, and the signed stamp holds whole seconds, so the result must
  // match. A signature that differed here would mean the fraction had leaked into it.
  const auto same = s3::sign_request("PUT", url, "us-east-1", "AKID", "secret", at(1797345421) + 900ms);
  EXPECT_EQ(same.authorization, first.authorization);
  // One second on, the stamp reads 14:37:02. It is a signed header, so the signature has to change
  // with it.
  const auto next = s3::sign_request("PUT", url, "us-east-1", "AKID", "secret", at(1797345422));
  EXPECT_NE(next.amz_date, first.amz_date);
  EXPECT_NE(next.authorization, first.authorization);
  // Method, path, region and secret are all signed.
  for (const auto& other : {s3::sign_request("DELETE", url, "us-east-1", "AKID", "secret", at(1797345421)),
                            s3::sign_request("PUT", url + "x", "us-east-1", "AKID", "secret", at(1797345421)),
                            s3::sign_request("PUT", url, "eu-west-1", "AKID", "secret", at(1797345421)),
                            s3::sign_request("PUT", url, "us-east-1", "AKID", "secreT", at(1797345421))})
    EXPECT_NE(other.authorization.substr(other.authorization.find("Signature=")),
              first.authorization.substr(first.authorization.find("Signature=")));
}

// The group holds the names of environment variables, not credentials. Both pairs of names are set
// whatever the protocol, so a test can tell which pair the code consults.
config::CloudAttachmentConfig group(std::string protocol) {
  config::CloudAttachmentConfig g;
  g.protocol = std::move(protocol);
  g.webdav_username_env = "BREVANT_TEST_DAV_USER";
  g.webdav_password_env = "BREVANT_TEST_DAV_PASSWORD";
  g.s3_access_key_env = "BREVANT_TEST_S3_ACCESS";
  g.s3_secret_key_env = "BREVANT_TEST_S3_SECRET";
  return g;
}

TEST(CloudEntryPoint, MissingCredentialsPerProtocol) {
  env::ScopedOverride vars;
  // All four are cleared first, so a value already in the environment of the test run cannot
  // satisfy a check by accident.
  for (auto name : {"BREVANT_TEST_DAV_USER", "BREVANT_TEST_DAV_PASSWORD", "BREVANT_TEST_S3_ACCESS",
                    "BREVANT_TEST_S3_SECRET"})
    vars.unset(name);
  vars.set("BREVANT_TEST_S3_ACCESS", "AKID");
  EXPECT_TRUE(cloud_storage::missing_credentials(group("s3")));  // only the access key
  vars.set("BREVANT_TEST_S3_SECRET", "");
  EXPECT_TRUE(cloud_storage::missing_credentials(group("s3")));  // empty counts as unset
  vars.set("BREVANT_TEST_S3_SECRET", "s");
  EXPECT_FALSE(cloud_storage::missing_credentials(group("s3")));
  // WebDAV ignores the S3 variables.
  EXPECT_TRUE(cloud_storage::missing_credentials(group("webdav")));
  vars.set("BREVANT_TEST_DAV_USER", "u");
  vars.set("BREVANT_TEST_DAV_PASSWORD", "p");
  EXPECT_FALSE(cloud_storage::missing_credentials(group("webdav")));

  // Each call reads the variables anew and names no credential in its error.
  vars.unset("BREVANT_TEST_DAV_PASSWORD");
  vars.unset("BREVANT_TEST_S3_SECRET");
  struct Case {
    std::string protocol, message;
  } cases[] = {{"webdav", "云附件凭据未配置（请在 ~/.brevant/.env 设置用户名与应用密码）"},
               {"s3", "S3 凭据未配置（请在 ~/.brevant/.env 设置访问密钥）"}};
  // Each protocol now has one half of its pair left, the user name or the access key, and that
  // must not be enough. "/nonexistent" cannot be read either, so getting the credentials message
  // from put_file shows that this check comes before the file is opened.
  for (const auto& c : cases) {
    try {
      cloud_storage::put_file(group(c.protocol), "a.pdf", "/nonexistent");
      ADD_FAILURE() << c.protocol;
    } catch (const CloudStorageError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    try {
      cloud_storage::delete_file(group(c.protocol), "a.pdf");
      ADD_FAILURE() << c.protocol;
    } catch (const CloudStorageError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The order under test is the explicit link base, then a complete S3 setup, then the WebDAV URL.
TEST(CloudEntryPoint, PublicBaseOrder) {
  auto dav = group("webdav");
  dav.webdav_url = " https://dav.example/files/ ";
  EXPECT_EQ(cloud_storage::public_base(dav), "https://dav.example/files");
  // webdav_url stays set throughout, so these results also show that the link base wins over it.
  // Spaces have to go before slashes: in the last value the slashes are not at the end until the
  // trailing space is removed.
  for (const char* base : {"  https://links.example/x  ", "https://links.example/x/", " https://links.example/x// "}) {
    dav.link_base_url = base;
    EXPECT_EQ(cloud_storage::public_base(dav), "https://links.example/x") << base;
  }
  auto s3g = group("s3");
  s3g.s3_endpoint = "https://s3.example.com/";
  s3g.s3_bucket = "bucket";
  EXPECT_EQ(cloud_storage::public_base(s3g), "https://s3.example.com/bucket");
  s3g.s3_path_style = false;
  EXPECT_EQ(cloud_storage::public_base(s3g), "https://bucket.s3.example.com");
  // A bucket of one space counts as missing, although the protocol is still "s3".
  s3g.s3_bucket = " ";
  s3g.webdav_url = "https://dav.example/";
  EXPECT_EQ(cloud_storage::public_base(s3g), "https://dav.example");  // S3 incomplete: the WebDAV URL
}

TEST(CloudEntryPoint, TransportFailureIsWrappedWithItsCause) {
  env::ScopedOverride vars;
  vars.set("BREVANT_TEST_DAV_USER", "u");
  // A distinctive value, so that the search of the error text below cannot match by chance.
  vars.set("BREVANT_TEST_DAV_PASSWORD", "pw-never-shown");
  auto g = group("webdav");
  g.webdav_url = "http://127.0.0.1:1/dav";  // nothing listens on port 1
  test::TempDir dir;
  const auto file = dir.path() / "f";
  test::write_file(file, "x");
  try {
    // The timeout bounds the test where the connection attempt hangs and is not refused at once.
    cloud_storage::put_file(g, "a.pdf", file, TransferOptions{.timeout = 5s});
    ADD_FAILURE();
  } catch (const CloudStorageError& e) {
    EXPECT_TRUE(e.message().starts_with("WebDAV 连接失败: ")) << e.message();
    EXPECT_EQ(e.message().find("pw-never-shown"), std::string::npos);
    try {
      // rethrow_if_nested simply returns when the exception carries no cause, so reaching the next
      // line means that the cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const WebDavError& cause) {
      // No HTTP reply ever arrived, so there is no status to report.
      EXPECT_FALSE(cause.status_code());
    }
  }
  // A local file that cannot be read fails the same way, before any traffic.
  EXPECT_THROW(cloud_storage::put_file(g, "a.pdf", "/nonexistent/file"), CloudStorageError);
}

}  // namespace
}  // namespace brevant::outbound
