// JsonValue: an in-memory JSON tree. A tagged union of the typed program is
// held whole in one of these before its variant is read, and the value of a
// WHERE= comparison is kept as one.
//
// Objects keep their members in document order with repeated keys (so that
// the record readers can refuse repeats); strings hold their escapes
// resolved; numbers keep the class the reader gave them: unsigned for an
// integer of at least 0, signed for a negative integer, float otherwise.
// Nesting is bounded by the reader's nesting allowance, so plain recursive
// ownership is enough.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnvel {

struct JsonValue;
struct JsonMember;

struct JsonNull {
  friend bool operator==(const JsonNull&, const JsonNull&) = default;
};

using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

enum class JsonKind : uint8_t { Null = 0, Bool, Unsigned, Signed, Float, String, Array, Object };

struct JsonValue {
  std::variant<JsonNull, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v;

  JsonValue() = default;
  // Defined below JsonMember: building the variant needs every alternative
  // complete.
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue unsigned_int(uint64_t x);
  static JsonValue signed_int(int64_t x);
  static JsonValue number(double x);
  static JsonValue string(std::string s);
  static JsonValue array(JsonArray items);
  static JsonValue object(JsonObject members);

  JsonKind kind() const { return static_cast<JsonKind>(v.index()); }
  bool as_bool() const { return std::get<1>(v); }
  uint64_t as_unsigned() const { return std::get<2>(v); }
  int64_t as_signed() const { return std::get<3>(v); }
  double as_float() const { return std::get<4>(v); }
  const std::string& as_string() const { return std::get<5>(v); }
  std::string& as_string() { return std::get<5>(v); }
  const JsonArray& as_array() const { return std::get<6>(v); }
  JsonArray& as_array() { return std::get<6>(v); }
  const JsonObject& as_object() const { return std::get<7>(v); }
  JsonObject& as_object() { return std::get<7>(v); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  template <size_t I, typename A>
  static JsonValue make(A&& a);
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

template <size_t I, typename A>
JsonValue JsonValue::make(A&& a) {
  JsonValue value;
  value.v.template emplace<I>(std::forward<A>(a));
  return value;
}
inline JsonValue JsonValue::null() { return JsonValue(); }
inline JsonValue JsonValue::boolean(bool b) { return make<1>(b); }
inline JsonValue JsonValue::unsigned_int(uint64_t x) { return make<2>(x); }
inline JsonValue JsonValue::signed_int(int64_t x) { return make<3>(x); }
inline JsonValue JsonValue::number(double x) { return make<4>(x); }
inline JsonValue JsonValue::string(std::string s) { return make<5>(std::move(s)); }
inline JsonValue JsonValue::array(JsonArray items) { return make<6>(std::move(items)); }
inline JsonValue JsonValue::object(JsonObject members) { return make<7>(std::move(members)); }

inline bool operator==(const JsonValue& a, const JsonValue& b) { return a.v == b.v; }

// How reader messages describe a value found where another kind belongs:
// "null", "boolean `true`", "integer `-3`", "floating point `1.5`",
// "string \"x\"" (quoted form), "sequence", "map".
std::string describe_json_value(const JsonValue& value);

// The text of a float inside "floating point `{}`": the shortest digits that
// read back as the same double, written with a fraction (".0" at least) up
// to 16 integer digits and from 1e-5 on, and with an exponent beyond.
std::string float_found_text(double value);

}  // namespace tarnvel
