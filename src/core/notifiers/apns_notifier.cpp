/*
 * Signs a provider token, posts one notification per device token and sorts the answers into
 * delivered, dead and merely failed. deliver_to builds the JSON body once, then for each device
 * asks provider_token for the authorization and hands the request to the injected client or a
 * fresh CurlHttp2Client. The signed token is the state shared between calls; it is cached under
 * the mutex and renewed by age. test_connection runs only the signing half, so it needs the key
 * file but no network.
 */
#include "core/notifiers/apns_notifier.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "core/config/settings.h"
#include "utils/crypto.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::notifiers {

namespace {

const char* kProduction = "https://api.push.apple.com";
const char* kSandbox = "https://api.sandbox.push.apple.com";
// Used both for a key that cannot be parsed, an encrypted one included, and for a valid key of
// another type or curve.
const char* kNotP256 = "APNs 密钥必须是 P-256 (secp256r1) 椭圆曲线私钥（.p8 Auth Key）";

// Expands only "~" and "~/...": with HOME=/home/u, "~/k.p8" becomes "/home/u/k.p8". A form such as
// "~bob/k.p8", or any path when HOME is unset, is returned unchanged.
std::string expand_home(const std::string& path) {
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home) return std::string(home) + path.substr(1);
  }
  return path;
}

std::string read_whole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw OSError("cannot read the APNs key file");
  std::string data;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

// An encrypted key is refused at once: without a callback OpenSSL would ask
// for its pass phrase on the terminal, with the channel's lock held.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// ES256 over `input` with a PEM P-256 key: r||s, 32 bytes each.
std::string es256_sign(const std::string& pem, const std::string& input) {
  // The BIO reads the caller's string in place, so `pem` has to stay alive until the key is
  // parsed; the BIO can be freed right after that.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, refuse_pass_phrase, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();  // the reason stays out of other TLS work on this thread
    throw ValueError(kNotP256);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  char curve[64] = {0};
  std::size_t curve_len = 0;
  // The tests run in this order because only an EC key has a curve name to read. The name is
  // compared by its numeric id, not by its spelling.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_len) ||
      OBJ_txt2nid(curve) != NID_X9_62_prime256v1) {
    throw ValueError(kNotP256);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_guard(ctx, EVP_MD_CTX_free);
  std::size_t der_len = 0;
  // The call with a null output only asks for the largest possible signature size. A DER signature
  // varies in length, so the second call below writes the real length back to der_len, and the
  // parser must use that value.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw RuntimeError("APNs token signing failed");
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw RuntimeError("APNs token signing failed");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one and not the string's
  // own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) throw RuntimeError("APNs token signing failed");
  // A JWT carries the two numbers at fixed width and not as DER. BN_bn2binpad pads on the left: an
  // r that fits in 31 bytes gets one leading zero byte, and s still begins at offset 32.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

// A push answer is a small JSON object; anything longer is not the service's.
constexpr std::size_t kMaxResponseBody = 64 * 1024;

// Returning fewer bytes than offered makes curl fail the transfer, so an oversized answer reaches
// the caller of post as a ConnectionError, without a status.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * n > kMaxResponseBody) return 0;  // aborts the transfer
  body->append(data, size * n);
  return size * n;
}

// curl calls this once per header line, the status line included, which has no colon and is passed
// over. The value still carries its line ending, hence the trim. The full size must be returned
// even for ignored lines, or curl aborts.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos && unicode::ascii_lower(line.substr(0, colon)) == "apns-reason") {
    std::string value(unicode::ascii_trim(line.substr(colon + 1)));
    *static_cast<std::optional<std::string>*>(out) = value;
  }
  return size * n;
}

}  // namespace

ApnsResponse CurlHttp2Client::post(const std::string& url, const std::map<std::string, std::string>& headers,
                                   const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) throw ConnectionError("cannot start an HTTP client");
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::string response_body;
  ApnsResponse response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the data, so `body` must outlive the transfer; the
  // explicit size below spares curl from searching for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Plain http has no TLS handshake in which to negotiate HTTP/2, so it is spoken from the first
  // byte there.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   url.rfind("http://", 0) == 0 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  // Keeps curl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.reason);
  CURLcode rc = curl_easy_perform(curl);
  // The handle must still exist when the status is read, and both curl objects are freed before
  // the throw below, so neither path leaks them.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw ConnectionError(curl_easy_strerror(rc));
  if (!response.reason) {
    // APNs also names the reason in a JSON body.
    if (auto parsed = json::parse(response_body); parsed && parsed->is_object() && parsed->contains("reason") &&
                                                  (*parsed)["reason"].is_string()) {
      response.reason = (*parsed)["reason"].get<std::string>();
    }
  }
  return response;
}

// The push group is copied, so a later change of the settings does not reach this object.
ApnsNotifier::ApnsNotifier() : ApnsNotifier(config::get_settings()->push) {}

// A null client is kept as null and resolved per request in deliver_to. A clock passed in is not
// owned and must outlive the notifier.
ApnsNotifier::ApnsNotifier(config::PushConfig push, std::shared_ptr<ApnsHttpClient> client, const Clock* clock)
    : push_(std::move(push)), client_(std::move(client)), clock_(clock ? clock : &SystemClock::instance()) {}

