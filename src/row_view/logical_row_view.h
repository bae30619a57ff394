// The data model of the logical row view: the current row of one input
// source presented by logical column name, with the step's written values and
// the automatic variables beside the source columns. The operations on it are
// declared in the neighbouring headers of this folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "expressions/value.h"
#include "row_view/name_map.h"
#include "row_view/name_resolution.h"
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
// SourceScalar: `scalar` always points at the cell's value. A text cell is
// lent by the decode cache; numeric, boolean, temporal and decimal cells are
// built by value into the ref's own `scalar_value` (their decode cache keeps
// the column compact, with no RuntimeValue per row), and `scalar` then points
// there. Copies and moves of the ref keep that pointer on their own copy.
struct ColumnValueRef {
  enum class Kind : uint8_t { SourceScalar = 0, SourceCell, Owned, Automatic };
  Kind kind = Kind::SourceScalar;
  const RuntimeValue* scalar = nullptr;      // SourceScalar
  RuntimeValue scalar_value;                 // SourceScalar built by value
  std::optional<tarnvel::SourceCell> cell;   // SourceCell (owned by the result)
  const LogicalValue* stored = nullptr;      // Owned, Automatic

  ColumnValueRef() = default;
  // The four-part form {kind, scalar, cell, stored} of a ref that lends its
  // scalar (or has none).
  ColumnValueRef(Kind kind, const RuntimeValue* scalar, std::optional<tarnvel::SourceCell> cell,
                 const LogicalValue* stored)
      : kind(kind), scalar(scalar), cell(std::move(cell)), stored(stored) {}
  ColumnValueRef(const ColumnValueRef& other)
      : kind(other.kind), scalar(other.scalar), scalar_value(other.scalar_value), cell(other.cell),
        stored(other.stored) {
    if (other.scalar == &other.scalar_value) scalar = &scalar_value;
  }
  ColumnValueRef(ColumnValueRef&& other) noexcept
      : kind(other.kind), scalar(other.scalar), scalar_value(std::move(other.scalar_value)),
        cell(std::move(other.cell)), stored(other.stored) {
    if (other.scalar == &other.scalar_value) scalar = &scalar_value;
  }
  ColumnValueRef& operator=(const ColumnValueRef& other) {
    if (this != &other) *this = ColumnValueRef(other);
    return *this;
  }
  ColumnValueRef& operator=(ColumnValueRef&& other) noexcept {
    if (this != &other) {
      kind = other.kind;
      scalar_value = std::move(other.scalar_value);
      scalar = other.scalar == &other.scalar_value ? &scalar_value : other.scalar;
      cell = std::move(other.cell);
      stored = other.stored;
    }
    return *this;
  }

  const RuntimeValue& source_scalar() const { return *scalar; }
};

struct LogicalRowView {
  std::vector<ColumnBinding> bindings;
  // Parallel to bindings: the source's Arrow field for Source bindings, null
  // for Owned bindings.
  std::vector<std::shared_ptr<const ArrowFieldInfo>> fields;
  NameMap<size_t> name_index;  // normalised name -> binding
  std::shared_ptr<ExecutionRegistry> registry;
  std::unordered_map<SourceId, std::shared_ptr<SourceCursor>> cursors;
  NameMap<LogicalValue> owned_values;
  NameMap<LogicalValue> automatic_values;
  uint64_t current_row = 0;
  bool projected = false;
  // How the names that reads and writes use resolve in this view; see
  // row_view/name_resolution.h. Not part of the view's contents: a copy of
  // the view remembers nothing.
  mutable NameResolutions resolutions;
};

}  // namespace tarnvel
