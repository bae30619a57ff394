// Ranges of LSB-ordered bitmaps (validity bitmaps and boolean values), a
// word at a time rather than a bit at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvel::arrow_c {

// The number of set bits among bits offset .. offset + length - 1.
int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length);

// Copies bits from_offset .. from_offset + length - 1 of `from` to bits
// to_offset .. to_offset + length - 1 of `to`. The other bits of `to` keep
// their values; `to` has room for every bit written.
void copy_bits(const uint8_t* from, int64_t from_offset, uint8_t* to, int64_t to_offset, int64_t length);

// Sets (or clears) bits offset .. offset + length - 1 of `bits`.
void fill_bits(uint8_t* bits, int64_t offset, int64_t length, bool set);

}  // namespace tarnvel::arrow_c
