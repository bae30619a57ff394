/*
 * Decides equality and ordering between runtime values of possibly different kinds for the
 * expression operators and dataset WHERE=. Raw temporal operands go first through
 * compare_raw_temporal, which rescales counts to a shared unit in 128-bit integers before
 * comparing. Otherwise, same-kind pairs compare directly and signed and unsigned integers are
 * matched without going through float. Every remaining mix falls back to coercing both sides to
 * double. Equality of numbers uses an absolute 2^-52 tolerance, while ordering compares doubles
 * exactly and fails on NaN. value_eq is the separate strict test without coercion, used for lists,
 * structs and catalog keys.
 */
#include "expressions/compare.h"

#include <cmath>
#include <string>

#include "calendar/civil_date.h"
#include "expressions/conversions.h"

namespace tarnvel {

namespace {

// The tolerance is absolute, not relative: 0.1+0.2 and 0.3 differ by about 5.6e-17 and so count as
// equal, but two distinct doubles at or above 1 are at least 2^-52 apart, so there they must be
// identical.
constexpr double kEqualityTolerance = 2.220446049250313e-16;  // 2^-52
constexpr __int128 kNanosPerSecond = 1'000'000'000;

// Uses only operator<, so it works for __int128, the unsigned and signed integers and the Date,
// DateTime and Time structs alike.
template <typename T>
Ordering order_of(const T& left, const T& right) {
  if (left < right) return Ordering::Less;
  if (right < left) return Ordering::Greater;
  return Ordering::Equal;
}

bool is_raw(const RuntimeValue& value) {
  return value.kind() == ValueKind::RawTimestamp || value.kind() == ValueKind::RawTime;
}

bool is_numeric_kind(ValueKind kind) {
  return kind == ValueKind::Integer || kind == ValueKind::Unsigned || kind == ValueKind::Number ||
         kind == ValueKind::Decimal || kind == ValueKind::Bool;
}

// Nanoseconds on the scale of unix_days: unix_days of 1, 1 second and 500000000 nanos give
// (1*86400 + 1) * 10^9 + 500000000 = 86401500000000. The count is widened to 128 bits before
// multiplying so that far dates do not overflow.
__int128 datetime_nanos(const DateTime& value) {
  const __int128 seconds = static_cast<__int128>(calendar::unix_days(value.date)) * 86400 + value.time.seconds;
  return seconds * kNanosPerSecond + value.time.nanos;
}

__int128 time_nanos(const Time& value) {
  return static_cast<__int128>(value.seconds) * kNanosPerSecond + value.nanos;
}

// Rescales both counts to the finer unit, the larger enum value, because convert_temporal_unit
// only moves toward larger values. For example, if the right unit is two steps finer, a left count
// of 3 becomes 3000000 and is compared with the right count unchanged.
Result<std::optional<Ordering>> compare_counts(int64_t left, TimeUnit left_unit, int64_t right,
                                               TimeUnit right_unit) {
  const TimeUnit finer = left_unit > right_unit ? left_unit : right_unit;
  TV_ASSIGN_OR_RETURN(const __int128 l, convert_temporal_unit(left, left_unit, finer));
  TV_ASSIGN_OR_RETURN(const __int128 r, convert_temporal_unit(right, right_unit, finer));
  return std::optional<Ordering>(order_of(l, r));
}

// Converts the raw count to nanoseconds and keeps the operand order through raw_is_left, so Less
// and Greater still mean left against right.
Result<std::optional<Ordering>> compare_raw_with_nanos(int64_t raw, TimeUnit unit, __int128 other,
                                                       bool raw_is_left) {
  TV_ASSIGN_OR_RETURN(const __int128 r, convert_temporal_unit(raw, unit, TimeUnit::Nanosecond));
  return std::optional<Ordering>(raw_is_left ? order_of(r, other) : order_of(other, r));
}

// Both sides pass through coerce_to_number, so non-numeric text or kinds, and integers that a
// double cannot hold exactly, fail here rather than compare unequal.
Result<bool> numeric_equal(const RuntimeValue& left, const RuntimeValue& right, std::string_view context) {
  TV_ASSIGN_OR_RETURN(const double l, coerce_to_number(left, context));
  TV_ASSIGN_OR_RETURN(const double r, coerce_to_number(right, context));
  return std::fabs(l - r) < kEqualityTolerance;  // NaN differences compare false
}

Result<Ordering> numeric_order(const RuntimeValue& left, const RuntimeValue& right, std::string_view context) {
  TV_ASSIGN_OR_RETURN(const double l, coerce_to_number(left, context));
  TV_ASSIGN_OR_RETURN(const double r, coerce_to_number(right, context));
  if (l < r) return Ordering::Less;
  if (l == r) return Ordering::Equal;
  if (l > r) return Ordering::Greater;
  // Reached only when a side is NaN, since every other pair of doubles meets one of the three
  // tests.
  return fail("comparison failed");
}

// Orders lists and structs by their rendered text, byte by byte, so [10] sorts before [9].
Result<Ordering> text_order(const RuntimeValue& left, const RuntimeValue& right) {
  TV_ASSIGN_OR_RETURN(const std::string l, value_to_text(left));
  TV_ASSIGN_OR_RETURN(const std::string r, value_to_text(right));
  const int c = l.compare(r);
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

Ordering unsigned_order(uint64_t left, uint64_t right) { return order_of(left, right); }

std::string with_context(std::string message, std::string_view context) {
  message += " during ";
  message += context;
  return message;
}

}  // namespace

// Fails when a raw value is paired with anything but its own raw kind or the matching decoded
// kind. RawTimestamp pairs with RawTimestamp or DateTime, and RawTime pairs with RawTime or Time.
Result<std::optional<Ordering>> compare_raw_temporal(const RuntimeValue& left, const RuntimeValue& right) {
  if (!is_raw(left) && !is_raw(right)) return std::optional<Ordering>();
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  if (lk == ValueKind::RawTimestamp && rk == ValueKind::RawTimestamp) {
    return compare_counts(left.as_raw_timestamp().value, left.as_raw_timestamp().unit,
                          right.as_raw_timestamp().value, right.as_raw_timestamp().unit);
  }
  if (lk == ValueKind::RawTime && rk == ValueKind::RawTime) {
    return compare_counts(left.as_raw_time().value, left.as_raw_time().unit, right.as_raw_time().value,
                          right.as_raw_time().unit);
  }
  if (lk == ValueKind::RawTimestamp && rk == ValueKind::DateTime) {
    return compare_raw_with_nanos(left.as_raw_timestamp().value, left.as_raw_timestamp().unit,
                                  datetime_nanos(right.as_datetime()), true);
  }
  if (lk == ValueKind::DateTime && rk == ValueKind::RawTimestamp) {
    return compare_raw_with_nanos(right.as_raw_timestamp().value, right.as_raw_timestamp().unit,
                                  datetime_nanos(left.as_datetime()), false);
  }
  if (lk == ValueKind::RawTime && rk == ValueKind::Time) {
    return compare_raw_with_nanos(left.as_raw_time().value, left.as_raw_time().unit, time_nanos(right.as_time()),
                                  true);
  }
  if (lk == ValueKind::Time && rk == ValueKind::RawTime) {
    return compare_raw_with_nanos(right.as_raw_time().value, right.as_raw_time().unit, time_nanos(left.as_time()),
                                  false);
  }
  return fail("raw temporal values cannot be compared with " + value_debug_text(left) + " and " +
              value_debug_text(right));
}

// Raw temporal pairs are decided by exact ordering, and their error gets the caller's context
// appended.
Result<bool> values_equal(const RuntimeValue& left, const RuntimeValue& right, std::string_view context) {
  if (is_raw(left) || is_raw(right)) {
    auto raw = compare_raw_temporal(left, right);
    if (!raw.ok()) return fail(with_context(std::move(raw).error(), context));
    return *raw.value() == Ordering::Equal;
  }
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  switch (lk) {
    case ValueKind::Integer:
      if (rk == ValueKind::Integer) return left.as_integer() == right.as_integer();
      // A negative integer never equals an unsigned value; without the sign check, -1 cast to
      // uint64_t would match 18446744073709551615.
      if (rk == ValueKind::Unsigned)
        return left.as_integer() >= 0 && static_cast<uint64_t>(left.as_integer()) == right.as_unsigned();
      // Integer against any kind other than Integer or Unsigned goes through tolerant float
      // equality, which fails if the other side cannot become a number.
      return numeric_equal(left, right, context);
    case ValueKind::Unsigned:
      if (rk == ValueKind::Unsigned) return left.as_unsigned() == right.as_unsigned();
      if (rk == ValueKind::Integer)
        return right.as_integer() >= 0 && static_cast<uint64_t>(right.as_integer()) == left.as_unsigned();
      return numeric_equal(left, right, context);
    case ValueKind::Number:
    case ValueKind::Decimal:
    case ValueKind::Bool: return numeric_equal(left, right, context);
    default: break;
  }
  // Non-numeric kinds meet only their own kind by direct equality. Lists and structs use value_eq,
  // so 1 inside a list never equals 1.0.
  if (lk == rk) {
    switch (lk) {
      case ValueKind::Text: return left.as_text() == right.as_text();
      case ValueKind::Date: return left.as_date() == right.as_date();
      case ValueKind::DateTime: return left.as_datetime() == right.as_datetime();
      case ValueKind::Time: return left.as_time() == right.as_time();
      case ValueKind::List:
      case ValueKind::Struct: return value_eq(left, right);
      // Two nulls are equal here, though ordering them goes through numeric coercion, where null
      // becomes 0.
      case ValueKind::Null: return true;
      default: break;
    }
  }
  // A non-numeric left against a numeric right, such as text "1" against 1, is coerced and
  // compared as numbers. Any other mixed pair is simply unequal, with no error.
  if (is_numeric_kind(rk)) return numeric_equal(left, right, context);
  return false;
}

// Same-kind pairs and integer pairs are ordered directly, without tolerance. Every other pair,
// including mixed kinds and Null or Bool on either side, falls through to numeric_order, so it
// fails unless both sides coerce to numbers.
Result<Ordering> compare_values(const RuntimeValue& left, const RuntimeValue& right, std::string_view context) {
  if (is_raw(left) || is_raw(right)) {
    auto raw = compare_raw_temporal(left, right);
    if (!raw.ok()) return fail(with_context(std::move(raw).error(), context));
    return *raw.value();
  }
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  switch (lk) {
    case ValueKind::Integer:
      if (rk == ValueKind::Integer) return order_of(left.as_integer(), right.as_integer());
      if (rk == ValueKind::Unsigned) {
        // Any negative integer is below every unsigned value, which also avoids casting a negative
        // to uint64_t.
        if (left.as_integer() < 0) return Ordering::Less;
        return unsigned_order(static_cast<uint64_t>(left.as_integer()), right.as_unsigned());
      }
      break;
    case ValueKind::Unsigned:
      if (rk == ValueKind::Unsigned) return unsigned_order(left.as_unsigned(), right.as_unsigned());
      if (rk == ValueKind::Integer) {
        if (right.as_integer() < 0) return Ordering::Greater;
        return unsigned_order(left.as_unsigned(), static_cast<uint64_t>(right.as_integer()));
      }
      break;
    case ValueKind::Text:
      if (rk == ValueKind::Text) {
        // std::string::compare orders by bytes, so "B" sorts before "a".
        const int c = left.as_text().compare(right.as_text());
        return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
      }
      break;
    case ValueKind::Date:
      if (rk == ValueKind::Date) return order_of(left.as_date(), right.as_date());
      break;
    case ValueKind::DateTime:
      if (rk == ValueKind::DateTime) return order_of(left.as_datetime(), right.as_datetime());
      break;
    case ValueKind::Time:
      if (rk == ValueKind::Time) return order_of(left.as_time(), right.as_time());
      break;
    case ValueKind::List:
      if (rk == ValueKind::List) return text_order(left, right);
      break;
    case ValueKind::Struct:
      if (rk == ValueKind::Struct) return text_order(left, right);
      break;
    default: break;
  }
  return numeric_order(left, right, context);
}

// Needs identical kinds, so Integer 1 and Number 1.0 differ. Floats compare with ==, so NaN never
// equals itself and 0.0 equals -0.0.
bool value_eq(const RuntimeValue& left, const RuntimeValue& right) {
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case ValueKind::Integer: return left.as_integer() == right.as_integer();
    case ValueKind::Unsigned: return left.as_unsigned() == right.as_unsigned();
    case ValueKind::Number: return left.as_number() == right.as_number();
    case ValueKind::RawTimestamp: return left.as_raw_timestamp() == right.as_raw_timestamp();
    case ValueKind::RawTime: return left.as_raw_time() == right.as_raw_time();
    case ValueKind::Decimal: return left.as_decimal() == right.as_decimal();
    case ValueKind::Text: return left.as_text() == right.as_text();
    case ValueKind::Bool: return left.as_bool() == right.as_bool();
    case ValueKind::Date: return left.as_date() == right.as_date();
    case ValueKind::DateTime: return left.as_datetime() == right.as_datetime();
    case ValueKind::Time: return left.as_time() == right.as_time();
    case ValueKind::List: {
      const auto& l = left.as_list().items;
      const auto& r = right.as_list().items;
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (!value_eq(l[i], r[i])) return false;
      return true;
    }
    case ValueKind::Struct: {
      const auto& l = left.as_struct().fields;
      const auto& r = right.as_struct().fields;
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (l[i].name != r[i].name || !value_eq(l[i].value, r[i].value)) return false;
      return true;
    }
    case ValueKind::Null: return true;
  }
  return false;
}

}  // namespace tarnvel
