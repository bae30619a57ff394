// The lowered program that the step set-up, the row loop, the statement
// executor and the row output work on: a deep, owned copy of the typed
// program with every kept expression converted for the evaluator and the
// dataset options narrowed to what the runtime uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "expressions/expression.h"
#include "expressions/where_expression.h"
#include "row_view/row_view_ops.h"
#include "typed_ast/typed_document.h"
#include "typed_ast/typed_statement.h"

namespace tarnvel {


// An expression as the evaluator runs it, with what messages need of the
// typed expression it came from (its span, and the texts of a deferred one).
struct RuntimeExpression {
  ExpressionPtr expression;
  TypedSpan span;
  bool typed_deferred = false;
  std::string deferred_display_text;
  std::string deferred_where_syntax_summary;
  // Where the frame loop keeps this expression compiled (kNotCompiled when
  // the step runs in the general loop). Set while the call compiles its
  // step; the lowered program belongs to that one call.
  mutable uint32_t frame_node = kNotCompiled;
  static constexpr uint32_t kNotCompiled = UINT32_MAX;
};

struct RuntimeDatasetOptions {
  std::optional<std::string> in_var;
  std::vector<std::string> keep_vars;
  std::vector<std::string> drop_vars;
  std::optional<WhereExpression> where_expr;
  RenameMap rename_map;
  std::optional<int64_t> firstobs;
  std::optional<int64_t> obs;
};

struct RuntimeDatasetReference {
  std::string name;  // exactly as written
  RuntimeDatasetOptions options;
  TypedSpan span;
};

struct RuntimeNameTarget {
  std::string name;
  TypedSpan span;
  mutable uint32_t frame_variable = RuntimeExpression::kNotCompiled;  // as frame_node
};
struct RuntimeArrayElementTarget {
  std::string name;
  TypedArrayDelimiter delimiter;
  RuntimeExpression index;
  TypedSpan span;
  mutable uint32_t frame_element = RuntimeExpression::kNotCompiled;  // as RuntimeExpression::frame_node
};
using RuntimeAssignmentTarget = std::variant<RuntimeNameTarget, RuntimeArrayElementTarget>;

struct RuntimeNameEntry {
  std::string name;
  TypedSpan span;
  std::optional<TypedSpan> origin;
};

struct RuntimeDeferred {
  TypedSpan span;
  std::string error_kind;
  std::string native_cause;
  std::string where_syntax_summary;
  std::string display_text;
};

struct RuntimeStatement;
struct RuntimeInlineAction {
  // Either one inline statement or a deferred action.
  std::variant<std::unique_ptr<RuntimeStatement>, RuntimeDeferred> action;
};

namespace payload {
struct Data { std::vector<RuntimeDatasetReference> outputs; };
struct Source {
  std::vector<RuntimeDatasetReference> refs;
  std::optional<std::string> indsname_var;
  std::optional<std::string> end_var;
};
struct Where { RuntimeExpression condition; };
struct Assign { RuntimeAssignmentTarget target; RuntimeExpression value; };
struct Sum { RuntimeAssignmentTarget target; RuntimeExpression increment; };
struct NameList { std::vector<RuntimeNameEntry> names; };
struct Label {};
struct Rename { RenameMap rename_map; };
struct Output {
  std::vector<RuntimeDatasetReference> targets;
  mutable uint32_t frame_output = RuntimeExpression::kNotCompiled;  // as RuntimeExpression::frame_node
};
struct If {
  RuntimeExpression condition;
  std::optional<RuntimeInlineAction> then_action;
  bool is_subset = false;
  bool is_then_do = false;
};
struct Else { std::optional<RuntimeInlineAction> action; };
struct Do {
  std::optional<std::string> loop_var;
  std::optional<RuntimeExpression> start;
  std::optional<RuntimeExpression> end;
  mutable uint32_t frame_loop_variable = RuntimeExpression::kNotCompiled;  // as RuntimeExpression::frame_node
};
struct Array {
  std::string array_name;
  std::vector<std::string> variables;
  TypedSpan span;
  std::optional<TypedInteger> declared_size;
  bool wildcard_size = false;
  bool character_array = false;
  mutable uint32_t frame_definition = RuntimeExpression::kNotCompiled;  // as RuntimeExpression::frame_node
};
struct Delete {};
struct Stop {};
struct End {};
struct Run {};
struct Skipped {};
}  // namespace payload

// Variant order is that of the typed statement payload union.
using RuntimeStatementPayload =
    std::variant<payload::Data, payload::Source, payload::Where, payload::Assign, payload::Sum, payload::NameList,
                 payload::Label, payload::Rename, payload::Output, payload::If, payload::Else, payload::Do,
                 payload::Array, payload::Delete, payload::Stop, payload::End, payload::Run, payload::Skipped,
                 RuntimeDeferred>;

struct RuntimeStatement {
  TypedSpan span;
  std::optional<TypedSpan> origin;
  std::string kind;  // the keyword exactly as in the typed statement
  std::string display_text;
  std::vector<TypedApplyReference> apply_references;
  RuntimeStatementPayload payload;
};

struct RuntimeProgram {
  std::vector<std::string> output_targets;
  std::vector<RuntimeStatement> statements;
  std::optional<std::string> default_target;
  std::map<std::string, RuntimeDatasetOptions> effective_output_options;  // byte order of keys
  uint32_t version = 1;
  bool suppress_implicit_output = false;
};

}  // namespace tarnvel
