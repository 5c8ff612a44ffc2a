#include "cli/helpers.h"

#include "core/config/settings.h"

namespace brevant::cli {

clients::ArchiveApiClient archive_api_client() {
  const auto settings = config::get_settings();
  std::string host = settings->api.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  clients::ApiClientOptions options;
  options.token = settings->api.token;
  return clients::ArchiveApiClient("http://" + host + ":" + std::to_string(settings->api.port), options);
}

std::string field_text(const json::Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

long long field_int(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return 0;
  const auto value = json::strict_int64(*it);
  return value ? *value : 0;
}

}  // namespace brevant::cli
