/*
 * Turns a plaintext file into a password-protected pack and back, streaming through buffers of
 * CHUNK_SIZE so memory does not grow with the file. Both directions turn the password and the salt
 * in the header into a 32-byte key with scrypt, then run AES-256-GCM over the body. A pack is laid
 * out as header, ciphertext, tag; the newer header also carries the scrypt parameters, while the
 * older one relies on fixed values. Decryption reads header and tag first and learns only at the
 * very end whether the plaintext it wrote is genuine.
 */
#include "archive/cold/cold_pack.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "archive/cold/internal/cold_io.h"
#include "utils/crypto.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::archive {

namespace {

using cold_io::Fd;
using cold_io::pread_full;
using cold_io::read_full;
using cold_io::write_all;

// Owns one OpenSSL cipher context, freed on every exit including exceptions. Copying is deleted
// because two owners would free the same pointer twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!ctx) throw RuntimeError("AES-GCM 上下文创建失败");
  }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Keys never outlive their use in memory.
struct KeyBytes {
  // Wiped with OPENSSL_cleanse because a plain memset just before the memory is released may be
  // optimised away.
  std::string bytes;
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Little-endian whatever the host's byte order: 32768 (0x8000) becomes the bytes 00 80 00 00.
void put_u32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Inverse of put_u32, starting from the highest byte: 00 80 00 00 builds up 0, 0, 0x80, then
// 0x8000.
std::uint32_t get_u32(const unsigned char* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

[[noreturn]] void openssl_failure(const char* what) { throw RuntimeError(std::string("OpenSSL 调用失败: ") + what); }

}  // namespace

// Bounds the memory and time a key derivation may take, since on decryption these numbers come
// from the pack's own header. N must also be a power of two, which has a single bit set: 32768 &
// 32767 is 0, while 40000 & 39999 is not.
void validate_scrypt_params(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
  if (n < SCRYPT_N_MIN || n > SCRYPT_N_MAX || (n & (n - 1)) != 0) {
    throw ColdArchiveError("冷归档包 KDF 参数 N 非法: " + std::to_string(n));
  }
  if (r < 1 || r > SCRYPT_R_MAX) throw ColdArchiveError("冷归档包 KDF 参数 r 非法: " + std::to_string(r));
  if (p < 1 || p > SCRYPT_P_MAX) throw ColdArchiveError("冷归档包 KDF 参数 p 非法: " + std::to_string(p));
}

std::string derive_key(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r,
                       std::uint64_t p) {
  validate_scrypt_params(n, r, p);
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), EVP_KDF_free);
  if (!kdf) openssl_failure("EVP_KDF_fetch(SCRYPT)");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) openssl_failure("EVP_KDF_CTX_new");
  // OSSL_PARAM entries hold pointers, not values, so these locals and the copies below must stay
  // alive until EVP_KDF_derive returns.
  std::uint64_t n_param = n;
  std::uint32_t r_param = static_cast<std::uint32_t>(r);
  std::uint32_t p_param = static_cast<std::uint32_t>(p);
  // OpenSSL refuses parameters needing more than 32 MiB unless told: scrypt
  // takes 128·r·(N+2) bytes for V plus 128·r·p for B.
  std::uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + (1u << 20);
  std::string pw(password);
  std::string salt_copy(salt);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pw.data(), pw.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n_param),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r_param),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p_param),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  std::string key(32, '\0');
  const int ok = EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params);
  // Wiped before the result is looked at, so a failed derivation clears the password copy too.
  OPENSSL_cleanse(pw.data(), pw.size());
  if (ok != 1) openssl_failure("EVP_KDF_derive(scrypt)");
  return key;
}

