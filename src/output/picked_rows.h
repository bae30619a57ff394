// Rows a loop picked among a span of its rows, as bits, and the copy of
// the picked rows' values into an output column's buffer by those bits
// (eight rows at a time, one vector each) in place of one load and store a
// row by index. The copy runs where the processor has the vector
// instructions it needs (available()); callers keep their copy by index
// for the others.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvel {

// Bit j of bits[b], b < bytes, picks row first + 8b + j; the bits past the
// span are clear.
struct PickedRows {
  const uint8_t* bits = nullptr;
  int64_t first = 0;
  size_t bytes = 0;
};

namespace picked_rows {

bool available();

// Where a row's value is missing, for row i of the span: where
// bytes[i] != 0, or where bit validity_at + i of `validity` is clear
// (`validity_end` bits long: offset + length of its array); neither: none
// is.
struct Missing {
  const uint8_t* bytes = nullptr;
  const uint8_t* validity = nullptr;
  int64_t validity_at = 0;
  int64_t validity_end = 0;
};

struct Gathered {
  size_t count = 0;
  size_t missing = 0;  // of the rows copied
  // Every picked integer lies within 2^53 (asked with check_fit).
  bool integers_fit = true;
};

// The picked rows of `values` (row i of the span at values + i * width,
// width 8, or 4 for 32-bit integers widened with their sign), in order, to
// `out`, 8 bytes each, zeros where missing; the marks of the missing rows
// as bits to `missing_bits` (bit k for the k-th row copied; as many bytes
// as the rows copied fill, and up to 8 bytes beyond them written over),
// where `missing` names any. Reads only the picked rows' values and marks,
// and asks for the values `ahead` bytes further on to be brought near (an
// input column's rows of the next chunk, which would otherwise come from
// memory as the next copy reads them; 0 for values at hand). Only where
// available().
Gathered gather(const PickedRows& picks, const void* values, int width, const Missing& missing, bool check_fit,
                size_t ahead, uint8_t* out, uint8_t* missing_bits);

}  // namespace picked_rows
}  // namespace tarnvel
