// The record and union readers of the typed program document. Each record
// reader is a template over the side it reads from (record_sides.h), so the
// records that occur both in the text and inside a buffered union read
// alike; everything nested in a tagged union is read from its buffered
// value. Recursion follows the document's nesting, which the reader's
// nesting allowance bounds.
#include "typed_ast/read_payload.h"

#include <cstdint>
#include <limits>
#include <new>

#include "typed_ast/record_sides.h"

namespace tarnvel {
namespace {

// Offsets, lines and columns are read as "usize" with this bound, so the only limit on them is the
// 64-bit unsigned range.
constexpr uint64_t kUsizeMax = std::numeric_limits<uint64_t>::max();
// Used only for the root "version", which is read as "u32" and then narrowed to uint32_t.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// --- Field lists, in declared order ----------------------------------------

constexpr std::string_view kRootFields[] = {"version", "output_targets", "default_target",
                                            "suppress_implicit_output", "effective_output_options", "statements"};
// A name's position in a field list is the index i passed to the record callback. So case 0 of
// read_root is "version" and its default is "statements". Reordering a list without its switch
// would store fields into the wrong members.
constexpr RecordLayout kRootRecord{"struct TypedAstPayload", kRootFields, 6};

constexpr std::string_view kStatementFields[] = {"kind", "payload", "display_text", "span", "origin",
                                                 "apply_references"};
// payload (index 1) is the tagged union read by read_payload, and origin (index 4) is the
// statement's only nullable span.
constexpr RecordLayout kStatementRecord{"struct TypedStatement", kStatementFields, 6};

constexpr std::string_view kSpanFields[] = {"start", "end", "line", "column", "end_line", "end_column", "source_id"};
// end_line and end_column (indices 4 and 5) are the only nullable span fields. source_id (index 6)
// is reached through the default branch of read_span.
constexpr RecordLayout kSpanRecord{"struct TypedSpan", kSpanFields, 7};

constexpr std::string_view kApplyFields[] = {"target", "call_span", "owner_span"};
constexpr RecordLayout kApplyRecord{"struct TypedApplyReference", kApplyFields, 3};

constexpr std::string_view kDatasetRefFields[] = {"name", "options", "span"};
constexpr RecordLayout kDatasetRefRecord{"struct TypedDatasetReference", kDatasetRefFields, 3};

constexpr std::string_view kOptionsFields[] = {"in_var",     "keep_vars", "drop_vars", "where_expr",
                                               "rename_map", "firstobs",  "obs"};
constexpr RecordLayout kOptionsRecord{"struct TypedDatasetOptions", kOptionsFields, 7};

constexpr std::string_view kStatementOptionsFields[] = {"indsname_var", "end_var"};
constexpr RecordLayout kStatementOptionsRecord{"struct TypedStatementOptions", kStatementOptionsFields, 2};

// --- Unions ----------------------------------------------------------------

constexpr UnionLayout kPayloadUnion{"tag", "internally tagged enum TypedStatementPayload", kTypedPayloadTagNames, 19};

// A tag's position here becomes tagged.variant. That value indexes kExpressionVariants and picks
// the case in read_expression, so "deferred" (7) lands in the default branch.
constexpr std::string_view kExpressionTags[] = {"literal", "name",      "unary",  "binary",
                                                "call",    "subscript", "concat", "deferred"};
constexpr UnionLayout kExpressionUnion{"tag", "internally tagged enum TypedExpression", kExpressionTags, 8};

constexpr std::string_view kWhereTags[] = {"comparison", "null", "logical", "not"};
// WHERE= conditions name their variant under "kind", whereas the other unions use "tag". The
// variant index picks an entry of kWhereVariants.
constexpr UnionLayout kWhereUnion{"kind", "internally tagged enum TypedWhereExpression", kWhereTags, 4};

// read_assignment_target tests only for variant 0, so "array_element" is handled as every other
// case.
constexpr std::string_view kTargetTags[] = {"name", "array_element"};
constexpr UnionLayout kTargetUnion{"tag", "internally tagged enum TypedAssignmentTarget", kTargetTags, 2};

constexpr std::string_view kInlineTags[] = {"statement", "deferred"};
constexpr UnionLayout kInlineUnion{"tag", "internally tagged enum TypedInlineAction", kInlineTags, 2};

// --- Variants --------------------------------------------------------------

constexpr std::string_view kNoFields[] = {""};

// Every expression variant begins with "span" and "origin". read_expression_node sends indices 0
// and 1 to read_expression_spans and passes only indices from 2 upward to the variant's own
// callback.
constexpr std::string_view kLiteralFields[] = {"span", "origin", "kind", "lexeme"};
constexpr std::string_view kNameFields[] = {"span", "origin", "name"};
constexpr std::string_view kUnaryFields[] = {"span", "origin", "operator", "operand"};
constexpr std::string_view kBinaryFields[] = {"span", "origin", "operator", "left", "right"};
constexpr std::string_view kCallFields[] = {"span", "origin", "name", "arguments"};
constexpr std::string_view kSubscriptFields[] = {"span", "origin", "base", "index"};
constexpr std::string_view kConcatFields[] = {"span", "origin", "parts"};
constexpr std::string_view kDeferredExprFields[] = {"span",         "origin",      "error_kind",      "native_cause",
                                                    "where_syntax_summary", "display_text", "apply_references"};
// Entries follow the order of kExpressionTags, and each count equals the length of its field list.
constexpr RecordLayout kExpressionVariants[] = {
    {"struct variant TypedExpression::Literal", kLiteralFields, 4},
    {"struct variant TypedExpression::Name", kNameFields, 3},
    {"struct variant TypedExpression::Unary", kUnaryFields, 4},
    {"struct variant TypedExpression::Binary", kBinaryFields, 5},
    {"struct variant TypedExpression::Call", kCallFields, 4},
    {"struct variant TypedExpression::Subscript", kSubscriptFields, 4},
    {"struct variant TypedExpression::Concat", kConcatFields, 3},
    {"struct variant TypedExpression::Deferred", kDeferredExprFields, 7},
};

constexpr std::string_view kComparisonFields[] = {"column", "operator", "value"};
constexpr std::string_view kNullFields[] = {"column", "negated"};
constexpr std::string_view kLogicalFields[] = {"operator", "operands"};
constexpr std::string_view kNotFields[] = {"operand"};
// Indexed by tagged.variant in read_where_variant, in kWhereTags order. "not" (3) is the default
// branch there.
constexpr RecordLayout kWhereVariants[] = {
    {"struct variant TypedWhereExpression::Comparison", kComparisonFields, 3},
    {"struct variant TypedWhereExpression::Null", kNullFields, 2},
    {"struct variant TypedWhereExpression::Logical", kLogicalFields, 2},
    {"struct variant TypedWhereExpression::Not", kNotFields, 1},
};

constexpr std::string_view kTargetNameFields[] = {"name", "span"};
constexpr std::string_view kTargetElementFields[] = {"name", "delimiter", "index", "span"};
constexpr RecordLayout kTargetVariants[] = {
    {"struct variant TypedAssignmentTarget::Name", kTargetNameFields, 2},
    {"struct variant TypedAssignmentTarget::ArrayElement", kTargetElementFields, 4},
};

// Shared by TypedInlineAction::Deferred and TypedStatementPayload::Deferred. Both are read by
// read_deferred_action, so the two variants differ only in the RecordLayout name passed with them.
constexpr std::string_view kDeferredActionFields[] = {"error_kind", "native_cause", "where_syntax_summary", "span",
                                                      "display_text"};
constexpr std::string_view kInlineStatementFields[] = {"statement"};
constexpr RecordLayout kInlineVariants[] = {
    {"struct variant TypedInlineAction::Statement", kInlineStatementFields, 1},
    {"struct variant TypedInlineAction::Deferred", kDeferredActionFields, 5},
};

constexpr std::string_view kDataFields[] = {"outputs"};
constexpr std::string_view kSourceFields[] = {"refs", "options"};
constexpr std::string_view kWherePayloadFields[] = {"condition"};
constexpr std::string_view kAssignFields[] = {"target", "value"};
constexpr std::string_view kSumFields[] = {"target", "increment"};
constexpr std::string_view kNameListFields[] = {"names"};
constexpr std::string_view kRenameFields[] = {"rename_map"};
constexpr std::string_view kOutputFields[] = {"targets"};
constexpr std::string_view kIfFields[] = {"condition", "then_action", "is_subset", "is_then_do"};
constexpr std::string_view kElseFields[] = {"action"};
constexpr std::string_view kDoFields[] = {"loop_var", "start", "end"};
constexpr std::string_view kArrayFields[] = {"array_name",    "variables",     "span",
                                             "declared_size", "wildcard_size", "character_array"};
// Indexed by tagged.variant and also cast to TypedPayloadTag in read_payload_variant, so this
// order must match that enumeration. The fieldless variants pair kNoFields with a count of 0,
// because a C++ array cannot have zero elements.
constexpr RecordLayout kPayloadVariants[] = {
    {"struct variant TypedStatementPayload::Data", kDataFields, 1},
    {"struct variant TypedStatementPayload::Source", kSourceFields, 2},
    {"struct variant TypedStatementPayload::Where", kWherePayloadFields, 1},
    {"struct variant TypedStatementPayload::Assign", kAssignFields, 2},
    {"struct variant TypedStatementPayload::Sum", kSumFields, 2},
    {"struct variant TypedStatementPayload::NameList", kNameListFields, 1},
    {"struct variant TypedStatementPayload::Label", kNoFields, 0},
    {"struct variant TypedStatementPayload::Rename", kRenameFields, 1},
    {"struct variant TypedStatementPayload::Output", kOutputFields, 1},
    {"struct variant TypedStatementPayload::If", kIfFields, 4},
    {"struct variant TypedStatementPayload::Else", kElseFields, 1},
    {"struct variant TypedStatementPayload::Do", kDoFields, 3},
    {"struct variant TypedStatementPayload::Array", kArrayFields, 6},
    {"struct variant TypedStatementPayload::Delete", kNoFields, 0},
    {"struct variant TypedStatementPayload::Stop", kNoFields, 0},
    {"struct variant TypedStatementPayload::End", kNoFields, 0},
    {"struct variant TypedStatementPayload::Run", kNoFields, 0},
    {"struct variant TypedStatementPayload::Skipped", kNoFields, 0},
    {"struct variant TypedStatementPayload::Deferred", kDeferredActionFields, 5},
};

// --- Name enumerations -----------------------------------------------------

constexpr std::string_view kLiteralKinds[] = {"missing", "string", "numeric", "format"};
// read_name_enum turns a name's index in these lists into its enumerator through static_cast, so
// each list must follow its enum's declared order. "-" appears in both the unary and the binary
// list as separate values.
constexpr std::string_view kUnaryOperators[] = {"not", "-"};
constexpr std::string_view kBinaryOperators[] = {"or", "and", "==", "!=", ">", ">=", "<",
                                                 "<=", "+",   "-",  "*",  "/", "**", "mod"};
// "=" and "==" are both accepted and become distinct TypedComparisonOperator values, indices 0 and
// 1.
constexpr std::string_view kComparisonOperators[] = {"=", "==", "!=", ">", ">=", "<", "<="};
constexpr std::string_view kLogicalOperators[] = {"and", "or"};
// Index 0, 1 or 2 becomes the TypedArrayDelimiter of an array element target.
constexpr std::string_view kDelimiters[] = {"(", "[", "{"};

// A name enumeration: a string naming a variant, or an object with exactly
// that one key whose value is null or an empty object. Occurs only inside
// buffered values.
template <typename Enum, size_t N>
ReadResult<Enum> read_name_enum(BufferedSide side, const std::string_view (&names)[N]) {
  JsonValue& v = side.value();
  // A linear search. An unknown name fails with a message built from that name and all N allowed
  // names.
  auto lookup = [&](const std::string& name) -> ReadResult<Enum> {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == name) return static_cast<Enum>(i);
    return read_failure(unknown_variant_message(name, names, N));
  };
  // Example with kLogicalOperators: "or" gives TypedLogicalOperator 1, and so do {"or": null} and
  // {"or": {}}. {"or": 1} fails as not a unit, while {} and {"and": null, "or": null} fail the
  // single-key check.
  if (v.kind() == JsonKind::String) return lookup(v.as_string());
  if (v.kind() == JsonKind::Object) {
    JsonObject& members = v.as_object();
    if (members.size() != 1) return read_failure(invalid_value_message("map", "map with a single key"));
    // The key is matched before its value is checked, so an unknown key is reported even when its
    // value is also wrong.
    TV_ASSIGN_OR_RETURN(const Enum value, lookup(members.front().key));
    const JsonValue& unit = members.front().value;
    const bool is_unit =
        unit.kind() == JsonKind::Null || (unit.kind() == JsonKind::Object && unit.as_object().empty());
    if (!is_unit) return read_failure(invalid_type_message(describe_json_value(unit), "unit"));
    return value;
  }
  // Numbers, booleans, arrays and null all end here with the type-mismatch message.
  return read_failure(invalid_type_message(describe_json_value(v), "string or map"));
}

// --- Shared records --------------------------------------------------------

template <typename Side>
ReadResult<uint64_t> read_offset(Side side) {
  // A named helper, so that nullable reads can take it as a function, as in
  // f.nullable(read_offset<Side>).
  return side.unsigned_integer("usize", kUsizeMax);
}

template <typename Side>
ReadResult<std::string> read_text(Side side) {
  return side.string();
}

template <typename Side>
ReadResult<TypedSpan> read_span(Side side) {
  // The span starts default-built, and side.record fills one member per field index. The span is
  // returned only when the record's status is success.
  TypedSpan span;
  TV_TRY_STATUS(side.record(kSpanRecord, [&](size_t i, Side f) -> ReadStatus {
    switch (i) {
      case 0: return store(span.start, read_offset(f));
      case 1: return store(span.end, read_offset(f));
      case 2: return store(span.line, read_offset(f));
      case 3: return store(span.column, read_offset(f));
      case 4: return store(span.end_line, f.nullable(read_offset<Side>));
      case 5: return store(span.end_column, f.nullable(read_offset<Side>));
      default: return store(span.source_id, f.string());
    }
  }));
  return span;
}

template <typename Side>
ReadResult<TypedApplyReference> read_apply_reference(Side side) {
  TypedApplyReference ref;
  TV_TRY_STATUS(side.record(kApplyRecord, [&](size_t i, Side f) -> ReadStatus {
    switch (i) {
      case 0: return store(ref.target, f.string());
      case 1: return store(ref.call_span, read_span(f));
      default: return store(ref.owner_span, read_span(f));
    }
  }));
  return ref;
}

// Examples: 5 gives Signed 5, -3 gives Signed -3, and 2^63 exceeds the int64_t maximum, so it
// stays Unsigned. Only values above 2^63 - 1 ever take the Unsigned form.
ReadResult<TypedInteger> typed_integer_from(const JsonValue& v) {
  if (v.kind() == JsonKind::Unsigned) {
    if (v.as_unsigned() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return TypedInteger{TypedInteger::Signed{static_cast<int64_t>(v.as_unsigned())}};
    return TypedInteger{TypedInteger::Unsigned{v.as_unsigned()}};
  }
  if (v.kind() == JsonKind::Signed) return TypedInteger{TypedInteger::Signed{v.as_signed()}};
  // Any other JSON kind, such as a string, boolean or array, fails with kTypedIntegerMismatch.
  return read_failure(std::string(kTypedIntegerMismatch));
}

// The integer is taken whole as a value first, then matched.
template <typename Side>
ReadResult<TypedInteger> read_integer(Side side) {
  // Taking the value whole lets its JSON kind choose between the Signed and Unsigned forms,
  // whichever side it comes from.
  TV_ASSIGN_OR_RETURN(const JsonValue value, side.whole_value());
  return typed_integer_from(value);
}

// --- WHERE= conditions -----------------------------------------------------

ReadResult<TypedWhereExpression> read_where_variant(TaggedValue tagged);

template <typename Side>
ReadResult<TypedWhereExpression> read_where(Side side) {
  // side.tagged matches the "kind" key against kWhereTags and leaves the remaining members in
  // tagged.rest, so read_where_variant reads every variant body through a BufferedSide.
  TV_ASSIGN_OR_RETURN(TaggedValue tagged, side.tagged(kWhereUnion));
  return read_where_variant(std::move(tagged));
}

ReadResult<TypedWhereExpression> read_where_variant(TaggedValue tagged) {
  BufferedSide rest(tagged.rest);
  // tagged.variant, the tag's position in kWhereTags, selects both the layout and the case below.
  const RecordLayout& layout = kWhereVariants[tagged.variant];
  switch (tagged.variant) {
    case 0: {
      TypedWhereComparison node;
      TV_TRY_STATUS(rest.record(layout, [&](size_t i, BufferedSide f) -> ReadStatus {
        switch (i) {
          case 0: return store(node.column, f.string());
          case 1: return store(node.op, read_name_enum<TypedComparisonOperator>(f, kComparisonOperators));
          // The comparison value is kept as the raw JSON value, and its kind is not checked here.
          default: return store(node.value, f.whole_value());
        }
      }));
      return TypedWhereExpression{std::move(node)};
    }
    case 1: {
      TypedWhereNull node;
      TV_TRY_STATUS(rest.record(layout, [&](size_t i, BufferedSide f) -> ReadStatus {
        if (i == 0) return store(node.column, f.string());
        return store(node.negated, f.boolean());
      }));
      return TypedWhereExpression{std::move(node)};
    }
    case 2: {
      TypedWhereLogical node;
      TV_TRY_STATUS(rest.record(layout, [&](size_t i, BufferedSide f) -> ReadStatus {
        if (i == 0) return store(node.op, read_name_enum<TypedLogicalOperator>(f, kLogicalOperators));
        // Each operand is a full tagged WHERE= condition, so a logical node recurses through
        // read_where once per list element.
        return store(node.operands, f.list(read_where<BufferedSide>));
      }));
      return TypedWhereExpression{std::move(node)};
    }
    default: {
      TypedWhereNot node;
      // Not has a single field, so the index is ignored. The operand is read unboxed and then
      // moved into the Box that TypedWhereNot holds.
      TV_TRY_STATUS(rest.record(layout, [&](size_t, BufferedSide f) -> ReadStatus {
        TV_ASSIGN_OR_RETURN(TypedWhereExpression operand, read_where(f));
        node.operand = Box<TypedWhereExpression>(std::move(operand));
        return {};
      }));
      return TypedWhereExpression{std::move(node)};
    }
  }
}

// --- Dataset options and references ----------------------------------------

template <typename Side>
ReadResult<TypedDatasetOptions> read_options(Side side) {
  TypedDatasetOptions options;
  // The same reader serves the root's effective_output_options, read from the text, and the
  // options inside buffered dataset references.
  TV_TRY_STATUS(side.record(kOptionsRecord, [&](size_t i, Side f) -> ReadStatus {
    switch (i) {
      case 0: return store(options.in_var, f.nullable(read_text<Side>));
      case 1: return store(options.keep_vars, f.list(read_text<Side>));
      case 2: return store(options.drop_vars, f.list(read_text<Side>));
      // where_expr is a tagged WHERE= condition, so even on a TextSide its body is read from a
      // buffered value.
      case 3: return store(options.where_expr, f.nullable(read_where<Side>));
      case 4: return store(options.rename_map, f.map(read_text<Side>));
      // firstobs and obs accept any JSON integer, negatives and values above the int64_t range
      // included, in the form typed_integer_from picks.
      case 5: return store(options.firstobs, f.nullable(read_integer<Side>));
      default: return store(options.obs, f.nullable(read_integer<Side>));
    }
  }));
  return options;
}

// Dataset references occur only inside statement payloads, which are buffered union values, so
// this reader takes BufferedSide and is not a template.
ReadResult<TypedDatasetReference> read_dataset_reference(BufferedSide side) {
  TypedDatasetReference ref;
  TV_TRY_STATUS(side.record(kDatasetRefRecord, [&](size_t i, BufferedSide f) -> ReadStatus {
    switch (i) {
      case 0: return store(ref.name, f.string());
      case 1: return store(ref.options, read_options(f));
      default: return store(ref.span, read_span(f));
    }
  }));
  return ref;
}

ReadResult<TypedStatementOptions> read_statement_options(BufferedSide side) {
  TypedStatementOptions options;
  TV_TRY_STATUS(side.record(kStatementOptionsRecord, [&](size_t i, BufferedSide f) -> ReadStatus {
    // Both fields are optional names, and null is accepted for either.
    if (i == 0) return store(options.indsname_var, f.nullable(read_text<BufferedSide>));
    return store(options.end_var, f.nullable(read_text<BufferedSide>));
  }));
  return options;
}

// --- Expressions -----------------------------------------------------------

ReadResult<TypedExpression> read_expression(BufferedSide side);

// Gives the recursive operand, left, right, base and index fields their Box. If the inner read
// fails, its error is returned instead.
ReadResult<Box<TypedExpression>> read_boxed_expression(BufferedSide side) {
  TV_ASSIGN_OR_RETURN(TypedExpression expression, read_expression(side));
  return Box<TypedExpression>(std::move(expression));
}

// The two leading fields of every expression variant.
template <typename Node>
ReadStatus read_expression_spans(Node& node, size_t i, BufferedSide f) {
  if (i == 0) return store(node.span, read_span(f));
  // origin may be null, span may not.
  return store(node.origin, f.nullable(read_span<BufferedSide>));
}

template <typename Node, typename Rest>
ReadResult<TypedExpression> read_expression_node(BufferedSide side, const RecordLayout& layout, Rest&& rest) {
  Node node;
  TV_TRY_STATUS(side.record(layout, [&](size_t i, BufferedSide f) -> ReadStatus {
    // The variant callback never sees index 0 or 1; its own fields start at index 2.
    if (i < 2) return read_expression_spans(node, i, f);
    return rest(node, i, f);
  }));
  return TypedExpression{std::move(node)};
}

ReadResult<TypedExpression> read_expression(BufferedSide side) {
  TV_ASSIGN_OR_RETURN(TaggedValue tagged, side.tagged(kExpressionUnion));
  BufferedSide rest(tagged.rest);
  const RecordLayout& layout = kExpressionVariants[tagged.variant];
  switch (tagged.variant) {
    case 0:
      // Literal: index 2 is the kind name from kLiteralKinds, and any other index (3) is the
      // lexeme string.
      return read_expression_node<TypedLiteralExpr>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 2) return store(n.kind, read_name_enum<TypedLiteralKind>(f, kLiteralKinds));
        return store(n.lexeme, f.string());
      });
    case 1:
      return read_expression_node<TypedNameExpr>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.name, f.string());
      });
    case 2:
      return read_expression_node<TypedUnaryExpr>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 2) return store(n.op, read_name_enum<TypedUnaryOperator>(f, kUnaryOperators));
        return store(n.operand, read_boxed_expression(f));
      });
    case 3:
      // Binary: index 2 is the operator from kBinaryOperators, 3 is the left operand and any other
      // index (4) is the right operand, each boxed.
      return read_expression_node<TypedBinaryExpr>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 2) return store(n.op, read_name_enum<TypedBinaryOperator>(f, kBinaryOperators));
        if (i == 3) return store(n.left, read_boxed_expression(f));
        return store(n.right, read_boxed_expression(f));
      });
    case 4:
      return read_expression_node<TypedCallExpr>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 2) return store(n.name, f.string());
        // Call arguments are a list of unboxed expressions, read by the non-template
        // read_expression on the buffered side.
        return store(n.arguments, f.list(read_expression));
      });
    case 5:
      return read_expression_node<TypedSubscriptExpr>(rest, layout,
                                                      [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
                                                        if (i == 2) return store(n.base, read_boxed_expression(f));
                                                        return store(n.index, read_boxed_expression(f));
                                                      });
    case 6:
      return read_expression_node<TypedConcatExpr>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.parts, f.list(read_expression));
      });
    default:
      // Deferred is the default branch, so variant index 7 ends here. Fields 2 to 5 are strings,
      // and the default (6) is the list of apply references.
      return read_expression_node<TypedDeferredExpr>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        switch (i) {
          case 2: return store(n.error_kind, f.string());
          case 3: return store(n.native_cause, f.string());
          case 4: return store(n.where_syntax_summary, f.string());
          case 5: return store(n.display_text, f.string());
          default: return store(n.apply_references, f.list(read_apply_reference<BufferedSide>));
        }
      });
  }
}

