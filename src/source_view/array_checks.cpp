#include "source_view/array_checks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARNVEL_WIDE_SCANS 1
#endif

#include "arrow_c/bitmap.h"
#include "calendar/civil_date.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

#if defined(TARNVEL_WIDE_SCANS)
// The scans below take 64 bytes in one register where the processor allows
// (checked once, at run time).
bool wide_scans_available() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}

// Whole blocks of 256 ASCII bytes from the start: where the run ends.
__attribute__((target("avx512f,avx512bw"))) size_t ascii_blocks_wide(const uint8_t* bytes, size_t size) {
  size_t pos = 0;
  while (pos + 256 <= size) {
    const __m512i any = _mm512_or_si512(
        _mm512_or_si512(_mm512_loadu_si512(bytes + pos), _mm512_loadu_si512(bytes + pos + 64)),
        _mm512_or_si512(_mm512_loadu_si512(bytes + pos + 128), _mm512_loadu_si512(bytes + pos + 192)));
    if (_mm512_movepi8_mask(any) != 0) break;
    pos += 256;
  }
  return pos;
}

// Whether no offset is below the one before it, sixteen (or eight) at a
// time: at[1 .. count] against at[0 .. count - 1], blocks of them OR-ed.
__attribute__((target("avx512f,avx512bw"))) bool offsets_ascend_wide(const int32_t* at, int64_t count,
                                                                     int64_t& done) {
  int64_t i = 0;
  for (; i + 64 <= count; i += 64) {
    __mmask16 back = 0;
    for (int k = 0; k < 64; k += 16) {
      back |= _mm512_cmplt_epi32_mask(_mm512_loadu_si512(at + i + k + 1), _mm512_loadu_si512(at + i + k));
    }
    if (back != 0) return false;
  }
  done = i;
  return true;
}

__attribute__((target("avx512f,avx512bw"))) bool offsets_ascend_wide(const int64_t* at, int64_t count,
                                                                     int64_t& done) {
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __mmask8 back = 0;
    for (int k = 0; k < 32; k += 8) {
      back |= _mm512_cmplt_epi64_mask(_mm512_loadu_si512(at + i + k + 1), _mm512_loadu_si512(at + i + k));
    }
    if (back != 0) return false;
  }
  done = i;
  return true;
}
#endif

// The length of the ASCII run that starts `bytes`: 64 bytes at a time OR-ed
// together, the block holding the first other byte then read byte by byte.
size_t ascii_prefix(const uint8_t* bytes, size_t size) {
  size_t pos = 0;
#if defined(TARNVEL_WIDE_SCANS)
  if (wide_scans_available()) pos = ascii_blocks_wide(bytes, size);
#endif
#if defined(__SSE2__)
  while (pos + 64 <= size) {
    const auto* at = reinterpret_cast<const __m128i*>(bytes + pos);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    pos += 64;
  }
#else
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (pos + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, bytes + pos, 8);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
#endif
  while (pos < size && bytes[pos] < 0x80) ++pos;
  return pos;
}

// No offset of elements first .. first + count - 1 is negative or goes
// back: the first is not negative and none is below the one before.
template <typename Offset>
bool offsets_never_go_back(const Offset* offsets, int64_t first, int64_t count) {
  const Offset* at = offsets + first;
  if (at[0] < 0) return false;
  int64_t i = 0;
#if defined(TARNVEL_WIDE_SCANS)
  if (wide_scans_available() && !offsets_ascend_wide(at, count, i)) return false;
#endif
  // Blocks of comparisons without a branch, which the compiler vectorises.
  constexpr int64_t kBlock = 256;
  for (; i + kBlock <= count; i += kBlock) {
    unsigned back = 0;
    for (int64_t k = i; k < i + kBlock; ++k) back |= static_cast<unsigned>(at[k + 1] < at[k]);
    if (back != 0) return false;
  }
  unsigned back = 0;
  for (; i < count; ++i) back |= static_cast<unsigned>(at[i + 1] < at[i]);
  return back == 0;
}

template <typename Offset>
bool text_offsets_readable_as(const arrow_c::ArrayData& array, ArrayChecks::Answer& in_order) {
  if (array.length == 0) return true;
  if (array.buffers.size() < 3 || array.buffers[1] == nullptr) return false;
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
  // Offsets in order over the whole array answer for every present element
  // at once; only an array that fails this is read element by element.
  const bool ordered = offsets_never_go_back(offsets, array.offset, array.length);
  in_order = ordered ? ArrayChecks::Answer::Yes : ArrayChecks::Answer::No;
  if (ordered && (array.buffers[2] != nullptr || offsets[array.offset + array.length] == offsets[array.offset])) {
    return true;
  }
  const uint8_t* validity = array.validity();
  for (int64_t row = 0; row < array.length; ++row) {
    const int64_t i = array.offset + row;
    if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) continue;
    const int64_t start = static_cast<int64_t>(offsets[i]);
    const int64_t end = static_cast<int64_t>(offsets[i + 1]);
    if (start < 0 || end < start || (end > start && array.buffers[2] == nullptr)) return false;
  }
  return true;
}

