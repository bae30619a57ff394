/*
 * Checks a typed statement tree that was read, each validator handing its children a path extended
 * by member names and indexes, so a path p can grow into p.payload.then_action.statement.span and
 * the failure names that exact node. A statement is checked in a fixed order: its own span, origin
 * and apply references, then its keyword against the table, then its payload tag against the tag
 * the keyword requires, then the payload's contents. TV_TRY_STATUS stops at the first failure, so
 * later checks run only once earlier ones pass. Inline IF/ELSE actions call back into the
 * statement validator.
 */
#include "typed_ast/validate_payload.h"

#include <string_view>

#include "typed_ast/quoted_text.h"

namespace tarnvel {
namespace {

using Tag = TypedPayloadTag;

// Pairs a statement keyword with the payload tag it demands; the views point at the string
// literals of the table below.
struct KeywordRule {
  std::string_view kind;
  Tag tag;
};

// The statement keywords and the payload each requires; compared byte for
// byte. A deferred payload is accepted under any of them.
constexpr KeywordRule kKeywords[] = {
    {"DATA", Tag::Data},     {"SET", Tag::Source},    {"MERGE", Tag::Source}, {"WHERE", Tag::Where},
    {"ASSIGN", Tag::Assign}, {"SUM", Tag::Sum},       {"KEEP", Tag::NameList}, {"DROP", Tag::NameList},
    {"RETAIN", Tag::NameList}, {"BY", Tag::NameList}, {"LABEL", Tag::Label},  {"RENAME", Tag::Rename},
    {"OUTPUT", Tag::Output}, {"IF", Tag::If},         {"ELSE IF", Tag::If},   {"ELSE", Tag::Else},
    {"DO", Tag::Do},         {"ARRAY", Tag::Array},   {"DELETE", Tag::Delete}, {"STOP", Tag::Stop},
    {"END", Tag::End},       {"RUN", Tag::Run},       {"SKIPPED", Tag::Skipped},
};

// Linear scan with exact byte comparison, so "ELSE IF" matches only with one space and in
// capitals; "else if" or "ELSE  IF" gives nullptr.
const KeywordRule* find_keyword(std::string_view kind) {
  for (const KeywordRule& rule : kKeywords)
    if (rule.kind == kind) return &rule;
  return nullptr;
}

// For path "p", member ".names" and index 2 this gives "p.names[2]".
std::string indexed(const std::string& path, std::string_view member, size_t index) {
  return path + std::string(member) + "[" + std::to_string(index) + "]";
}

}  // namespace

Status validate_span(const TypedSpan& span, const std::string& path) {
  if (span.end < span.start) return fail(path + ".end must not precede " + path + ".start");
  if (span.line == 0 || span.column == 0) return fail(path + ".line and " + path + ".column are 1-based");
  if ((span.end_line && *span.end_line == 0) || (span.end_column && *span.end_column == 0))
    return fail(path + ".end_line and " + path + ".end_column are 1-based");
  return {};
}

// Call span first, so when both spans are bad only the call span is reported.
Status validate_apply_reference(const TypedApplyReference& ref, const std::string& path) {
  TV_TRY_STATUS(validate_span(ref.call_span, path + ".call_span"));
  return validate_span(ref.owner_span, path + ".owner_span");
}

// An absent origin passes; only a present one is checked.
Status validate_expression_spans(const TypedSpan& span, const std::optional<TypedSpan>& origin,
                                 const std::string& path) {
  TV_TRY_STATUS(validate_span(span, path + ".span"));
  if (origin) return validate_span(*origin, path + ".origin");
  return {};
}

// Own span and origin first, then only the variants holding sub-expressions or apply references
// are walked; any other variant has nothing further to check.
Status validate_typed_expression(const TypedExpression& expression, const std::string& path) {
  TV_TRY_STATUS(validate_expression_spans(expression.span(), expression.origin(), path));
  if (const auto* unary = std::get_if<TypedUnaryExpr>(&expression.node))
    return validate_typed_expression(*unary->operand, path + ".operand");
  if (const auto* binary = std::get_if<TypedBinaryExpr>(&expression.node)) {
    // Left before right, so when both sides fail the left is reported.
    TV_TRY_STATUS(validate_typed_expression(*binary->left, path + ".left"));
    return validate_typed_expression(*binary->right, path + ".right");
  }
  if (const auto* call = std::get_if<TypedCallExpr>(&expression.node)) {
    for (size_t k = 0; k < call->arguments.size(); ++k)
      TV_TRY_STATUS(validate_typed_expression(call->arguments[k], indexed(path, ".arguments", k)));
    return {};
  }
  if (const auto* subscript = std::get_if<TypedSubscriptExpr>(&expression.node)) {
    TV_TRY_STATUS(validate_typed_expression(*subscript->base, path + ".base"));
    return validate_typed_expression(*subscript->index, path + ".index");
  }
  if (const auto* concat = std::get_if<TypedConcatExpr>(&expression.node)) {
    // Counted before any part is walked, so a one-part concatenation fails here even if that part
    // is also bad.
    if (concat->parts.size() < 2) return fail(path + ".parts must contain at least two expressions");
    for (size_t k = 0; k < concat->parts.size(); ++k)
      TV_TRY_STATUS(validate_typed_expression(concat->parts[k], indexed(path, ".parts", k)));
    return {};
  }
  // No early return here: a deferred expression falls through to the final success once its apply
  // references pass.
  if (const auto* deferred = std::get_if<TypedDeferredExpr>(&expression.node)) {
    for (size_t k = 0; k < deferred->apply_references.size(); ++k)
      TV_TRY_STATUS(validate_apply_reference(deferred->apply_references[k], indexed(path, ".apply_references", k)));
  }
  return {};
}

// A name carries only its span; otherwise the target is the array-element alternative, whose index
// expression is checked before the element's own span.
Status validate_assignment_target(const TypedAssignmentTarget& target, const std::string& path) {
  if (const auto* name = std::get_if<TypedAssignmentName>(&target.node))
    return validate_span(name->span, path + ".span");
  const auto& element = std::get<TypedAssignmentArrayElement>(target.node);
  TV_TRY_STATUS(validate_typed_expression(element.index, path + ".index"));
  return validate_span(element.span, path + ".span");
}

// WHERE= trees carry no spans, so only their shape is checked: comparison values, non-empty
// logical operands, and NOT recursion; a missing-value test always passes.
Status validate_where_expression(const TypedWhereExpression& where, const std::string& path) {
  if (const auto* comparison = std::get_if<TypedWhereComparison>(&where.node)) {
    // Only the JSON kind of the value is tested; the column text is not, and JSON null is refused
    // like arrays and objects.
    switch (comparison->value.kind()) {
      case JsonKind::Null:
      case JsonKind::Array:
      case JsonKind::Object: return fail(path + ".value must be a JSON scalar");
      default: return {};
    }
  }
  if (const auto* logical = std::get_if<TypedWhereLogical>(&where.node)) {
    if (logical->operands.empty()) return fail(path + ".operands must not be empty for a logical WHERE expression");
    for (size_t k = 0; k < logical->operands.size(); ++k)
      TV_TRY_STATUS(validate_where_expression(logical->operands[k], indexed(path, ".operands", k)));
    return {};
  }
  if (const auto* negation = std::get_if<TypedWhereNot>(&where.node))
    return validate_where_expression(*negation->operand, path + ".operand");
  return {};
}

// Only the WHERE= tree is checked; options without one pass.
Status validate_dataset_options(const TypedDatasetOptions& options, const std::string& path) {
  if (options.where_expr) return validate_where_expression(*options.where_expr, path + ".where_expr");
  return {};
}

// For each reference its options go before its span; Data and Output pass the payload path itself,
// so their failures read payload[0]... while Source's read payload.refs[0]...
Status validate_dataset_references(const std::vector<TypedDatasetReference>& refs, const std::string& path) {
  for (size_t j = 0; j < refs.size(); ++j) {
    const std::string base = path + "[" + std::to_string(j) + "]";
    TV_TRY_STATUS(validate_dataset_options(refs[j].options, base + ".options"));
    TV_TRY_STATUS(validate_span(refs[j].span, base + ".span"));
  }
  return {};
}

// A nested statement goes through the full statement check, so it too needs a known keyword and a
// matching payload; a deferred action has only its span checked.
Status validate_inline_action(const TypedInlineAction& action, const std::string& path) {
  if (const auto* statement = std::get_if<TypedInlineStatement>(&action.node))
    return validate_typed_statement(*statement->statement, path + ".statement");
  return validate_span(std::get<TypedDeferredAction>(action.node).span, path + ".span");
}

Status validate_typed_statement(const TypedStatement& statement, const std::string& path) {
  TV_TRY_STATUS(validate_span(statement.span, path + ".span"));
  if (statement.origin) TV_TRY_STATUS(validate_span(*statement.origin, path + ".origin"));
  for (size_t j = 0; j < statement.apply_references.size(); ++j)
    TV_TRY_STATUS(validate_apply_reference(statement.apply_references[j], indexed(path, ".apply_references", j)));

  // Looked up only after the statement's spans pass, so a bad span is reported ahead of an unknown
  // keyword.
  const KeywordRule* rule = find_keyword(statement.kind);
  if (rule == nullptr) return fail(path + ".kind has unknown statement kind " + quoted_text(statement.kind));

  const TypedStatementPayload& payload = statement.payload;
  const std::string at = path + ".payload";
  // A deferred payload is accepted under any known keyword and skips the tag match; only its span
  // is checked.
  if (payload.tag() == Tag::Deferred) return validate_span(std::get<TypedDeferredAction>(payload.node).span, at + ".span");
  // For example kind "SET" with a data payload fails here, naming both the tag found and the
  // source tag the keyword requires.
  if (payload.tag() != rule->tag) {
    return fail(at + ".tag is " + quoted_text(typed_payload_tag_name(payload.tag())) + "; statement kind " +
                quoted_text(statement.kind) + " requires " + quoted_text(typed_payload_tag_name(rule->tag)));
  }

  switch (payload.tag()) {
    case Tag::Data: return validate_dataset_references(std::get<TypedDataPayload>(payload.node).outputs, at);
    case Tag::Output: return validate_dataset_references(std::get<TypedOutputPayload>(payload.node).targets, at);
    case Tag::Source: return validate_dataset_references(std::get<TypedSourcePayload>(payload.node).refs, at + ".refs");
    case Tag::Where: return validate_typed_expression(std::get<TypedWherePayload>(payload.node).condition, at + ".condition");
    case Tag::Assign: {
      const auto& assign = std::get<TypedAssignPayload>(payload.node);
      TV_TRY_STATUS(validate_assignment_target(assign.target, at + ".target"));
      return validate_typed_expression(assign.value, at + ".value");
    }
    case Tag::Sum: {
      const auto& sum = std::get<TypedSumPayload>(payload.node);
      TV_TRY_STATUS(validate_assignment_target(sum.target, at + ".target"));
      // The target is validated before its variant is tested, so a SUM into an array element whose
      // index is bad reports the index rather than the variant.
      if (!std::holds_alternative<TypedAssignmentName>(sum.target.node))
        return fail(at + ".target must use the name variant for SUM");
      return validate_typed_expression(sum.increment, at + ".increment");
    }
    case Tag::NameList: {
      const auto& names = std::get<TypedNameListPayload>(payload.node).names;
      for (size_t j = 0; j < names.size(); ++j) {
        // Each name's variant is tested before its spans, stopping at the first non-name.
        if (!std::holds_alternative<TypedNameExpr>(names[j].node))
          return fail(at + ".names[" + std::to_string(j) + "] must use the name expression variant");
        TV_TRY_STATUS(validate_typed_expression(names[j], indexed(at, ".names", j)));
      }
      return {};
    }
    case Tag::If: {
      const auto& branch = std::get<TypedIfPayload>(payload.node);
      TV_TRY_STATUS(validate_typed_expression(branch.condition, at + ".condition"));
      // An IF without an inline action passes once its condition does.
      if (branch.then_action) return validate_inline_action(*branch.then_action, at + ".then_action");
      return {};
    }
    case Tag::Else: {
      const auto& otherwise = std::get<TypedElsePayload>(payload.node);
      if (otherwise.action) return validate_inline_action(*otherwise.action, at + ".action");
      return {};
    }
    case Tag::Do: {
      const auto& loop = std::get<TypedDoPayload>(payload.node);
      // Counts the present members: 0 or 3 pass, so a loop variable and start without an end gives
      // 2 and fails; the loop variable has no span, so only the bounds are walked.
      const int present = int(loop.loop_var.has_value()) + int(loop.start.has_value()) + int(loop.end.has_value());
      if (present != 0 && present != 3)
        return fail(at + " DO loop variable and bounds must be all present or all null");
      if (loop.start) TV_TRY_STATUS(validate_typed_expression(*loop.start, at + ".start"));
      if (loop.end) TV_TRY_STATUS(validate_typed_expression(*loop.end, at + ".end"));
      return {};
    }
    // Only the span is checked; the declared size, variable names and flags pass as they are.
    case Tag::Array: return validate_span(std::get<TypedArrayPayload>(payload.node).span, at + ".span");
    // Label, Delete, Stop, End, Run and Skipped hold nothing to check; Deferred has already
    // returned above.
    default: return {};
  }
}

}  // namespace tarnvel
