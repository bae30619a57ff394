// The type texts of the output handoff plan: temporal expectations, the type
// keywords, the decimal form, and the pyarrow types they stand for.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "expressions/value.h"
#include "pyref/py_ref.h"
#include "support/result.h"

namespace tarnvel {

// The temporal Arrow type an output column must carry.
struct TypeExpectation {
  enum class Kind : uint8_t { Time64, Timestamp };
  Kind kind = Kind::Time64;
  TimeUnit unit = TimeUnit::Microsecond;
  std::optional<std::string> timezone;  // Timestamp only

  friend bool operator==(const TypeExpectation&, const TypeExpectation&) = default;
};

// "time64[us]" / "time64[ns]" / "timestamp[{s,ms,us,ns}(, tz={zone})?]"; any
// other text is no expectation (nullopt); a malformed temporal text is an error.
Result<std::optional<TypeExpectation>> parse_type_expectation(std::string_view text);

// The kind of a raw temporal value; nullopt for every other value.
std::optional<TypeExpectation> raw_temporal_kind(const RuntimeValue& value);

// "Time64 { unit: Microsecond }", "Timestamp { unit: Nanosecond, timezone: None }".
std::string type_expectation_debug_text(const TypeExpectation& expectation);

// "s", "ms", "us", "ns".
const char* time_unit_text(TimeUnit unit);

// (precision, scale) of "decimal128(P, S)" after trimming and ASCII
// lower-casing; nullopt when the text is not of that form.
std::optional<std::pair<uint8_t, int8_t>> parse_decimal128_text(std::string_view text);

// The pyarrow type for a column without an effective temporal type: a new
// DataType, a null PyRef when pyarrow is to infer it, or an error text.
// `text` is null when the column has no type text.
Result<PyRef> resolve_arrow_type_keyword(PyObject* pyarrow, const std::string* text);

// pyarrow.time64(unit) or pyarrow.timestamp(unit[, tz=zone]).
Result<PyRef> build_temporal_arrow_type(const TypeExpectation& expectation, PyObject* pyarrow);

}  // namespace tarnvel
