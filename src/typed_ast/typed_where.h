// The dataset WHERE= condition of the typed program: a column compared with
// a constant, a missing-value test, AND/OR over operands, and NOT. Tagged in
// the document by "kind" (every other union uses "tag").
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "typed_ast/box.h"
#include "typed_ast/json_value.h"

namespace tarnvel {

// In document order: "=", "==", "!=", ">", ">=", "<", "<=".
enum class TypedComparisonOperator : uint8_t { Equal = 0, EqualEqual, NotEqual, Greater, GreaterEqual, Less, LessEqual };
// "and", "or".
enum class TypedLogicalOperator : uint8_t { And = 0, Or };

struct TypedWhereExpression;

struct TypedWhereComparison {
  std::string column;  // as written
  TypedComparisonOperator op = TypedComparisonOperator::Equal;
  JsonValue value;  // any JSON value; validation admits only scalars
};
struct TypedWhereNull {
  std::string column;
  bool negated = false;
};
struct TypedWhereLogical {
  TypedLogicalOperator op = TypedLogicalOperator::And;
  std::vector<TypedWhereExpression> operands;
};
struct TypedWhereNot {
  Box<TypedWhereExpression> operand;
};

struct TypedWhereExpression {
  using Comparison = TypedWhereComparison;
  using Null = TypedWhereNull;
  using Logical = TypedWhereLogical;
  using Not = TypedWhereNot;

  std::variant<Comparison, Null, Logical, Not> node;
};

}  // namespace tarnvel