// texts_hand_on element by element, once the offsets are known to be in
// order.
template <typename Offset>
bool each_present_text_valid(const arrow_c::ArrayData& array, int64_t first, int64_t count) {
  const uint8_t* validity = array.validity();
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
  const char* bytes = static_cast<const char*>(array.buffers[2]);
  for (int64_t i = first; i < first + count; ++i) {
    if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) continue;
    const Offset start = offsets[i];
    const Offset end = offsets[i + 1];
    if (end == start) continue;
    if (bytes == nullptr) return false;
    if (!unicode::is_valid_utf8(std::string_view(bytes + start, static_cast<size_t>(end - start)))) return false;
  }
  return true;
}

// The texts one after the other are well-formed exactly when their bytes
// together are and no text starts inside a character; where they are all
// ASCII, every text is.
template <typename Offset>
bool well_formed_one_after_another(const uint8_t* bytes, const Offset* offsets, int64_t count) {
  const Offset start = offsets[0];
  const Offset end = offsets[count];
  if (end == start) return true;
  const auto size = static_cast<size_t>(end - start);
  const size_t ascii = ascii_prefix(bytes + start, size);
  if (ascii == size) return true;
  if (!unicode::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes) + start + ascii, size - ascii)))
    return false;
  for (int64_t i = 1; i < count; ++i) {
    if (offsets[i] < end && (bytes[offsets[i]] & 0xC0) == 0x80) return false;
  }
  return true;
}

template <typename Offset>
bool texts_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count, bool in_order) {
  if (count == 0) return true;
  if (array.buffers.size() < 3 || array.buffers[1] == nullptr) return false;
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
  if (!in_order && !offsets_never_go_back(offsets, first, count)) return false;
  const Offset start = offsets[first];
  const Offset end = offsets[first + count];
  if (end == start) return true;
  const auto* bytes = static_cast<const uint8_t*>(array.buffers[2]);
  if (bytes == nullptr) return each_present_text_valid<Offset>(array, first, count);
  if (well_formed_one_after_another(bytes, offsets + first, count)) return true;
  // A missing element may hold any bytes: with missing elements a failure
  // is checked element by element.
  if (count_missing(array, first, count) == 0) return false;
  return each_present_text_valid<Offset>(array, first, count);
}

}  // namespace

bool text_offsets_readable(const arrow_c::ArrayData& array, ArrayChecks* known) {
  if (known != nullptr && known->texts_readable != ArrayChecks::Answer::Unknown) {
    return known->texts_readable == ArrayChecks::Answer::Yes;
  }
  ArrayChecks::Answer in_order = ArrayChecks::Answer::Unknown;
  const bool readable = array.type->id == arrow_c::TypeId::LargeUtf8
                            ? text_offsets_readable_as<int64_t>(array, in_order)
                            : text_offsets_readable_as<int32_t>(array, in_order);
  if (known != nullptr) {
    known->texts_readable = readable ? ArrayChecks::Answer::Yes : ArrayChecks::Answer::No;
    known->offsets_in_order = in_order;
  }
  return readable;
}

bool date32_days_in_python_years(const arrow_c::ArrayData& array, ArrayChecks* known) {
  if (known != nullptr && known->dates_in_python_years != ArrayChecks::Answer::Unknown) {
    return known->dates_in_python_years == ArrayChecks::Answer::Yes;
  }
  bool within = true;
  if (array.length > 0) {
    within = array.buffers.size() > 1 && array.buffers[1] != nullptr;
    if (within) {
      const auto [lowest, highest] =
          value_bounds<int32_t>(static_cast<const uint8_t*>(array.buffers[1]) + array.offset * 4, array.length);
      within = lowest >= calendar::kFirstPythonUnixDay && highest <= calendar::kLastPythonUnixDay;
    }
  }
  if (known != nullptr) known->dates_in_python_years = within ? ArrayChecks::Answer::Yes : ArrayChecks::Answer::No;
  return within;
}

bool utf8_texts_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count, const ArrayChecks* known) {
  const bool in_order = known != nullptr && known->offsets_in_order == ArrayChecks::Answer::Yes;
  return array.type->id == arrow_c::TypeId::LargeUtf8 ? texts_hand_on<int64_t>(array, first, count, in_order)
                                                      : texts_hand_on<int32_t>(array, first, count, in_order);
}

bool texts_well_formed(const uint8_t* bytes, const int32_t* offsets, int64_t count) {
  return count == 0 || well_formed_one_after_another(bytes, offsets, count);
}

bool texts_well_formed(const uint8_t* bytes, const int64_t* offsets, int64_t count) {
  return count == 0 || well_formed_one_after_another(bytes, offsets, count);
}

int64_t count_missing(const arrow_c::ArrayData& array, int64_t first, int64_t count) {
  const uint8_t* validity = array.validity();
  if (validity == nullptr) return 0;
  return count - arrow_c::count_set_bits(validity, first, count);
}

}  // namespace tarnvel
