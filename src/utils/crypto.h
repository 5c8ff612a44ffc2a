#pragma once
// Hashes, HMAC, Base64 and random bytes over OpenSSL 3.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brevant::crypto {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Raw 32-byte digest; the object may not be updated afterwards.
  std::array<unsigned char, 32> finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
// SHA-1 for names derived from text (not for anything that must resist attack).
std::string sha1_hex(std::string_view data);  // lower case
std::array<unsigned char, 32> sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes

std::string to_hex(std::string_view raw);  // lower case

std::string base64_encode(std::string_view raw);
// Decodes standard Base64 (padding optional); nullopt-like: throws ValueError when malformed.
std::string base64_decode(std::string_view text);
// URL-safe alphabet, trailing "=" removed.
std::string base64url_encode(std::string_view raw);
// URL-safe alphabet, padding optional; throws ValueError when malformed.
std::string base64url_decode(std::string_view text);

std::string random_bytes(std::size_t n);

}  // namespace brevant::crypto
