/*
 * Turns one Arrow source array into a DecodedColumn whose cells can later be read one at a time
 * without checking them again. decode_source_column runs prepare_column, which picks a CellForm
 * from the array's type, keeps its value and validity buffers, copies texts into RuntimeValues and
 * prepares a dictionary's entries the same way, and then checks the dates, times and dictionary
 * keys of the result, turning out-of-memory into a failure. read_decoded_cell then gives one row's
 * value, either borrowed from the column's materialised values or built in the caller's
 * RuntimeValue. init_decoded_column_cache keeps either the column or its failure in a DecodeCache,
 * and decode_column_values reads every row into a vector.
 */
#include "source_view/column_decode.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "arrow_c/buffer_reader.h"
#include "arrow_c/data_type.h"
#include "calendar/civil_date.h"
#include "pyref/interpreter_lock.h"
#include "source_view/array_checks.h"

namespace tarnvel {

namespace {

using arrow_c::ArrayRef;
using arrow_c::DataType;
using arrow_c::TypeId;

using arrow_c::load;

// Both row loops fail with this message when the interrupt poll reports a pending interrupt.
constexpr const char* kInterrupted = "interrupted while decoding an Arrow column";

__int128 load_i128(const void* values, int64_t index) { return load<__int128>(values, index); }

// Shared by prepare_column for types it rejects and by check_element for negative-scale decimals.
std::string unsupported(const DataType& type) {
  return "unsupported Arrow source column type for native cursor: " + arrow_c::debug_type_text(type);
}

// The kind is the type's debug text cut at its first '(', so a parameterised type is named without
// its parameters; with no '(' find gives npos and substr keeps the whole text.
Err<std::string> downcast_failure(const DataType& type) {
  std::string kind = arrow_c::debug_type_text(type);
  kind = kind.substr(0, kind.find('('));
  return fail("failed to downcast Arrow column to " + kind + "Array");
}

// An AllNull column has no valid element. Without a bitmap every element is present, and the bit
// is read at offset + index because the bitmap counts from the start of the underlying buffers.
bool element_valid(const DecodedColumn& column, int64_t index) {
  if (column.form == CellForm::AllNull) return false;
  return column.validity == nullptr || arrow_c::bit_is_set(column.validity, column.offset + index);
}

// A dictionary key widened; negative keys stay negative, and an unsigned
// one beyond int64 reads as -1 (a key no dictionary has).
template <typename Key>
int64_t widened_key(Key key) {
  // A uint64 key above INT64_MAX would wrap to a negative number in a plain cast, so it is pinned
  // to -1, which every range check then rejects.
  if constexpr (std::is_same_v<Key, uint64_t>) {
    return key > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(key);
  } else {
    return static_cast<int64_t>(key);
  }
}

// `visit(Key{})` with the integer type of a dictionary's keys of `form`,
// or `otherwise()` for a form no key has: one switch for every reader of
// keys, each of which then runs with the key type fixed.
template <typename Visit, typename Otherwise>
auto with_key_type(CellForm form, const Visit& visit, const Otherwise& otherwise) {
  switch (form) {
    case CellForm::Int8: return visit(int8_t{});
    case CellForm::Int16: return visit(int16_t{});
    case CellForm::Int32: return visit(int32_t{});
    case CellForm::Int64: return visit(int64_t{});
    case CellForm::UInt8: return visit(uint8_t{});
    case CellForm::UInt16: return visit(uint16_t{});
    case CellForm::UInt32: return visit(uint32_t{});
    case CellForm::UInt64: return visit(uint64_t{});
    default: return otherwise();
  }
}

// Integer keys of a dictionary, widened.
int64_t load_key(const DecodedColumn& column, int64_t index) {
  // Keys are read at offset + index; a key_form that is not an integer gives -1 for every row.
  return with_key_type(
      column.key_form,
      [&](auto key) { return widened_key(load<decltype(key)>(column.values, column.offset + index)); },
      [] { return int64_t{-1}; });
}

// The key form of a dictionary's index type; nullopt makes prepare_column reject the dictionary.
std::optional<CellForm> integer_form(TypeId id) {
  switch (id) {
    case TypeId::Int8: return CellForm::Int8;
    case TypeId::Int16: return CellForm::Int16;
    case TypeId::Int32: return CellForm::Int32;
    case TypeId::Int64: return CellForm::Int64;
    case TypeId::UInt8: return CellForm::UInt8;
    case TypeId::UInt16: return CellForm::UInt16;
    case TypeId::UInt32: return CellForm::UInt32;
    case TypeId::UInt64: return CellForm::UInt64;
    default: return std::nullopt;
  }
}

// A batch may hold millions of texts: the user's interrupt is looked for
// every few thousand (the call then ends with it, whatever this returns).
constexpr int64_t kRowsBetweenPolls = 4096;

// Builds one RuntimeValue per row, a default-constructed one for a missing row. Row counts from
// the array's offset, while the offsets buffer is indexed from its start, so i adds array.offset.
// The interrupt is polled at rows 0, 4096, 8192 and so on.
Status materialize_text(DecodedColumn& column, const arrow_c::ArrayData& array) {
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  column.materialized.reserve(static_cast<size_t>(array.length));
  InterruptPoll interrupts;
  for (int64_t row = 0; row < array.length; ++row) {
    if (row % kRowsBetweenPolls == 0 && interrupts.poll(kRowsBetweenPolls)) return fail(kInterrupted);
    if (!element_valid(column, row)) {
      column.materialized.emplace_back();
      continue;
    }
    const int64_t i = array.offset + row;
    const int64_t start = texts.offset_at(i);
    const int64_t end = texts.offset_at(i + 1);
    // These checks run before any byte is read: start 5 with end 3 goes back and fails, and a
    // non-empty text with no bytes buffer fails as well. Either way the failure names the row
    // within the array.
    if (start < 0 || end < start || (end > start && texts.bytes == nullptr))
      return fail("invalid Arrow string offsets at row " + std::to_string(row));
    column.materialized.push_back(RuntimeValue::text(std::string(texts.present_text(i))));
  }
  return ok_status();
}

// The decoded form of an array by its type, before any row is checked. Text
// is materialised here; range checks come in check_element.
Result<std::unique_ptr<DecodedColumn>> prepare_column(const ArrayRef& array) {
  // Length, offset and validity are set first because every branch below, the text branch
  // included, reads them.
  const DataType& type = *array->type;
  auto column = std::make_unique<DecodedColumn>();
  column->length = array->length;
  column->offset = array->offset;
  column->validity = array->validity();
  column->array = array;

  // Fixed-width values sit in buffer 1. An empty array may lack it, but a non-empty one without it
  // fails. Moving the column out leaves the outer pointer empty, so each branch calls this at most
  // once and last.
  auto fixed = [&](CellForm form) -> Result<std::unique_ptr<DecodedColumn>> {
    column->form = form;
    column->values = array->buffers.size() > 1 ? array->buffers[1] : nullptr;
    if (column->values == nullptr && array->length > 0) return downcast_failure(type);
    return std::move(column);
  };

  switch (type.id) {
    // The validity is dropped because the AllNull form alone makes every element missing.
    case TypeId::Null:
      column->form = CellForm::AllNull;
      column->validity = nullptr;
      return column;
    case TypeId::Boolean: return fixed(CellForm::Boolean);
    case TypeId::Int8: return fixed(CellForm::Int8);
    case TypeId::Int16: return fixed(CellForm::Int16);
    case TypeId::Int32: return fixed(CellForm::Int32);
    case TypeId::Int64: return fixed(CellForm::Int64);
    case TypeId::UInt8: return fixed(CellForm::UInt8);
    case TypeId::UInt16: return fixed(CellForm::UInt16);
    case TypeId::UInt32: return fixed(CellForm::UInt32);
    case TypeId::UInt64: return fixed(CellForm::UInt64);
    case TypeId::Float32: return fixed(CellForm::Float32);
    case TypeId::Float64: return fixed(CellForm::Float64);
    case TypeId::Date32: return fixed(CellForm::Date32);
    case TypeId::Date64: return fixed(CellForm::Date64);
    // Only second and millisecond units are accepted for Time32; any other unit is unsupported.
    case TypeId::Time32:
      if (type.unit == TimeUnit::Second) return fixed(CellForm::Time32Second);
      if (type.unit == TimeUnit::Millisecond) return fixed(CellForm::Time32Millisecond);
      return fail(unsupported(type));
    // The unit is kept for the RawTime values that read_decoded_cell builds.
    case TypeId::Time64:
      if (type.unit != TimeUnit::Microsecond && type.unit != TimeUnit::Nanosecond) return fail(unsupported(type));
      column->unit = type.unit;
      return fixed(CellForm::Time64);
    case TypeId::Timestamp:
      column->unit = type.unit;
      column->timezone = type.timezone;
      return fixed(CellForm::Timestamp);
    // The scale is kept for text formatting; a negative scale fails later, and only when a valid
    // value exists.
    case TypeId::Decimal128:
      column->scale = type.scale;
      return fixed(CellForm::Decimal128);
    case TypeId::Utf8:
    // Buffers are validity, offsets and bytes, so a non-empty array needs three of them.
    // materialize_text reads column->validity, which is why validity is cleared only after it.
    case TypeId::LargeUtf8: {
      column->form = CellForm::Materialized;
      if (array->length > 0 && (array->buffers.size() < 3 || array->buffers[1] == nullptr))
        return downcast_failure(type);
      if (array->length > 0) {
        Status status = materialize_text(*column, *array);
        if (!status.ok()) return make_error(std::move(status).error());
      }
      column->values = nullptr;
      column->validity = nullptr;  // the materialised rows carry their nulls
      return column;
    }
    // Nested types are refused here; such columns need source-backed values.
    case TypeId::List:
    case TypeId::FixedSizeList:
    case TypeId::LargeList:
    case TypeId::Struct:
      return fail("source-backed value required for nested Arrow source column type: " +
                  arrow_c::debug_type_text(type));
    // The entries are prepared by the same function, so they get their own form, buffers and
    // materialised texts. The keys are then read as fixed-width values from buffer 1.
    case TypeId::Dictionary: {
      if (!array->dictionary) return fail("failed to decode dictionary Arrow source column: missing dictionary");
      TV_ASSIGN_OR_RETURN(std::unique_ptr<DecodedColumn> entries, prepare_column(array->dictionary));
      const std::optional<CellForm> key_form = integer_form(type.index_type->id);
      if (!key_form) return fail("failed to decode dictionary Arrow source column: keys are not integers");
      column->key_form = *key_form;
      column->entries = std::move(entries);
      return fixed(CellForm::Dictionary);
    }
    default:
      return fail(unsupported(type));
  }
}

// Only dates and Time32 values can be out of range per element, and a negative-scale decimal fails
// on any valid element. Time64, Timestamp and every other form are taken without a look.
bool needs_element_checks(const DecodedColumn& column) {
  switch (column.form) {
    case CellForm::Date32:
    case CellForm::Date64:
    case CellForm::Time32Second:
    case CellForm::Time32Millisecond:
      return true;
    case CellForm::Decimal128:
      return column.scale < 0;
    default:
      return false;
  }
}

// The failure of one valid element, named by `row` (the row within the
// array being decoded), or nothing.
std::optional<std::string> check_element(const DecodedColumn& column, int64_t index, int64_t row) {
  // Time32Second casts to uint32 so one comparison also rejects negatives: -1 becomes 4294967295,
  // which is above 86399.
  const int64_t i = column.offset + index;
  switch (column.form) {
    case CellForm::Date32:
      if (!calendar::date_from_unix_days(load<int32_t>(column.values, i)))
        return "failed to decode date32 value at row " + std::to_string(row);
      return std::nullopt;
    // Date64 milliseconds are converted to days first, so only the day is checked.
    case CellForm::Date64:
      if (!calendar::date_from_unix_days(calendar::unix_days_of_millis(load<int64_t>(column.values, i))))
        return "failed to decode date64 value at row " + std::to_string(row);
      return std::nullopt;
    case CellForm::Time32Second:
      if (static_cast<uint32_t>(load<int32_t>(column.values, i)) > 86399)
        return "failed to decode time32[s] value at row " + std::to_string(row);
      return std::nullopt;
    case CellForm::Time32Millisecond: {
      const int32_t v = load<int32_t>(column.values, i);
      if (v < 0 || v > 86399999) return "failed to decode time32[ms] value at row " + std::to_string(row);
      return std::nullopt;
    }
    case CellForm::Decimal128:
      if (column.scale < 0) return unsupported(*column.array->type);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Whether every element of a column of T, missing elements' values
// included, lies in [lowest, highest].
template <typename T>
bool elements_between(const DecodedColumn& column, int64_t lowest, int64_t highest) {
  // The bounds cover every slot, missing rows' included, so a garbage value under a null gives
  // false and sends the column to the row-by-row check. value_bounds returns {max, min} for no
  // values, which is why a length of 0 is tested separately.
  const auto [low, high] = value_bounds<T>(static_cast<const uint8_t*>(column.values) +
                                               column.offset * static_cast<int64_t>(sizeof(T)),
                                           column.length);
  return column.length == 0 || (low >= lowest && high <= highest);
}

// Whether no element of a column of dates or times can fail its check
// (check_element): every value, missing elements' included, in range.
bool elements_within_range(const DecodedColumn& column) {
  // Date64 bounds run from the first millisecond of the first day to the last millisecond of the
  // last day. For example, day 0 covers 0 to 86399999.
  constexpr int64_t kMillisPerDay = 86'400'000;
  switch (column.form) {
    case CellForm::Date32:
      return elements_between<int32_t>(column, calendar::kFirstUnixDay, calendar::kLastUnixDay);
    case CellForm::Date64:
      // The millisecond counts whose days (rounded down) are in range.
      return elements_between<int64_t>(column, calendar::kFirstUnixDay * kMillisPerDay,
                                       (calendar::kLastUnixDay + 1) * kMillisPerDay - 1);
    case CellForm::Time32Second: return elements_between<int32_t>(column, 0, 86399);
    case CellForm::Time32Millisecond: return elements_between<int32_t>(column, 0, 86399999);
    // Other forms return false, so the caller goes on to needs_element_checks.
    default: return false;
  }
}

// Whether every present row's key of a dictionary column indexes one of
// its `entries` entries: one pass, the key kind fixed for the loop.
bool dictionary_keys_within(const DecodedColumn& column, int64_t entries) {
  // Every row's key is read, even where it is missing, and rows are combined without branching. A
  // non-integer key form returns false, which sends the caller to its row loop to report.
  return with_key_type(
      column.key_form,
      [&](auto kind) {
        using Key = decltype(kind);
        const uint8_t* const validity = column.validity;
        const auto limit = static_cast<uint64_t>(entries);
        bool outside = false;
        for (int64_t row = 0; row < column.length; ++row) {
          // A negative key (-1 too) as a huge unsigned one.
          const bool beyond =
              static_cast<uint64_t>(widened_key(arrow_c::load<Key>(column.values, column.offset + row))) >= limit;
          const bool present = validity == nullptr || arrow_c::bit_is_set(validity, column.offset + row);
          outside |= beyond & present;
        }
        return !outside;
      },
      [] { return false; });
}

// For a dictionary, the fast path needs both entries that need no checks and every present key in
// range. Otherwise each present row is checked, and out-of-range keys fail with the key, the row
// and the entry count.
Result<std::unique_ptr<const DecodedColumn>> decode_checked(const ArrayRef& array) {
  TV_ASSIGN_OR_RETURN(std::unique_ptr<DecodedColumn> column, prepare_column(array));
  if (column->form == CellForm::Dictionary) {
    const DecodedColumn& entries = *column->entries;
    const bool checks = needs_element_checks(entries);
    // Keys within the dictionary and entries that need no look: nothing
    // to tell row by row.
    if (!checks && dictionary_keys_within(*column, entries.length))
      return std::unique_ptr<const DecodedColumn>(std::move(column));
    for (int64_t row = 0; row < column->length; ++row) {
      if (column->validity != nullptr && !arrow_c::bit_is_set(column->validity, column->offset + row)) continue;
      const int64_t key = load_key(*column, row);
      if (key < 0 || key >= entries.length)
        return fail("failed to decode dictionary Arrow source column: key " + std::to_string(key) + " at row " +
                    std::to_string(row) + " is out of range for a dictionary of " + std::to_string(entries.length) +
                    " entries");
      // An entry is checked only when it is itself valid, and it is checked again for each row
      // that uses it. Its failure names the row of the keyed column, not the entry.
      if (checks && element_valid(entries, key)) {
        if (auto failure = check_element(entries, key, row)) return fail(std::move(*failure));
      }
    }
  } else if (elements_within_range(*column)) {
    // No date or time can fail: nothing to look at element by element.
  } else if (needs_element_checks(*column)) {
    // For a negative-scale decimal, check_element fails on the first valid element, so reaching
    // the end with any_valid still false means the column held no value.
    bool any_valid = false;
    for (int64_t row = 0; row < column->length; ++row) {
      if (!element_valid(*column, row)) continue;
      any_valid = true;
      if (auto failure = check_element(*column, row, row)) return fail(std::move(*failure));
    }
    // A negative-scale decimal column passes only when it holds no value.
    if (column->form == CellForm::Decimal128 && !any_valid) column->form = CellForm::AllNull;
  }
  return std::unique_ptr<const DecodedColumn>(std::move(column));
}

}  // namespace

// The magnitude comes from unsigned negation, so the most negative int128 gives its true size.
// Each 19-digit chunk below the top one is padded with zeros to 19 digits, and the top chunk stops
// at its last nonzero digit. Zero still yields one digit, "0", and 48 chars hold the 39 digits of
// 2^127.
std::string decimal128_text(__int128 value, int32_t scale) {
  using u128 = unsigned __int128;
  const bool negative = value < 0;
  u128 magnitude = negative ? u128(0) - static_cast<u128>(value) : static_cast<u128>(value);
  // Digits, least significant first, taken 19 at a time through 64 bits.
  char reversed[48];
  size_t n = 0;
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  do {
    uint64_t chunk = static_cast<uint64_t>(magnitude % kChunk);
    magnitude /= kChunk;
    int produced = 0;
    do {
      reversed[n++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
      ++produced;
    } while (chunk != 0 || (magnitude != 0 && produced < 19));
  } while (magnitude != 0);
  std::string digits(n, '0');
  for (size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];

  std::string out;
  if (negative) out += '-';
  // With a negative scale the cast gives a huge value, but the scale <= 0 branch comes first and
  // never uses it.
  const size_t s = static_cast<size_t>(scale);
  if (scale <= 0) {
    out += digits;
  } else if (n > s) {
    out.append(digits, 0, n - s);
    out += '.';
    out.append(digits, n - s, s);
  } else {
    out += "0.";
    out.append(s - n, '0');
    out += digits;
  }
  return out;
}

// Gives -1 for a uint64 key above INT64_MAX or for a non-integer key form.
int64_t dictionary_key(const DecodedColumn& column, int64_t row) { return load_key(column, row); }

namespace {

// load_key() of each of `rows` (null: rows first, first + 1, ...), the key
// kind fixed for the loop.
void keys_of(const DecodedColumn& column, const int64_t* rows, int64_t first, size_t count, int64_t* keys) {
  // With a rows list each key is read at offset + rows[k]; without one, keys are read at offset +
  // first + k. A non-integer key form fills every output with -1.
  with_key_type(
      column.key_form,
      [&](auto kind) {
        using Key = decltype(kind);
        const void* const values = column.values;
        const int64_t base = column.offset;
        if (rows == nullptr) {
          for (size_t k = 0; k < count; ++k)
            keys[k] = widened_key(arrow_c::load<Key>(values, base + first + static_cast<int64_t>(k)));
          return;
        }
        for (size_t k = 0; k < count; ++k) keys[k] = widened_key(arrow_c::load<Key>(values, base + rows[k]));
      },
      [&] {
        for (size_t k = 0; k < count; ++k) keys[k] = -1;
      });
}

}  // namespace

void dictionary_keys(const DecodedColumn& column, const int64_t* rows, size_t count, int64_t* keys) {
  keys_of(column, rows, 0, count, keys);
}

void dictionary_keys(const DecodedColumn& column, int64_t first, int64_t count, int64_t* keys) {
  keys_of(column, nullptr, first, static_cast<size_t>(count), keys);
}

// borrowed is cleared first. For a Materialized form, or Materialized dictionary entries, it then
// points into the column's own vector and value is left untouched; otherwise value is overwritten.
// The caller reads borrowed when it is set, and value when it is not.
void read_decoded_cell(const DecodedColumn& column, int64_t row, const RuntimeValue*& borrowed, RuntimeValue& value) {
  borrowed = nullptr;
  if (column.form == CellForm::Materialized) {
    borrowed = &column.materialized[static_cast<size_t>(row)];
    return;
  }
  const int64_t i = column.offset + row;
  ValueVariant& v = value.v;
  if (column.form == CellForm::AllNull ||
      (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i))) {
    v.emplace<NullValue>();
    return;
  }
  switch (column.form) {
    case CellForm::Boolean:
      v.emplace<bool>(arrow_c::bit_is_set(static_cast<const uint8_t*>(column.values), i));
      return;
    case CellForm::Int8: v.emplace<int64_t>(load<int8_t>(column.values, i)); return;
    case CellForm::Int16: v.emplace<int64_t>(load<int16_t>(column.values, i)); return;
    case CellForm::Int32: v.emplace<int64_t>(load<int32_t>(column.values, i)); return;
    case CellForm::Int64: v.emplace<int64_t>(load<int64_t>(column.values, i)); return;
    case CellForm::UInt8: v.emplace<uint64_t>(load<uint8_t>(column.values, i)); return;
    case CellForm::UInt16: v.emplace<uint64_t>(load<uint16_t>(column.values, i)); return;
    case CellForm::UInt32: v.emplace<uint64_t>(load<uint32_t>(column.values, i)); return;
    case CellForm::UInt64: v.emplace<uint64_t>(load<uint64_t>(column.values, i)); return;
    case CellForm::Float32: v.emplace<double>(static_cast<double>(load<float>(column.values, i))); return;
    case CellForm::Float64: v.emplace<double>(load<double>(column.values, i)); return;
    case CellForm::Date32:
      // Unix days are shifted by the epoch's day number into the Date's day count.
      v.emplace<Date>(Date{static_cast<int32_t>(load<int32_t>(column.values, i) + calendar::kUnixEpochDayNumber)});
      return;
    case CellForm::Date64:
      v.emplace<Date>(Date{static_cast<int32_t>(calendar::unix_days_of_millis(load<int64_t>(column.values, i)) +
                                                calendar::kUnixEpochDayNumber)});
      return;
    case CellForm::Time32Second:
      v.emplace<Time>(Time{static_cast<uint32_t>(load<int32_t>(column.values, i)), 0});
      return;
    case CellForm::Time32Millisecond: {
      const int32_t ms = load<int32_t>(column.values, i);
      // For example, 3723004 ms becomes 3723 seconds and 4 ms, stored as 4000000 ns.
      v.emplace<Time>(Time{static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000000u});
      return;
    }
    case CellForm::Time64:
      v.emplace<RawTime>(RawTime{load<int64_t>(column.values, i), column.unit});
      return;
    case CellForm::Timestamp:
      v.emplace<RawTimestamp>(RawTimestamp{load<int64_t>(column.values, i), column.unit, column.timezone});
      return;
    case CellForm::Decimal128:
      v.emplace<DecimalText>(DecimalText{decimal128_text(load_i128(column.values, i), column.scale)});
      return;
    case CellForm::Dictionary: {
      const DecodedColumn& entries = *column.entries;
      // The key is used as an index without a check; decode_checked rejected every out-of-range
      // key of a present row, and missing rows returned above. Entry nulls come from the recursion
      // or from the materialised values.
      const int64_t key = load_key(column, row);
      if (entries.form == CellForm::Materialized) {
        borrowed = &entries.materialized[static_cast<size_t>(key)];
      } else {
        read_decoded_cell(entries, key, borrowed, value);
      }
      return;
    }
    // Both forms return earlier, so these cases only complete the switch.
    case CellForm::AllNull:
    case CellForm::Materialized:
      return;
  }
}

// Allocation failures from reserve or from string building become a failure that names the
// column's row count.
Result<std::unique_ptr<const DecodedColumn>> decode_source_column(const ArrayRef& array) {
  try {
    return decode_checked(array);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while decoding an Arrow column of " + std::to_string(array->length) + " rows");
  } catch (const std::length_error&) {
    return fail("out of memory while decoding an Arrow column of " + std::to_string(array->length) + " rows");
  }
}

// An out-of-range slot, a failed decode and a successful one each leave the state set together
// with its column or its failure message.
void init_decoded_column_cache(DecodeCache& cache, const std::vector<ArrayRef>& columns, uint64_t slot) {
  if (slot >= columns.size()) {
    cache.state = DecodeCache::State::Failed;
    cache.failure = "slot index out of range: " + std::to_string(slot);
    return;
  }
  auto decoded = decode_source_column(columns[slot]);
  if (decoded.ok()) {
    cache.column = std::move(decoded).value();
    cache.state = DecodeCache::State::Decoded;
  } else {
    cache.failure = std::move(decoded).error();
    cache.state = DecodeCache::State::Failed;
  }
}

// Each cell is copied out of the CellValue, so the vector does not depend on the decoded column,
// which is released on return. The interrupt is polled every 4096 rows, starting at row 0.
Result<std::vector<RuntimeValue>> decode_column_values(const ArrayRef& array) {
  TV_ASSIGN_OR_RETURN(std::unique_ptr<const DecodedColumn> column, decode_source_column(array));
  std::vector<RuntimeValue> values;
  values.reserve(static_cast<size_t>(column->length));
  CellValue cell;
  InterruptPoll interrupts;
  for (int64_t row = 0; row < column->length; ++row) {
    if (row % kRowsBetweenPolls == 0 && interrupts.poll(kRowsBetweenPolls)) return fail(kInterrupted);
    read_decoded_cell(*column, row, cell);
    values.push_back(cell.get());
  }
  return values;
}

}  // namespace tarnvel
