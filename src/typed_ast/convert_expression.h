// convert_typed_expression: builds the evaluator's Expression from a typed
// expression. Literal lexemes are parsed into runtime values, the names
// true, false, none and null become constants, a unary minus folds into an
// integer literal where the result fits, and a concatenation of n parts
// becomes n - 1 left-nested calls of `__dsl_concat__`. Spans are dropped.
// Pure: the same input always gives the same tree or the same message.
#pragma once

#include "expressions/expression.h"
#include "support/result.h"
#include "typed_ast/typed_expression.h"

namespace tarnvel {

Result<ExpressionPtr> convert_typed_expression(const TypedExpression& expression);

// The evaluator's operator for a typed binary operator.
BinaryOperator to_binary_operator(TypedBinaryOperator op);

}  // namespace tarnvel
