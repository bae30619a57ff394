/*
 * Counts, copies and fills bit ranges of LSB-ordered bitmaps. Each function works bit by bit up to
 * a byte boundary, moves whole bytes or words through memcpy or memset, then finishes the tail.
 * Unaligned copies move up to 64 bits per step through load_bits and store_bits, which touch only
 * the bytes holding the range.
 */
#include "arrow_c/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnvel::arrow_c {
namespace {

// Bits offset .. offset + count - 1 (1 <= count <= 64) as the low bits of a
// word, reading only the bytes that hold them.
uint64_t load_bits(const uint8_t* bits, int64_t offset, int count) {
  const uint8_t* at = bits + (offset >> 3);
  const int shift = static_cast<int>(offset & 7);
  // With shift 5 and count 64, the range spans 69 bits, so nine bytes are needed; the ninth
  // supplies the top bits below.
  const int bytes = (shift + count + 7) / 8;  // at most 9
  uint64_t low = 0;
  for (int k = 0; k < std::min(bytes, 8); ++k) low |= uint64_t{at[k]} << (8 * k);
  uint64_t value = low >> shift;
  if (bytes == 9) value |= uint64_t{at[8]} << (64 - shift);
  // Clears the bits above `count` that the last byte read brought in.
  if (count < 64) value &= (uint64_t{1} << count) - 1;
  return value;
}

// Writes the low `count` bits of `value` (1 <= count <= 64) to bits offset ..
// offset + count - 1, keeping the other bits of the bytes touched.
void store_bits(uint8_t* bits, int64_t offset, uint64_t value, int count) {
  int done = 0;
  while (done < count) {
    uint8_t& byte = bits[offset >> 3];
    const int shift = static_cast<int>(offset & 7);
    const int take = std::min(8 - shift, count - done);
    // With shift 3 and take 5, the mask is 0b11111000, so the three low bits of the byte keep
    // their old values.
    const auto mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
    byte = static_cast<uint8_t>((byte & ~mask) | ((static_cast<uint8_t>(value >> done) << shift) & mask));
    offset += take;
    done += take;
  }
}

}  // namespace

int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t count = 0;
  // Up to the first whole byte.
  while (length > 0 && (offset & 7) != 0) {
    count += (bits[offset >> 3] >> (offset & 7)) & 1;
    ++offset;
    --length;
  }
  const uint8_t* at = bits + (offset >> 3);
  int64_t bytes = length >> 3;
  // Eight bytes are read through memcpy, so the word may sit at any address.
  for (; bytes >= 8; bytes -= 8, at += 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    count += std::popcount(word);
  }
  for (; bytes > 0; --bytes, ++at) count += std::popcount(static_cast<unsigned>(*at));
  const int rest = static_cast<int>(length & 7);
  // The final partial byte counts only its low `rest` bits; it is read only when rest is nonzero.
  if (rest != 0) count += std::popcount(static_cast<unsigned>(*at & ((1u << rest) - 1)));
  return count;
}

void copy_bits(const uint8_t* from, int64_t from_offset, uint8_t* to, int64_t to_offset, int64_t length) {
  if (length <= 0) return;
  // When both offsets are byte-aligned, whole bytes are copied directly and the tail goes through
  // store_bits, keeping the destination's bits above it.
  if ((from_offset & 7) == 0 && (to_offset & 7) == 0) {
    const int64_t bytes = length >> 3;
    std::memcpy(to + (to_offset >> 3), from + (from_offset >> 3), static_cast<size_t>(bytes));
    const int rest = static_cast<int>(length & 7);
    if (rest != 0) store_bits(to, to_offset + bytes * 8, from[(from_offset >> 3) + bytes], rest);
    return;
  }
  // In the unaligned case each step moves at most 64 bits, the limit of load_bits and store_bits.
  for (int64_t done = 0; done < length; done += 64) {
    const int count = static_cast<int>(std::min<int64_t>(64, length - done));
    store_bits(to, to_offset + done, load_bits(from, from_offset + done, count), count);
  }
}

void fill_bits(uint8_t* bits, int64_t offset, int64_t length, bool set) {
  const uint64_t word = set ? ~uint64_t{0} : 0;
  // Fills up to the first byte boundary bit by bit, then whole bytes with memset, then the
  // remaining low bits.
  while (length > 0 && (offset & 7) != 0) {
    const int count = static_cast<int>(std::min<int64_t>(length, 8 - (offset & 7)));
    store_bits(bits, offset, word, count);
    offset += count;
    length -= count;
  }
  const int64_t bytes = length >> 3;
  std::memset(bits + (offset >> 3), set ? 0xFF : 0, static_cast<size_t>(bytes));
  const int rest = static_cast<int>(length & 7);
  if (rest != 0) store_bits(bits, offset + bytes * 8, word, rest);
}

}  // namespace tarnvel::arrow_c
