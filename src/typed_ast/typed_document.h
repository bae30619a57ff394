// The records that the statements, expressions and dataset parts of the
// typed program document share: spans, apply references, dataset references
// and their options, SET/MERGE statement options and the integer union.
// Every record owns its fields; nothing refers back to the JSON text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "typed_ast/typed_where.h"

namespace tarnvel {

// A stretch of source text, in the host's counts.
struct TypedSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t line = 0;    // from 1
  uint64_t column = 0;  // from 1
  std::optional<uint64_t> end_line;
  std::optional<uint64_t> end_column;
  std::string source_id;

  friend bool operator==(const TypedSpan&, const TypedSpan&) = default;
};

struct TypedApplyReference {
  std::string target;
  TypedSpan call_span;
  TypedSpan owner_span;

  friend bool operator==(const TypedApplyReference&, const TypedApplyReference&) = default;
};

// A bare JSON integer: signed when it fits the signed 64-bit range, unsigned
// for 2^63 up to 2^64 - 1.
struct TypedInteger {
  struct Signed {
    int64_t value = 0;
    friend bool operator==(const Signed&, const Signed&) = default;
  };
  struct Unsigned {
    uint64_t value = 0;
    friend bool operator==(const Unsigned&, const Unsigned&) = default;
  };
  std::variant<Signed, Unsigned> value;

  friend bool operator==(const TypedInteger&, const TypedInteger&) = default;
};

// Maps whose entries are walked in ascending byte order of the key (the
// standard string comparison orders bytes as unsigned).
using TypedRenameMap = std::map<std::string, std::string>;

struct TypedDatasetOptions {
  std::optional<std::string> in_var;
  std::vector<std::string> keep_vars;
  std::vector<std::string> drop_vars;
  std::optional<TypedWhereExpression> where_expr;
  TypedRenameMap rename_map;  // old name -> new name
  std::optional<TypedInteger> firstobs;
  std::optional<TypedInteger> obs;
};

struct TypedDatasetReference {
  std::string name;  // as written
  TypedDatasetOptions options;
  TypedSpan span;
};

// INDSNAME= and END= of a SET or MERGE statement.
struct TypedStatementOptions {
  std::optional<std::string> indsname_var;
  std::optional<std::string> end_var;
};

}  // namespace tarnvel
