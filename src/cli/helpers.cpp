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

std::string printable_text(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c == '\n' || c == '\t') && keep_layout) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      ++i;  // U+0080..U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

long long field_int(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return 0;
  const auto value = json::strict_int64(*it);
  return value ? *value : 0;
}

}  // namespace brevant::cli
