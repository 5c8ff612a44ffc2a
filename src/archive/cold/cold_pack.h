#pragma once
// The cold-archive pack file: a ZIP container encrypted with AES-256-GCM under
// a key derived from the user's password with scrypt. Layout of version 2
// (the only one written; integers unsigned 32-bit little-endian):
//   "ZUDAVIZIRU2" | salt 16 | nonce 12 | N | r | p | ciphertext | tag 16
// Version 1 ("TESSORPACK1" | salt | nonce | ciphertext | tag) is read with
// N = 16384, r = 8, p = 1.
//
// Both directions stream in 1 MiB chunks and never hold the container. The
// plaintext reaches the target file before the tag is checked, so callers
// decrypt only into a private work folder that they remove on any failure.
// Nothing here holds state or takes a lock; callers run it on a worker thread
// outside write_lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace brevant::archive {

inline constexpr std::string_view PACK_MAGIC_V2 = "ZUDAVIZIRU2";
inline constexpr std::string_view PACK_MAGIC = "TESSORPACK1";
inline constexpr std::size_t HEADER_SIZE = 39;
inline constexpr std::size_t V2_HEADER_SIZE = 51;
inline constexpr std::size_t GCM_TAG_SIZE = 16;
inline constexpr std::size_t CHUNK_SIZE = 1048576;
inline constexpr std::uint32_t SCRYPT_N = 131072;
inline constexpr std::uint32_t SCRYPT_R = 8;
inline constexpr std::uint32_t SCRYPT_P = 1;
inline constexpr std::uint32_t SCRYPT_N_V1 = 16384;
inline constexpr std::uint64_t SCRYPT_N_MIN = 16384;
inline constexpr std::uint64_t SCRYPT_N_MAX = 4194304;
inline constexpr std::uint64_t SCRYPT_R_MAX = 8;
inline constexpr std::uint64_t SCRYPT_P_MAX = 4;
inline constexpr std::size_t MIN_PASSWORD_LENGTH = 8;
inline constexpr std::string_view PACK_SUFFIX = ".tspack";
inline constexpr const char* PACK_NAME_PATTERN = R"(^(brevant|tessor)-cold-[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}\.tspack$)";

// A cold-archive operation refused on its arguments, the archive's state or
// a pack's content (Chinese message; the routes answer 409).
BREVANT_ERROR_KIND(ColdArchiveError, RuntimeError);
// The tag did not verify: wrong password or damaged ciphertext.
BREVANT_ERROR_KIND(ColdArchivePasswordError, ColdArchiveError);

inline constexpr const char* kColdPasswordMessage = "密码错误或冷归档包已损坏";
inline constexpr const char* kColdIncompleteMessage = "冷归档包文件不完整";

// "冷归档包 KDF 参数 N 非法: {N}" (then r, then p) unless N is a power of two
// in [16384, 4194304], 1 <= r <= 8, 1 <= p <= 4.
void validate_scrypt_params(std::uint64_t n, std::uint64_t r, std::uint64_t p);

// scrypt over the password's UTF-8 bytes: 32 key bytes. The parameters must
// have passed validate_scrypt_params; OpenSSL's memory cap is raised to what
// they need.
std::string derive_key(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r,
                       std::uint64_t p);

// Reads the container from `source_fd` to its end and writes a complete
// version 2 pack to `target_fd` (fresh salt and nonce, N as given, r = 8,
// p = 1), then fsyncs it. Each of these three ends with CancelledError at
// the next chunk once `stop` is requested, the target left to the caller
// to remove.
void encrypt_stream(int source_fd, int target_fd, std::string_view password, std::uint32_t n = SCRYPT_N,
                    const std::stop_token& stop = {});

// Writes the container of the pack to `target` (created, must not exist,
// mode 0600). ColdArchiveError "冷归档包文件不完整", "不是有效的 brevant 冷归档包",
// a parameter error before any derivation; ColdArchivePasswordError after the
// whole ciphertext was streamed when the tag does not verify.
void decrypt_stream(const std::filesystem::path& pack, const std::filesystem::path& target,
                    std::string_view password, const std::stop_token& stop = {});
// The same for a pack that lies in `fd` from `offset`, `size` bytes long
// (read with pread: the descriptor's position does not move).
void decrypt_range(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& target,
                   std::string_view password, const std::stop_token& stop = {});

// Lower-case hex SHA-256 of a file read in CHUNK_SIZE pieces.
std::string sha256_file(const std::filesystem::path& path);

// "密码至少需要 8 个字符" when the password has fewer than 8 code points.
void validate_password(std::string_view password);

// Whether the name is a pack file name (PACK_NAME_PATTERN).
bool is_pack_name(std::string_view name);

}  // namespace brevant::archive
