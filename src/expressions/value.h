// The runtime's one value type and its time unit.
//
// RuntimeValue is a tagged union whose alternative order is part of the
// contract (messages and dispatch rely on it): Integer, Unsigned, Number,
// RawTimestamp, RawTime, Decimal, Text, Bool, Date, DateTime, Time, List,
// Struct, Null. Every value owns its payload and copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnvel {

enum class TimeUnit : uint8_t { Second = 0, Millisecond = 1, Microsecond = 2, Nanosecond = 3 };

const char* time_unit_name(TimeUnit unit);

// A calendar date, proleptic Gregorian, as a day number: 0001-01-01 is day 1,
// so 1970-01-01 is day 719163. The valid range is -262143-01-01 to
// 262142-12-31 (see calendar/civil_date.h).
struct Date {
  int32_t day_number = 1;
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// Time of day: seconds since midnight (0..86399) and nanoseconds of that second.
struct Time {
  uint32_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

struct DateTime {
  Date date;
  Time time;
  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

struct RawTimestamp {
  int64_t value = 0;  // count of `unit`s since 1970-01-01T00:00:00
  TimeUnit unit = TimeUnit::Second;
  std::optional<std::string> timezone;
  friend bool operator==(const RawTimestamp&, const RawTimestamp&) = default;
};

struct RawTime {
  int64_t value = 0;  // count of `unit`s since midnight
  TimeUnit unit = TimeUnit::Second;
  friend bool operator==(const RawTime&, const RawTime&) = default;
};

// A decimal number kept as its exact text.
struct DecimalText {
  std::string text;
  friend bool operator==(const DecimalText&, const DecimalText&) = default;
};

struct NullValue {
  friend bool operator==(const NullValue&, const NullValue&) = default;
};

struct RuntimeValue;
struct StructField;

struct ListValue {
  std::vector<RuntimeValue> items;
  bool operator==(const ListValue& other) const;
};

struct StructValue {
  std::vector<StructField> fields;
  bool operator==(const StructValue& other) const;
};

enum class ValueKind : uint8_t {
  Integer = 0,
  Unsigned,
  Number,
  RawTimestamp,
  RawTime,
  Decimal,
  Text,
  Bool,
  Date,
  DateTime,
  Time,
  List,
  Struct,
  Null,
};

using ValueVariant = std::variant<int64_t, uint64_t, double, RawTimestamp, RawTime, DecimalText,
                                  std::string, bool, Date, DateTime, Time, ListValue, StructValue,
                                  NullValue>;

struct RuntimeValue {
  ValueVariant v;

  // The constructors and factories are defined below StructField: building
  // the variant needs every alternative complete.
  RuntimeValue();
  RuntimeValue(ValueVariant value);

  static RuntimeValue integer(int64_t x);
  static RuntimeValue unsigned_int(uint64_t x);
  static RuntimeValue number(double x);
  static RuntimeValue decimal(std::string text);
  static RuntimeValue text(std::string s);
  static RuntimeValue boolean(bool b);
  static RuntimeValue date(Date d);
  static RuntimeValue datetime(DateTime d);
  static RuntimeValue time(Time t);
  static RuntimeValue null();

  ValueKind kind() const { return static_cast<ValueKind>(v.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }

  // Typed access; the caller has checked kind().
  int64_t as_integer() const { return std::get<0>(v); }
  uint64_t as_unsigned() const { return std::get<1>(v); }
  double as_number() const { return std::get<2>(v); }
  const RawTimestamp& as_raw_timestamp() const { return std::get<3>(v); }
  const RawTime& as_raw_time() const { return std::get<4>(v); }
  const std::string& as_decimal() const { return std::get<5>(v).text; }
  const std::string& as_text() const { return std::get<6>(v); }
  bool as_bool() const { return std::get<7>(v); }
  Date as_date() const { return std::get<8>(v); }
  DateTime as_datetime() const { return std::get<9>(v); }
  Time as_time() const { return std::get<10>(v); }
  const ListValue& as_list() const { return std::get<11>(v); }
  const StructValue& as_struct() const { return std::get<12>(v); }

  // Structural identity (same variant, same payload; NaN differs from NaN).
  // This is not the language's equality, which is in compare.h.
  friend bool operator==(const RuntimeValue& a, const RuntimeValue& b) { return a.v == b.v; }
};

struct StructField {
  std::string name;
  RuntimeValue value;
  friend bool operator==(const StructField&, const StructField&) = default;
};

inline RuntimeValue::RuntimeValue() : v(NullValue{}) {}
inline RuntimeValue::RuntimeValue(ValueVariant value) : v(std::move(value)) {}
inline RuntimeValue RuntimeValue::integer(int64_t x) { return RuntimeValue(ValueVariant(std::in_place_index<0>, x)); }
inline RuntimeValue RuntimeValue::unsigned_int(uint64_t x) {
  return RuntimeValue(ValueVariant(std::in_place_index<1>, x));
}
inline RuntimeValue RuntimeValue::number(double x) { return RuntimeValue(ValueVariant(std::in_place_index<2>, x)); }
inline RuntimeValue RuntimeValue::decimal(std::string text) {
  return RuntimeValue(ValueVariant(std::in_place_index<5>, DecimalText{std::move(text)}));
}
inline RuntimeValue RuntimeValue::text(std::string s) {
  return RuntimeValue(ValueVariant(std::in_place_index<6>, std::move(s)));
}
inline RuntimeValue RuntimeValue::boolean(bool b) { return RuntimeValue(ValueVariant(std::in_place_index<7>, b)); }
inline RuntimeValue RuntimeValue::date(Date d) { return RuntimeValue(ValueVariant(std::in_place_index<8>, d)); }
inline RuntimeValue RuntimeValue::datetime(DateTime d) { return RuntimeValue(ValueVariant(std::in_place_index<9>, d)); }
inline RuntimeValue RuntimeValue::time(Time t) { return RuntimeValue(ValueVariant(std::in_place_index<10>, t)); }
inline RuntimeValue RuntimeValue::null() { return RuntimeValue(); }

inline bool ListValue::operator==(const ListValue& other) const { return items == other.items; }
inline bool StructValue::operator==(const StructValue& other) const { return fields == other.fields; }

inline const char* time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  return "Second";
}

}  // namespace tarnvel
