#pragma once
// The room files take on a disk: whole blocks of the file system, so a folder
// of many small files takes more than their sizes add up to. For the room
// work states it needs before it writes (a backup, a cold-archive export).
#include <cstdint>

namespace brevant::archive::disk_blocks {

// The room `bytes` of one file's content take in blocks of `block` bytes.
constexpr std::int64_t in_blocks(std::int64_t bytes, std::int64_t block) noexcept {
  return block > 0 ? (bytes + block - 1) / block * block : bytes;
}

}  // namespace brevant::archive::disk_blocks
