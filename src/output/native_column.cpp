/*
 * Builds Arrow C arrays directly from a column's runtime values when the result type is certain,
 * and otherwise signals the caller to fall back. plan_native_column scans the cells once, gives up
 * on anything it cannot encode exactly, and picks one cell kind plus an inferred Arrow format
 * string. native_format_for reconciles that plan with a requested type, and build_native_array
 * then fills the validity and data buffers for the chosen format. build_unsigned_array is a
 * separate path for integer columns holding values above the int64 range. Buffers follow the Arrow
 * C data interface layout: an optional validity bitmap first, then offsets or data.
 */
#include "output/native_column.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "calendar/civil_date.h"
#include "output/typed_values.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

using arrow_c::OwnedArray;

// Integers beyond this magnitude are not exactly representable as floats;
// pyarrow refuses them in a float column.
constexpr uint64_t kMaxExactFloatInteger = uint64_t{1} << 53;
constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Returns null for a cell holding something other than a RuntimeValue. Builders treat such cells
// as null, while planning treats them as a reason to give up.
const RuntimeValue* cell_value(const OutputCell& cell) { return std::get_if<RuntimeValue>(&cell.value); }

// Rejects a seconds-of-day of 86,400 or more and a nanosecond field of a full second or more.
bool valid_time(Time time) { return time.seconds < 86'400 && time.nanos < 1'000'000'000; }

template <typename T>
void store(std::vector<uint8_t>& bytes, size_t index, T value) {
  // The byte vector must already hold at least index+1 values of T. memcpy avoids any alignment
  // assumption about the vector's storage.
  std::memcpy(bytes.data() + index * sizeof(T), &value, sizeof(T));
}

// Byte width of the fixed-width formats an all-null column may take.
std::optional<size_t> fixed_width(std::string_view format) {
  if (format == "c" || format == "C") return 1;
  if (format == "s" || format == "S") return 2;
  if (format == "i" || format == "I" || format == "f" || format == "tdD" || format == "tts" || format == "ttm") return 4;
  if (format == "l" || format == "L" || format == "g" || format == "tdm" || format == "ttu" || format == "ttn") return 8;
  // A timestamp is "ts", a unit letter, a colon and an optional timezone; "tsu:" and "tsu:UTC"
  // match, but "tsx:" does not. A duration ("tD" plus unit) below is also 8 bytes.
  if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':' &&
      std::string_view("smun").find(format[2]) != std::string_view::npos) {
    return 8;
  }
  if (format.size() == 3 && format.substr(0, 2) == "tD" && std::string_view("smun").find(format[2]) != std::string_view::npos) {
    return 8;
  }
  return std::nullopt;
}

bool all_null_supported(std::string_view format) {
  // Null, boolean and utf8 have layouts that build_all_null writes explicitly; every other format
  // needs a width known to fixed_width.
  return format == "n" || format == "b" || format == "u" || fixed_width(format).has_value();
}

int64_t to_micros(const DateTime& value) {
  // Example: 1970-01-02 with 1 s and 500,000,000 ns gives 86,400,000,000 + 1,000,000 + 500,000 =
  // 86,401,500,000. Sub-microsecond nanoseconds are dropped by the integer division.
  return calendar::unix_days(value.date) * kMicrosPerDay + int64_t{value.time.seconds} * kMicrosPerSecond +
         value.time.nanos / 1000;
}

int64_t to_micros(const Time& value) { return int64_t{value.seconds} * kMicrosPerSecond + value.nanos / 1000; }

// Fills a validity bitmap (and the null count); no bitmap without nulls.
void add_validity(OwnedArray& array, const std::vector<OutputCell>& cells) {
  int64_t nulls = 0;
  for (const OutputCell& cell : cells) {
    const RuntimeValue* value = cell_value(cell);
    if (value == nullptr || value->is_null()) ++nulls;
  }
  array.null_count = nulls;
  // With no nulls the bitmap is omitted, which Arrow allows when the null count is zero. The empty
  // slot is still pushed so the data buffers keep their positions.
  if (nulls == 0) {
    array.buffers.emplace_back(std::nullopt);
    return;
  }
  std::vector<uint8_t> bits(arrow_c::bitmap_bytes(array.length), 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    const RuntimeValue* value = cell_value(cells[i]);
    // A set bit marks a valid value, and non-RuntimeValue cells count as null, matching the count
    // above.
    if (value != nullptr && !value->is_null()) arrow_c::set_bit(bits.data(), static_cast<int64_t>(i));
  }
  array.buffers.emplace_back(std::move(bits));
}