// Looks only at the settings: whether the key file exists and holds a usable key shows first in
// provider_token.
bool ApnsNotifier::configured() const {
  return push_.apns_enabled && !push_.apns_key_path.empty() && !push_.apns_key_id.empty() &&
         !push_.apns_team_id.empty() && !push_.apns_bundle_id.empty();
}

std::string ApnsNotifier::endpoint() const {
  if (!push_.apns_endpoint.empty()) return push_.apns_endpoint;
  return push_.apns_use_sandbox ? kSandbox : kProduction;
}

std::string ApnsNotifier::provider_token() {
  // Held across the file read and the signing, so threads that meet an expired token wait for one
  // renewal and then share it.
  std::lock_guard lock(mutex_);
  std::int64_t now = to_unix_seconds(clock_->now());
  // A token signed at second 1000 is reused through 2799 and replaced at 2800.
  if (!cached_token_.empty() && now - cached_at_ < _JWT_TTL_SECONDS) return cached_token_;
  std::string pem = read_whole(expand_home(push_.apns_key_path));
  json::Json header = json::Json::object();
  header["alg"] = "ES256";
  header["kid"] = push_.apns_key_id;
  json::Json claims = json::Json::object();
  claims["iss"] = push_.apns_team_id;
  claims["iat"] = now;
  // The signature covers exactly these encoded bytes, so the same string is signed and then sent.
  std::string input = crypto::base64url_encode(header.dump()) + "." + crypto::base64url_encode(claims.dump());
  std::string token = input + "." + crypto::base64url_encode(es256_sign(pem, input));
  // Stored only after signing has succeeded; an exception above leaves the cache as it was.
  cached_token_ = token;
  cached_at_ = now;
  return token;
}

std::string ApnsNotifier::build_body(const NotificationPayload& payload) {
  json::Json alert = json::Json::object();
  alert["title"] = payload.title;
  alert["body"] = banner_body(payload.content);
  json::Json aps = json::Json::object();
  aps["alert"] = alert;
  aps["sound"] = "default";
  // iOS groups notifications by thread-id, so mails of one category stack together; without a
  // category the field is left out.
  if (!payload.category.empty()) aps["thread-id"] = payload.category;
  json::Json body = json::Json::object();
  body["aps"] = aps;
  body["artifactId"] = payload.email_id;
  if (payload.account) body["account"] = *payload.account;
  return json::dump_stored(body);
}

ApnsDelivery ApnsNotifier::deliver_to(const NotificationPayload& payload, const std::vector<std::string>& tokens) {
  ApnsDelivery result;
  if (tokens.empty()) return result;
  const std::string body = build_body(payload);
  auto logger = log::get("notifiers.apns");
  for (const std::string& token : tokens) {
    ApnsResponse response;
    try {
      std::map<std::string, std::string> headers = {
          {"authorization", "bearer " + provider_token()},
          {"apns-topic", push_.apns_bundle_id},
          {"apns-push-type", "alert"},
          {"apns-priority", "10"},
          {"content-type", "application/json"},
      };
      auto client = client_ ? client_ : std::make_shared<CurlHttp2Client>();
      response = client->post(endpoint() + "/3/device/" + token, headers, body);
    } catch (const ValueError&) {
      throw;  // not a P-256 key: the channel as a whole cannot work
    } catch (const std::exception&) {
      // The device counts neither as delivered nor as dead, so its token is kept, and the loop
      // goes on. An unreadable key file ends here too, once per device. Only the first 8
      // characters of the token are logged.
      logger->warn("APNs 推送网络失败（token={}…）", token.substr(0, 8));
      continue;
    }
    bool dead_reason = false;
    if (response.reason) {
      for (const char* reason : _DEAD_TOKEN_REASONS) dead_reason = dead_reason || *response.reason == reason;
    }
    // Status 200 is tested first, then 410 suffices with any reason or none. Other statuses need a
    // listed reason: 400 with "BadDeviceToken" is dead, while 429 with "TooManyRequests" is only
    // logged and the token stays.
    if (response.status == 200) {
      ++result.delivered;
    } else if (response.status == 410 || dead_reason) {
      logger->info("APNs 死 token 已标记清理（reason={}）",
                   response.reason ? *response.reason : std::to_string(response.status));
      result.dead_tokens.push_back(token);
    } else {
      logger->warn("APNs 推送失败 HTTP {} reason={}", response.status, response.reason.value_or("-"));
    }
  }
  return result;
}

PushOutcome ApnsNotifier::deliver(const NotificationPayload& payload, const std::vector<std::string>& tokens) {
  ApnsDelivery d = deliver_to(payload, tokens);
  return {d.delivered, std::move(d.dead_tokens)};
}

// True means a provider token could be obtained, possibly from the cache; Apple is not contacted.
// Here a wrong key type gives false, whereas deliver_to lets that ValueError through.
bool ApnsNotifier::test_connection() {
  if (!configured()) return false;
  try {
    provider_token();
    return true;
  } catch (const std::exception&) {
    log::get("notifiers.apns")->warn("APNs 自检失败（密钥读取/签名异常）");
    return false;
  }
}

}  // namespace brevant::notifiers
