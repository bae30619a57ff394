// Terse builders of expression trees for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "expressions/expression.h"

namespace tarnvel::test {

inline ExpressionPtr lit(RuntimeValue value) { return Expression::make(LiteralExpr{std::move(value)}); }
inline ExpressionPtr name(std::string n) { return Expression::make(NameExpr{std::move(n)}); }
// Only the index is an expression; the array name stays a plain string.
inline ExpressionPtr element(std::string array, ExpressionPtr index) {
  return Expression::make(ArrayElementExpr{std::move(array), std::move(index)});
}
inline ExpressionPtr not_(ExpressionPtr operand) { return Expression::make(NotExpr{std::move(operand)}); }
inline ExpressionPtr neg(ExpressionPtr operand) { return Expression::make(NegateExpr{std::move(operand)}); }
inline ExpressionPtr deferred(std::string message) { return Expression::make(DeferredExpr{std::move(message)}); }
// Takes left, op, right in reading order, while BinaryExpr is built with both operands first and
// the operator last.
inline ExpressionPtr bin(ExpressionPtr left, BinaryOperator op, ExpressionPtr right) {
  return Expression::make(BinaryExpr{std::move(left), std::move(right), op});
}
// Moves each argument into the vector in order. With no arguments it builds an empty call such as
// call("vname").
template <typename... Args>
ExpressionPtr call(std::string function, Args... args) {
  std::vector<ExpressionPtr> arguments;
  (arguments.push_back(std::move(args)), ...);
  return Expression::make(CallExpr{std::move(function), std::move(arguments)});
}

}  // namespace tarnvel::test
