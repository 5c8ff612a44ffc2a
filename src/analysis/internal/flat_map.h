#pragma once
// Open-addressing hash maps for the rebuilds: 64-bit keys (the per-contact
// tables of subject keys seen and term positions; the key ~0 is reserved) and
// text keys (ids, subjects, addresses), where node-based maps would cost one
// allocation per entry; and an arena for text the tables point into.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace brevant::analysis::internal {

class FlatU64Map {
 public:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  explicit FlatU64Map(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // The value slot for `key`, inserted with `fresh` when absent; `inserted`
  // tells which. The reference is valid until the next insertion.
  std::int32_t& find_or_insert(std::uint64_t key, std::int32_t fresh, bool& inserted) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    std::size_t i = slot(key);
    while (keys_[i] != kEmpty) {
      if (keys_[i] == key) {
        inserted = false;
        return values_[i];
      }
      i = (i + 1) & mask_;
    }
    keys_[i] = key;
    values_[i] = fresh;
    ++size_;
    inserted = true;
    return values_[i];
  }

  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  // The value of `key`, or null.
  const std::int32_t* find(std::uint64_t key) const {
    for (std::size_t i = slot(key); keys_[i] != kEmpty; i = (i + 1) & mask_) {
      if (keys_[i] == key) return &values_[i];
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }

 private:
  static std::size_t capacity_for(std::size_t expected) {
    std::size_t c = 16;
    while (c < expected * 2) c *= 2;
    return c;
  }
  std::size_t slot(std::uint64_t key) const {
    // splitmix64 finaliser: small ids differ in few bits.
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebULL;
    key ^= key >> 31;
    return static_cast<std::size_t>(key) & mask_;
  }
  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old_keys(capacity, kEmpty);
    std::vector<std::int32_t> old_values(capacity);
    old_keys.swap(keys_);
    old_values.swap(values_);
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kEmpty) continue;
      std::size_t j = slot(old_keys[i]);
      while (keys_[j] != kEmpty) j = (j + 1) & mask_;
      keys_[j] = old_keys[i];
      values_[j] = old_values[i];
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::int32_t> values_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A fast 64-bit hash of text for the tables below (not for anything stored).
inline std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (text.size() * 0xC2B2AE3D27D4EB4FULL);
  const char* p = text.data();
  std::size_t n = text.size();
  auto mix = [](std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ULL;
    x ^= x >> 32;
    return x;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w) * 0x9FB21C651E98DF25ULL;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix(h ^ w) * 0x9FB21C651E98DF25ULL;
  }
  return mix(h);
}

// An open-addressing hash map from text to 32-bit values. It keeps views:
// the text of every key must outlive the map (record fields, a TextArena).
// Slots are 16 bytes and fill to three quarters, to keep the large tables of
// a rebuild small.
class FlatTextMap {
 public:
  explicit FlatTextMap(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // The value slot for `key`, inserted with `fresh` when absent; `inserted`
  // tells which. The reference is valid until the next insertion.
  std::int32_t& find_or_insert(std::string_view key, std::int32_t fresh, bool& inserted) {
    if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
    std::size_t i = static_cast<std::size_t>(hash_text(key)) & mask_;
    while (slots_[i].size != kEmpty) {
      if (slots_[i].view() == key) {
        inserted = false;
        return slots_[i].value;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key.data(), static_cast<std::uint32_t>(key.size()), fresh};
    ++size_;
    inserted = true;
    return slots_[i].value;
  }

  // The value of `key`, or null.
  const std::int32_t* find(std::string_view key) const {
    for (std::size_t i = static_cast<std::size_t>(hash_text(key)) & mask_; slots_[i].size != kEmpty;
         i = (i + 1) & mask_) {
      if (slots_[i].view() == key) return &slots_[i].value;
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = kEmpty;
    std::int32_t value = 0;
    std::string_view view() const { return std::string_view(data, size); }
  };
  static std::size_t capacity_for(std::size_t expected) {
    std::size_t c = 16;
    while (c * 3 < expected * 4 + 4) c *= 2;
    return c;
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (s.size == kEmpty) continue;
      std::size_t j = static_cast<std::size_t>(hash_text(s.view())) & mask_;
      while (slots_[j].size != kEmpty) j = (j + 1) & mask_;
      slots_[j] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Text copied into large blocks: views into it stay valid for the arena's
// lifetime, with one allocation per block instead of one per string.
class TextArena {
 public:
  std::string_view store(std::string_view text) {
    if (text.empty()) return {};
    char* at = reserve(text.size());
    std::memcpy(at, text.data(), text.size());
    return std::string_view(at, text.size());
  }

  // `text` with its ASCII letters lowered.
  std::string_view store_ascii_lowered(std::string_view text) {
    if (text.empty()) return {};
    char* at = reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      at[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::string_view(at, text.size());
  }

  // Takes over the text of `other`: views into it stay valid, now held here.
  void absorb(TextArena&& other) {
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    other.blocks_.clear();
    other.next_ = nullptr;
    other.left_ = 0;
  }

 private:
  char* reserve(std::size_t size) {
    if (size > left_) {
      const std::size_t block = std::max(kBlock, size);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
      next_ = blocks_.back().get();
      left_ = block;
    }
    char* at = next_;
    next_ += size;
    left_ -= size;
    return at;
  }

  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace brevant::analysis::internal
