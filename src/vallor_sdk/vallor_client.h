#pragma once
// The client of the maker's web service for user feedback. Every answer is
// bounded in size while it streams in, redirects are never followed, and
// every failure becomes one VallorServiceError carrying the HTTP status and
// the service's own error code, so the local route can relay them. No state
// between calls: each request opens and closes its own connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"
#include "vallor_sdk/update_manifest.h"

namespace brevant::vallor_sdk {

// The default cap on an answer's body (2 MiB).
inline constexpr std::int64_t MAX_SERVICE_RESPONSE_BYTES = 2097152;

class VallorServiceError : public RuntimeError {
 public:
  // `status_code` 0: there was no usable HTTP answer. `code`: the service's
  // error code, or empty.
  VallorServiceError(std::string message, int status_code = 0, std::string code = {})
      : RuntimeError(std::move(message)), status_code_(status_code), code_(std::move(code)) {}
  const char* type_name() const noexcept override { return "VallorServiceError"; }
  int status_code() const noexcept { return status_code_; }
  const std::string& code() const noexcept { return code_; }

 private:
  int status_code_;
  std::string code_;
};

struct ServiceRequest {
  std::string method;
  std::string url;                  // base URL, path and query
  std::optional<std::string> body;  // JSON text, sent as application/json
  double timeout_seconds = 10;
  std::int64_t max_body_bytes = MAX_SERVICE_RESPONSE_BYTES;
};

struct ServiceAnswer {
  int status = 0;
  std::string body;        // at most max_body_bytes + one chunk
  bool too_large = false;  // reading stopped once the body passed the cap
};

// How requests reach the service. The real one is libcurl; tests put their
// own in its place. Throws ConnectionError when no HTTP answer came.
class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;
  virtual ServiceAnswer send(const ServiceRequest& request) = 0;
};

// The network: one connection per request, no redirects followed, http and
// https only, the time-out bounding the whole request.
std::shared_ptr<ServiceTransport> network_transport();

class VallorClient {
 public:
  explicit VallorClient(std::string base_url, double timeout_seconds = 10,
                        std::shared_ptr<ServiceTransport> transport = nullptr,
                        std::int64_t max_response_bytes = MAX_SERVICE_RESPONSE_BYTES);

  const std::string& base_url() const noexcept { return base_url_; }

  // POST /v1/feedback with exactly these five texts; the answer object.
  Json feedback(const std::string& message, const std::string& contact = {}, const std::string& app_version = {},
                const std::string& platform = {}, const std::string& locale = {}) const;

  // The parsed answer, or nullopt for 204. Any answer outside 2xx is an error.
  std::optional<Json> request(const std::string& method, const std::string& path,
                              const std::optional<Json>& body = std::nullopt,
                              const std::vector<std::pair<std::string, std::string>>& query = {}) const;

 private:
  std::string base_url_;
  double timeout_seconds_;
  std::shared_ptr<ServiceTransport> transport_;
  std::int64_t max_response_bytes_;
};

}  // namespace brevant::vallor_sdk
