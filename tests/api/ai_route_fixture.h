#pragma once
// The service with its model server replaced by the fake one, for the AI,
// classification and drafting-help routes. The model is reached on
// `model_` unless `model_down` is set (nothing listens on the discard port);
// the gateway never retries, so a failure is one request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "utils/json.h"

namespace brevant::test {

class AiRouteTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "t0123456789012345678901234567890123";

  explicit AiRouteTest(bool model_down = false) {
    auto& llm = service_.settings().llm;
    llm.base_url = model_down ? "http://127.0.0.1:9/v1" : model_.base_url();
    llm.retry_attempts = 0;
    llm.timeout = 10;
  }

  const std::filesystem::path root() { return service_.settings().archive.root_resolved(); }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return api_call(service_.port(), method, target, body, ApiCall{.token = kToken});
  }
  // The answer's JSON, checking its status.
  json::Json ok(const std::string& method, const std::string& target, const std::string& body = "",
                int status = 200) {
    HttpAnswer answer = call(method, target, body);
    EXPECT_EQ(answer.status, status) << method << " " << target << "\n" << answer.raw;
    return json::parse(answer.body).value_or(json::Json());
  }
  static json::Json body_of(const HttpAnswer& answer) { return json::parse(answer.body).value_or(json::Json()); }
  static std::string code(const HttpAnswer& answer) {
    const json::Json body = body_of(answer);
    return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("code", "") : "";
  }
  static std::string message(const HttpAnswer& answer) {
    const json::Json body = body_of(answer);
    return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("message", "") : "";
  }
  // The runtime the service built (after its first request).
  std::shared_ptr<app::ArchiveRuntime> runtime() {
    (void)call("GET", "/classification");
    return service_.app().runtime_locator().current();
  }
  // The system and user messages of a recorded model request.
  static std::string prompt_part(const FakeRequest& request, const std::string& role) {
    const json::Json body = json::parse(request.body).value_or(json::Json());
    std::string out;
    if (!body.contains("messages")) return out;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == role) out += m.value("content", "");
    }
    return out;
  }
  // A chat answer whose content is this JSON value.
  static FakeReply answer(const json::Json& content) { return FakeReply::chat(content.dump()); }

  FakeModelServer model_;
  TestService service_{{.token = kToken}};
};

}  // namespace brevant::test
