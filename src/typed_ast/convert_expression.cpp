/*
 * Turns the typed expression tree into the evaluator's Expression tree node by node, stopping with
 * one text at the first node it cannot convert. Literal lexemes are parsed here: '.' becomes null,
 * quoted text loses its quotes, plain digits become signed or unsigned integers, decimals become
 * doubles, and formats become text or names. Names spelled true, false, none or null in any case
 * become literals, a unary minus folds into an integer literal where the result fits, and
 * concatenation chains become nested calls of __dsl_concat__.
 */
#include "typed_ast/convert_expression.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include "typed_ast/quoted_text.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

ExpressionPtr literal(RuntimeValue value) { return Expression::make(LiteralExpr{std::move(value)}); }

Result<ExpressionPtr> convert_missing(const std::string& lexeme) {
  // Only the lone '.' is a missing value; any other lexeme of this kind fails.
  if (lexeme == ".") return literal(RuntimeValue::null());
  return fail("invalid missing-value lexeme: " + quoted_text(lexeme));
}

Result<ExpressionPtr> convert_string(const std::string& lexeme) {
  const size_t n = lexeme.size();
  // A digits-and-points form ending with "." (such as 8. or .5.) stays
  // text as written.
  if (n >= 2 && lexeme.back() == '.' &&
      lexeme.find_first_not_of("0123456789.") == std::string::npos &&
      (is_ascii_digit(lexeme[0]) || (lexeme[0] == '.' && is_ascii_digit(lexeme[1])))) {
    // '8.' or '.5.' come back unchanged as text; '..' fails this test, since its second character
    // is not a digit, and then fails the quoted test as well.
    return literal(RuntimeValue::text(lexeme));
  }
  // Quoted: the quotes go, nothing inside is unescaped (doubled quotes stay).
  if (n >= 2 && (lexeme[0] == '\'' || lexeme[0] == '"') && lexeme.back() == lexeme[0])
    return literal(RuntimeValue::text(lexeme.substr(1, n - 2)));
  // An unmatched quote, a lone quote character (n must be at least 2) or unquoted text all fail.
  return fail("invalid quoted string literal: " + quoted_text(lexeme));
}

// A lexeme that from_chars found beyond the double range: whether it lies
// above (an infinity) or below (a zero). The lexeme holds only an optional
// "-", digits and one ".".
bool decimal_overflows(std::string_view digits) {
  // magnitude counts integer digits from the first nonzero one, or subtracts one for each zero
  // after the point before the first nonzero digit: '1' and 400 more digits give 401 (an
  // infinity), while '0.' followed by 400 zeros and a 1 gives -400 (a zero).
  int64_t magnitude = 0;
  bool significant = false;
  bool after_point = false;
  for (char c : digits) {
    if (c == '.') {
      after_point = true;
    } else if (is_ascii_digit(c)) {
      if (!significant && c != '0') significant = true;
      if (!after_point && significant) ++magnitude;
      if (after_point && !significant) --magnitude;
    }
  }
  // A lexeme of zeros only has no significant digit and counts as below the range.
  return significant && magnitude > 0;
}

Result<ExpressionPtr> convert_numeric(const std::string& lexeme) {
  const bool negative = !lexeme.empty() && lexeme[0] == '-';
  const std::string_view digits = std::string_view(lexeme).substr(negative ? 1 : 0);
  const char* const begin = lexeme.data();
  const char* const end = lexeme.data() + lexeme.size();

  // Digits after an optional '-' form an integer; from_chars reads from `begin`, so the '-' is
  // part of the parse, and '-9223372036854775808' fits int64 directly.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t value = 0;
    const auto parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc() && parsed.ptr == end) return literal(RuntimeValue::integer(value));
    // A negative value below the int64 range has no unsigned fallback.
    if (negative) return fail("invalid integer literal: " + lexeme);
    // A positive value past int64 is tried as uint64: '9223372036854775808' becomes unsigned 2^63,
    // and anything past 18446744073709551615 fails.
    uint64_t unsigned_value = 0;
    const auto wide = std::from_chars(begin, end, unsigned_value);
    if (wide.ec == std::errc() && wide.ptr == end) return literal(RuntimeValue::unsigned_int(unsigned_value));
    return fail("invalid integer literal: " + lexeme);
  }

  const bool has_point = digits.find('.') != std::string_view::npos;
  const bool has_digit = digits.find_first_of("0123456789") != std::string_view::npos;
  if (has_point && has_digit && digits.find_first_not_of("0123456789.") == std::string_view::npos) {
    // Two points, as in '1.2.3', fail before parsing.
    if (digits.find('.') != digits.rfind('.')) return fail("invalid number literal: " + lexeme);
    double value = 0.0;
    // The fixed format takes no exponent, which matches the character check above; '1.' and '.5'
    // both parse.
    const auto parsed = std::from_chars(begin, end, value, std::chars_format::fixed);
    // On result_out_of_range from_chars leaves value unset, so the sign and decimal_overflows
    // choose between an infinity and a signed zero.
    if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == end) {
      const double magnitude = decimal_overflows(digits) ? std::numeric_limits<double>::infinity() : 0.0;
      return literal(RuntimeValue::number(negative ? -magnitude : magnitude));
    }
    if (parsed.ec != std::errc() || parsed.ptr != end) return fail("invalid number literal: " + lexeme);
    return literal(RuntimeValue::number(value));
  }
  // Empty text, a lone '-', an exponent such as '1e5', or any other character lands here.
  return fail("invalid numeric literal: " + lexeme);
}

