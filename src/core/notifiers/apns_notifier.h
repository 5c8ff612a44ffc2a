#pragma once
// Push to the user's iOS devices through APNs with token-based provider
// authentication (ES256 over the developer's P-256 key). Stores nothing: the
// caller gives the device tokens and deletes the ones reported dead.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/groups.h"
#include "core/notifiers/manager.h"
#include "core/notifiers/notification.h"
#include "utils/time.h"

namespace brevant::notifiers {

inline constexpr std::int64_t _JWT_TTL_SECONDS = 1800;
inline constexpr const char* _DEAD_TOKEN_REASONS[] = {"Unregistered", "BadDeviceToken", "TopicDisallowed",
                                                      "BadDeviceExpiration"};

struct ApnsResponse {
  long status = 0;
  std::optional<std::string> reason;  // the apns-reason header
};

// One HTTP/2 POST. Throws on a failure without an HTTP answer.
class ApnsHttpClient {
 public:
  virtual ~ApnsHttpClient() = default;
  virtual ApnsResponse post(const std::string& url, const std::map<std::string, std::string>& headers,
                            const std::string& body) = 0;
};

// libcurl over HTTP/2 (TLS for https, prior knowledge for plain http), 10 s
// time-out, one connection per request.
class CurlHttp2Client final : public ApnsHttpClient {
 public:
  // `ca_file`: trust only these certificates instead of the system's.
  explicit CurlHttp2Client(std::string ca_file = {}) : ca_file_(std::move(ca_file)) {}
  ApnsResponse post(const std::string& url, const std::map<std::string, std::string>& headers,
                    const std::string& body) override;

 private:
  std::string ca_file_;
};

struct ApnsDelivery {
  std::int64_t delivered = 0;
  std::vector<std::string> dead_tokens;
};

class ApnsNotifier final : public PushChannel {
 public:
  // Over the process settings' push group.
  ApnsNotifier();
  explicit ApnsNotifier(config::PushConfig push, std::shared_ptr<ApnsHttpClient> client = nullptr,
                        const Clock* clock = nullptr);

  bool configured() const;
  ApnsDelivery deliver_to(const NotificationPayload& payload, const std::vector<std::string>& tokens);
  PushOutcome deliver(const NotificationPayload& payload, const std::vector<std::string>& tokens) override;
  bool test_connection() override;

  // The provider token, reused for _JWT_TTL_SECONDS. Throws ValueError for a
  // key that is not P-256, OSError when the key file cannot be read.
  std::string provider_token();
  static std::string build_body(const NotificationPayload& payload);
  // apns_endpoint when set, else the public host apns_use_sandbox selects.
  std::string endpoint() const;

 private:
  config::PushConfig push_;
  std::shared_ptr<ApnsHttpClient> client_;
  const Clock* clock_;
  std::mutex mutex_;
  std::string cached_token_;
  std::int64_t cached_at_ = 0;
};

}  // namespace brevant::notifiers
