// Small value helpers that the frame loop's compiler and runner share:
// storing and copying values in place, plain numbers and their arithmetic
// and comparisons, equality and order without coercion, truth tests, and
// reading a text element from an Arrow array. All inline: the row loop calls
// them on every row. They read and write only the values they are given.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "arrow_c/array_data.h"
#include "arrow_c/buffer_reader.h"
#include "arrow_c/data_type.h"
#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/expression.h"
#include "expressions/ordered_arithmetic.h"
#include "expressions/value.h"
#include "runtime/frame/frame_step.h"
#include "support/result.h"

namespace tarnvel {
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

// Built when the module loads, so that reading it needs no guard.
inline const RuntimeValue kNullValue;
inline const RuntimeValue& null_value() { return kNullValue; }

// --- values ----------------------------------------------------------------

inline void store_number(RuntimeValue& into, double x) {
  if (auto* held = std::get_if<double>(&into.v)) {
    *held = x;
  } else {
    into.v.emplace<double>(x);
  }
}

inline void store_bool(RuntimeValue& into, bool x) {
  if (auto* held = std::get_if<bool>(&into.v)) {
    *held = x;
  } else {
    into.v.emplace<bool>(x);
  }
}

// An arithmetic operator on two floats, as the evaluator computes it (+ and
// * with the left operand's NaN first, see ordered_arithmetic.h) for one row.
// Only the arithmetic operators reach it; any other gives NaN.
[[gnu::always_inline]] inline double arithmetic(BinaryOperator op, double x, double y) {
  switch (op) {
    case BinaryOperator::Add: return add_in_order(x, y);
    case BinaryOperator::Subtract: return x - y;
    case BinaryOperator::Multiply: return multiply_in_order(x, y);
    case BinaryOperator::Divide: return x / y;
    case BinaryOperator::Power: return std::pow(x, y);
    case BinaryOperator::Modulo: return std::fmod(x, y);
    case BinaryOperator::And:
    case BinaryOperator::Or:
    case BinaryOperator::Equal:
    case BinaryOperator::NotEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::Less:
    case BinaryOperator::LessEqual: break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// `into = from`, with the scalar kinds that every row copies stored in place.
inline void copy_value(RuntimeValue& into, const RuntimeValue& from) {
  switch (from.v.index()) {
    case 0:
      if (auto* held = std::get_if<int64_t>(&into.v)) {
        *held = *std::get_if<int64_t>(&from.v);
      } else {
        into.v.emplace<int64_t>(*std::get_if<int64_t>(&from.v));
      }
      return;
    case 2:
      if (auto* held = std::get_if<double>(&into.v)) {
        *held = *std::get_if<double>(&from.v);
      } else {
        into.v.emplace<double>(*std::get_if<double>(&from.v));
      }
      return;
    case 7:
      if (auto* held = std::get_if<bool>(&into.v)) {
        *held = *std::get_if<bool>(&from.v);
      } else {
        into.v.emplace<bool>(*std::get_if<bool>(&from.v));
      }
      return;
    default: break;
  }
  into = from;
}

// A number or an integer that converts to a float exactly: the values on
// which the numeric operators need no coercion and can fail in no way.
[[gnu::always_inline]] inline bool plain_number(const RuntimeValue& value, double& out) {
  if (const auto* x = std::get_if<double>(&value.v)) {
    out = *x;
    return true;
  }
  if (const auto* i = std::get_if<int64_t>(&value.v)) {
    if (*i < -kExactIntegerLimit || *i > kExactIntegerLimit) return false;
    out = static_cast<double>(*i);
    return true;
  }
  return false;
}

// values_equal for the kinds that take no coercion (numbers and integers
// that convert exactly, texts, booleans, dates, missing values) ; nullopt
// for the rest.
inline std::optional<bool> plain_equal(const RuntimeValue& l, const RuntimeValue& r) {
  const ValueKind lk = l.kind();
  const ValueKind rk = r.kind();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) return l.as_integer() == r.as_integer();
  double x = 0, y = 0;
  if (plain_number(l, x) && plain_number(r, y)) return std::fabs(x - y) < kEqualityTolerance;
  if (lk != rk) return std::nullopt;
  switch (lk) {
    case ValueKind::Text: return l.as_text() == r.as_text();
    case ValueKind::Bool: return l.as_bool() == r.as_bool();
    case ValueKind::Date: return l.as_date() == r.as_date();
    case ValueKind::Null: return true;
    default: return std::nullopt;
  }
}

// compare_values for the kinds that take no coercion and cannot fail.
inline std::optional<Ordering> plain_order(const RuntimeValue& l, const RuntimeValue& r) {
  const ValueKind lk = l.kind();
  const ValueKind rk = r.kind();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) {
    const int64_t a = l.as_integer(), b = r.as_integer();
    return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
  }
  double a = 0, b = 0;
  if (plain_number(l, a) && plain_number(r, b)) {
    if (a < b) return Ordering::Less;
    if (a == b) return Ordering::Equal;
    if (a > b) return Ordering::Greater;
    return std::nullopt;  // NaN: the general comparison says how it fails
  }
  if (lk == ValueKind::Text && rk == ValueKind::Text) {
    const int c = l.as_text().compare(r.as_text());
    return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
  }
  return std::nullopt;
}

inline Result<bool> truth_of(const RuntimeValue& value) {
  if (const auto* b = std::get_if<bool>(&value.v)) return *b;
  if (const auto* x = std::get_if<double>(&value.v)) return std::fabs(*x) >= kTruthThreshold;
  return coerce_to_boolean(value);
}

inline bool ends_with_dot(std::string_view name) { return !name.empty() && name.back() == '.'; }

// What a target's WHERE= says of a column its view does not show.
inline std::string not_visible_in_where(std::string_view column) {
  return "column '" + std::string(column) + "' is not visible during dataset WHERE=";
}

inline bool plain_text_type(const arrow_c::ArrayData& array) {
  return array.type->id == arrow_c::TypeId::Utf8 || array.type->id == arrow_c::TypeId::LargeUtf8;
}

// Row `row` of a text array whose offsets the decoder accepts, into `into`
// (whose text buffer is reused) or as the missing value.
inline const RuntimeValue* read_text(const arrow_c::ArrayData& array, int64_t row, RuntimeValue& into) {
  const int64_t i = array.offset + row;
  const uint8_t* validity = array.validity();
  if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) return &null_value();
  const std::string_view element = arrow_c::string_element(array, i);
  std::string* text = std::get_if<std::string>(&into.v);
  if (text == nullptr) text = &into.v.emplace<std::string>();
  text->assign(element);
  return &into;
}

// A comparison of two plain numbers: 0 or 1, or -1 when it needs the full
// evaluation (NaN, or an operator that is no comparison, which never
// comes here).
[[gnu::always_inline]] inline int compare_plain(BinaryOperator op, double x, double y) {
  switch (op) {
    case BinaryOperator::Equal: return std::fabs(x - y) < kEqualityTolerance;
    case BinaryOperator::NotEqual: return !(std::fabs(x - y) < kEqualityTolerance);
    // The orderings, below; the other operators are no comparisons, which
    // none of the tests below takes.
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterEqual:
    case BinaryOperator::Less:
    case BinaryOperator::LessEqual:
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Power:
    case BinaryOperator::Modulo:
    case BinaryOperator::And:
    case BinaryOperator::Or: break;
  }
  if (std::isnan(x) || std::isnan(y)) return -1;
  if (op == BinaryOperator::Greater) return x > y;
  if (op == BinaryOperator::GreaterEqual) return x >= y;
  if (op == BinaryOperator::Less) return x < y;
  if (op == BinaryOperator::LessEqual) return x <= y;
  return -1;
}

}  // namespace frame
}  // namespace tarnvel
