/*
 * Wraps a single std::string whose explicit constructors keep text from converting silently;
 * reading, appending and comparing all go straight to that string. Pointers and views handed out
 * last only until the string is next changed or destroyed.
 */
#pragma once
// Raw message bytes, kept apart from UTF-8 text (std::string) so the two are
// never mixed by accident. view() hands the bytes to byte-level algorithms.
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace brevant {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  explicit Bytes(std::string_view data) : data_(data) {}
  Bytes(const char* data, std::size_t size) : data_(data, size) {}

  const char* data() const noexcept { return data_.data(); }
  char* data() noexcept { return data_.data(); }
  const unsigned char* udata() const noexcept {
    return reinterpret_cast<const unsigned char*>(data_.data());
  }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  std::string_view view() const noexcept { return data_; }
  const std::string& storage() const noexcept { return data_; }
  // Callable only on an rvalue, so a named object needs std::move(b).release(). The string is
  // moved out, not copied, and the object's contents are unspecified afterwards.
  std::string release() && { return std::move(data_); }

  void append(std::string_view more) { data_.append(more); }
  void append(const Bytes& more) { data_.append(more.data_); }
  void reserve(std::size_t n) { data_.reserve(n); }
  void resize(std::size_t n) { data_.resize(n); }
  void clear() noexcept { data_.clear(); }
  // No bounds check. The cast keeps high bytes positive where char is signed: 0xFF reads as 255,
  // not -1.
  unsigned char operator[](std::size_t i) const noexcept {
    return static_cast<unsigned char>(data_[i]);
  }

  friend bool operator==(const Bytes&, const Bytes&) = default;
  friend auto operator<=>(const Bytes&, const Bytes&) = default;

 private:
  std::string data_;
};

}  // namespace brevant
