// Rows as bits and bits as rows (emit.h): a span's marks (a byte of 0 or
// 1 per row) packed into bits, eight rows a byte, on the widest vectors
// the processor has; the rows whose bits are set listed, eight positions
// a byte at a time from a table; counts, first and last rows of a set of
// picked rows. Reads and writes only the buffers it is given.
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/chunks/emit/emit.h"

namespace tarnvel::frame::chunk {

namespace {

// Per byte of eight bits: the positions of its set bits, in order.
struct BitPositions {
  uint8_t at[256][8] = {};
  uint8_t count[256] = {};
  constexpr BitPositions() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      for (unsigned k = 0; k < 8; ++k)
        if ((byte >> k) & 1u) at[byte][count[byte]++] = static_cast<uint8_t>(k);
    }
  }
};
constexpr BitPositions kBitPositions;

// Eight marks (0 or 1) as the bits of a byte: mark k is bit k.
inline unsigned marks_byte(const uint8_t* marks) {
  static_assert(std::endian::native == std::endian::little, "mark k is byte k of the word");
  uint64_t word;
  std::memcpy(&word, marks, 8);
  // Byte k's low bit to bit k of the top byte.
  return static_cast<unsigned>(((word & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
}

// The rows whose bits are set among `bytes` bytes of bits (byte_at(b), bit
// j for row first + 8b + j), into `rows` (room for eight more than the
// rows); their count. The set bits' positions of a byte a table gives.
template <typename ByteAt>
size_t rows_of_bits_by_byte(ByteAt byte_at, size_t bytes, int64_t first, int64_t* rows) {
  size_t count = 0;
  for (size_t b = 0; b < bytes; ++b) {
    const unsigned byte = byte_at(b);
    const uint8_t* at = kBitPositions.at[byte];
    const int64_t base = first + static_cast<int64_t>(8 * b);
    for (int k = 0; k < 8; ++k) rows[count + static_cast<size_t>(k)] = base + at[k];
    count += kBitPositions.count[byte];
  }
  return count;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with the eight positions widened and stored as two vectors:
// eight scalar stores a byte cost a target about a third of its gathers.
template <typename ByteAt>
__attribute__((target("avx2"))) size_t rows_of_bits_by_vector(ByteAt byte_at, size_t bytes, int64_t first,
                                                              int64_t* rows) {
  size_t count = 0;
  for (size_t b = 0; b < bytes; ++b) {
    const unsigned byte = byte_at(b);
    uint64_t eight;
    std::memcpy(&eight, kBitPositions.at[byte], 8);
    const __m128i positions = _mm_cvtsi64_si128(static_cast<long long>(eight));
    const __m256i base = _mm256_set1_epi64x(first + static_cast<int64_t>(8 * b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + count),
                        _mm256_add_epi64(_mm256_cvtepu8_epi64(positions), base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows + count + 4),
                        _mm256_add_epi64(_mm256_cvtepu8_epi64(_mm_srli_si128(positions, 4)), base));
    count += kBitPositions.count[byte];
  }
  return count;
}
template <typename ByteAt>
size_t rows_of_bits(ByteAt byte_at, size_t bytes, int64_t first, int64_t* rows) {
  static const bool vectors = __builtin_cpu_supports("avx2");
  return vectors ? rows_of_bits_by_vector(byte_at, bytes, first, rows)
                 : rows_of_bits_by_byte(byte_at, bytes, first, rows);
}
#else
template <typename ByteAt>
size_t rows_of_bits(ByteAt byte_at, size_t bytes, int64_t first, int64_t* rows) {
  return rows_of_bits_by_byte(byte_at, bytes, first, rows);
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two marks (0 or 1) at a time as bits: each one's low bit moved to
// the top of its byte, whose top bits a mask gathers; where they stop.
__attribute__((target("avx2"))) int64_t marks_to_bits_by_vector(const uint8_t* marks, int64_t n, uint8_t* bits) {
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i thirty_two = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(marks + i));
    const auto word = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(thirty_two, 7)));
    std::memcpy(bits + i / 8, &word, 4);
  }
  return i;
}
#endif

}  // namespace

// Eight marks at a time, their bits gathered into a byte.
size_t marked_rows(const uint8_t* marks, int64_t first, int64_t end, int64_t* rows) {
  static_assert(kDropped == 0 && kEmitted == 1);
  const size_t bytes = static_cast<size_t>(end - first) / 8;
  const auto byte_at = [marks, first](size_t b) { return marks_byte(marks + first + static_cast<int64_t>(8 * b)); };
  size_t count = rows_of_bits(byte_at, bytes, first, rows);
  for (int64_t i = first + static_cast<int64_t>(8 * bytes); i < end; ++i) {
    rows[count] = i;
    count += marks[i];
  }
  return count;
}

void listed_rows(const PickedRows& picks, int64_t* rows) {
  const uint8_t* const bits = picks.bits;
  rows_of_bits([bits](size_t b) { return static_cast<unsigned>(bits[b]); }, picks.bytes, picks.first, rows);
}

size_t picked_count(const PickedRows& picks) {
  size_t count = 0;
  size_t b = 0;
  for (; b + 8 <= picks.bytes; b += 8) {
    uint64_t word;
    std::memcpy(&word, picks.bits + b, 8);
    count += static_cast<size_t>(std::popcount(word));
  }
  for (; b < picks.bytes; ++b) count += static_cast<size_t>(std::popcount(picks.bits[b]));
  return count;
}

int64_t first_picked(const PickedRows& picks) {
  size_t b = 0;
  while (picks.bits[b] == 0) ++b;
  return picks.first + static_cast<int64_t>(8 * b) + std::countr_zero(picks.bits[b]);
}

int64_t last_picked(const PickedRows& picks) {
  size_t b = picks.bytes - 1;
  while (picks.bits[b] == 0) --b;
  return picks.first + static_cast<int64_t>(8 * b) + (7 - std::countl_zero(picks.bits[b]));
}

// The rows first + i, i in [0, n), whose mark (marks[i]) is 1 (marks are 0
// or 1 there) as bits into `bits`: bit j of bits[b] for row first + 8b +
// j; the rest of the marks after the vectors eight at a time.
PickedRows picked_rows(const uint8_t* marks, int64_t first, int64_t n, uint8_t* bits) {
  const size_t bytes = static_cast<size_t>(n + 7) / 8;
  int64_t i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool vectors = __builtin_cpu_supports("avx2");
  if (vectors) i = marks_to_bits_by_vector(marks, n, bits);
#endif
  for (size_t b = static_cast<size_t>(i) / 8; i + 8 <= n; ++b, i += 8)
    bits[b] = static_cast<uint8_t>(marks_byte(marks + i));
  unsigned last = 0;
  for (int64_t j = i; j < n; ++j) last |= static_cast<unsigned>(marks[j]) << (j - i);
  if (i < n) bits[bytes - 1] = static_cast<uint8_t>(last);
  return PickedRows{bits, first, bytes};
}

}  // namespace tarnvel::frame::chunk
