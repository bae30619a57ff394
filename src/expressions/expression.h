// The evaluator's expression tree, built by the typed-program conversion and
// read by the evaluator. Each node owns its children.
//
// Trees can be very deep on one side (a long concatenation folds into one
// call node per part), so destruction never recurses: the destructor detaches
// the children and frees them from an explicit work list.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "expressions/value.h"

namespace tarnvel {

enum class BinaryOperator : uint8_t {
  Add = 0,
  Subtract,
  Multiply,
  Divide,
  Power,
  Modulo,
  And,
  Or,
  GreaterEqual,
  LessEqual,
  NotEqual,
  Equal,
  Greater,
  Less,
};

struct Expression;
using ExpressionPtr = std::unique_ptr<Expression>;

struct LiteralExpr {
  RuntimeValue value;
};
struct NameExpr {
  std::string name;  // as written
};
struct ArrayElementExpr {
  std::string array_name;  // as written
  ExpressionPtr index;
};
struct NotExpr {
  ExpressionPtr operand;
};
struct NegateExpr {
  ExpressionPtr operand;
};
struct DeferredExpr {
  std::string message;  // the deferred expression's native cause
};
struct BinaryExpr {
  ExpressionPtr left;
  ExpressionPtr right;
  BinaryOperator op;
};
struct CallExpr {
  std::string name;  // as written
  std::vector<ExpressionPtr> arguments;
};

enum class ExpressionKind : uint8_t { Literal = 0, Name, ArrayElement, Not, Negate, Deferred, Binary, Call };

struct Expression {
  std::variant<LiteralExpr, NameExpr, ArrayElementExpr, NotExpr, NegateExpr, DeferredExpr, BinaryExpr,
               CallExpr>
      node;

  template <typename Node>
  explicit Expression(Node n) : node(std::move(n)) {}
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;
  Expression(Expression&&) = default;
  Expression& operator=(Expression&&) = default;
  ~Expression();

  ExpressionKind kind() const { return static_cast<ExpressionKind>(node.index()); }

  template <typename Node>
  static ExpressionPtr make(Node n) {
    return std::make_unique<Expression>(std::move(n));
  }
};

// Moves the direct children of `expression` onto `out`, leaving it childless.
inline void detach_children(Expression& expression, std::vector<ExpressionPtr>& out) {
  if (auto* a = std::get_if<ArrayElementExpr>(&expression.node)) {
    if (a->index) out.push_back(std::move(a->index));
  } else if (auto* n = std::get_if<NotExpr>(&expression.node)) {
    if (n->operand) out.push_back(std::move(n->operand));
  } else if (auto* g = std::get_if<NegateExpr>(&expression.node)) {
    if (g->operand) out.push_back(std::move(g->operand));
  } else if (auto* b = std::get_if<BinaryExpr>(&expression.node)) {
    if (b->left) out.push_back(std::move(b->left));
    if (b->right) out.push_back(std::move(b->right));
  } else if (auto* c = std::get_if<CallExpr>(&expression.node)) {
    for (auto& argument : c->arguments)
      if (argument) out.push_back(std::move(argument));
    c->arguments.clear();
  }
}

inline Expression::~Expression() {
  std::vector<ExpressionPtr> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    ExpressionPtr next = std::move(pending.back());
    pending.pop_back();
    detach_children(*next, pending);
    // `next` is freed here with no children left.
  }
}

}  // namespace tarnvel
