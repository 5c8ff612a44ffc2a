#pragma once
// The settings page's check of a model server before its address is saved:
// one chat request ("Hello", at most 10 tokens) to <base_url>/chat/completions,
// outside any gateway (no permit, no pool, no retry chain), redirects not
// followed. A failure without an HTTP answer is tried once more with a longer
// time-out. The answer is a verdict with the text the user sees; the API key
// goes only into the Authorization header and never into the verdict.
// Blocks for up to both time-outs; run it on a worker thread, never under
// `write_lock`.
#include <optional>
#include <string>

namespace brevant::llm {

// The bearer token sent when no API key is configured.
inline constexpr const char* PLACEHOLDER_API_KEY = "zeta-vrow";

// The text of a probe that gave no verdict in the caller's time.
inline constexpr const char* PROBE_TIMEOUT_REASON = "连接模型服务超时：请确认服务已启动且网络可达";

struct ModelServerProbe {
  std::string reason_code;  // empty on success; "unreachable", "authRejected", "notFound", "httpError"
  std::string reason;       // the user's text for a failure
  std::optional<int> status;          // authRejected, httpError
  std::optional<std::string> detail;  // httpError: "（server message）" or ""
  bool ok() const { return reason_code.empty(); }
};

struct ProbeTimeouts {
  double first_seconds = 8;
  double second_seconds = 65;
};

// `base_url` as it will be saved (no trailing "/"); an empty `api_key` sends
// PLACEHOLDER_API_KEY.
ModelServerProbe probe_model_server(const std::string& base_url, const std::string& model, const std::string& api_key,
                                    ProbeTimeouts timeouts = {});

}  // namespace brevant::llm