// --- Assignment targets ----------------------------------------------------

ReadResult<TypedAssignmentTarget> read_assignment_target(BufferedSide side) {
  // Variant 0 is a plain name, and every other index is read as an array element.
  TV_ASSIGN_OR_RETURN(TaggedValue tagged, side.tagged(kTargetUnion));
  BufferedSide rest(tagged.rest);
  if (tagged.variant == 0) {
    TypedAssignmentName node;
    TV_TRY_STATUS(rest.record(kTargetVariants[0], [&](size_t i, BufferedSide f) -> ReadStatus {
      if (i == 0) return store(node.name, f.string());
      return store(node.span, read_span(f));
    }));
    return TypedAssignmentTarget{std::move(node)};
  }
  TypedAssignmentArrayElement node;
  TV_TRY_STATUS(rest.record(kTargetVariants[1], [&](size_t i, BufferedSide f) -> ReadStatus {
    switch (i) {
      case 0: return store(node.name, f.string());
      case 1: return store(node.delimiter, read_name_enum<TypedArrayDelimiter>(f, kDelimiters));
      // The subscript is an unboxed expression read from the element's buffered value.
      case 2: return store(node.index, read_expression(f));
      default: return store(node.span, read_span(f));
    }
  }));
  return TypedAssignmentTarget{std::move(node)};
}

