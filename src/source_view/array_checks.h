// Questions about an input array that take a scan of its elements: whether
// its texts can be read through their offsets, whether they are all
// well-formed UTF-8, how many elements are missing. The answers about a
// whole array of a source view are kept with the array's decode cache
// (ArrayChecks), so that one call scans an array once for each question
// however many output columns and targets take it.
#pragma once

#include <cstdint>

#include "arrow_c/array_data.h"

namespace tarnvel {

struct ArrayChecks {
  enum class Answer : uint8_t { Unknown, Yes, No };
  // Utf8 arrays: see utf8_texts_hand_on.
  Answer texts_hand_on = Answer::Unknown;
  // Float64 arrays: the output's snapping leaves every value, bit for bit,
  // as it is (missing elements' values included).
  Answer floats_stay = Answer::Unknown;
  // Missing elements, as the decoder sees them; -1 until counted.
  int64_t missing = -1;
};

// Whether every present element of a Utf8 or LargeUtf8 array has offsets
// that the decoder accepts: none negative, none going back, and bytes to
// read where a text is not empty. An array that fails is read through the
// decoder, which reports it.
bool text_offsets_readable(const arrow_c::ArrayData& array);

// Whether elements first .. first + count - 1 (the array's offset included)
// of a Utf8 (or LargeUtf8) array are texts the output takes as they are:
// no offset negative or going back, missing elements included, and every
// present text well-formed UTF-8. A Utf8 array that passes can be handed
// on as a string array.
bool utf8_texts_hand_on(const arrow_c::ArrayData& array, int64_t first, int64_t count);

// Missing elements among first .. first + count - 1 (the array's offset
// included), as the decoder sees them: none where the producer reports no
// nulls.
int64_t count_missing(const arrow_c::ArrayData& array, int64_t first, int64_t count);

}  // namespace tarnvel