// A format name that starts like a name reaches the evaluator as a name, so
// that best12. reads as its own text unless a column of that name exists.
// The evaluator turns only names ending in "." into text; a format such as
// comma12.2 or z8.2 would read as missing there, so it stays text itself.
Result<ExpressionPtr> convert_format(const std::string& lexeme) {
  // 'best12.' gives a name; 'comma12.2' ends in a digit and '8.' starts with one, so both stay
  // text.
  if (!lexeme.empty() && (is_ascii_letter(lexeme[0]) || lexeme[0] == '_' || lexeme[0] == '$') &&
      lexeme.back() == '.')
    return Expression::make(NameExpr{lexeme});
  return literal(RuntimeValue::text(lexeme));
}

Result<ExpressionPtr> convert_literal(const TypedLiteralExpr& node) {
  switch (node.kind) {
    case TypedLiteralKind::Missing: return convert_missing(node.lexeme);
    case TypedLiteralKind::String: return convert_string(node.lexeme);
    case TypedLiteralKind::Numeric: return convert_numeric(node.lexeme);
    case TypedLiteralKind::Format: return convert_format(node.lexeme);
  }
  // A kind value outside the listed enumerators falls through the switch and is read as a format.
  return convert_format(node.lexeme);
}

Result<ExpressionPtr> convert_name(const TypedNameExpr& node) {
  // Only the comparison uses the lowered name, so 'TRUE' or 'Null' become literals, but a NameExpr
  // keeps the name as written.
  const std::string lower = unicode::to_lower(node.name);
  if (lower == "true") return literal(RuntimeValue::boolean(true));
  if (lower == "false") return literal(RuntimeValue::boolean(false));
  if (lower == "none" || lower == "null") return literal(RuntimeValue::null());
  return Expression::make(NameExpr{node.name});
}

// Unary minus folds into an integer literal when the negation fits; the
// unsigned 2^63 becomes the smallest signed integer.
ExpressionPtr negate(ExpressionPtr operand) {
  // Only integer and unsigned literals fold; a negated number or any other operand becomes a
  // NegateExpr.
  if (auto* lit = std::get_if<LiteralExpr>(&operand->node)) {
    const RuntimeValue& value = lit->value;
    // The smallest int64 is not folded, since its negation does not fit in int64; it becomes a
    // NegateExpr.
    if (value.kind() == ValueKind::Integer && value.as_integer() != std::numeric_limits<int64_t>::min())
      return literal(RuntimeValue::integer(-value.as_integer()));
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // Unsigned 2^63 negates to exactly the smallest int64 and unsigned 5 to integer -5; an
    // unsigned above 2^63 has no int64 negation and becomes a NegateExpr.
    if (value.kind() == ValueKind::Unsigned && value.as_unsigned() <= kMinMagnitude) {
      const uint64_t u = value.as_unsigned();
      return literal(RuntimeValue::integer(u == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                              : -static_cast<int64_t>(u)));
    }
  }
  return Expression::make(NegateExpr{std::move(operand)});
}

}  // namespace

