// Owned output columns built as Arrow arrays by the engine itself, without
// a Python object per cell. Only columns whose result is certain take this
// road: the cells all have one kind whose Arrow type pyarrow would infer (or
// accept exactly) from the equivalent Python objects, so the array equals
// what pyarrow.array would build from them, value for value. Every other
// column goes through Python objects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arrow_c/export_array.h"
#include "arrow_c/data_type.h"
#include "output/output_collector.h"
#include "output/type_expectation.h"
#include "support/result.h"

namespace tarnvel {

enum class NativeCellKind : uint8_t {
  AllNull,      // no value at all (or no cells)
  Integers,     // Integer and Unsigned values within the signed 64-bit range
  Numbers,      // floats, possibly mixed with integers
  Texts,        // valid UTF-8 texts
  Bools,
  Dates,        // dates that Python's date can hold (years 1 to 9999)
  DateTimes,    // date-times that Python's datetime can hold
  Times,        // valid times of day
  RawTemporal,  // raw counts of the column's effective temporal type
};

struct NativeColumnPlan {
  NativeCellKind kind = NativeCellKind::AllNull;
  // Integers only: every value is exactly representable as a float.
  bool integers_fit_float = true;
  // The format pyarrow infers when no type is requested.
  std::string inferred_format;
};

// The plan for an owned column, or nullopt when it must go through Python.
// `temporal` is the column's effective temporal type, if any (every non-null
// cell is then a raw value of that kind).
std::optional<NativeColumnPlan> plan_native_column(const std::vector<OutputCell>& cells,
                                                   const std::optional<TypeExpectation>& temporal);

// The Arrow format of a temporal expectation ("ttu", "tsn:UTC", ...).
std::string temporal_format(const TypeExpectation& expectation);

// The format to build when pyarrow would be asked for `requested` (null:
// inferred); nullopt when the plan cannot give exactly that type.
std::optional<std::string> native_format_for(const NativeColumnPlan& plan, const arrow_c::DataType* requested);

// The cells as an array of `format` (one that native_format_for returned).
Result<arrow_c::OwnedArray> build_native_array(const std::vector<OutputCell>& cells, const NativeColumnPlan& plan,
                                               const std::string& format);

// A uint64 array of the cells when every present value is a non-negative
// integer and at least one lies above the signed 64-bit range (no other
// Arrow type pyarrow would infer holds them); nullopt for any other cells.
Result<std::optional<arrow_c::OwnedArray>> build_unsigned_array(const std::vector<OutputCell>& cells);

}  // namespace tarnvel
