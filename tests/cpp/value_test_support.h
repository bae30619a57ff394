// Short constructors of runtime values for the value tests.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calendar/civil_date.h"
#include "expressions/value.h"

namespace tarnvel::test {

inline RuntimeValue I(int64_t x) { return RuntimeValue::integer(x); }
inline RuntimeValue U(uint64_t x) { return RuntimeValue::unsigned_int(x); }
inline RuntimeValue N(double x) { return RuntimeValue::number(x); }
inline RuntimeValue T(std::string s) { return RuntimeValue::text(std::move(s)); }
inline RuntimeValue B(bool b) { return RuntimeValue::boolean(b); }
inline RuntimeValue Dec(std::string s) { return RuntimeValue::decimal(std::move(s)); }
inline RuntimeValue Nul() { return RuntimeValue::null(); }

// The result of make_date is dereferenced unchecked, so callers must pass a real calendar date.
inline Date day(int64_t y, int64_t m, int64_t d) { return *calendar::make_date(y, m, d); }
inline RuntimeValue D(int64_t y, int64_t m, int64_t d) { return RuntimeValue::date(day(y, m, d)); }
// Hours, minutes and seconds are packed into seconds since midnight, e.g. 10:30:15 gives 37815,
// with nanoseconds kept separate; nothing bounds the inputs, so a nanosecond count of
// 1'500'000'000 passes through unchanged.
inline Time clock(uint32_t h, uint32_t m, uint32_t s, uint32_t nanos = 0) { return Time{h * 3600 + m * 60 + s, nanos}; }
inline RuntimeValue Tm(uint32_t h, uint32_t m, uint32_t s, uint32_t nanos = 0) {
  return RuntimeValue::time(clock(h, m, s, nanos));
}
inline RuntimeValue DT(int64_t y, int64_t mo, int64_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t nanos = 0) {
  return RuntimeValue::datetime(DateTime{day(y, mo, d), clock(h, mi, s, nanos)});
}
// Raw timestamps, raw times, lists and structs are built by variant index 3, 4, 11 and 12, so
// these numbers must match the order of ValueVariant's alternatives.
inline RuntimeValue TS(int64_t value, TimeUnit unit, std::optional<std::string> zone = std::nullopt) {
  return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{value, unit, std::move(zone)}));
}
inline RuntimeValue RT(int64_t value, TimeUnit unit) {
  return RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{value, unit}));
}
inline RuntimeValue L(std::vector<RuntimeValue> items) {
  return RuntimeValue(ValueVariant(std::in_place_index<11>, ListValue{std::move(items)}));
}
inline RuntimeValue S(std::vector<StructField> fields) {
  return RuntimeValue(ValueVariant(std::in_place_index<12>, StructValue{std::move(fields)}));
}

// Infinity and quiet NaN serve as inputs and expectations; rows that expect NaN need an isnan
// check.
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace tarnvel::test