BinaryOperator to_binary_operator(TypedBinaryOperator op) {
  // Maps by position: the enumerator whose value is N gives kTable[N], so this table must follow
  // the declaration order of TypedBinaryOperator.
  static constexpr BinaryOperator kTable[] = {
      BinaryOperator::Or,   BinaryOperator::And,      BinaryOperator::Equal,    BinaryOperator::NotEqual,
      BinaryOperator::Greater, BinaryOperator::GreaterEqual, BinaryOperator::Less, BinaryOperator::LessEqual,
      BinaryOperator::Add,  BinaryOperator::Subtract, BinaryOperator::Multiply, BinaryOperator::Divide,
      BinaryOperator::Power, BinaryOperator::Modulo,
  };
  return kTable[static_cast<size_t>(op)];
}

Result<ExpressionPtr> convert_typed_expression(const TypedExpression& expression) {
  // Recursion follows the typed tree, whose depth the document reader
  // bounds; the one unbounded dimension, the number of concatenated parts,
  // is folded in a loop.
  if (const auto* node = std::get_if<TypedLiteralExpr>(&expression.node)) return convert_literal(*node);
  if (const auto* node = std::get_if<TypedNameExpr>(&expression.node)) return convert_name(*node);
  if (const auto* node = std::get_if<TypedUnaryExpr>(&expression.node)) {
    // Children convert before their node is built, left before right, so the text of the first
    // child that fails is what the whole conversion returns.
    TV_ASSIGN_OR_RETURN(ExpressionPtr operand, convert_typed_expression(*node->operand));
    if (node->op == TypedUnaryOperator::Not) return Expression::make(NotExpr{std::move(operand)});
    return negate(std::move(operand));
  }
  if (const auto* node = std::get_if<TypedBinaryExpr>(&expression.node)) {
    TV_ASSIGN_OR_RETURN(ExpressionPtr left, convert_typed_expression(*node->left));
    TV_ASSIGN_OR_RETURN(ExpressionPtr right, convert_typed_expression(*node->right));
    return Expression::make(BinaryExpr{std::move(left), std::move(right), to_binary_operator(node->op)});
  }
  if (const auto* node = std::get_if<TypedCallExpr>(&expression.node)) {
    std::vector<ExpressionPtr> arguments;
    arguments.reserve(node->arguments.size());
    for (const TypedExpression& argument : node->arguments) {
      // Arguments convert in order, and the first one that fails ends the conversion.
      TV_ASSIGN_OR_RETURN(ExpressionPtr converted, convert_typed_expression(argument));
      arguments.push_back(std::move(converted));
    }
    return Expression::make(CallExpr{node->name, std::move(arguments)});
  }
  if (const auto* node = std::get_if<TypedSubscriptExpr>(&expression.node)) {
    TV_ASSIGN_OR_RETURN(ExpressionPtr base, convert_typed_expression(*node->base));
    // The base must itself convert to a name; a base that becomes a literal, such as 'true', or
    // any other expression fails before the index is converted.
    const auto* name = std::get_if<NameExpr>(&base->node);
    if (name == nullptr) return fail("typed subscript base must be a name");
    TV_ASSIGN_OR_RETURN(ExpressionPtr index, convert_typed_expression(*node->index));
    return Expression::make(ArrayElementExpr{name->name, std::move(index)});
  }
  if (const auto* node = std::get_if<TypedConcatExpr>(&expression.node)) {
    if (node->parts.size() < 2) return fail("typed concat requires at least two parts");
    // Folds to the left: parts a, b, c become __dsl_concat__(__dsl_concat__(a, b), c), each step a
    // call with two arguments.
    TV_ASSIGN_OR_RETURN(ExpressionPtr accumulator, convert_typed_expression(node->parts[0]));
    for (size_t i = 1; i < node->parts.size(); ++i) {
      TV_ASSIGN_OR_RETURN(ExpressionPtr part, convert_typed_expression(node->parts[i]));
      std::vector<ExpressionPtr> arguments;
      arguments.reserve(2);
      arguments.push_back(std::move(accumulator));
      arguments.push_back(std::move(part));
      accumulator = Expression::make(CallExpr{"__dsl_concat__", std::move(arguments)});
    }
    return accumulator;
  }
  // The remaining node kind is the deferred one, whose native_cause is carried into a
  // DeferredExpr.
  const auto& deferred = std::get<TypedDeferredExpr>(expression.node);
  return Expression::make(DeferredExpr{deferred.native_cause});
}

}  // namespace tarnvel
