// Table-driven checks for builtins: a case names the builtin, its argument
// values and the expected value or error text.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "expressions/conversions.h"
#include "expressions/functions/builtin_args.h"

namespace tarnvel {

// GoogleTest prints values through this in failure messages.
inline void PrintTo(const RuntimeValue& value, std::ostream* os) { *os << value_debug_text(value); }

}  // namespace tarnvel

namespace tarnvel::builtin_test {

using Builtin = BuiltinResult (*)(BuiltinArgs);

inline RuntimeValue num(double x) { return RuntimeValue::number(x); }
inline RuntimeValue txt(std::string s) { return RuntimeValue::text(std::move(s)); }
inline RuntimeValue int_(int64_t x) { return RuntimeValue::integer(x); }
inline RuntimeValue null() { return RuntimeValue::null(); }
inline const double kNaN = std::nan("");

struct Error {
  std::string text;
};

struct Case {
  std::string name;
  Builtin builtin;
  std::vector<RuntimeValue> args;
  std::variant<RuntimeValue, Error> expected;
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Structural identity, except that NaN matches NaN and the sign of zero counts.
inline bool same_value(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.kind() == ValueKind::Number && b.kind() == ValueKind::Number) {
    const double x = a.as_number(), y = b.as_number();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

inline void check_case(const Case& c) {
  const BuiltinResult result = c.builtin(BuiltinArgs(c.args));
  if (const auto* error = std::get_if<Error>(&c.expected)) {
    ASSERT_FALSE(result.ok()) << "expected error, got " << value_debug_text(result.value());
    EXPECT_EQ(result.error(), error->text);
    return;
  }
  const RuntimeValue& expected = std::get<RuntimeValue>(c.expected);
  ASSERT_TRUE(result.ok()) << "unexpected error: " << result.error();
  EXPECT_TRUE(same_value(result.value(), expected))
      << "got " << value_debug_text(result.value()) << ", expected " << value_debug_text(expected);
}

// Test names for INSTANTIATE_TEST_SUITE_P: the case name with every
// character that GoogleTest refuses replaced by '_'.
inline std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name + "_" + std::to_string(info.index);
}

}  // namespace tarnvel::builtin_test
