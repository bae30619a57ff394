// SourceCursor: one input source as the runtime sees it: its column names,
// its imported SourceView, its row count, its SourceId once registered and a
// non-owning handle back to the ExecutionRegistry once attached.
//
// Ownership: cursors live in shared_ptrs held by the registry, by every row
// view that reads them and by their callers while the sources are prepared.
// A cursor shares its SourceView and holds the registry only weakly.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "row_cursor/source_id.h"
#include "source_view/source_view.h"
#include "support/result.h"

namespace tarnvel {

struct ExecutionRegistry;

struct SourceCursor {
  std::vector<std::string> column_names;  // the slots
  std::shared_ptr<SourceView> view;
  uint64_t row_count = 0;
  std::optional<SourceId> source_id;
  std::weak_ptr<ExecutionRegistry> registry;
};

// Looks `dataset_name` up in the payload's "input_streams" dict (exactly as
// given, as a str key) and opens its stream. No entry gives a null cursor
// and no error.
Result<std::shared_ptr<SourceCursor>> import_input_stream(PyObject* input_streams, const std::string& dataset_name);

// Imports the stream object (borrowed) into a new, unregistered cursor.
Result<SourceCursor> open_source_cursor(PyObject* stream_object);

// The plan's "source_slot_order": the cursor's columns that the list names
// must appear in increasing list position.
Status check_source_slot_order(const SourceCursor& cursor, const std::vector<std::string>& slot_order);

// Gives an unregistered cursor its id; the same id again is accepted.
Status assign_cursor_source_id(SourceCursor& cursor, SourceId id);

// Stores a handle to a live registry in the cursor, replacing any earlier one.
Status attach_registry_handle(SourceCursor& cursor, std::weak_ptr<ExecutionRegistry> registry);

// One cell of a registered cursor: the decoded scalar, or a reference to the
// cell when its column is nested (List, FixedSizeList, LargeList, Struct).
using CursorCell = std::variant<CellValue, SourceCell>;
Result<CursorCell> read_cursor_cell(const SourceCursor& cursor, uint64_t row, uint64_t slot);

// The same read into the caller's storage, for the row view's hot path: a
// scalar sets `borrowed` (lent) or, with `borrowed` null, `value`; a nested
// cell sets `cell`, which is reset otherwise.
Status read_cursor_cell_into(const SourceCursor& cursor, uint64_t row, uint64_t slot, const RuntimeValue*& borrowed,
                             RuntimeValue& value, std::optional<SourceCell>& cell);

}  // namespace tarnvel