OwnedArray build_all_null(size_t length, std::string_view format) {
  OwnedArray array;
  array.length = static_cast<int64_t>(length);
  array.null_count = static_cast<int64_t>(length);
  if (format == "n") return array;  // the null type has no buffers
  // A zero-length array gets no bitmap; otherwise an all-zero bitmap marks every slot null.
  if (length > 0) {
    array.buffers.emplace_back(std::vector<uint8_t>(arrow_c::bitmap_bytes(array.length), 0));
  } else {
    array.buffers.emplace_back(std::nullopt);
  }
  if (format == "b") {
    array.buffers.emplace_back(std::vector<uint8_t>(arrow_c::bitmap_bytes(array.length), 0));
  } else if (format == "u") {
    // Utf8 needs length+1 zeroed int32 offsets plus an empty data buffer; for example, length 3
    // gives 16 offset bytes.
    array.buffers.emplace_back(std::vector<uint8_t>((length + 1) * sizeof(int32_t), 0));
    array.buffers.emplace_back(std::vector<uint8_t>());
  } else {
    // Zeroed data of length × width; a format that fixed_width does not list gets 8 bytes per
    // slot.
    array.buffers.emplace_back(std::vector<uint8_t>(length * fixed_width(format).value_or(8), 0));
  }
  return array;
}

// One fixed-width value per cell; `convert` is called for non-null values.
template <typename T, typename Convert>
OwnedArray build_fixed(const std::vector<OutputCell>& cells, Convert convert) {
  OwnedArray array;
  array.length = static_cast<int64_t>(cells.size());
  add_validity(array, cells);
  // Null slots keep zero bytes and only valid slots are converted, so `convert` never sees a null
  // value.
  std::vector<uint8_t> data(cells.size() * sizeof(T), 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    const RuntimeValue* value = cell_value(cells[i]);
    if (value != nullptr && !value->is_null()) store<T>(data, i, convert(*value));
  }
  array.buffers.emplace_back(std::move(data));
  return array;
}

OwnedArray build_bools(const std::vector<OutputCell>& cells) {
  OwnedArray array;
  array.length = static_cast<int64_t>(cells.size());
  add_validity(array, cells);
  std::vector<uint8_t> bits(arrow_c::bitmap_bytes(array.length), 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    const RuntimeValue* value = cell_value(cells[i]);
    // Only a true Bool sets a data bit; every other slot stays 0, and null slots are masked by the
    // validity bitmap.
    if (value != nullptr && value->kind() == ValueKind::Bool && value->as_bool()) {
      arrow_c::set_bit(bits.data(), static_cast<int64_t>(i));
    }
  }
  array.buffers.emplace_back(std::move(bits));
  return array;
}

OwnedArray build_texts(const std::vector<OutputCell>& cells) {
  OwnedArray array;
  array.length = static_cast<int64_t>(cells.size());
  add_validity(array, cells);
  size_t total = 0;
  for (const OutputCell& cell : cells) {
    const RuntimeValue* value = cell_value(cell);
    if (value != nullptr && value->kind() == ValueKind::Text) total += value->as_text().size();
  }
  // offsets[0] stays 0 and offsets[i+1] is the running byte total, so a null repeats the previous
  // offset: "ab", null, "c" give 0, 2, 2, 3.
  std::vector<uint8_t> offsets((cells.size() + 1) * sizeof(int32_t), 0);
  std::vector<uint8_t> data(total);
  size_t position = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const RuntimeValue* value = cell_value(cells[i]);
    if (value != nullptr && value->kind() == ValueKind::Text) {
      const std::string& text = value->as_text();
      if (!text.empty()) std::memcpy(data.data() + position, text.data(), text.size());
      position += text.size();
    }
    // plan_native_column refuses columns whose text exceeds the int32 range, which keeps this cast
    // exact for planned columns.
    store<int32_t>(offsets, i + 1, static_cast<int32_t>(position));
  }
  array.buffers.emplace_back(std::move(offsets));
  array.buffers.emplace_back(std::move(data));
  return array;
}

double integer_as_float(const RuntimeValue& value) {
  return value.kind() == ValueKind::Unsigned ? static_cast<double>(value.as_unsigned())
                                             : static_cast<double>(value.as_integer());
}

int64_t integer_value(const RuntimeValue& value) {
  // plan_native_column rejects unsigned values above INT64_MAX, so for planned columns this cast
  // keeps the value.
  return value.kind() == ValueKind::Unsigned ? static_cast<int64_t>(value.as_unsigned()) : value.as_integer();
}

}  // namespace

std::string temporal_format(const TypeExpectation& expectation) {
  static constexpr char kUnitCodes[] = {'s', 'm', 'u', 'n'};
  // The unit's numeric value, masked to two bits, picks s, m, u or n. Time64 with unit value 2
  // gives "ttu"; any other kind with unit value 1 and timezone "UTC" gives "tsm:UTC", or "tsm:"
  // with no timezone.
  const char unit = kUnitCodes[static_cast<size_t>(expectation.unit) & 3];
  if (expectation.kind == TypeExpectation::Kind::Time64) return std::string("tt") + unit;
  return std::string("ts") + unit + ":" + expectation.timezone.value_or("");
}

