/*
 * Turns type texts into temporal expectations, pyarrow types or decimal parameters, and builds
 * pyarrow temporal types from expectations. parse_type_expectation reads timestamp[...] and
 * time64[...] texts, and raw_temporal_kind derives the same kind of expectation from a raw runtime
 * value. build_temporal_arrow_type turns either into pyarrow.time64 or pyarrow.timestamp.
 * resolve_arrow_type_keyword maps other type texts to pyarrow types through fixed keywords, then
 * decimal128 text, then pyarrow.type_for_alias.
 */
#include "output/type_expectation.h"

#include "pyref/python_text.h"
#include "unicode/debug_quote.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

constexpr std::string_view kTimestampPrefix = "timestamp[";
constexpr std::string_view kTime64Prefix = "time64[";
constexpr std::string_view kTimezoneSeparator = ", tz=";

// Wraps the text in single quotes without escaping anything inside it.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out.append(text);
  out += '\'';
  return out;
}

// Units are matched exactly, so "MS" or "msec" are rejected.
std::optional<TimeUnit> timestamp_unit(std::string_view text) {
  if (text == "s") return TimeUnit::Second;
  if (text == "ms") return TimeUnit::Millisecond;
  if (text == "us") return TimeUnit::Microsecond;
  if (text == "ns") return TimeUnit::Nanosecond;
  return std::nullopt;
}

Result<PyRef> get_pyarrow_attribute(PyObject* pyarrow, const char* name) {
  PyRef attribute = PyRef::steal(PyObject_GetAttrString(pyarrow, name));
  if (!attribute) return fail(take_python_error_text());
  return attribute;
}

// Parses an unsigned run of ASCII digits no larger than `limit`.
std::optional<unsigned> parse_digits(std::string_view digits, unsigned limit) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value at most limit*10+9 before the next multiply, so it
    // cannot overflow for the limits used in this file.
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

const char* time_unit_text(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    case TimeUnit::Microsecond: return "us";
    case TimeUnit::Nanosecond: return "ns";
  }
  // Reached only for a value outside the enum's named cases.
  return "s";
}

// Text that starts with neither prefix yields no expectation rather than an error; only malformed
// timestamp or time64 text fails.
Result<std::optional<TypeExpectation>> parse_type_expectation(std::string_view text) {
  // Text shorter than "time64[" can start with neither prefix.
  if (text.size() < 7) return std::optional<TypeExpectation>();
  if (text.size() >= kTimestampPrefix.size() && text.substr(0, kTimestampPrefix.size()) == kTimestampPrefix) {
    if (text.size() <= kTimestampPrefix.size() || text.back() != ']') {
      return fail("invalid timestamp type expectation: " + quoted(text));
    }
    // The body lies between the prefix and the closing bracket. For "timestamp[ms, tz=UTC]" it is
    // "ms, tz=UTC", which gives unit "ms" and timezone "UTC".
    const std::string_view body = text.substr(kTimestampPrefix.size(), text.size() - kTimestampPrefix.size() - 1);
    const size_t separator = body.find(kTimezoneSeparator);
    std::string_view unit_text = body;
    std::optional<std::string> timezone;
    if (separator != std::string_view::npos) {
      unit_text = body.substr(0, separator);
      const std::string_view zone = body.substr(separator + kTimezoneSeparator.size());
      if (zone.empty()) return fail("timestamp type has an empty timezone: " + quoted(text));
      timezone = std::string(zone);
    }
    const std::optional<TimeUnit> unit = timestamp_unit(unit_text);
    if (!unit) return fail("unsupported timestamp unit in " + quoted(text));
    return std::optional<TypeExpectation>(TypeExpectation{TypeExpectation::Kind::Timestamp, *unit, std::move(timezone)});
  }
  if (text.substr(0, kTime64Prefix.size()) == kTime64Prefix) {
    if (text.size() <= kTime64Prefix.size() || text.back() != ']') {
      return fail("invalid time64 type expectation: " + quoted(text));
    }
    // Only a two-letter unit makes the text 10 characters long. So "time64[us]" and "time64[ns]"
    // are accepted, while "time64[s]" or "time64[ms]" fail.
    if (text.size() == 10) {
      const std::string_view unit = text.substr(7, 2);
      if (unit == "us") return std::optional<TypeExpectation>(TypeExpectation{TypeExpectation::Kind::Time64, TimeUnit::Microsecond, {}});
      if (unit == "ns") return std::optional<TypeExpectation>(TypeExpectation{TypeExpectation::Kind::Time64, TimeUnit::Nanosecond, {}});
    }
    return fail("unsupported time64 unit in " + quoted(text));
  }
  return std::optional<TypeExpectation>();
}

