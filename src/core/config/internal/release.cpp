// The release checks: a shipped build must carry a credential-free HTTPS
// manifest address and an Ed25519 public key to verify it with.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/config/internal/fields.h"
#include "core/config/internal/url.h"
#include "utils/unicode.h"

namespace brevant::config::internal {
namespace {

constexpr const char* kKeyLabel = "更新验签公钥";

// A PEM text held in one variable has no real line breaks, so each backslash followed by n becomes
// one: the four characters A\nB become three. The extra increment steps over the n. Any other
// backslash, also one at the very end, is copied as it stands.
std::string unescape_newlines(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check_manifest_url(const std::string& url) {
  UrlParts parts = split_url(url);
  if (!parts.valid || parts.scheme != "https" || parts.hostname.empty() || parts.has_userinfo) {
    throw SettingsValidationError("update.manifest_url", "正式发布包的 update.manifest_url 必须是无凭据的 HTTPS URL");
  }
}

// Throws on the first test that fails, going from plain text tests to parsing, so the message
// names the nearest cause.
void check_public_key(const std::string& configured) {
  const std::string field = "update.public_key_pem";
  const std::string pem = unescape_newlines(unicode::trim(configured));
  if (pem.empty()) throw SettingsValidationError(field, std::string("正式发布包缺少 ") + kKeyLabel + "（Ed25519 PUBLIC PEM）");
  if (pem.find("PRIVATE KEY") != std::string::npos)
    throw SettingsValidationError(field, std::string("正式发布包的 ") + kKeyLabel + " 不能包含私钥");
  const std::string invalid = std::string("正式发布包的 ") + kKeyLabel + " 不是合法的 Ed25519 公钥";
  if (!unicode::is_ascii(pem)) throw SettingsValidationError(field, invalid);
  // The BIO reads the bytes of pem in place, so pem must outlive it; being declared earlier, it is
  // destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw SettingsValidationError(field, invalid);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) {
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later, unrelated
    // call could pick them up.
    ERR_clear_error();
    throw SettingsValidationError(field, invalid);
  }
  // The parser accepts public keys of other types too, such as RSA, so the type needs its own
  // test.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw SettingsValidationError(field, std::string("正式发布包的 ") + kKeyLabel + " 必须是 Ed25519");
}

}  // namespace

void check_release(const Settings& settings) {
  if (!settings.distribution.release_build) return;
  check_manifest_url(settings.update.manifest_url);
  check_public_key(settings.update.public_key_pem);
}

}  // namespace brevant::config::internal
