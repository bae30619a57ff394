// Column decoding: one column of one record batch turned into RuntimeValues
// by its Arrow type, once, on the first read of any of its cells.
//
// The decoded form is compact. Numeric, boolean, temporal and decimal
// columns keep no RuntimeValue per row: decoding checks the column once
// (types, date and time ranges, decimal scale) and every read then builds
// the cell's value from the Arrow buffers, which the batch keeps alive. Only
// text columns are materialised, one RuntimeValue per row, so that reads can
// lend them without copying. A dictionary column decodes its dictionary once
// in the same way and reads each row through its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_c/array_data.h"
#include "expressions/value.h"
#include "source_view/array_checks.h"
#include "support/result.h"

namespace tarnvel {

// One cell as a reader receives it: lent by the decode cache (`borrowed`,
// text columns and dictionary text entries) or built by value (`value`, all
// other kinds). Read it with get(); the borrowed value lives as long as the
// source view.
struct CellValue {
  const RuntimeValue* borrowed = nullptr;
  RuntimeValue value;
  const RuntimeValue& get() const { return borrowed != nullptr ? *borrowed : value; }
};

enum class CellForm : uint8_t {
  AllNull,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Date32,
  Date64,
  Time32Second,
  Time32Millisecond,
  Time64,
  Timestamp,
  Decimal128,
  Materialized,
  Dictionary,
};

// A successfully decoded column of one batch.
struct DecodedColumn {
  CellForm form = CellForm::AllNull;
  int64_t length = 0;
  int64_t offset = 0;                  // into the Arrow buffers
  const uint8_t* validity = nullptr;   // null: every row valid
  const void* values = nullptr;        // the fixed-width data (dictionary: the keys)
  TimeUnit unit = TimeUnit::Second;    // Time64, Timestamp
  std::optional<std::string> timezone; // Timestamp
  int32_t scale = 0;                   // Decimal128
  std::vector<RuntimeValue> materialized;  // Materialized: one per row
  CellForm key_form = CellForm::Int32;     // Dictionary: the integer kind of the keys
  std::unique_ptr<const DecodedColumn> entries;  // Dictionary: the decoded dictionary
  arrow_c::ArrayRef array;             // keeps the buffers above alive
};

// Reads row `row` (0 <= row < length) of a decoded column: sets `borrowed`
// to the lent value, or to null after writing the value into `value`.
void read_decoded_cell(const DecodedColumn& column, int64_t row, const RuntimeValue*& borrowed, RuntimeValue& value);
// A Dictionary column's key at row `row` (0 <= row < length), widened; a
// present row's key indexes `entries` (the decoder checked it).
int64_t dictionary_key(const DecodedColumn& column, int64_t row);
// The keys of rows `rows[0, count)` the same way, into `keys` (a missing
// row's key is whatever its slot holds, which may index nothing).
void dictionary_keys(const DecodedColumn& column, const int64_t* rows, size_t count, int64_t* keys);
// ... or of rows [first, first + count).
void dictionary_keys(const DecodedColumn& column, int64_t first, int64_t count, int64_t* keys);
inline void read_decoded_cell(const DecodedColumn& column, int64_t row, CellValue& out) {
  read_decoded_cell(column, row, out.borrowed, out.value);
}

// The decode cache of one (batch, column): unset, decoded or failed. It
// leaves the unset state once and keeps its column or its failure text for
// the rest of the call, and with them what scans of the array found out
// (filled by whoever scans it first, whether it is decoded or not).
struct DecodeCache {
  enum class State : uint8_t { Unset, Decoded, Failed };
  State state = State::Unset;
  std::unique_ptr<const DecodedColumn> column;
  std::string failure;
  ArrayChecks checks;
};

// Decodes one Arrow array, or gives the text of its first failure.
Result<std::unique_ptr<const DecodedColumn>> decode_source_column(const arrow_c::ArrayRef& array);

// Fills an unset cache from the column arrays of its batch: the array at
// `slot`, or the failure "slot index out of range: {}" when the batch has
// no such column.
void init_decoded_column_cache(DecodeCache& cache, const std::vector<arrow_c::ArrayRef>& columns, uint64_t slot);

// Every value of an array, one per row (decoding and reading every cell).
Result<std::vector<RuntimeValue>> decode_column_values(const arrow_c::ArrayRef& array);

// The exact text of a Decimal128 value with a non-negative scale.
std::string decimal128_text(__int128 value, int32_t scale);

}  // namespace tarnvel
