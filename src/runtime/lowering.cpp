/*
 * Turns the typed program into the runtime program by walking it top-down and copying each part
 * into its runtime counterpart. lower_program lowers the effective output options first, then each
 * statement through lower_statement. lower_statement checks the statement's kind against its
 * payload alternative and then dispatches in lower_payload. Expression slots go through
 * convert_typed_expression, dataset WHERE options become WhereExpression trees, and inline IF/ELSE
 * actions recurse back into lower_statement. Every step returns a Result and the first failure
 * ends the whole lowering, so no partial program is returned.
 */
#include "runtime/lowering.h"

#include <algorithm>
#include <initializer_list>

#include "typed_ast/convert_expression.h"
#include "typed_ast/quoted_text.h"

namespace tarnvel {

namespace {

// Converts the expression first, so a conversion failure returns before any deferred details are
// read; the span always comes from the typed expression.
Result<RuntimeExpression> lower_expression_slot(const TypedExpression& typed) {
  TV_ASSIGN_OR_RETURN(ExpressionPtr expression, convert_typed_expression(typed));
  RuntimeExpression lowered;
  lowered.expression = std::move(expression);
  lowered.span = typed.span();
  // A Deferred node is still converted above; it is also flagged and keeps its display text and
  // WHERE syntax summary alongside the converted expression.
  if (const auto* deferred = std::get_if<TypedExpression::Deferred>(&typed.node)) {
    lowered.typed_deferred = true;
    lowered.deferred_display_text = deferred->display_text;
    lowered.deferred_where_syntax_summary = deferred->where_syntax_summary;
  }
  return lowered;
}

// Narrows an optional FIRSTOBS/OBS count to i64: absent stays absent, signed values pass through,
// and unsigned values must not exceed INT64_MAX. For example an unsigned 5 becomes 5, while
// 9223372036854775808 fails with "<option> value 9223372036854775808 is outside the native i64
// range", where option is the name the caller passes.
Result<std::optional<int64_t>> lower_obs(const std::optional<TypedInteger>& value, const char* option) {
  if (!value) return std::optional<int64_t>();
  if (const auto* signed_value = std::get_if<TypedInteger::Signed>(&value->value))
    return std::optional<int64_t>(signed_value->value);
  // std::get here takes the only other alternative to be Unsigned.
  const uint64_t unsigned_value = std::get<TypedInteger::Unsigned>(value->value).value;
  if (unsigned_value > static_cast<uint64_t>(INT64_MAX))
    return fail(std::string(option) + " value " + std::to_string(unsigned_value) + " is outside the native i64 range");
  return std::optional<int64_t>(static_cast<int64_t>(unsigned_value));
}

RenameMap lower_rename_map(const TypedRenameMap& map) { return RenameMap(map.begin(), map.end()); }

Result<RuntimeDatasetReference> lower_dataset_reference(const TypedDatasetReference& reference) {
  TV_ASSIGN_OR_RETURN(RuntimeDatasetOptions options, lower_dataset_options(reference.options));
  return RuntimeDatasetReference{reference.name, std::move(options), reference.span};
}

// Lowers references in order; the first reference whose options fail to lower aborts the whole
// list.
Result<std::vector<RuntimeDatasetReference>> lower_references(const std::vector<TypedDatasetReference>& references) {
  std::vector<RuntimeDatasetReference> lowered;
  lowered.reserve(references.size());
  for (const TypedDatasetReference& reference : references) {
    TV_ASSIGN_OR_RETURN(RuntimeDatasetReference one, lower_dataset_reference(reference));
    lowered.push_back(std::move(one));
  }
  return lowered;
}

// A plain name copies straight across; anything else is taken as an array element, whose index
// expression is lowered like any other expression slot and may itself fail.
Result<RuntimeAssignmentTarget> lower_assignment_target(const TypedAssignmentTarget& target) {
  if (const auto* name = std::get_if<TypedAssignmentTarget::Name>(&target.node))
    return RuntimeAssignmentTarget(RuntimeNameTarget{name->name, name->span});
  const auto& element = std::get<TypedAssignmentTarget::ArrayElement>(target.node);
  TV_ASSIGN_OR_RETURN(RuntimeExpression index, lower_expression_slot(element.index));
  return RuntimeAssignmentTarget(RuntimeArrayElementTarget{element.name, element.delimiter, std::move(index), element.span});
}

// Copies span, error kind, native cause, WHERE syntax summary and display text field for field;
// this step cannot fail.
RuntimeDeferred lower_deferred(const TypedDeferredAction& deferred) {
  return RuntimeDeferred{deferred.span, deferred.error_kind, deferred.native_cause, deferred.where_syntax_summary,
                         deferred.display_text};
}

// Exact, case-sensitive comparison against each accepted spelling; an empty list accepts nothing.
bool kind_is_one_of(const std::string& kind, std::initializer_list<std::string_view> accepted) {
  return std::any_of(accepted.begin(), accepted.end(), [&](std::string_view a) { return kind == a; });
}

// Maps a payload variant index to the statement keywords allowed for it, so a statement whose kind
// text disagrees with its payload is refused. The index is positional in the payload variant:
// index 1 accepts "SET" or "MERGE", index 5 any of "KEEP", "DROP", "RETAIN" or "BY", and every
// index above 17 accepts any kind. Reordering the variant's alternatives without updating these
// cases would make matching statements fail.
bool kind_accepted(const std::string& kind, size_t variant) {
  switch (variant) {
    case 0: return kind == "DATA";
    case 1: return kind_is_one_of(kind, {"SET", "MERGE"});
    case 2: return kind == "WHERE";
    case 3: return kind == "ASSIGN";
    case 4: return kind == "SUM";
    case 5: return kind_is_one_of(kind, {"KEEP", "DROP", "RETAIN", "BY"});
    case 6: return kind == "LABEL";
    case 7: return kind == "RENAME";
    case 8: return kind == "OUTPUT";
    case 9: return kind_is_one_of(kind, {"IF", "ELSE IF"});
    case 10: return kind == "ELSE";
    case 11: return kind == "DO";
    case 12: return kind == "ARRAY";
    case 13: return kind == "DELETE";
    case 14: return kind == "STOP";
    case 15: return kind == "END";
    case 16: return kind == "RUN";
    case 17: return kind == "SKIPPED";
    default: return true;  // deferred: any kind
  }
}

// Declared ahead because inline actions of IF and ELSE hold whole statements and lower them
// recursively.
Result<RuntimeStatement> lower_statement(const TypedStatement& typed);

// An absent action stays absent and a deferred one is copied through lower_deferred; an inline
// statement is lowered recursively and boxed in a unique_ptr.
Result<std::optional<RuntimeInlineAction>> lower_inline_action(const std::optional<TypedInlineAction>& action) {
  if (!action) return std::optional<RuntimeInlineAction>();
  if (const auto* deferred = std::get_if<TypedInlineAction::Deferred>(&action->node))
    return std::optional<RuntimeInlineAction>(RuntimeInlineAction{lower_deferred(*deferred)});
  const auto& inline_statement = std::get<TypedInlineAction::Statement>(action->node);
  TV_ASSIGN_OR_RETURN(RuntimeStatement statement, lower_statement(*inline_statement.statement));
  return std::optional<RuntimeInlineAction>(
      RuntimeInlineAction{std::make_unique<RuntimeStatement>(std::move(statement))});
}

// Dispatches on the payload alternative at compile time with if constexpr; any alternative not
// named in an earlier branch falls into the final else and is lowered as a deferred action.
Result<RuntimeStatementPayload> lower_payload(const TypedStatementPayload& typed) {
  using P = TypedStatementPayload;
  return std::visit(
      [](const auto& p) -> Result<RuntimeStatementPayload> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::Data>) {
          TV_ASSIGN_OR_RETURN(auto outputs, lower_references(p.outputs));
          return RuntimeStatementPayload(payload::Data{std::move(outputs)});
        } else if constexpr (std::is_same_v<T, P::Source>) {
          TV_ASSIGN_OR_RETURN(auto refs, lower_references(p.refs));
          // Only the references' own dataset options are lowered; indsname_var and end_var are
          // copied from the source options as they are.
          return RuntimeStatementPayload(payload::Source{std::move(refs), p.options.indsname_var, p.options.end_var});
        } else if constexpr (std::is_same_v<T, P::Where>) {
          TV_ASSIGN_OR_RETURN(auto condition, lower_expression_slot(p.condition));
          return RuntimeStatementPayload(payload::Where{std::move(condition)});
        } else if constexpr (std::is_same_v<T, P::Assign> || std::is_same_v<T, P::Sum>) {
          TV_ASSIGN_OR_RETURN(auto target, lower_assignment_target(p.target));
          if constexpr (std::is_same_v<T, P::Assign>) {
            TV_ASSIGN_OR_RETURN(auto value, lower_expression_slot(p.value));
            return RuntimeStatementPayload(payload::Assign{std::move(target), std::move(value)});
          } else {
            TV_ASSIGN_OR_RETURN(auto increment, lower_expression_slot(p.increment));
            return RuntimeStatementPayload(payload::Sum{std::move(target), std::move(increment)});
          }
        } else if constexpr (std::is_same_v<T, P::NameList>) {
          // Keeps only plain names: any entry that is not a typed Name expression fails the whole
          // statement.
          payload::NameList list;
          for (const TypedExpression& entry : p.names) {
            const auto* name = std::get_if<TypedExpression::Name>(&entry.node);
            if (name == nullptr) return fail("name-list lowering requires typed name expressions");
            list.names.push_back(RuntimeNameEntry{name->name, name->span, name->origin});
          }
          return RuntimeStatementPayload(std::move(list));
        } else if constexpr (std::is_same_v<T, P::Label>) {
          // Nothing from the typed label payload is carried into the runtime one.
          return RuntimeStatementPayload(payload::Label{});
        } else if constexpr (std::is_same_v<T, P::Rename>) {
          return RuntimeStatementPayload(payload::Rename{lower_rename_map(p.rename_map)});
        } else if constexpr (std::is_same_v<T, P::Output>) {
          TV_ASSIGN_OR_RETURN(auto targets, lower_references(p.targets));
          return RuntimeStatementPayload(payload::Output{std::move(targets)});
        } else if constexpr (std::is_same_v<T, P::If>) {
          TV_ASSIGN_OR_RETURN(auto condition, lower_expression_slot(p.condition));
          TV_ASSIGN_OR_RETURN(auto action, lower_inline_action(p.then_action));
          return RuntimeStatementPayload(payload::If{std::move(condition), std::move(action), p.is_subset, p.is_then_do});
        } else if constexpr (std::is_same_v<T, P::Else>) {
          TV_ASSIGN_OR_RETURN(auto action, lower_inline_action(p.action));
          return RuntimeStatementPayload(payload::Else{std::move(action)});
        } else if constexpr (std::is_same_v<T, P::Do>) {
          // Start and end are optional and are lowered only when present, so a DO without bounds
          // leaves both unset.
          payload::Do loop;
          loop.loop_var = p.loop_var;
          if (p.start) {
            TV_ASSIGN_OR_RETURN(auto start, lower_expression_slot(*p.start));
            loop.start = std::move(start);
          }
          if (p.end) {
            TV_ASSIGN_OR_RETURN(auto end, lower_expression_slot(*p.end));
            loop.end = std::move(end);
          }
          return RuntimeStatementPayload(std::move(loop));
        } else if constexpr (std::is_same_v<T, P::Array>) {
          return RuntimeStatementPayload(payload::Array{p.array_name, p.variables, p.span, p.declared_size,
                                                        p.wildcard_size, p.character_array});
        } else if constexpr (std::is_same_v<T, P::Delete>) {
          return RuntimeStatementPayload(payload::Delete{});
        } else if constexpr (std::is_same_v<T, P::Stop>) {
          return RuntimeStatementPayload(payload::Stop{});
        } else if constexpr (std::is_same_v<T, P::End>) {
          return RuntimeStatementPayload(payload::End{});
        } else if constexpr (std::is_same_v<T, P::Run>) {
          return RuntimeStatementPayload(payload::Run{});
        } else if constexpr (std::is_same_v<T, P::Skipped>) {
          return RuntimeStatementPayload(payload::Skipped{});
        } else {
          return RuntimeStatementPayload(lower_deferred(p));
        }
      },
      typed.node);
}

