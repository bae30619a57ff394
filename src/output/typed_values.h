// Runtime values as the Python objects that pyarrow turns into output
// columns. Unlike the general crossing to Python, floats are snapped to the
// nearest short decimal and raw temporal values are refused, since only the
// column builder knows their Arrow type.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Python.h>

#include "expressions/value.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// Lists and structs nested deeper than this end with an error text.
inline constexpr int kMaxTypedValueDepth = 200;

// The float that output tables show for `x`: the nearest decimal with the
// fewest places (at most 13) within max(|x|, 1) * 1e-12 of x; NaN and the
// infinities unchanged; -0.0 as 0.0.
double snap_float_to_decimal(double x);

// snap_float_to_decimal of `count` floats stored as 8 bytes each, in place:
// several at a time where the processor allows (the same values, bit for
// bit), unless `vectorised` is false.
void snap_floats_to_decimal(uint8_t* bytes, size_t count, bool vectorised = true);

// How many floats the snapping takes at once, at most: the widest the
// processor allows (eight or four), four, or one (snap_float_to_decimal of
// each). Every width gives the same values, bit for bit.
enum class SnapWidth : uint8_t { Widest, Four, One };

// The same from `from` into `to` (`count` floats each; the same place or
// places that do not overlap).
void snap_floats_to_decimal(const uint8_t* from, uint8_t* to, size_t count, SnapWidth width = SnapWidth::Widest);

// Whether snapping leaves each of `count` floats (8 bytes each) bit for bit
// as it is; reads until the first that it would change.
bool floats_stay_snapped(const uint8_t* bytes, size_t count, SnapWidth width = SnapWidth::Widest);

// A new Python object for `value`, or an error text.
Result<PyRef> value_to_python_typed(const RuntimeValue& value);

// The same conversion for many values of one column: the modules it needs
// are looked up once, on first use, instead of once per value.
class TypedValueConverter {
 public:
  Result<PyRef> convert(const RuntimeValue& value);

 private:
  Result<PyRef> convert_at(const RuntimeValue& value, int depth);
  PyRef datetime_;
  PyRef decimal_class_;
};

}  // namespace tarnvel
