// ASCII text eight bytes at a time: a word of bytes all below 0x80 is
// tested and mapped with plain 64-bit arithmetic, no byte carrying into the
// next. Every ASCII byte is a character of its own wherever it stands (no
// multi-byte or ill-formed sequence takes one after its first byte), so a
// walk may take ASCII words whole and decode only from a byte at 0x80 up.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnvel::unicode::ascii_words {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;
// Where a byte's neighbour is wanted (propcase), bytes are taken in memory
// order from the word's low end.
inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline uint64_t load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline void store(char* p, uint64_t word) { std::memcpy(p, &word, sizeof word); }
inline constexpr bool is_ascii(uint64_t word) { return (word & kHighBits) == 0; }

// The top bit of each byte of an ASCII word that lies in [low, high]:
// adding 0x80 - low sets a byte's top bit exactly when it is at least low,
// adding 0x80 - high - 1 exactly when it is above high.
constexpr uint64_t in_range(uint64_t word, unsigned char low, unsigned char high) {
  const uint64_t at_least_low = word + kOnes * (0x80u - low);
  const uint64_t above_high = word + kOnes * (0x80u - high - 1u);
  return at_least_low & ~above_high & kHighBits;
}

// Tab, line feed, vertical tab, form feed, carriage return and space: the
// ASCII members of White_Space.
constexpr uint64_t white_space(uint64_t word) { return in_range(word, 0x09, 0x0D) | in_range(word, ' ', ' '); }

// A letter's case is its 0x20 bit: the top bit moved down two places.
constexpr uint64_t upper(uint64_t word) { return word & ~(in_range(word, 'a', 'z') >> 2); }
constexpr uint64_t lower(uint64_t word) { return word | (in_range(word, 'A', 'Z') >> 2); }

static_assert(upper(0x7B7A61605B5A4140ULL) == 0x7B5A41605B5A4140ULL);
static_assert(lower(0x7B7A61605B5A4140ULL) == 0x7B7A61605B7A6140ULL);
static_assert(white_space(0x7F200D0C0B0A0908ULL) == 0x0080808080808000ULL);

// The length of the run of ASCII bytes at the start of `size` bytes.
inline size_t ascii_prefix(const char* text, size_t size) {
  size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    const uint64_t word = load(text + pos);
    if (is_ascii(word)) continue;
    if constexpr (kLittleEndian) return pos + static_cast<size_t>(std::countr_zero(word & kHighBits) / 8);
    break;
  }
  while (pos < size && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// Maps `size` bytes of ASCII text into `out` a word at a time with
// `map(word, at)`, the word being the bytes from `at` on (a mapping of
// ASCII words to ASCII words, byte by byte, that may look at the text
// before `at`); false, with `out` partly written, at the first byte from
// 0x80 up. A text of eight bytes or more ends on a word that overlaps the
// one before it (its bytes mapped again, to the same); a shorter one is
// taken as one word, built and written byte by byte from the low end
// (which stands first in memory where it matters, in little-endian order).
template <typename Map>
bool map_ascii(const char* text, size_t size, char* out, Map map) {
  if (size < 8) {
    uint64_t word = 0;
    for (size_t i = 0; i < size; ++i) word |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    if (!is_ascii(word)) return false;
    const uint64_t mapped = map(word, size_t{0});
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(mapped >> (8 * i));
    return true;
  }
  size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    const uint64_t word = load(text + pos);
    if (!is_ascii(word)) return false;
    store(out + pos, map(word, pos));
  }
  if (pos < size) {
    pos = size - 8;
    const uint64_t word = load(text + pos);
    if (!is_ascii(word)) return false;
    store(out + pos, map(word, pos));
  }
  return true;
}

}  // namespace tarnvel::unicode::ascii_words