// --- Statements ------------------------------------------------------------

template <typename Side>
ReadResult<TypedStatement> read_statement(Side side);

// Used for both deferred variants. The caller passes the layout, so the record carries that
// variant's name while the field indices from kDeferredActionFields stay the same.
ReadResult<TypedDeferredAction> read_deferred_action(BufferedSide rest, const RecordLayout& layout) {
  TypedDeferredAction action;
  TV_TRY_STATUS(rest.record(layout, [&](size_t i, BufferedSide f) -> ReadStatus {
    switch (i) {
      case 0: return store(action.error_kind, f.string());
      case 1: return store(action.native_cause, f.string());
      case 2: return store(action.where_syntax_summary, f.string());
      case 3: return store(action.span, read_span(f));
      default: return store(action.display_text, f.string());
    }
  }));
  return action;
}

ReadResult<TypedInlineAction> read_inline_action(BufferedSide side) {
  TV_ASSIGN_OR_RETURN(TaggedValue tagged, side.tagged(kInlineUnion));
  BufferedSide rest(tagged.rest);
  // An inline statement holds one full statement, read recursively by read_statement<BufferedSide>
  // and boxed, so IF and ELSE actions can nest further statements.
  if (tagged.variant == 0) {
    TypedInlineStatement node;
    TV_TRY_STATUS(rest.record(kInlineVariants[0], [&](size_t, BufferedSide f) -> ReadStatus {
      TV_ASSIGN_OR_RETURN(TypedStatement statement, read_statement(f));
      node.statement = Box<TypedStatement>(std::move(statement));
      return {};
    }));
    return TypedInlineAction{std::move(node)};
  }
  TV_ASSIGN_OR_RETURN(TypedDeferredAction action, read_deferred_action(rest, kInlineVariants[1]));
  return TypedInlineAction{std::move(action)};
}

