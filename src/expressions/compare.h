// Equality and ordering of runtime values across kinds.
#pragma once

#include <optional>
#include <string_view>

#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

// Equality of the = and != operators, dataset WHERE= and BY groups
// (numbers meet with the 2^-52 absolute tolerance).
Result<bool> values_equal(const RuntimeValue& left, const RuntimeValue& right, std::string_view context);
// Ordering of < <= > >= (no tolerance).
Result<Ordering> compare_values(const RuntimeValue& left, const RuntimeValue& right, std::string_view context);
// nullopt when neither operand is raw temporal.
Result<std::optional<Ordering>> compare_raw_temporal(const RuntimeValue& left, const RuntimeValue& right);
// Strict structural equality: same variant and payload.
bool value_eq(const RuntimeValue& left, const RuntimeValue& right);

}  // namespace tarnvel
