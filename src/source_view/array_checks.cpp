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
#include "arrow_c/buffer_reader.h"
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
// time: offsets 1 .. count against 0 .. count - 1 of the offsets at `at`
// (any address), blocks of them OR-ed.
__attribute__((target("avx512f,avx512bw"))) bool offsets_ascend_wide(const uint8_t* at, int32_t, int64_t count,
                                                                     int64_t& done) {
  int64_t i = 0;
  for (; i + 64 <= count; i += 64) {
    __mmask16 back = 0;
    for (int k = 0; k < 64; k += 16) {
      back |= _mm512_cmplt_epi32_mask(_mm512_loadu_si512(at + (i + k + 1) * 4), _mm512_loadu_si512(at + (i + k) * 4));
    }
    if (back != 0) return false;
  }
  done = i;
  return true;
}

__attribute__((target("avx512f,avx512bw"))) bool offsets_ascend_wide(const uint8_t* at, int64_t, int64_t count,
                                                                     int64_t& done) {
  int64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __mmask8 back = 0;
    for (int k = 0; k < 32; k += 8) {
      back |= _mm512_cmplt_epi64_mask(_mm512_loadu_si512(at + (i + k + 1) * 8), _mm512_loadu_si512(at + (i + k) * 8));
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
// `offsets` at any address: read through memcpy.
template <typename Offset>
bool offsets_never_go_back(const void* offsets, int64_t first, int64_t count) {
  const uint8_t* const at = arrow_c::element_bytes<Offset>(offsets, first);
  const auto offset = [at](int64_t k) { return arrow_c::load<Offset>(at, k); };
  if (offset(0) < 0) return false;
  int64_t i = 0;
#if defined(TARNVEL_WIDE_SCANS)
  if (wide_scans_available() && !offsets_ascend_wide(at, Offset{}, count, i)) return false;
#endif
  // Blocks of comparisons without a branch, which the compiler vectorises.
  constexpr int64_t kBlock = 256;
  for (; i + kBlock <= count; i += kBlock) {
    unsigned back = 0;
    for (int64_t k = i; k < i + kBlock; ++k) back |= static_cast<unsigned>(offset(k + 1) < offset(k));
    if (back != 0) return false;
  }
  unsigned back = 0;
  for (; i < count; ++i) back |= static_cast<unsigned>(offset(i + 1) < offset(i));
  return back == 0;
}

bool offsets_never_go_back(const arrow_c::TextBuffers& texts, int64_t first, int64_t count) {
  return texts.large ? offsets_never_go_back<int64_t>(texts.offsets, first, count)
                     : offsets_never_go_back<int32_t>(texts.offsets, first, count);
}

bool text_offsets_readable_as(const arrow_c::ArrayData& array, ArrayChecks::Answer& in_order) {
  if (array.length == 0) return true;
  if (array.buffers.size() < 3 || array.buffers[1] == nullptr) return false;
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  // Offsets in order over the whole array answer for every present element
  // at once; only an array that fails this is read element by element.
  const bool ordered = offsets_never_go_back(texts, array.offset, array.length);
  in_order = ordered ? ArrayChecks::Answer::Yes : ArrayChecks::Answer::No;
  if (ordered && (texts.bytes != nullptr ||
                  texts.offset_at(array.offset + array.length) == texts.offset_at(array.offset))) {
    return true;
  }
  const uint8_t* validity = array.validity();
  for (int64_t row = 0; row < array.length; ++row) {
    const int64_t i = array.offset + row;
    if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) continue;
    const int64_t start = texts.offset_at(i);
    const int64_t end = texts.offset_at(i + 1);
    if (start < 0 || end < start || (end > start && texts.bytes == nullptr)) return false;
  }
  return true;
}

// texts_hand_on element by element: every present text well-formed.
bool each_present_text_valid(const arrow_c::ArrayData& array, int64_t first, int64_t count) {
  const uint8_t* validity = array.validity();
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  for (int64_t i = first; i < first + count; ++i) {
    if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) continue;
    const int64_t start = texts.offset_at(i);
    const int64_t end = texts.offset_at(i + 1);
    if (end == start) continue;
    if (texts.bytes == nullptr) return false;
    if (!unicode::is_valid_utf8(texts.present_text(i))) return false;
  }
  return true;
}

