#pragma once
// The room files take on a disk: whole blocks of the file system, so a folder
// of many small files takes more than their sizes add up to. For the room
// work states it needs before it writes (a backup, a cold-archive export).
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace brevant::archive::disk_blocks {

// The unit the file system holding `path` (or its nearest existing parent)
// gives room in; 4096 when it cannot be asked.
inline std::int64_t block_size(const std::filesystem::path& path) noexcept {
  std::filesystem::path probe = path;
  std::error_code ec;
  while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe.has_parent_path() &&
         probe != probe.parent_path()) {
    probe = probe.parent_path();
  }
  struct statvfs st{};
  if (::statvfs(probe.c_str(), &st) != 0 || st.f_frsize == 0) return 4096;
  return static_cast<std::int64_t>(st.f_frsize);
}

// The room `bytes` of one file's content take in blocks of `block` bytes.
constexpr std::int64_t in_blocks(std::int64_t bytes, std::int64_t block) noexcept {
  return block > 0 ? (bytes + block - 1) / block * block : bytes;
}

}  // namespace brevant::archive::disk_blocks
