// The byte containers of the whole library: owned, viewed and secret.

#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane {

using Bytes = std::vector<uint8_t>;
using MutableByteView = std::span<uint8_t>;

// A 256-bit digest.
using Hash32 = std::array<uint8_t, 32>;

// A contiguous run of bytes or characters. Arrays of char are left out: they are string literals,
// whose terminator is not content.
template <typename R>
concept ByteRange = std::ranges::contiguous_range<const R> && std::ranges::sized_range<const R> &&
    (std::same_as<std::ranges::range_value_t<R>, uint8_t> ||
     (std::same_as<std::ranges::range_value_t<R>, char> && !std::is_array_v<R>));

// A read-only view of bytes that someone else owns. Strings, vectors, arrays, spans and secrets all
// convert to it. Its comparison is not constant-time.
class ByteView : public std::span<const uint8_t> {
 public:
  using const_iterator = iterator;

  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, size_t size) : span(data, size) {}
  ByteView(const char* data, size_t size) : span(reinterpret_cast<const uint8_t*>(data), size) {}
  ByteView(const char* text) : ByteView(std::string_view(text)) {}
  template <ByteRange R>
  constexpr ByteView(const R& range)
      : ByteView(std::ranges::data(range), std::ranges::size(range)) {}

  friend bool operator==(ByteView a, ByteView b) { return std::ranges::equal(a, b); }
};

inline std::string_view ToStringView(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string ToString(ByteView bytes) { return std::string(ToStringView(bytes)); }
inline Bytes ToBytes(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

inline void Append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// The pieces, one after the other.
Bytes Concat(std::initializer_list<ByteView> pieces);

// `value` as sizeof(T) bytes, most significant first.
template <std::unsigned_integral T>
constexpr std::array<uint8_t, sizeof(T)> ToBigEndian(T value) {
  std::array<uint8_t, sizeof(T)> bytes{};
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
  return bytes;
}

// Reads the first sizeof(T) bytes, which must be there, most significant first.
template <std::unsigned_integral T>
constexpr T FromBigEndian(ByteView bytes) {
  T value = 0;
  for (uint8_t byte : bytes.first(sizeof(T))) value = static_cast<T>(value << 8 | byte);
  return value;
}

// Overwrites with zeros, in a way that the optimiser cannot remove. Containers keep their size.
void Wipe(void* data, size_t size) noexcept;
inline void Wipe(MutableByteView bytes) noexcept { Wipe(bytes.data(), bytes.size()); }
inline void Wipe(std::string& text) noexcept { Wipe(text.data(), text.size()); }

// The time taken depends on the lengths only.
bool ConstantTimeEqual(ByteView a, ByteView b) noexcept;
bool ConstantTimeIsZero(ByteView bytes) noexcept;

// Fills `out` from `in`. Throws std::length_error unless both have the same size.
void CopyExactly(ByteView in, MutableByteView out);

// Throws std::length_error unless there are exactly N bytes.
template <size_t N>
std::array<uint8_t, N> ToArray(ByteView bytes) {
  std::array<uint8_t, N> array;
  CopyExactly(bytes, array);
  return array;
}

// N secret bytes: zero at first, wiped on destruction, compared in constant time.
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  // Throws std::length_error unless there are exactly N bytes.
  explicit SecretArray(ByteView bytes) { CopyExactly(bytes, bytes_); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { Wipe(bytes_); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* begin() { return data(); }
  const uint8_t* begin() const { return data(); }
  uint8_t* end() { return data() + N; }
  const uint8_t* end() const { return data() + N; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  bool operator==(const SecretArray& other) const { return ConstantTimeEqual(bytes_, other); }
  bool operator==(ByteView other) const { return ConstantTimeEqual(bytes_, other); }

 private:
  std::array<uint8_t, N> bytes_{};
};

// The size of nearly every key and seed.
using Secret32 = SecretArray<32>;

// Any number of secret bytes: compared in constant time, and wiped whenever storage is given back,
// so growing leaves no copy behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* begin() { return data(); }
  const uint8_t* begin() const { return data(); }
  uint8_t* end() { return data() + size(); }
  const uint8_t* end() const { return data() + size(); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  void reserve(size_t capacity) { bytes_.reserve(capacity); }
  void resize(size_t size) { bytes_.resize(size); }
  void append(ByteView more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void clear() { *this = SecretBytes(); }

  bool operator==(const SecretBytes& other) const { return ConstantTimeEqual(bytes_, other); }
  bool operator==(ByteView other) const { return ConstantTimeEqual(bytes_, other); }

 private:
  template <typename T>
  struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* storage, size_t count) {
      Wipe(storage, count * sizeof(T));
      std::allocator<T>().deallocate(storage, count);
    }
    bool operator==(const WipingAllocator&) const = default;
  };

  std::vector<uint8_t, WipingAllocator<uint8_t>> bytes_;
};

// Wipes a string or vector on leaving the scope: for secrets that have to pass through ordinary
// containers, such as the fields of a message.
template <typename Container>
class ScopedWipe {
 public:
  explicit ScopedWipe(Container& container) : container_(container) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { Wipe(container_); }

 private:
  Container& container_;
};

}  // namespace orvane
