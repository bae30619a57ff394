/*
 * Checks that a Result carries either a value or its error text, and that TV_ASSIGN_OR_RETURN
 * passes an error on unchanged. It also checks that a million-deep left-nested expression tree can
 * be destroyed.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include "expressions/expression.h"

namespace tarnvel {
namespace {

Result<int> parse_positive(int x) {
  if (x <= 0) return fail("not positive: " + std::to_string(x));
  return x;
}

Result<int> doubled(int x) {
  // On failure this returns the inner error as it stands, so doubled(-1) yields "not positive: -1"
  // and never reaches the multiplication.
  TV_ASSIGN_OR_RETURN(int value, parse_positive(x));
  return value * 2;
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(doubled(4).value(), 8);
  Result<int> bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not positive: -1");
}

// A left fold of a very long concatenation must be freed without recursion.
TEST(Expression, DeepLeftFoldIsFreedIteratively) {
  ExpressionPtr tree = Expression::make(LiteralExpr{RuntimeValue::text("a")});
  // Each step puts the previous tree in the first argument, building a left spine a million calls
  // deep.
  for (int i = 0; i < 1'000'000; ++i) {
    CallExpr call{"__dsl_concat__", {}};
    call.arguments.push_back(std::move(tree));
    call.arguments.push_back(Expression::make(LiteralExpr{RuntimeValue::text("b")}));
    tree = Expression::make(std::move(call));
  }
  tree.reset();
  SUCCEED();
}

}  // namespace
}  // namespace tarnvel
