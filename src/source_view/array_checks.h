// Questions about an input array that take a scan of its elements: whether
// its texts can be read through their offsets, whether they are all
// well-formed UTF-8, how many elements are missing. The answers about a
// whole array of a source view are kept with the array's decode cache
// (ArrayChecks), so that one call scans an array once for each question
// however many output columns and targets take it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "arrow_c/array_data.h"

namespace tarnvel {

struct ArrayChecks {
  enum class Answer : uint8_t { Unknown, Yes, No };
  // Utf8 and LargeUtf8 arrays: see text_offsets_readable.
  Answer texts_readable = Answer::Unknown;
  // The same: no offset of the array is negative or goes back, missing
  // elements' included.
  Answer offsets_in_order = Answer::Unknown;
  // Utf8 arrays: see utf8_texts_hand_on.
  Answer texts_hand_on = Answer::Unknown;
  // Float64 arrays: the output's snapping leaves every value, bit for bit,
  // as it is (missing elements' values included).
  Answer floats_stay = Answer::Unknown;
  // Date32 arrays: see date32_days_in_python_years.
  Answer dates_in_python_years = Answer::Unknown;
  // Missing elements, as the decoder sees them; -1 until counted.
  int64_t missing = -1;
};

// Whether every present element of a Utf8 or LargeUtf8 array has offsets
// that the decoder accepts: none negative, none going back, and bytes to
// read where a text is not empty. An array that fails is read through the
// decoder, which reports it. With `known`, the checks of the array, an
// answer found there is taken, and what the scan finds is kept there.
bool text_offsets_readable(const arrow_c::ArrayData& array, ArrayChecks* known = nullptr);

// Whether every element of a Date32 array, missing elements' values
// included, is a day of the years 1 to 9999: one the decoder reads as a
// date and the output holds as a date without Python's help. With
// `known`, as for text_offsets_readable.
bool date32_days_in_python_years(const arrow_c::ArrayData& array, ArrayChecks* known = nullptr);

// The least and the greatest of `count` values of T at `values` (read
// through memcpy, any alignment); {max, min} of T for none. One pass, which
// the compiler widens.
template <typename T>
std::pair<T, T> value_bounds(const uint8_t* values, int64_t count) {
  T lowest = std::numeric_limits<T>::max(), highest = std::numeric_limits<T>::min();
  for (int64_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, values + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  return {lowest, highest};
}

// Whether elements first .. first + count - 1 (the array's offset included)
// of a Utf8 (or LargeUtf8) array are texts the output takes as they are:
// no offset negative or going back, missing elements included, and every
// present text well-formed UTF-8. A Utf8 array that passes can be handed
// on as a string array. `known`, the checks of the whole array, spares the
// offsets a second look where they were found in order.
bool utf8_texts_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count,
                        const ArrayChecks* known = nullptr);
// utf8_texts_hand_on over a long range a block at a time: the range's ends
// once (the bytes its first and last offsets bound are those of its
// present texts), then each block of it in order (its offsets and texts).
// A block's own ends are not checked: a missing element there may carry
// bytes of its own, which the range's bounds hold.
bool utf8_text_ends_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count);
bool utf8_text_block_hands_on(const arrow_c::ArrayData& array, int64_t first, int64_t count,
                              const ArrayChecks* known = nullptr);

// Whether `count` texts lying one after the other in `bytes`, text i from
// offsets[i] to offsets[i + 1] (offsets in order), are each well-formed
// UTF-8.
bool texts_well_formed(const uint8_t* bytes, const int32_t* offsets, int64_t count);
bool texts_well_formed(const uint8_t* bytes, const int64_t* offsets, int64_t count);

// Missing elements among first .. first + count - 1 (the array's offset
// included), as the decoder sees them: none where the producer reports no
// nulls.
int64_t count_missing(const arrow_c::ArrayData& array, int64_t first, int64_t count);

}  // namespace tarnvel