// A raw time gives a time64 expectation with its unit, and a raw timestamp gives a timestamp
// expectation with its unit and timezone. Every other value kind gives none.
std::optional<TypeExpectation> raw_temporal_kind(const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::RawTime:
      return TypeExpectation{TypeExpectation::Kind::Time64, value.as_raw_time().unit, {}};
    case ValueKind::RawTimestamp: {
      const RawTimestamp& raw = value.as_raw_timestamp();
      return TypeExpectation{TypeExpectation::Kind::Timestamp, raw.unit, raw.timezone};
    }
    default:
      return std::nullopt;
  }
}

std::string type_expectation_debug_text(const TypeExpectation& expectation) {
  std::string out = expectation.kind == TypeExpectation::Kind::Time64 ? "Time64 { unit: " : "Timestamp { unit: ";
  out += time_unit_name(expectation.unit);
  // Timestamp expectations add the timezone as Some(quoted) or None; time64 expectations leave it
  // out.
  if (expectation.kind == TypeExpectation::Kind::Timestamp) {
    out += ", timezone: ";
    if (expectation.timezone) {
      out += "Some(";
      unicode::append_debug_quoted(out, *expectation.timezone);
      out += ")";
    } else {
      out += "None";
    }
  }
  out += " }";
  return out;
}

// Accepts decimal128(precision, scale) in any ASCII case, with white space around the text and
// around each number. It returns precision and scale, or nullopt for anything else. For example "
// Decimal128( 38 , -2 ) " gives (38, -2).
std::optional<std::pair<uint8_t, int8_t>> parse_decimal128_text(std::string_view text) {
  const std::string folded = unicode::ascii_lower(unicode::trim_white_space(text));
  constexpr std::string_view kPrefix = "decimal128(";
  // 12 is the prefix's 11 characters plus the closing parenthesis.
  if (folded.size() < 12 || folded.compare(0, kPrefix.size(), kPrefix) != 0 || folded.back() != ')') {
    return std::nullopt;
  }
  const std::string_view inner = std::string_view(folded).substr(kPrefix.size(), folded.size() - kPrefix.size() - 1);
  // Splits at the first comma. A second comma stays in the scale text, where parse_digits rejects
  // it.
  const size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;

  std::string_view precision = unicode::trim_white_space(inner.substr(0, comma));
  // Precision may carry a plus sign but not a minus; a minus reaches parse_digits and fails there.
  if (precision.empty() || precision == "+" || precision == "-") return std::nullopt;
  if (precision.front() == '+') precision.remove_prefix(1);
  // The limit 255 keeps the precision within uint8_t.
  const std::optional<unsigned> p = parse_digits(precision, 255);
  if (!p) return std::nullopt;

  std::string_view scale = unicode::trim_white_space(inner.substr(comma + 1));
  if (scale.empty() || scale == "+" || scale == "-") return std::nullopt;
  bool negative = false;
  if (scale.front() == '+' || scale.front() == '-') {
    negative = scale.front() == '-';
    scale.remove_prefix(1);
  }
  // A negative scale may reach 128 and a positive one 127, which matches the int8_t range of -128
  // to 127.
  const std::optional<unsigned> s = parse_digits(scale, negative ? 128 : 127);
  if (!s) return std::nullopt;
  const int scale_value = negative ? -static_cast<int>(*s) : static_cast<int>(*s);
  return std::make_pair(static_cast<uint8_t>(*p), static_cast<int8_t>(scale_value));
}

