// The phone app's device registrations over HTTP: the upsert by token in any
// case, the refreshed and re-enabled row, the body rules and the idempotent
// unregistration with its token check.
#include <gtest/gtest.h>

#include <string>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "storage/sqlite.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;

// Exercises the device registration routes over HTTP against a running service. Each test gets a
// fresh fixture and so its own service; it sends requests through `call` and reads the stored rows
// back through `list`, which checks what was kept as well as what was answered. Two tests also
// reach behind the API, one into the database and one into the live settings, to see the next
// answer follow.
class PushRoutes : public ::testing::Test {
 protected:
  // `target` is only the part after /push/devices. A null body, the default, is sent as no text
  // rather than as the JSON word null.
  HttpAnswer call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return api_call(service_.port(), method, "/push/devices" + target, body.is_null() ? "" : body.dump());
  }
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }
  Json list() { return body_of(call("GET", "")); }

  TestService service_;
};

const std::string kUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
const std::string kLower = "abcdef0123456789abcdef0123456789abcdef01";

TEST_F(PushRoutes, MixedCaseRegistrationsGiveOneRefreshedRow) {
  auto first = call("POST", "", {{"token", kUpper}, {"device_name", "  Anna's iPhone "}});
  ASSERT_EQ(first.status, 200) << first.body;
  Json device = body_of(first);
  EXPECT_EQ(device["token"], kLower);
  EXPECT_EQ(device["device_name"], "Anna's iPhone");
  EXPECT_EQ(device["platform"], "ios");
  EXPECT_EQ(device["enabled"], true);
  // Comparing the keys as a list pins their order in the answer as well as their names.
  std::vector<std::string> keys;
  for (auto it = device.begin(); it != device.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "token", "device_name", "enabled", "created_at",
                                            "last_seen_at"}));

  // The pipeline disabled it meanwhile; the next registration re-enables it.
  storage::Connection::open(service_.settings().archive.database_path())
      .execute("UPDATE push_devices SET enabled = 0");
  // Shows that the direct update reached the row the service reads; otherwise the re-enable check
  // below could pass without any row having been disabled.
  EXPECT_EQ(list()["items"][0]["enabled"], false);
  // A name of spaces alone counts as none given, so the row keeps the name from the first
  // registration.
  auto second = call("POST", "", {{"token", kLower}, {"device_name", "  "}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(body_of(second)["device_name"], "Anna's iPhone");
  EXPECT_EQ(body_of(second)["enabled"], true);
  // Equal is allowed because both registrations may carry the same timestamp.
  EXPECT_GE(body_of(second)["last_seen_at"].get<std::string>(), device["last_seen_at"].get<std::string>());

  auto other = call("POST", "", {{"token", std::string(64, 'b')}, {"device_name", "iPad"}});
  ASSERT_EQ(other.status, 200);
  Json listed = list();
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["token"], std::string(64, 'b'));  // most recently seen first
  EXPECT_EQ(listed["apns_enabled"], false);

  // A rename keeps one row too.
  call("POST", "", {{"token", kUpper}, {"device_name", "New phone"}});
  listed = list();
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["device_name"], "New phone");
}

TEST_F(PushRoutes, RegistrationBodyRulesAnswerTheValidationList) {
  struct Case {
    Json body;
    std::string field;
    std::string type;
  };
  // Each row has one fault. 40 'a' plus a 'g' makes 41 characters, between the refused lengths 31
  // and 129, so only the pattern can refuse it; the platform and name rows carry a well-formed
  // token so that the error names the other field.
  const std::vector<Case> cases = {
      {{{"token", std::string(31, 'a')}}, "token", "string_too_short"},
      {{{"token", std::string(129, 'a')}}, "token", "string_too_long"},
      {{{"token", std::string(40, 'a') + "g"}}, "token", "string_pattern_mismatch"},
      {{{"device_name", "x"}}, "token", "missing"},
      {{{"token", std::string(64, 'a')}, {"platform", "android"}}, "platform", "literal_error"},
      {{{"token", std::string(64, 'a')}, {"device_name", std::string(121, 'n')}}, "device_name", "string_too_long"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "", c.body);
    EXPECT_EQ(a.status, 422) << c.body.dump();
    Json detail = body_of(a)["detail"];
    ASSERT_TRUE(detail.is_array()) << a.body;
    EXPECT_EQ(detail[0]["type"], c.type) << c.body.dump();
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", c.field}));
  }
  EXPECT_TRUE(list()["items"].empty());
}

TEST_F(PushRoutes, UnregisterIsIdempotentAndChecksTheToken) {
  ASSERT_EQ(call("POST", "", {{"token", kUpper}}).status, 200);
  // Removal folds the case too: the row is stored in lower case and is found by the upper-case
  // path.
  auto removed = call("DELETE", "/" + kUpper);
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(body_of(removed), (Json{{"removed", true}}));
  EXPECT_TRUE(list()["items"].empty());
  EXPECT_EQ(call("DELETE", "/" + std::string(64, 'c')).status, 200);  // never registered

  auto too_long = call("DELETE", "/" + std::string(129, 'a'));
  EXPECT_EQ(too_long.status, 422);
  // A bad token in the path answers one object with a code, unlike the list of errors for a bad
  // body.
  EXPECT_EQ(body_of(too_long)["detail"]["code"], "push.tokenInvalid");
  EXPECT_EQ(body_of(too_long)["detail"]["message"], "device token 格式不正确");
  EXPECT_EQ(call("DELETE", "/%20%20").status, 422);  // blank once trimmed
}

TEST_F(PushRoutes, ApnsEnabledOnlyWithEverySetting) {
  auto& push = service_.settings().push;
  push.apns_enabled = true;
  push.apns_key_path = "/keys/AuthKey.p8";
  push.apns_key_id = "KEY123";
  push.apns_team_id = "TEAM123";
  push.apns_bundle_id = "";
  EXPECT_EQ(list()["apns_enabled"], false);  // no bundle id
  push.apns_bundle_id = "app.brevant.ios";
  EXPECT_EQ(list()["apns_enabled"], true);
}

}  // namespace
}  // namespace brevant::test