// The kind check runs before any expression is converted, so a mismatched statement fails without
// touching its payload; for example kind "END" paired with payload index 0 fails, because index 0
// accepts only "DATA".
Result<RuntimeStatement> lower_statement(const TypedStatement& typed) {
  if (!kind_accepted(typed.kind, typed.payload.node.index()))
    return fail("typed statement kind " + quoted_text(typed.kind) + " does not match its payload");
  TV_ASSIGN_OR_RETURN(RuntimeStatementPayload lowered, lower_payload(typed.payload));
  return RuntimeStatement{typed.span, typed.origin, typed.kind, typed.display_text, typed.apply_references,
                          std::move(lowered)};
}

}  // namespace

// Lowers a dataset WHERE tree recursively: comparisons get a runtime value built from their JSON
// scalar, null tests copy their fields, logical nodes lower each operand, and Not wraps its
// lowered operand in a unique_ptr.
Result<WhereExpression> lower_where_expression(const TypedWhereExpression& where) {
  if (const auto* comparison = std::get_if<TypedWhereExpression::Comparison>(&where.node)) {
    RuntimeValue value;
    const JsonValue& json = comparison->value;
    switch (json.kind()) {
      case JsonKind::Bool: value = RuntimeValue::boolean(json.as_bool()); break;
      case JsonKind::Signed: value = RuntimeValue::integer(json.as_signed()); break;
      // Unsigned JSON numbers that fit in i64 become ordinary integers, so 42 compares as the
      // signed 42; only values above INT64_MAX, such as 18446744073709551615, keep an unsigned
      // runtime value.
      case JsonKind::Unsigned:
        value = json.as_unsigned() <= static_cast<uint64_t>(INT64_MAX)
                    ? RuntimeValue::integer(static_cast<int64_t>(json.as_unsigned()))
                    : RuntimeValue::unsigned_int(json.as_unsigned());
        break;
      case JsonKind::Float: value = RuntimeValue::number(json.as_float()); break;
      case JsonKind::String: value = RuntimeValue::text(json.as_string()); break;
      // Every JSON kind not listed above is refused.
      default: return fail("typed WHERE value must be a JSON scalar");
    }
    // The operator is carried over by underlying value, so the typed and runtime comparison
    // operator enums must list their members in the same order; the same holds for the logical
    // operator below.
    return WhereExpression{WhereComparison{comparison->column,
                                           static_cast<WhereComparisonOperator>(comparison->op), std::move(value)}};
  }
  if (const auto* null_test = std::get_if<TypedWhereExpression::Null>(&where.node))
    return WhereExpression{WhereNull{null_test->column, null_test->negated}};
  if (const auto* logical = std::get_if<TypedWhereExpression::Logical>(&where.node)) {
    // Operands are lowered in order and the first failing operand fails the whole logical node; an
    // empty operand list lowers to an empty one.
    WhereLogical lowered{static_cast<WhereLogicalOperator>(logical->op), {}};
    for (const TypedWhereExpression& operand : logical->operands) {
      TV_ASSIGN_OR_RETURN(WhereExpression one, lower_where_expression(operand));
      lowered.operands.push_back(std::move(one));
    }
    return WhereExpression{std::move(lowered)};
  }
  // Any node that is not Comparison, Null or Logical is taken as Not by std::get.
  const auto& negation = std::get<TypedWhereExpression::Not>(where.node);
  TV_ASSIGN_OR_RETURN(WhereExpression operand, lower_where_expression(*negation.operand));
  return WhereExpression{WhereNot{std::make_unique<WhereExpression>(std::move(operand))}};
}