template <typename Payload, typename Fields>
ReadResult<TypedStatementPayload> read_payload_node(BufferedSide rest, const RecordLayout& layout, Fields&& fields) {
  Payload node;
  // Adapts a variant's (node, index, side) callback to the record callback. It builds the Payload
  // node and wraps it in TypedStatementPayload on success.
  TV_TRY_STATUS(rest.record(layout, [&](size_t i, BufferedSide f) -> ReadStatus { return fields(node, i, f); }));
  return TypedStatementPayload{std::move(node)};
}

ReadResult<TypedStatementPayload> read_payload_variant(TaggedValue tagged) {
  BufferedSide rest(tagged.rest);
  const RecordLayout& layout = kPayloadVariants[tagged.variant];
  using Tag = TypedPayloadTag;
  // tagged.variant is converted to TypedPayloadTag, so positions in kTypedPayloadTagNames,
  // kPayloadVariants and that enumeration must all agree.
  switch (static_cast<Tag>(tagged.variant)) {
    case Tag::Data:
      return read_payload_node<TypedDataPayload>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.outputs, f.list(read_dataset_reference));
      });
    case Tag::Source:
      return read_payload_node<TypedSourcePayload>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 0) return store(n.refs, f.list(read_dataset_reference));
        return store(n.options, read_statement_options(f));
      });
    case Tag::Where:
      return read_payload_node<TypedWherePayload>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.condition, read_expression(f));
      });
    case Tag::Assign:
      return read_payload_node<TypedAssignPayload>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 0) return store(n.target, read_assignment_target(f));
        return store(n.value, read_expression(f));
      });
    case Tag::Sum:
      return read_payload_node<TypedSumPayload>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        if (i == 0) return store(n.target, read_assignment_target(f));
        return store(n.increment, read_expression(f));
      });
    case Tag::NameList:
      return read_payload_node<TypedNameListPayload>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.names, f.list(read_expression));
      });
    // The fieldless variants use a count of 0 and a callback that only returns success.
    case Tag::Label: return read_payload_node<TypedLabelPayload>(rest, layout, [](auto&, size_t, BufferedSide) {
        return ReadStatus();
      });
    case Tag::Rename:
      return read_payload_node<TypedRenamePayload>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.rename_map, f.map(read_text<BufferedSide>));
      });
    case Tag::Output:
      return read_payload_node<TypedOutputPayload>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.targets, f.list(read_dataset_reference));
      });
    case Tag::If:
      return read_payload_node<TypedIfPayload>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        switch (i) {
          case 0: return store(n.condition, read_expression(f));
          // then_action may be null. When present, it is either an inline statement or a deferred
          // action.
          case 1: return store(n.then_action, f.nullable(read_inline_action));
          case 2: return store(n.is_subset, f.boolean());
          default: return store(n.is_then_do, f.boolean());
        }
      });
    case Tag::Else:
      return read_payload_node<TypedElsePayload>(rest, layout, [](auto& n, size_t, BufferedSide f) -> ReadStatus {
        return store(n.action, f.nullable(read_inline_action));
      });
    case Tag::Do:
      return read_payload_node<TypedDoPayload>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        switch (i) {
          // Every DO field may be null; start and end are expressions when present.
          case 0: return store(n.loop_var, f.nullable(read_text<BufferedSide>));
          case 1: return store(n.start, f.nullable(read_expression));
          default: return store(n.end, f.nullable(read_expression));
        }
      });
    case Tag::Array:
      return read_payload_node<TypedArrayPayload>(rest, layout, [](auto& n, size_t i, BufferedSide f) -> ReadStatus {
        switch (i) {
          case 0: return store(n.array_name, f.string());
          case 1: return store(n.variables, f.list(read_text<BufferedSide>));
          case 2: return store(n.span, read_span(f));
          // declared_size is a nullable integer in either TypedInteger form.
          case 3: return store(n.declared_size, f.nullable(read_integer<BufferedSide>));
          case 4: return store(n.wildcard_size, f.boolean());
          default: return store(n.character_array, f.boolean());
        }
      });
    case Tag::Delete: return read_payload_node<TypedDeletePayload>(rest, layout, [](auto&, size_t, BufferedSide) {
        return ReadStatus();
      });
    case Tag::Stop: return read_payload_node<TypedStopPayload>(rest, layout, [](auto&, size_t, BufferedSide) {
        return ReadStatus();
      });
    case Tag::End: return read_payload_node<TypedEndPayload>(rest, layout, [](auto&, size_t, BufferedSide) {
        return ReadStatus();
      });
    case Tag::Run: return read_payload_node<TypedRunPayload>(rest, layout, [](auto&, size_t, BufferedSide) {
        return ReadStatus();
      });
    case Tag::Skipped: return read_payload_node<TypedSkippedPayload>(rest, layout, [](auto&, size_t, BufferedSide) {
        return ReadStatus();
      });
    // Deferred leaves the switch and is read below as a TypedDeferredAction placed directly in the
    // payload.
    case Tag::Deferred: break;
  }
  TV_ASSIGN_OR_RETURN(TypedDeferredAction action, read_deferred_action(rest, layout));
  return TypedStatementPayload{std::move(action)};
}