std::optional<NativeColumnPlan> plan_native_column(const std::vector<OutputCell>& cells,
                                                   const std::optional<TypeExpectation>& temporal) {
  // One pass counts cells per kind. Any cell that cannot be encoded exactly returns nullopt so the
  // column is built some other way.
  size_t integers = 0, numbers = 0, texts = 0, bools = 0, dates = 0, datetimes = 0, times = 0, raws = 0;
  bool integers_fit_float = true;
  size_t text_bytes = 0;
  for (const OutputCell& cell : cells) {
    const RuntimeValue* value = cell_value(cell);
    if (value == nullptr) return std::nullopt;
    switch (value->kind()) {
      case ValueKind::Null:
        break;
      case ValueKind::Integer: {
        const int64_t v = value->as_integer();
        // Negating through uint64 yields INT64_MIN's magnitude, 2^63, without signed overflow.
        const uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (magnitude > kMaxExactFloatInteger) integers_fit_float = false;
        ++integers;
        break;
      }
      case ValueKind::Unsigned:
        // Values above INT64_MAX cannot go in the int64 column chosen below; build_unsigned_array
        // covers those.
        if (value->as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        if (value->as_unsigned() > kMaxExactFloatInteger) integers_fit_float = false;
        ++integers;
        break;
      case ValueKind::Number:
        ++numbers;
        break;
      case ValueKind::Text:
        // Bytes that are not valid UTF-8 cannot go into a utf8 array, so the column is not planned
        // natively.
        if (!unicode::is_valid_utf8(value->as_text())) return std::nullopt;
        text_bytes += value->as_text().size();
        // Offsets are 32-bit; pyarrow splits larger columns into chunks.
        if (text_bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        ++texts;
        break;
      case ValueKind::Bool:
        ++bools;
        break;
      case ValueKind::Date:
        if (!calendar::python_date(value->as_date())) return std::nullopt;
        ++dates;
        break;
      case ValueKind::DateTime:
        if (!calendar::python_date(value->as_datetime().date) || !valid_time(value->as_datetime().time))
          return std::nullopt;
        ++datetimes;
        break;
      case ValueKind::Time:
        if (!valid_time(value->as_time())) return std::nullopt;
        ++times;
        break;
      // Raw temporal values are only accepted with a temporal expectation; without one they are
      // rejected below.
      case ValueKind::RawTime:
      case ValueKind::RawTimestamp:
        ++raws;
        break;
      default:
        return std::nullopt;
    }
  }
  const size_t others = texts + bools + dates + datetimes + times;
  NativeColumnPlan plan;
  plan.integers_fit_float = integers_fit_float;
  // With a temporal expectation, every non-null cell must be raw. The format comes from the
  // expectation, not from the cells.
  if (temporal) {
    if (integers + numbers + others > 0) return std::nullopt;
    plan.kind = NativeCellKind::RawTemporal;
    plan.inferred_format = temporal_format(*temporal);
    return plan;
  }
  if (raws > 0) return std::nullopt;
  // Integers and numbers count as one category, so [1, 2.5] plans as floats while [1, "a"] is
  // refused.
  const int categories = (integers + numbers > 0) + (texts > 0) + (bools > 0) + (dates > 0) + (datetimes > 0) +
                         (times > 0);
  if (categories > 1) return std::nullopt;
  if (numbers > 0) {
    // Mixing floats with an integer beyond 2^53 would lose precision in a float64 column.
    if (!integers_fit_float) return std::nullopt;
    plan.kind = NativeCellKind::Numbers;
    plan.inferred_format = "g";
  } else if (integers > 0) {
    plan.kind = NativeCellKind::Integers;
    plan.inferred_format = "l";
  } else if (texts > 0) {
    plan.kind = NativeCellKind::Texts;
    plan.inferred_format = "u";
  } else if (bools > 0) {
    plan.kind = NativeCellKind::Bools;
    plan.inferred_format = "b";
  } else if (dates > 0) {
    plan.kind = NativeCellKind::Dates;
    plan.inferred_format = "tdD";
  } else if (datetimes > 0) {
    plan.kind = NativeCellKind::DateTimes;
    plan.inferred_format = "tsu:";
  } else if (times > 0) {
    plan.kind = NativeCellKind::Times;
    plan.inferred_format = "ttu";
  } else {
    // No cells, or only nulls, give the null type.
    plan.kind = NativeCellKind::AllNull;
    plan.inferred_format = "n";
  }
  return plan;
}

std::optional<std::string> native_format_for(const NativeColumnPlan& plan, const arrow_c::DataType* requested) {
  // With no requested type, the format the cells imply is used.
  if (requested == nullptr) return plan.inferred_format;
  // Nested and dictionary types are never built natively.
  if (!requested->children.empty() || requested->id == arrow_c::TypeId::Dictionary) return std::nullopt;
  const std::string& format = requested->format;
  switch (plan.kind) {
    case NativeCellKind::AllNull:
      // An all-null column can take any type whose all-null layout build_all_null can write.
      if (all_null_supported(format)) return format;
      return std::nullopt;
    case NativeCellKind::Integers:
      if (format == "l") return format;
      // Integers become float64 only if every magnitude is at most 2^53. One value of
      // 9,007,199,254,740,993 leaves only "l".
      if (format == "g" && plan.integers_fit_float) return format;
      return std::nullopt;
    default:
      // Every other kind must match exactly; dates planned as "tdD", for example, do not accept a
      // requested "tdm".
      if (format == plan.inferred_format) return format;
      return std::nullopt;
  }
}

// Builds uint64 only when some value exceeds INT64_MAX and the rest are non-negative integers or
// nulls. Nullopt means this path does not apply, and an error means allocation failed. Cells 1,
// null, 2^63 give data 1, 0, 2^63 with the middle slot marked null.
Result<std::optional<OwnedArray>> build_unsigned_array(const std::vector<OutputCell>& cells) {
  bool above_signed = false;
  for (const OutputCell& cell : cells) {
    const RuntimeValue* value = cell_value(cell);
    if (value == nullptr) return std::optional<OwnedArray>();
    switch (value->kind()) {
      case ValueKind::Null:
        break;
      case ValueKind::Integer:
        if (value->as_integer() < 0) return std::optional<OwnedArray>();
        break;
      case ValueKind::Unsigned:
        if (value->as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) above_signed = true;
        break;
      default:
        return std::optional<OwnedArray>();
    }
  }
  // Without a value above INT64_MAX, this path does not apply.
  if (!above_signed) return std::optional<OwnedArray>();
  try {
    return std::optional<OwnedArray>(build_fixed<uint64_t>(cells, [](const RuntimeValue& value) {
      return value.kind() == ValueKind::Unsigned ? value.as_unsigned() : static_cast<uint64_t>(value.as_integer());
    }));
  } catch (const std::bad_alloc&) {
    return fail("out of memory while building an output column");
  }
}

Result<OwnedArray> build_native_array(const std::vector<OutputCell>& cells, const NativeColumnPlan& plan,
                                      const std::string& format) {
  try {
    // A RawTemporal plan whose cells are all null takes the all-null layout of the given format.
    const bool all_null = plan.kind == NativeCellKind::AllNull ||
                          (plan.kind == NativeCellKind::RawTemporal &&
                           std::all_of(cells.begin(), cells.end(), [](const OutputCell& cell) {
                             const RuntimeValue* value = cell_value(cell);
                             return value == nullptr || value->is_null();
                           }));
    if (all_null) return build_all_null(cells.size(), format);
    switch (plan.kind) {
      case NativeCellKind::Integers:
        // native_format_for allows "g" for integers only when every value is exact as a double.
        if (format == "g") return build_fixed<double>(cells, integer_as_float);
        return build_fixed<int64_t>(cells, integer_value);
      case NativeCellKind::Numbers:
        return build_fixed<double>(cells, [](const RuntimeValue& value) {
          // Integers in a float column are converted directly; only true floats pass through
          // snap_float_to_decimal.
          return value.kind() == ValueKind::Number ? snap_float_to_decimal(value.as_number()) : integer_as_float(value);
        });
      case NativeCellKind::Texts:
        return build_texts(cells);
      case NativeCellKind::Bools:
        return build_bools(cells);
      case NativeCellKind::Dates:
        return build_fixed<int32_t>(cells, [](const RuntimeValue& value) {
          // unix_days gives the day count that date32 stores as int32.
          return static_cast<int32_t>(calendar::unix_days(value.as_date()));
        });
      case NativeCellKind::DateTimes:
        return build_fixed<int64_t>(cells, [](const RuntimeValue& value) { return to_micros(value.as_datetime()); });
      case NativeCellKind::Times:
        // Times are stored as microseconds since midnight, matching the "ttu" format the plan
        // infers.
        return build_fixed<int64_t>(cells, [](const RuntimeValue& value) { return to_micros(value.as_time()); });
      case NativeCellKind::RawTemporal:
        return build_fixed<int64_t>(cells, [](const RuntimeValue& value) {
          // Raw values are stored unchanged, so they are read in the unit of the format taken from
          // the expectation.
          return value.kind() == ValueKind::RawTime ? value.as_raw_time().value : value.as_raw_timestamp().value;
        });
      case NativeCellKind::AllNull:
        break;
    }
    return build_all_null(cells.size(), format);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while building an output column");
  }
}

}  // namespace tarnvel