// Lowers WHERE only when present, then narrows FIRSTOBS before OBS, so a bad FIRSTOBS is the error
// reported when both are out of range.
Result<RuntimeDatasetOptions> lower_dataset_options(const TypedDatasetOptions& options) {
  RuntimeDatasetOptions lowered;
  lowered.in_var = options.in_var;
  lowered.keep_vars = options.keep_vars;
  lowered.drop_vars = options.drop_vars;
  if (options.where_expr) {
    TV_ASSIGN_OR_RETURN(WhereExpression where, lower_where_expression(*options.where_expr));
    lowered.where_expr = std::move(where);
  }
  lowered.rename_map = lower_rename_map(options.rename_map);
  TV_ASSIGN_OR_RETURN(lowered.firstobs, lower_obs(options.firstobs, "FIRSTOBS"));
  TV_ASSIGN_OR_RETURN(lowered.obs, lower_obs(options.obs, "OBS"));
  return lowered;
}

// Each effective output option set is lowered before any statement, so an invalid option fails
// before statement lowering begins.
Result<RuntimeProgram> lower_program(const TypedAstPayload& typed) {
  RuntimeProgram program;
  program.output_targets = typed.output_targets;
  program.default_target = typed.default_target;
  for (const auto& [name, options] : typed.effective_output_options) {
    TV_ASSIGN_OR_RETURN(RuntimeDatasetOptions lowered, lower_dataset_options(options));
    program.effective_output_options.emplace(name, std::move(lowered));
  }
  // Statements keep their order; the first statement that fails ends the lowering with its error.
  program.statements.reserve(typed.statements.size());
  for (const TypedStatement& statement : typed.statements) {
    TV_ASSIGN_OR_RETURN(RuntimeStatement lowered, lower_statement(statement));
    program.statements.push_back(std::move(lowered));
  }
  program.version = typed.version;
  program.suppress_implicit_output = typed.suppress_implicit_output;
  return program;
}

}  // namespace tarnvel