// An empty result without an error means no type is imposed. That is the case for a null or empty
// text, for "dynamic", and for any text containing '<'.
Result<PyRef> resolve_arrow_type_keyword(PyObject* pyarrow, const std::string* text) {
  if (text == nullptr || text->empty()) return PyRef();
  if (*text == "dynamic") return PyRef();
  if (text->find('<') != std::string::npos) return PyRef();

  const char* constructor = nullptr;
  // The keywords are matched exactly, so case matters here, unlike for decimal128 text.
  if (*text == "int") {
    constructor = "int64";
  } else if (*text == "str" || *text == "string") {
    constructor = "string";
  } else if (*text == "bool") {
    constructor = "bool_";
  } else if (*text == "float") {
    constructor = "float64";
  }
  if (constructor != nullptr) {
    auto function = get_pyarrow_attribute(pyarrow, constructor);
    if (!function.ok()) {
      return fail(std::string("failed to resolve Arrow type constructor '") + constructor + "': " + function.error());
    }
    PyRef type = PyRef::steal(PyObject_CallNoArgs(function->get()));
    if (!type) return fail("failed to construct Arrow type '" + *text + "': " + take_python_error_text());
    return type;
  }

  // decimal128 text is tried before the alias lookup, so its spacing and case variants are read by
  // parse_decimal128_text.
  if (const auto decimal = parse_decimal128_text(*text)) {
    auto function = get_pyarrow_attribute(pyarrow, "decimal128");
    if (!function.ok()) return fail("failed to resolve pyarrow.decimal128: " + function.error());
    PyRef precision = PyRef::steal(PyLong_FromLong(decimal->first));
    PyRef scale = PyRef::steal(PyLong_FromLong(decimal->second));
    if (!precision || !scale) return fail("failed to construct Arrow type '" + *text + "': " + take_python_error_text());
    PyRef type = PyRef::steal(PyObject_CallFunctionObjArgs(function->get(), precision.get(), scale.get(), nullptr));
    if (!type) return fail("failed to construct Arrow type '" + *text + "': " + take_python_error_text());
    return type;
  }

  // Any other text goes to pyarrow.type_for_alias, and its failure is reported with the alias
  // quoted.
  auto function = get_pyarrow_attribute(pyarrow, "type_for_alias");
  if (!function.ok()) return fail("failed to resolve pyarrow.type_for_alias: " + function.error());
  PyRef alias = make_py_str(*text);
  PyRef type = alias ? PyRef::steal(PyObject_CallOneArg(function->get(), alias.get())) : PyRef();
  if (!type) return fail("failed to resolve Arrow type alias '" + *text + "': " + take_python_error_text());
  return type;
}

Result<PyRef> build_temporal_arrow_type(const TypeExpectation& expectation, PyObject* pyarrow) {
  // If the unit string fails, each call below is skipped and the pending Python error is reported
  // instead.
  PyRef unit = make_py_str(time_unit_text(expectation.unit));
  if (expectation.kind == TypeExpectation::Kind::Time64) {
    auto function = get_pyarrow_attribute(pyarrow, "time64");
    if (!function.ok()) return fail("failed to resolve pyarrow.time64: " + function.error());
    PyRef type = unit ? PyRef::steal(PyObject_CallOneArg(function->get(), unit.get())) : PyRef();
    if (!type) return fail("failed to construct time64 type: " + take_python_error_text());
    return type;
  }
  auto function = get_pyarrow_attribute(pyarrow, "timestamp");
  if (!function.ok()) return fail("failed to resolve pyarrow.timestamp: " + function.error());
  if (!expectation.timezone) {
    PyRef type = unit ? PyRef::steal(PyObject_CallOneArg(function->get(), unit.get())) : PyRef();
    if (!type) return fail("failed to construct timestamp type: " + take_python_error_text());
    return type;
  }
  // A timezone is passed as the tz keyword alongside the positional unit.
  PyRef keywords = PyRef::steal(PyDict_New());
  PyRef zone = make_py_str(*expectation.timezone);
  if (!keywords || !zone || PyDict_SetItemString(keywords.get(), "tz", zone.get()) < 0) {
    return fail("failed to set timestamp timezone: " + take_python_error_text());
  }
  PyRef args = unit ? PyRef::steal(PyTuple_Pack(1, unit.get())) : PyRef();
  PyRef type = args ? PyRef::steal(PyObject_Call(function->get(), args.get(), keywords.get())) : PyRef();
  if (!type) return fail("failed to construct timestamp type: " + take_python_error_text());
  return type;
}

}  // namespace tarnvel
