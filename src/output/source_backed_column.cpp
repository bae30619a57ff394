/*
 * Builds one output column whose non-null cells point into input Arrow arrays, and appends its
 * pyarrow array and field to the caller's two lists. Cells are grouped by source, batch and slot,
 * so each input array is exported once and read with a single take, while null cells are only
 * counted. The taken groups are concatenated, followed by one block of nulls.
 * restore_target_order_positions then maps each cell to its place in that concatenation, so a
 * final take puts the values back in cell order.
 */
#include "output/source_backed_column.h"

#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "arrow_c/export_array.h"
#include "output/pyarrow_bridge.h"
#include "output/output_field.h"
#include "row_cursor/source_cell.h"
#include "pyref/python_text.h"

namespace tarnvel {
namespace {

// Cells sharing a key are read from the same input array.
struct SourceGroupKey {
  uint64_t source_id = 0;
  // The field check below reuses this key with batch_index 0, so in that set a key stands for a
  // source and slot only.
  uint64_t batch_index = 0;
  uint64_t slot = 0;
  friend bool operator==(const SourceGroupKey&, const SourceGroupKey&) = default;
};

// Folds batch_index and then slot into the hash of source_id. Each step shifts the running seed,
// so the result depends on which field holds which value.
struct SourceGroupKeyHash {
  size_t operator()(const SourceGroupKey& key) const noexcept {
    size_t seed = std::hash<uint64_t>{}(key.source_id);
    for (uint64_t part : {key.batch_index, key.slot}) {
      seed ^= std::hash<uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

// One input array and the rows to take from it, in the order the cells reached it. A cell's index
// in `rows` is the position its RowRef records.
struct GatherGroup {
  arrow_c::ArrayRef array;
  std::vector<uint64_t> rows;
};

// A pyarrow UInt64Array of `values`, built without Python objects per value.
Result<PyRef> index_array(PyObject* pyarrow, const std::vector<uint64_t>& values) {
  // An absent first buffer means there is no validity bitmap, which in the Arrow layout marks
  // every index as valid. The second buffer holds the raw uint64 values.
  arrow_c::OwnedArray array;
  array.length = static_cast<int64_t>(values.size());
  array.buffers.emplace_back(std::nullopt);
  try {
    std::vector<uint8_t> data(values.size() * sizeof(uint64_t));
    // The memcpy is skipped for an empty vector, whose data() may be null.
    if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
    array.buffers.emplace_back(std::move(data));
  } catch (const std::bad_alloc&) {
    return fail("out of memory while building take indexes");
  }
  arrow_c::DataType type;
  type.id = arrow_c::TypeId::UInt64;
  // "L" is the Arrow C data format string for uint64.
  type.format = "L";
  return owned_array_to_pyarrow(pyarrow, type, std::move(array));
}

// array.take(indexes); pyarrow checks the bounds.
Result<PyRef> take(PyObject* pyarrow, PyObject* array, const std::vector<uint64_t>& indexes) {
  auto indices = index_array(pyarrow, indexes);
  if (!indices.ok()) return fail(std::move(indices).error());
  // A null result means the Python call raised; the pending Python error becomes the error text.
  PyRef taken = PyRef::steal(PyObject_CallMethod(array, "take", "O", indices->get()));
  if (!taken) return fail(take_python_error_text());
  return taken;
}

}  // namespace

// A gathered ref lands at its group's start plus its index in the group, and a null lands after
// all groups. For example, take groups of 2 and 1 rows (starts 0 and 2, null_start 3) and refs
// G(0,0), N(0), G(1,0), G(0,1). Their positions are 0, 3, 2, 1.
std::vector<uint64_t> restore_target_order_positions(const std::vector<RowRef>& refs,
                                                     const std::vector<uint64_t>& group_starts, uint64_t null_start) {
  std::vector<uint64_t> positions;
  positions.reserve(refs.size());
  for (const RowRef& ref : refs) {
    positions.push_back(ref.kind == RowRef::Kind::Gathered ? group_starts[ref.group] + ref.position
                                                           : null_start + ref.position);
  }
  return positions;
}

Status gather_source_backed_column(PyObject* pyarrow, const std::string& name, const std::vector<OutputCell>& cells,
                                   PyObject* arrays, PyObject* fields) {
  // The first source cell fixes the reference field that every other source cell must match.
  const SourceCell* first = nullptr;
  for (const OutputCell& cell : cells) {
    if ((first = std::get_if<SourceCell>(&cell.value)) != nullptr) break;
  }
  if (first == nullptr) return fail("output column '" + name + "' holds no source-backed values");
  TV_ASSIGN_OR_RETURN(arrow_c::FieldRef reference, source_cell_field(*first));
  if (!reference || !reference->type) return fail("source field is missing for output column '" + name + "'");
  if (!arrow_c::is_nested_source_kind(reference->type->id)) {
    return fail("output column '" + name + "' references unsupported source-backed type " +
                arrow_c::debug_type_text(*reference->type));
  }
  // Nullability starts from the reference field and is widened below once a null cell appears.
  bool nullable = reference->nullable;

  std::vector<RowRef> refs;
  std::vector<GatherGroup> groups;
  std::unordered_map<SourceGroupKey, size_t, SourceGroupKeyHash> group_index;
  // A field depends only on its source and slot: each pair is checked once.
  std::unordered_set<SourceGroupKey, SourceGroupKeyHash> checked_fields;
  uint64_t null_count = 0;
  try {
    refs.reserve(cells.size());
    for (const OutputCell& cell : cells) {
      if (const SourceCell* source = std::get_if<SourceCell>(&cell.value)) {
        // Batch 0 makes this key stand for source and slot only, so each pair's field is fetched
        // and compared once, however many batches it spans.
        const SourceGroupKey field_key{source->source_id.value, 0, source->slot};
        if (checked_fields.count(field_key) == 0) {
          TV_ASSIGN_OR_RETURN(arrow_c::FieldRef field, source_cell_field(*source));
          // The very same field object passes without a compatibility check. A missing field, or
          // one that fields_compatible rejects, ends the call.
          if (field != reference && !(field && fields_compatible(*reference, *field))) {
            return fail("output column '" + name + "' combines incompatible source-backed fields " +
                        arrow_c::debug_field_text(*reference) + " and " +
                        (field ? arrow_c::debug_field_text(*field) : std::string("<missing>")));
          }
          checked_fields.insert(field_key);
        }
        TV_ASSIGN_OR_RETURN(uint64_t row_in_batch, source_cell_row_in_batch(*source));
        TV_ASSIGN_OR_RETURN(size_t batch_index, source_cell_batch_index(*source));
        const SourceGroupKey key{source->source_id.value, batch_index, source->slot};
        // try_emplace assigns the next group index only to a new key, so every cell of one input
        // array joins the same group.
        auto [entry, inserted] = group_index.try_emplace(key, groups.size());
        if (inserted) {
          auto array = source_cell_array(*source);
          if (!array.ok()) {
            // The entry is removed so the map never names a group that was not pushed.
            group_index.erase(entry);
            return fail(std::move(array).error());
          }
          groups.push_back(GatherGroup{std::move(array).value(), {}});
        }
        GatherGroup& group = groups[entry->second];
        // The cell's place in the group is the row count before its row is appended.
        refs.push_back(RowRef{RowRef::Kind::Gathered, entry->second, group.rows.size()});
        group.rows.push_back(row_in_batch);
      } else if (std::get<RuntimeValue>(cell.value).is_null()) {
        // Nulls are numbered in arrival order and are later placed together after the gathered
        // groups.
        refs.push_back(RowRef{RowRef::Kind::NullRow, 0, null_count++});
        nullable = true;
      } else {
        return fail("output column '" + name + "' mixes source-backed and owned scalar values");
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory while gathering source-backed output column '" + name + "'");
  }

  const std::string gather_failure = "failed to gather source-backed output column '" + name + "': ";
  PyRef pieces = PyRef::steal(PyList_New(0));
  if (!pieces) return fail(gather_failure + take_python_error_text());
  std::vector<uint64_t> group_starts;
  uint64_t start = 0;
  PyRef piece_type;
  // Each group's array is exported to pyarrow and its rows are taken. Its start in the
  // concatenation is recorded before `start` grows by the group's row count.
  for (const GatherGroup& group : groups) {
    auto source = imported_array_to_pyarrow(pyarrow, group.array);
    if (!source.ok()) return fail(gather_failure + source.error());
    auto taken = take(pyarrow, source->get(), group.rows);
    if (!taken.ok()) return fail(gather_failure + taken.error());
    // The first piece's type is the type of the null block. Because `first` is a source cell, at
    // least one group exists, so piece_type is set before the nulls need it.
    if (!piece_type) {
      piece_type = PyRef::steal(PyObject_GetAttrString(taken->get(), "type"));
      if (!piece_type) return fail(gather_failure + take_python_error_text());
    }
    if (PyList_Append(pieces.get(), taken->get()) < 0) return fail(gather_failure + take_python_error_text());
    group_starts.push_back(start);
    start += group.rows.size();
  }
  const uint64_t null_start = start;
  const std::string concat_failure = "failed to concatenate source-backed output column '" + name + "': ";
  if (null_count > 0) {
    // pyarrow.nulls builds one block holding every null cell; "K" passes the count as an unsigned
    // long long.
    PyRef nulls = PyRef::steal(PyObject_CallMethod(pyarrow, "nulls", "KO", static_cast<unsigned long long>(null_count),
                                                   piece_type.get()));
    if (!nulls || PyList_Append(pieces.get(), nulls.get()) < 0) return fail(concat_failure + take_python_error_text());
  }
  PyRef combined = PyRef::steal(PyObject_CallMethod(pyarrow, "concat_arrays", "O", pieces.get()));
  if (!combined) return fail(concat_failure + take_python_error_text());

  // The second take puts the concatenated values back into cell order.
  const std::vector<uint64_t> positions = restore_target_order_positions(refs, group_starts, null_start);
  auto final_array = take(pyarrow, combined.get(), positions);
  if (!final_array.ok()) {
    return fail("failed to restore target order for output column '" + name + "': " + final_array.error());
  }

  // The output field is the reference field under the column's name, nullable when the reference
  // was nullable or any null cell occurred.
  const arrow_c::FieldRef output_field = renamed_field(*reference, name, nullable);
  TV_ASSIGN_OR_RETURN(PyRef field, export_arrow_field_to_pyarrow(pyarrow, *output_field, name));
  if (PyList_Append(arrays, final_array->get()) < 0) {
    return fail("failed to append source-backed Arrow array for '" + name + "': " + take_python_error_text());
  }
  if (PyList_Append(fields, field.get()) < 0) {
    return fail("failed to append source-backed Arrow field for '" + name + "': " + take_python_error_text());
  }
  return ok_status();
}

}  // namespace tarnvel