void encrypt_stream(int source_fd, int target_fd, std::string_view password, std::uint32_t n,
                    const std::stop_token& stop) {
  validate_scrypt_params(n, SCRYPT_R, SCRYPT_P);
  unsigned char header[V2_HEADER_SIZE];
  std::copy(PACK_MAGIC_V2.begin(), PACK_MAGIC_V2.end(), header);
  // One call fills two adjacent fields: the salt at 11 to 26 and the nonce at 27 to 38. Both are
  // fresh for each pack, because GCM breaks down when a key and nonce pair is used twice.
  if (RAND_bytes(header + 11, 16 + 12) != 1) openssl_failure("RAND_bytes");
  // The parameters travel with the pack, so a later change of the N used for new packs leaves
  // existing ones readable.
  put_u32(header + 39, n);
  put_u32(header + 43, SCRYPT_R);
  put_u32(header + 47, SCRYPT_P);
  KeyBytes key{derive_key(password, std::string_view(reinterpret_cast<const char*>(header + 11), 16), n, SCRYPT_R,
                          SCRYPT_P)};

  CipherCtx cipher;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, as the nonce is read with the length set by then.
  if (EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.bytes.data()),
                         header + 27) != 1) {
    openssl_failure("EVP_EncryptInit_ex");
  }
  write_all(target_fd, header, sizeof header);
  std::vector<unsigned char> in(CHUNK_SIZE), out(CHUNK_SIZE + 32);
  for (;;) {
    if (stop.stop_requested()) throw CancelledError();
    const std::size_t got = read_full(source_fd, in.data(), in.size());
    if (got == 0) break;
    int len = 0;
    if (EVP_EncryptUpdate(cipher.ctx, out.data(), &len, in.data(), static_cast<int>(got)) != 1) {
      openssl_failure("EVP_EncryptUpdate");
    }
    write_all(target_fd, out.data(), static_cast<std::size_t>(len));
    // A short read means the end of the source. A source that is an exact multiple of the buffer
    // ends through the zero read above instead, and an empty one yields just header and tag.
    if (got < in.size()) break;
  }
  int len = 0;
  // GCM has no padding, so this adds no bytes, but the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(cipher.ctx, out.data(), &len) != 1) openssl_failure("EVP_EncryptFinal_ex");
  write_all(target_fd, out.data(), static_cast<std::size_t>(len));
  unsigned char tag[GCM_TAG_SIZE];
  if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, tag) != 1) openssl_failure("GET_TAG");
  write_all(target_fd, tag, sizeof tag);
  if (::fsync(target_fd) != 0) throw_os_error("fsync", errno);
}

