/*
 * Wraps OpenSSL's digest and HMAC calls and adds hex, Base64 and kernel random bytes. The one-shot
 * SHA-256 functions run through the incremental class, which takes its updates first and one
 * finish last. Both Base64 variants share an encoder and a decoder and differ only in alphabet and
 * padding. A failed library or kernel call becomes a RuntimeError, malformed Base64 a ValueError.
 */
#include "utils/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include "utils/error.h"

namespace brevant::crypto {

namespace {

// The library initialises itself on first use and keeps per-thread state for
// the thread that did it. Done at start, that thread is the main one; done on a
// pool thread still alive at exit, the state outlives the library's clean-up.
[[maybe_unused]] const bool kLibraryReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // When this throws, the destructor of Sha256 does not run, but impl_ is already built and frees
  // the context; EVP_MD_CTX_free accepts null, so a failed allocation is covered too.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 unavailable");
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw RuntimeError("SHA-256 failed");
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) throw RuntimeError("SHA-256 failed");
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string sha1_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr) != 1) throw RuntimeError("SHA-1 failed");
  // The buffer fits the largest digest, so len picks out the 20 bytes SHA-1 wrote.
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    throw RuntimeError("HMAC-SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string to_hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

namespace {

const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view raw, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, so the tail
  // appended below needs no reallocation.
  out.reserve((raw.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
  // Whole groups straight into their place: attachments of megabytes pass here.
  out.resize(raw.size() / 3 * 4);
  char* w = out.data();
  // Three bytes become four 6-bit indices: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46,
  // or "TWFu" in the standard alphabet.
  for (; i + 3 <= raw.size(); i += 3, w += 4) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    w[0] = alphabet[(v >> 18) & 63];
    w[1] = alphabet[(v >> 12) & 63];
    w[2] = alphabet[(v >> 6) & 63];
    w[3] = alphabet[v & 63];
  }
  std::size_t rest = raw.size() - i;
  // One byte left over fills two characters, the second ending in four zero bits: 0x4D gives "TQ",
  // followed by "==" when padded.
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string decode(std::string_view text, const char* alphabet) {
  // Maps each alphabet byte to its 6-bit value and everything else to -1, so white space, line
  // breaks and an "=" before the end are refused.
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character past a whole group carries 6 bits, less than one byte, so 5 characters fail
  // here while 6 or 7 go on.
  if (text.size() % 4 == 1) throw ValueError("invalid base64 text");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = table[c];
    if (v < 0) throw ValueError("invalid base64 text");
    // Old bits simply shift out of the top of the unsigned value; only the low ones counted by
    // bits still matter. "TQ" reaches 12 bits, yields 0x4D and leaves four zeros; "TR" would leave
    // 0001 and be refused after the loop.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw ValueError("invalid base64 text");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view raw) { return encode(raw, kStd, true); }
std::string base64_decode(std::string_view text) { return decode(text, kStd); }
std::string base64url_encode(std::string_view raw) { return encode(raw, kUrl, false); }
std::string base64url_decode(std::string_view text) { return decode(text, kUrl); }

// Straight from the kernel: the library's generator keeps per-thread state that
// pool threads, still alive at exit, would hold past its clean-up.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so each turn
    // goes on from filled.
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError("random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace brevant::crypto