template <typename Side>
ReadResult<TypedStatementPayload> read_payload(Side side) {
  // side.tagged buffers the payload object, so a statement read from the text reads its payload
  // body exactly as a nested one does.
  TV_ASSIGN_OR_RETURN(TaggedValue tagged, side.tagged(kPayloadUnion));
  return read_payload_variant(std::move(tagged));
}

template <typename Side>
ReadResult<TypedStatement> read_statement(Side side) {
  // Instantiated for TextSide at the root and for BufferedSide inside inline actions, so the same
  // field code handles both depths.
  TypedStatement statement;
  TV_TRY_STATUS(side.record(kStatementRecord, [&](size_t i, Side f) -> ReadStatus {
    switch (i) {
      case 0: return store(statement.kind, f.string());
      case 1: return store(statement.payload, read_payload(f));
      case 2: return store(statement.display_text, f.string());
      case 3: return store(statement.span, read_span(f));
      case 4: return store(statement.origin, f.nullable(read_span<Side>));
      default: return store(statement.apply_references, f.list(read_apply_reference<Side>));
    }
  }));
  return statement;
}

// --- The root --------------------------------------------------------------

ReadResult<TypedAstPayload> read_root(TextSide side) {
  TypedAstPayload payload;
  TV_TRY_STATUS(side.record(kRootRecord, [&](size_t i, TextSide f) -> ReadStatus {
    switch (i) {
      case 0: {
        // Read with the u32 bound, so 4294967296 fails here. Readable values other than 1 are
        // returned and later rejected by parse_typed_payload.
        TV_ASSIGN_OR_RETURN(const uint64_t version, f.unsigned_integer("u32", kU32Max));
        // The narrowing cast keeps the value, because the read bounded it by kU32Max.
        payload.version = static_cast<uint32_t>(version);
        return {};
      }
      case 1: return store(payload.output_targets, f.list(read_text<TextSide>));
      case 2: return store(payload.default_target, f.nullable(read_text<TextSide>));
      case 3: return store(payload.suppress_implicit_output, f.boolean());
      // Map keys are stored as written; parse_typed_payload compares them with output_targets only
      // after normalizing both.
      case 4: return store(payload.effective_output_options, f.map(read_options<TextSide>));
      // Top-level statements are read straight from the text side.
      default: return store(payload.statements, f.list(read_statement<TextSide>));
    }
  }));
  return payload;
}

}  // namespace

Result<TypedAstPayload> read_typed_payload(std::string_view text) {
  // A document whose tree does not fit in memory is refused like any other
  // unreadable document rather than ending the process.
  try {
    JsonTextReader reader(text);
    // The root is read through the text reader. If it fails, reader.placed handles its error below
    // before the message is built.
    ReadResult<TypedAstPayload> payload = read_root(TextSide(reader));
    // End of document is checked only after a successful root read. Content after a complete root
    // therefore becomes its own error, and a failed read is not also reported as trailing content.
    ReadStatus end = payload.ok() ? reader.end_of_document() : ReadStatus();
    ReadError error;
    if (!payload.ok()) {
      error = reader.placed(std::move(payload).error());
    } else if (!end.ok()) {
      error = std::move(end).error();
    } else {
      return std::move(payload).value();
    }
    // Either error ends with position_suffix, built from the error's offset into text.
    return fail(error.message + position_suffix(text, *error.offset));
  } catch (const std::bad_alloc&) {
    return fail("typed program is too large to read: out of memory");
  }
}

}  // namespace tarnvel
