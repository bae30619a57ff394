// The one way the engine reads a producer's buffers (values, offsets,
// validity bitmaps, dictionary keys).
//
// The Arrow C interface lets a producer put a buffer at any address, and
// put anything at all under a missing element: values, and the offsets of
// a text, which the import checks only for present elements (see
// text_offsets_readable). So:
// - a value or offset is loaded through memcpy (`load`, `load_run`), never
//   through a typed pointer into the producer's memory, which would be
//   undefined at an address its type does not align;
// - a text's bytes are read only for a present element (`present_text`),
//   or over a run of elements only within the span their present elements
//   cover (`TextBuffers::present_span`), where offsets in order put every
//   byte between them inside the buffer;
// - no pointer is formed before a buffer or past its end: positions are
//   indices, turned into an address only for an element that is read.
// Bitmaps are bytes, which any address aligns; `bit_is_set` (array_data.h)
// reads them a byte at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "arrow_c/array_data.h"

namespace tarnvel::arrow_c {

// The bytes of element `index` of a buffer of T (an index of the buffer,
// the array's offset included).
template <typename T>
[[gnu::always_inline]] inline const uint8_t* element_bytes(const void* buffer, int64_t index) {
  return static_cast<const uint8_t*>(buffer) + index * static_cast<int64_t>(sizeof(T));
}

// Element `index` of a buffer of T, at any address.
template <typename T>
[[gnu::always_inline]] inline T load(const void* buffer, int64_t index) {
  T out;
  std::memcpy(&out, element_bytes<T>(buffer, index), sizeof(T));
  return out;
}

// Elements [index, index + n) of a buffer of T into `out`.
template <typename T>
[[gnu::always_inline]] inline void load_run(const void* buffer, int64_t index, int64_t n, T* out) {
  if (n > 0) std::memcpy(out, element_bytes<T>(buffer, index), static_cast<size_t>(n) * sizeof(T));
}

// The offsets and bytes of a Utf8 or LargeUtf8 array (or any array of
// 32- or 64-bit offsets into a byte buffer). Indices are the buffer's: the
// array's offset included.
struct TextBuffers {
  const void* offsets = nullptr;
  const char* bytes = nullptr;
  bool large = false;  // 64-bit offsets

  static TextBuffers of(const ArrayData& array) {
    TextBuffers text;
    text.large = array.type->id == TypeId::LargeUtf8;
    text.offsets = array.buffers.size() > 1 ? array.buffers[1] : nullptr;
    text.bytes = array.buffers.size() > 2 ? static_cast<const char*>(array.buffers[2]) : nullptr;
    return text;
  }

  // Offset `index` (0 to the array's length, the array's offset added).
  [[gnu::always_inline]] int64_t offset_at(int64_t index) const {
    return large ? load<int64_t>(offsets, index) : static_cast<int64_t>(load<int32_t>(offsets, index));
  }
  // The same where the loop knows the offsets' width (int32_t or int64_t).
  template <typename Offset>
  [[gnu::always_inline]] int64_t offset_as(int64_t index) const {
    return static_cast<int64_t>(load<Offset>(offsets, index));
  }

  // The text of a present element, whose offsets the import checked. A
  // missing element's offsets may point anywhere: never ask for its text.
  [[gnu::always_inline]] std::string_view present_text(int64_t index) const {
    return large ? present_text_as<int64_t>(index) : present_text_as<int32_t>(index);
  }
  template <typename Offset>
  [[gnu::always_inline]] std::string_view present_text_as(int64_t index) const {
    const int64_t start = offset_as<Offset>(index);
    const int64_t end = offset_as<Offset>(index + 1);
    if (end <= start) return std::string_view();
    return std::string_view(bytes + start, static_cast<size_t>(end - start));
  }

  // The text of element `index`, empty where `validity` (or null: every
  // element present) says it is missing.
  [[gnu::always_inline]] std::string_view text_or_empty(const uint8_t* validity, int64_t index) const {
    if (validity != nullptr && !bit_is_set(validity, index)) return std::string_view();
    return present_text(index);
  }

  // The bytes [start, end) that the present elements among [first, first +
  // count) cover, from the start of the first present one to the end of
  // the last; none when no element is present. Only with offsets in order
  // is every byte between them the buffer's (and the missing elements'
  // texts inside the span).
  struct Span {
    int64_t start = 0;
    int64_t end = 0;
  };
  std::optional<Span> present_span(const uint8_t* validity, int64_t first, int64_t count) const {
    int64_t lo = first, hi = first + count;
    if (validity != nullptr) {
      while (lo < hi && !bit_is_set(validity, lo)) ++lo;
      while (hi > lo && !bit_is_set(validity, hi - 1)) --hi;
    }
    if (lo >= hi) return std::nullopt;
    return Span{offset_at(lo), offset_at(hi)};
  }
};

// Element `index` (the array's offset included) of a Utf8 or LargeUtf8
// array, a present one (see TextBuffers::present_text), without copying.
inline std::string_view string_element(const ArrayData& array, int64_t index) {
  return TextBuffers::of(array).present_text(index);
}

}  // namespace tarnvel::arrow_c
