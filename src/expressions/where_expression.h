// The lowered dataset WHERE= tree of an output target: built by lowering,
// evaluated by expressions/dataset_where.h. Nesting is bounded by the
// document reader, so plain ownership is enough here.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "expressions/value.h"

namespace tarnvel {

// In the order of the typed comparison operators: "=", "==", "!=", ">", ">=", "<", "<=".
enum class WhereComparisonOperator : uint8_t { Eq = 0, EqEq, NotEq, Greater, GreaterEq, Less, LessEq };
enum class WhereLogicalOperator : uint8_t { And = 0, Or };

struct WhereExpression;

struct WhereComparison {
  std::string column;  // as written
  WhereComparisonOperator op;
  RuntimeValue value;
};
struct WhereNull {
  std::string column;
  bool negated = false;
};
struct WhereLogical {
  WhereLogicalOperator op;
  std::vector<WhereExpression> operands;
};
struct WhereNot {
  std::unique_ptr<WhereExpression> operand;
};

struct WhereExpression {
  std::variant<WhereComparison, WhereNull, WhereLogical, WhereNot> node;
};

}  // namespace tarnvel
