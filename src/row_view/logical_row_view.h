// The data model of the logical row view: the current row of one input
// source presented by logical column name, with the step's written values and
// the automatic variables beside the source columns. The operations on it are
// declared in the neighbouring headers of this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "expressions/value.h"
#include "row_cursor/source_id.h"

namespace tarnvel {

struct ExecutionRegistry;  // row_cursor/execution_registry.h
struct SourceCursor;       // row_cursor/source_cursor.h
namespace arrow_c {
struct Field;  // arrow_c/data_type.h
}
// The Arrow field of a source slot: name, data type, nullability, metadata.
// Shared and immutable (see arrow_c/data_type.h).
using ArrowFieldInfo = arrow_c::Field;

struct SourceBinding {
  SourceId source_id;
  uint64_t slot = 0;
};
struct OwnedBinding {
  std::string binding_name;  // normalised key into owned_values
};

using BindingKind = std::variant<SourceBinding, OwnedBinding>;

struct ColumnBinding {
  std::string logical_name;  // as written
  BindingKind kind;
};

// What a view stores and hands out as an owned copy.
struct LogicalValue {
  std::variant<RuntimeValue, SourceCell> value;
};

// What a lookup by name yields; borrows from the view or the decode cache and
// stays valid until either changes.
//
// SourceScalar: read the value with source_scalar(). A text cell is lent by
// the decode cache (`borrowed_scalar`); numeric, boolean, temporal and
// decimal cells arrive by value in `scalar_value`, because their decode cache
// keeps the column compact, with no RuntimeValue per row. A copy of the ref
// copies a by-value scalar, so source_scalar() stays valid for the copy.
struct ColumnValueRef {
  enum class Kind : uint8_t { SourceScalar = 0, SourceCell, Owned, Automatic };
  Kind kind;
  const RuntimeValue* borrowed_scalar = nullptr;  // SourceScalar, lent
  RuntimeValue scalar_value;                      // SourceScalar, by value
  std::optional<tarnvel::SourceCell> cell;        // SourceCell (owned by the result)
  const LogicalValue* stored = nullptr;           // Owned, Automatic

  const RuntimeValue& source_scalar() const {
    return borrowed_scalar != nullptr ? *borrowed_scalar : scalar_value;
  }
};

struct LogicalRowView {
  std::vector<ColumnBinding> bindings;
  // Parallel to bindings: the source's Arrow field for Source bindings.
  std::vector<std::shared_ptr<const ArrowFieldInfo>> fields;
  std::unordered_map<std::string, size_t> name_index;  // normalised name -> binding
  std::shared_ptr<ExecutionRegistry> registry;
  std::unordered_map<SourceId, std::shared_ptr<SourceCursor>> cursors;
  std::unordered_map<std::string, LogicalValue> owned_values;
  std::unordered_map<std::string, LogicalValue> automatic_values;
  uint64_t current_row = 0;
  bool projected = false;
};

}  // namespace tarnvel
