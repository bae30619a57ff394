// Statements of the typed program document: the statement record, the
// nineteen payload variants, the inline action of IF/ELSE (which may hold a
// whole nested statement) and the assignment target of ASSIGN/SUM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "typed_ast/box.h"
#include "typed_ast/typed_document.h"
#include "typed_ast/typed_expression.h"

namespace tarnvel {

// The bracket that enclosed an array subscript: "(", "[", "{".
enum class TypedArrayDelimiter : uint8_t { Paren = 0, Bracket, Brace };

struct TypedAssignmentName {
  std::string name;  // as written
  TypedSpan span;
};
struct TypedAssignmentArrayElement {
  std::string name;  // the array's name as written
  TypedArrayDelimiter delimiter = TypedArrayDelimiter::Paren;
  TypedExpression index;
  TypedSpan span;
};
struct TypedAssignmentTarget {
  using Name = TypedAssignmentName;
  using ArrayElement = TypedAssignmentArrayElement;
  std::variant<Name, ArrayElement> node;
};

struct TypedStatement;

// The texts of a statement or action that the host kept without typing it.
struct TypedDeferredAction {
  std::string error_kind;
  std::string native_cause;
  std::string where_syntax_summary;
  TypedSpan span;
  std::string display_text;
};

struct TypedInlineStatement {
  Box<TypedStatement> statement;
};
struct TypedInlineAction {
  using Statement = TypedInlineStatement;
  using Deferred = TypedDeferredAction;
  std::variant<Statement, Deferred> node;
};

struct TypedDataPayload {
  std::vector<TypedDatasetReference> outputs;
};
struct TypedSourcePayload {
  std::vector<TypedDatasetReference> refs;
  TypedStatementOptions options;
};
struct TypedWherePayload {
  TypedExpression condition;
};
struct TypedAssignPayload {
  TypedAssignmentTarget target;
  TypedExpression value;
};
struct TypedSumPayload {
  TypedAssignmentTarget target;
  TypedExpression increment;
};
struct TypedNameListPayload {
  std::vector<TypedExpression> names;
};
struct TypedLabelPayload {};
struct TypedRenamePayload {
  TypedRenameMap rename_map;
};
struct TypedOutputPayload {
  std::vector<TypedDatasetReference> targets;
};
struct TypedIfPayload {
  TypedExpression condition;
  std::optional<TypedInlineAction> then_action;
  bool is_subset = false;
  bool is_then_do = false;
};
struct TypedElsePayload {
  std::optional<TypedInlineAction> action;
};
struct TypedDoPayload {
  std::optional<std::string> loop_var;
  std::optional<TypedExpression> start;
  std::optional<TypedExpression> end;
};
struct TypedArrayPayload {
  std::string array_name;
  std::vector<std::string> variables;
  TypedSpan span;
  std::optional<TypedInteger> declared_size;
  bool wildcard_size = false;
  bool character_array = false;
};
struct TypedDeletePayload {};
struct TypedStopPayload {};
struct TypedEndPayload {};
struct TypedRunPayload {};
struct TypedSkippedPayload {};

// Variant order is the document's variant index (0 to 18).
enum class TypedPayloadTag : uint8_t {
  Data = 0,
  Source,
  Where,
  Assign,
  Sum,
  NameList,
  Label,
  Rename,
  Output,
  If,
  Else,
  Do,
  Array,
  Delete,
  Stop,
  End,
  Run,
  Skipped,
  Deferred,
};

struct TypedStatementPayload {
  using Data = TypedDataPayload;
  using Source = TypedSourcePayload;
  using Where = TypedWherePayload;
  using Assign = TypedAssignPayload;
  using Sum = TypedSumPayload;
  using NameList = TypedNameListPayload;
  using Label = TypedLabelPayload;
  using Rename = TypedRenamePayload;
  using Output = TypedOutputPayload;
  using If = TypedIfPayload;
  using Else = TypedElsePayload;
  using Do = TypedDoPayload;
  using Array = TypedArrayPayload;
  using Delete = TypedDeletePayload;
  using Stop = TypedStopPayload;
  using End = TypedEndPayload;
  using Run = TypedRunPayload;
  using Skipped = TypedSkippedPayload;
  using Deferred = TypedDeferredAction;

  std::variant<Data, Source, Where, Assign, Sum, NameList, Label, Rename, Output, If, Else, Do, Array, Delete,
               Stop, End, Run, Skipped, Deferred>
      node;

  TypedPayloadTag tag() const { return static_cast<TypedPayloadTag>(node.index()); }
};

// The payload tags as the document writes them, by variant index.
inline constexpr std::string_view kTypedPayloadTagNames[] = {
    "data", "source", "where", "assign", "sum",  "name_list", "label",   "rename",  "output",  "if",
    "else", "do",     "array", "delete", "stop", "end",       "run",     "skipped", "deferred",
};

inline std::string_view typed_payload_tag_name(TypedPayloadTag tag) {
  return kTypedPayloadTagNames[static_cast<size_t>(tag)];
}

struct TypedStatement {
  std::string kind;  // the statement keyword, compared byte for byte
  TypedStatementPayload payload;
  std::string display_text;
  TypedSpan span;
  std::optional<TypedSpan> origin;
  std::vector<TypedApplyReference> apply_references;
};

}  // namespace tarnvel
