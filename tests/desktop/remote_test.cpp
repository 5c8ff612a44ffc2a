// Remote mode: the base URL rules, desktop.json (its mode, members and
// damaged forms) and the session script's origin guard.
#include "desktop/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/json.h"

namespace brevant::desktop {
namespace {

// HOME points at a temporary directory while a test runs, so desktop.json is written and read
// below it and the real home stays untouched.
class RemoteConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    old_home_ = old ? old : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  test::TempDir home_;
  std::string old_home_;
};

TEST(RemoteUrl, TableOfAddresses) {
  struct Case {
    const char* raw;
    bool allow;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"  https://mail.example.org//  ", false, "https://mail.example.org"},
      {"https://mail.example.org:8443/base/", false, "https://mail.example.org:8443/base"},
      {"https://", false, nullptr},
      {"https:///", false, nullptr},
      {"HTTPS://mail.example.org", false, nullptr},
      {"ftp://mail.example.org", false, nullptr},
      {"mail.example.org", false, nullptr},
      {"", false, nullptr},
      {"http://127.0.0.1:8765", false, "http://127.0.0.1:8765"},
      {"http://localhost/", false, "http://localhost"},
      {"http://[::1]:9000", false, "http://[::1]:9000"},
      {"http://[::1]", false, "http://[::1]"},
      {"http://192.168.1.20:8000", false, nullptr},
      {"http://192.168.1.20:8000", true, "http://192.168.1.20:8000"},
      {"http://127.0.0.1@evil.example", false, nullptr},
      {"http://localhost.evil.example", false, nullptr},
      {"http://127.0.0.2", false, nullptr},
      {"http://", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    if (c.expected) {
      EXPECT_EQ(normalize_base_url(c.raw, c.allow), c.expected);
      // The interface lies below the normalized base, so a base path is kept: ".../base/" gives
      // ".../base/app/".
      EXPECT_EQ(remote_app_url(c.raw, c.allow), std::string(c.expected) + "/app/");
    } else {
      try {
        normalize_base_url(c.raw, c.allow);
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        // The refusal has to name the accepted form, so that the user learns what to type.
        EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos);
      }
    }
  }
}

TEST(RemoteUrl, LoopbackIsTheParsedHost) {
  EXPECT_TRUE(is_loopback_http("http://LOCALHOST:1/x"));
  EXPECT_TRUE(is_loopback_http("http://0.0.0.0"));
  EXPECT_FALSE(is_loopback_http("http://127.0.0.1@evil.example"));
  EXPECT_FALSE(is_loopback_http("http://evil.example/#@127.0.0.1"));
  EXPECT_FALSE(is_loopback_http("not a url"));
}

TEST_F(RemoteConfig, SavedFileIsPrivateFromCreationWithMembersInOrder) {
  // The quote inside the token has to survive JSON escaping on the way out and back, while the
  // spaces around both values are trimmed before they are stored.
  auto path = save_remote_config("  https://mail.example.org/ ", "  tok\"en  ");
  EXPECT_EQ(path, home_.path() / ".brevant" / "desktop.json");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto doc = json::parse(files::read_text(path));
  ASSERT_TRUE(doc && doc->is_object());
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the check also needs a JSON type that keeps members in the
  // order of the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "token", "saved_at", "allow_plain_http"}));
  std::string saved_at = (*doc)["saved_at"];
  EXPECT_TRUE(saved_at.ends_with("+00:00")) << saved_at;

  auto loaded = load_remote_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->base_url, "https://mail.example.org");
  EXPECT_EQ(loaded->token, "tok\"en");
  EXPECT_FALSE(loaded->allow_plain_http);

  // The first call reports that it removed a file, the second that none was left, and loading then
  // yields nothing.
  EXPECT_TRUE(clear_remote_config());
  EXPECT_FALSE(clear_remote_config());
  EXPECT_FALSE(load_remote_config());
}

TEST_F(RemoteConfig, RefusedAddressWritesNothing) {
  // A private network address is not loopback, so it needs the third argument. That choice is
  // stored with the address and comes back on load.
  EXPECT_THROW(save_remote_config("http://10.0.0.1"), ValueError);
  EXPECT_FALSE(std::filesystem::exists(remote_config_path()));
  save_remote_config("http://10.0.0.1", "", true);
  auto loaded = load_remote_config();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->allow_plain_http);
}

TEST_F(RemoteConfig, DamagedOrForeignFilesMeanLocalMode) {
  // In order: not an object, no base_url, an empty base_url, broken JSON, and bytes that are not
  // UTF-8. Loading reports no configuration for them and does not throw.
  const char* bodies[] = {"[1, 2]", "{\"token\": \"x\"}", "{\"base_url\": \"\"}", "{broken", "\xff\xfe{}"};
  std::filesystem::create_directories(remote_config_path().parent_path());
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // load below sees this body alone and complete.
    std::ofstream(remote_config_path()) << body;
    EXPECT_FALSE(load_remote_config());
  }
  // Members of the wrong type fall back to their defaults. The text "true" is not the boolean, so
  // it does not permit plain http.
  std::ofstream(remote_config_path()) << R"({"base_url": "https://a.example", "token": 5, "allow_plain_http": "true"})";
  auto loaded = load_remote_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "");
  EXPECT_EQ(loaded->saved_at, "");
  EXPECT_FALSE(loaded->allow_plain_http);
}

TEST(SessionScript, TokenIsAnEscapedLiteralAndOriginIsChecked) {
  std::string js = session_login_js("a\"b\\c\u2028d\u2029e</script>", "https://mail.example.org");
  // In a raw string the backslashes stand as written, so this looks for the six characters of each
  // escape, and the two checks below make sure the real separator characters are gone. Older
  // JavaScript engines end a line at them, which would break the string literal.
  EXPECT_NE(js.find(R"("a\"b\\c\u2028d\u2029e</script>")"), std::string::npos) << js;
  EXPECT_EQ(js.find("\u2028"), std::string::npos);
  EXPECT_EQ(js.find("\u2029"), std::string::npos);
  EXPECT_NE(js.find(R"(location.origin !== expectedOrigin)"), std::string::npos);
  EXPECT_NE(js.find(R"("https://mail.example.org")"), std::string::npos);
}

TEST(SessionScript, OnlyOnTheConfiguredOrigin) {
  EXPECT_TRUE(session_script_allowed("https://mail.example.org/app/?x=1", "https://mail.example.org"));
  // Letter case in the host and the default port 443 do not change an origin, whereas 8443 below
  // does.
  EXPECT_TRUE(session_script_allowed("https://MAIL.example.org:443/app/", "https://mail.example.org"));
  EXPECT_TRUE(session_script_allowed("http://[::1]:9000/app/", "http://[::1]:9000"));
  // The configured address is a prefix of this one, so comparing the start of the text would
  // wrongly accept it.
  EXPECT_FALSE(session_script_allowed("https://mail.example.org.evil.example/app/", "https://mail.example.org"));
  EXPECT_FALSE(session_script_allowed("http://mail.example.org/app/", "https://mail.example.org"));
  EXPECT_FALSE(session_script_allowed("https://mail.example.org:8443/", "https://mail.example.org"));
  EXPECT_FALSE(session_script_allowed("about:blank", "https://mail.example.org"));
  EXPECT_EQ(url_origin("https://Mail.Example.org:443/x"), "https://mail.example.org");
}

}  // namespace
}  // namespace brevant::desktop