// The texts one after the other are well-formed exactly when their bytes
// together are and no text starts inside a character; where they are all
// ASCII, every text is. `offset(i)`, i in [0, count], is text i's start
// (offsets in order).
template <typename OffsetAt>
bool well_formed_one_after_another(const uint8_t* bytes, OffsetAt offset, int64_t count) {
  const int64_t start = offset(0);
  const int64_t end = offset(count);
  if (end == start) return true;
  const auto size = static_cast<size_t>(end - start);
  const size_t ascii = ascii_prefix(bytes + start, size);
  if (ascii == size) return true;
  if (!unicode::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes) + start + ascii, size - ascii)))
    return false;
  for (int64_t i = 1; i < count; ++i) {
    const int64_t at = offset(i);
    if (at < end && (bytes[at] & 0xC0) == 0x80) return false;
  }
  return true;
}

// The offsets and texts of a range whose ends hold (utf8_text_ends_hand_on).
bool texts_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count, bool in_order) {
  if (count == 0) return true;
  if (array.buffers.size() < 3 || array.buffers[1] == nullptr) return false;
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  if (!in_order && !offsets_never_go_back(texts, first, count)) return false;
  const int64_t start = texts.offset_at(first);
  const int64_t end = texts.offset_at(first + count);
  if (end == start) return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(texts.bytes);
  if (bytes == nullptr) return each_present_text_valid(array, first, count);
  if (well_formed_one_after_another(bytes, [&](int64_t i) { return texts.offset_at(first + i); }, count))
    return true;
  // A missing element may hold any bytes: with missing elements a failure
  // is checked element by element.
  if (count_missing(array, first, count) == 0) return false;
  return each_present_text_valid(array, first, count);
}

}  // namespace

// Missing elements at either end of a range may point past the bytes the
// present ones cover, which may be all the buffer holds: such texts are
// copied, not handed on (whoever reads them next could read those bytes
// too).
bool utf8_text_ends_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count) {
  if (count == 0) return true;
  if (array.buffers.size() < 3 || array.buffers[1] == nullptr) return false;
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  const int64_t start = texts.offset_at(first);
  const int64_t end = texts.offset_at(first + count);
  if (end == start) return true;
  const std::optional<arrow_c::TextBuffers::Span> span = texts.present_span(array.validity(), first, count);
  return span && span->start == start && span->end == end;
}

bool text_offsets_readable(const arrow_c::ArrayData& array, ArrayChecks* known) {
  if (known != nullptr && known->texts_readable != ArrayChecks::Answer::Unknown) {
    return known->texts_readable == ArrayChecks::Answer::Yes;
  }
  ArrayChecks::Answer in_order = ArrayChecks::Answer::Unknown;
  const bool readable = text_offsets_readable_as(array, in_order);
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
  return utf8_text_ends_hand_on(array, first, count) && utf8_text_block_hands_on(array, first, count, known);
}

bool utf8_text_block_hands_on(const arrow_c::ArrayData& array, int64_t first, int64_t count,
                              const ArrayChecks* known) {
  const bool in_order = known != nullptr && known->offsets_in_order == ArrayChecks::Answer::Yes;
  return texts_hand_on(array, first, count, in_order);
}

bool texts_well_formed(const uint8_t* bytes, const int32_t* offsets, int64_t count) {
  return count == 0 || well_formed_one_after_another(bytes, [offsets](int64_t i) { return offsets[i]; }, count);
}

bool texts_well_formed(const uint8_t* bytes, const int64_t* offsets, int64_t count) {
  return count == 0 || well_formed_one_after_another(bytes, [offsets](int64_t i) { return offsets[i]; }, count);
}

int64_t count_missing(const arrow_c::ArrayData& array, int64_t first, int64_t count) {
  const uint8_t* validity = array.validity();
  if (validity == nullptr) return 0;
  return count - arrow_c::count_set_bits(validity, first, count);
}

}  // namespace tarnvel