void decrypt_stream(const std::filesystem::path& pack, const std::filesystem::path& target, std::string_view password,
                    const std::stop_token& stop) {
  Fd in(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_os_error("open " + pack.string(), errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_os_error("stat " + pack.string(), errno);
  // The size comes from the open descriptor rather than the path, so it describes the very file
  // being read.
  decrypt_range(in.fd, 0, static_cast<std::uint64_t>(st.st_size), target, password, stop);
}

// The pack may lie inside a larger file: offset is where it starts and file_size is its own
// length, not the file's. The target's content counts only once this returns; after an exception
// it may hold unverified plaintext.
void decrypt_range(int fd, std::uint64_t offset, std::uint64_t file_size, const std::filesystem::path& target,
                   std::string_view password, const std::stop_token& stop) {
  if (file_size < HEADER_SIZE + GCM_TAG_SIZE) throw ColdArchiveError(kColdIncompleteMessage);

  unsigned char header[V2_HEADER_SIZE] = {};
  // With the older format, bytes read past HEADER_SIZE are already ciphertext; they are ignored
  // here and read again with the body.
  const std::size_t head_got =
      pread_full(fd, header, file_size < V2_HEADER_SIZE ? HEADER_SIZE : V2_HEADER_SIZE, offset);
  const std::string_view magic(reinterpret_cast<const char*>(header), 11);
  // Values for the older format, replaced below when the header brings its own.
  std::uint64_t n = SCRYPT_N_V1, r = SCRYPT_R, p = SCRYPT_P;
  std::size_t header_size = HEADER_SIZE;
  if (magic == PACK_MAGIC_V2) {
    if (file_size < V2_HEADER_SIZE + GCM_TAG_SIZE || head_got < V2_HEADER_SIZE) {
      throw ColdArchiveError(kColdIncompleteMessage);
    }
    n = get_u32(header + 39);
    r = get_u32(header + 43);
    p = get_u32(header + 47);
    validate_scrypt_params(n, r, p);
    header_size = V2_HEADER_SIZE;
  } else if (magic != PACK_MAGIC) {
    throw ColdArchiveError("不是有效的 brevant 冷归档包");
  }
  unsigned char tag[GCM_TAG_SIZE];
  // Fetched before the costly key derivation, so a truncated range fails early.
  if (pread_full(fd, tag, GCM_TAG_SIZE, offset + file_size - GCM_TAG_SIZE) != GCM_TAG_SIZE) {
    throw ColdArchiveError(kColdIncompleteMessage);
  }

  KeyBytes key{derive_key(password, std::string_view(reinterpret_cast<const char*>(header + 11), 16), n, r, p)};
  CipherCtx cipher;
  if (EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.bytes.data()),
                         header + 27) != 1) {
    openssl_failure("EVP_DecryptInit_ex");
  }
  // O_EXCL makes an existing target an error instead of overwriting it.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) throw_os_error("open " + target.string(), errno);

  std::uint64_t position = offset + header_size;
  // Cannot wrap below zero, as the size checks above cover header plus tag. A body of 5 bytes
  // leaves 5 here, and an empty body skips the loop but still has its tag checked.
  std::uint64_t remaining = file_size - header_size - GCM_TAG_SIZE;
  std::vector<unsigned char> buf(CHUNK_SIZE), plain(CHUNK_SIZE + 32);
  while (remaining > 0) {
    if (stop.stop_requested()) throw CancelledError();
    const std::size_t want = remaining < CHUNK_SIZE ? static_cast<std::size_t>(remaining) : CHUNK_SIZE;
    // A partial read is fine: GCM carries its state across calls, so position and remaining
    // advance by what was really read.
    const std::size_t got = pread_full(fd, buf.data(), want, position);
    if (got == 0) throw ColdArchiveError(kColdIncompleteMessage);
    int len = 0;
    if (EVP_DecryptUpdate(cipher.ctx, plain.data(), &len, buf.data(), static_cast<int>(got)) != 1) {
      openssl_failure("EVP_DecryptUpdate");
    }
    write_all(out.fd, plain.data(), static_cast<std::size_t>(len));
    position += got;
    remaining -= got;
  }
  if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag) != 1) openssl_failure("SET_TAG");
  int len = 0;
  // The tag comparison happens here. A wrong password and a damaged body look the same to GCM, so
  // both are reported as a password error.
  if (EVP_DecryptFinal_ex(cipher.ctx, plain.data(), &len) != 1) throw ColdArchivePasswordError(kColdPasswordMessage);
  write_all(out.fd, plain.data(), static_cast<std::size_t>(len));
}

// Hashes the file's bytes as stored, a buffer at a time; an empty file gives the digest of empty
// input.
std::string sha256_file(const std::filesystem::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw_os_error("open " + path.string(), errno);
  crypto::Sha256 hash;
  std::vector<unsigned char> buf(CHUNK_SIZE);
  for (;;) {
    const std::size_t got = read_full(in.fd, buf.data(), buf.size());
    if (got == 0) break;
    hash.update(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
    if (got < buf.size()) break;
  }
  return hash.finish_hex();
}

// Counts code points, not bytes: four Chinese characters count as 4, though they take 12 bytes in
// UTF-8. derive_key does not repeat this check, so callers make it beforehand.
void validate_password(std::string_view password) {
  if (unicode::code_point_count(password) < MIN_PASSWORD_LENGTH) {
    throw ColdArchiveError("密码至少需要 " + std::to_string(MIN_PASSWORD_LENGTH) + " 个字符");
  }
}

bool is_pack_name(std::string_view name) {
  // Compiled once, on the first call, and shared by later ones.
  static const Regex pattern(PACK_NAME_PATTERN);
  return pattern.full_match(name);
}

}  // namespace brevant::archive
