#pragma once
// An open-addressing hash map from 64-bit keys to 32-bit values, for the
// per-contact tables of the contact rebuild (subject keys seen, term
// positions): many small tables that node-based maps would fill with one
// allocation per entry. The key ~0 is reserved.
#include <cstdint>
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

  bool contains(std::uint64_t key) const {
    for (std::size_t i = slot(key); keys_[i] != kEmpty; i = (i + 1) & mask_) {
      if (keys_[i] == key) return true;
    }
    return false;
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

}  // namespace brevant::analysis::internal
