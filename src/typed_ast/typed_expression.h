// The typed expression tree of the program document. Every variant carries
// its `span` and optional `origin`; literals keep their source lexeme. A node
// owns its children and copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "typed_ast/box.h"
#include "typed_ast/typed_document.h"

namespace tarnvel {

// "missing", "string", "numeric", "format".
enum class TypedLiteralKind : uint8_t { Missing = 0, String, Numeric, Format };
// "not", "-".
enum class TypedUnaryOperator : uint8_t { Not = 0, Negate };
// In document order: "or", "and", "==", "!=", ">", ">=", "<", "<=", "+", "-",
// "*", "/", "**", "mod".
enum class TypedBinaryOperator : uint8_t {
  // Or is 0 and the rest count up in the document order listed above, so each value is its index
  // in that list: Add is 8 and Modulo is 13.
  Or = 0,
  And,
  Equal,
  NotEqual,
  Greater,
  GreaterEqual,
  Less,
  LessEqual,
  Add,
  Subtract,
  Multiply,
  Divide,
  Power,
  Modulo,
};

// Declared ahead so that the node structs can hold Box and vector members of it before its variant
// is defined.
struct TypedExpression;

struct TypedLiteralExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  TypedLiteralKind kind = TypedLiteralKind::Missing;
  std::string lexeme;  // exactly as read
};
struct TypedNameExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  std::string name;
};
struct TypedUnaryExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  TypedUnaryOperator op = TypedUnaryOperator::Not;
  Box<TypedExpression> operand;
};
struct TypedBinaryExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  TypedBinaryOperator op = TypedBinaryOperator::Or;
  Box<TypedExpression> left;
  Box<TypedExpression> right;
};
struct TypedCallExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  std::string name;  // as written
  // std::vector allows an incomplete element type here since C++17. The element type is complete
  // once TypedExpression is defined below.
  std::vector<TypedExpression> arguments;
};
struct TypedSubscriptExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  Box<TypedExpression> base;
  Box<TypedExpression> index;
};
struct TypedConcatExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  std::vector<TypedExpression> parts;
};
// Holds only texts and apply references, with no child expressions, unlike the operator nodes.
struct TypedDeferredExpr {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  std::string error_kind;
  std::string native_cause;
  std::string where_syntax_summary;
  std::string display_text;
  std::vector<TypedApplyReference> apply_references;
};

struct TypedExpression {
  using Literal = TypedLiteralExpr;
  using Name = TypedNameExpr;
  using Unary = TypedUnaryExpr;
  using Binary = TypedBinaryExpr;
  using Call = TypedCallExpr;
  using Subscript = TypedSubscriptExpr;
  using Concat = TypedConcatExpr;
  using Deferred = TypedDeferredExpr;

  // The order of the alternatives fixes each one's index: Literal is 0 and Deferred is 7.
  std::variant<Literal, Name, Unary, Binary, Call, Subscript, Concat, Deferred> node;

  // Works through std::visit because every alternative has a span member, so an alternative added
  // without one stops compiling. The returned reference lasts as long as this node.
  const TypedSpan& span() const {
    return std::visit([](const auto& n) -> const TypedSpan& { return n.span; }, node);
  }
  // Follows the same pattern as span() and returns the alternative's own optional, so its
  // emptiness passes through unchanged.
  const std::optional<TypedSpan>& origin() const {
    return std::visit([](const auto& n) -> const std::optional<TypedSpan>& { return n.origin; }, node);
  }
};

}  // namespace tarnvel
