// Output columns of nested source cells: the referenced values are gathered
// from the input arrays in output row order, through pyarrow's take and
// concatenation over views of the input data, never one Python object per
// row and never decoded into runtime values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output/output_collector.h"
#include "support/result.h"

namespace tarnvel {

// What each cell contributes: a row of one gathered group, or a null.
struct RowRef {
  enum class Kind : uint8_t { Gathered, NullRow };
  Kind kind = Kind::Gathered;
  uint64_t group = 0;     // Gathered: index of the group
  uint64_t position = 0;  // Gathered: index within the group's rows; NullRow: ordinal among the nulls
};

// Position of each ref in the concatenation of the taken groups (starting
// at `group_starts`) followed by the block of nulls (at `null_start`).
std::vector<uint64_t> restore_target_order_positions(const std::vector<RowRef>& refs,
                                                     const std::vector<uint64_t>& group_starts, uint64_t null_start);

// Builds the column's array and field and appends them to the two lists.
Status gather_source_backed_column(PyObject* pyarrow, const std::string& name, const std::vector<OutputCell>& cells,
                                   PyObject* arrays, PyObject* fields);

}  // namespace tarnvel
