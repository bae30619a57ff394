/*
 * Turns a producer's ArrowArray into a tree of immutable ArrayData nodes, after checking each node
 * against the DataType it should have: its length, offset, null count, buffer and child counts,
 * and dictionary. Both entry points first move the raw structure into a shared ImportedArrayOwner,
 * so the source counts as released whether or not the checks pass, and every node they build holds
 * a share of that owner. import_node recurses through the type's children and dictionary; on a
 * failure, each level adds its step to `path` as the call returns. Record batches fold the batch's
 * own offset and length into each column, and `guarded` turns allocation failures into ordinary
 * failures.
 */
#include "arrow_c/array_data.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "arrow_c/deferred_release.h"
#include "arrow_c/import_path.h"

namespace tarnvel::arrow_c {

// The structure is copied by value and the source's release is set to null, so the producer's
// callback can run only from this owner's destructor.
ImportedArrayOwner::ImportedArrayOwner(ArrowArray* source) : array_(*source) { source->release = nullptr; }

ImportedArrayOwner::~ImportedArrayOwner() {
  // Release is skipped when the array is already released, or when ReleaseDeferral::keep returns
  // true for it.
  if (array_.release != nullptr && !ReleaseDeferral::keep(array_)) array_.release(&array_);
}

namespace {

// Buffer count of a node of the type; -1 for the variadic view layouts
// (at least three buffers).
int64_t expected_buffers(const DataType& type) {
  // Sparse unions have only type ids and dense unions add offsets; Utf8 and Binary have a validity
  // bitmap, offsets and data.
  switch (type.id) {
    case TypeId::RunEndEncoded:
      return 0;
    case TypeId::FixedSizeList:
    case TypeId::Struct:
      return 1;
    case TypeId::Union:
      return type.union_mode == UnionMode::Sparse ? 1 : 2;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::ListView:
    case TypeId::LargeListView:
      return 3;
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      return -1;
    default:
      return 2;  // primitives, temporals, decimals, fixed binary, List, LargeList, Map, dictionary indexes
  }
}

size_t expected_child_arrays(const DataType& type) {
  // A dictionary's values arrive through raw.dictionary rather than as children, so a Dictionary
  // type expects no child arrays.
  if (type.id == TypeId::Dictionary) return 0;
  return type.children.size();
}

std::string describe(const DataType& type) { return "Arrow array of type " + debug_type_text(type); }

// A Null array has no buffers, but some producers give it one (an unused
// validity bitmap); it is accepted and ignored.
bool buffer_count_fits(const DataType& type, int64_t count) {
  if (type.id == TypeId::Null) return count == 0 || count == 1;
  const int64_t buffers = expected_buffers(type);
  // The view layouts have a variable count, so any count of three or more is accepted; every other
  // kind must match exactly.
  return buffers >= 0 ? count == buffers : count >= 3;
}

// Recursion follows the type, whose depth the schema reader bounds. On
// failure `path` receives the steps from this node down to the failing one.
Result<ArrayRef> import_node(const ArrowArray& raw, const DataTypeRef& type,
                             const std::shared_ptr<const ImportedArrayOwner>& owner, int depth, NodePath& path) {
  // A null count of -1 means the producer did not compute it, so it is the only negative value
  // allowed.
  if (raw.length < 0 || raw.offset < 0 || raw.null_count < -1)
    return fail(describe(*type) + " has a negative length, offset or null count");
  // Later code computes offset + length. For example, offset 10 with a length near INT64_MAX would
  // overflow, so such pairs are refused here.
  if (raw.length > std::numeric_limits<int64_t>::max() - raw.offset)
    return fail(describe(*type) + " has a length and offset beyond the addressable range");
  if (raw.null_count > raw.length) return fail(describe(*type) + " has more nulls than elements");

  if (!buffer_count_fits(*type, raw.n_buffers))
    return fail(describe(*type) + " has " + std::to_string(raw.n_buffers) + " buffers");
  if (raw.n_buffers > 0 && raw.buffers == nullptr) return fail(describe(*type) + " has no buffer array");

  const size_t children = expected_child_arrays(*type);
  if (raw.n_children < 0 || static_cast<uint64_t>(raw.n_children) != children)
    return fail(describe(*type) + " has " + std::to_string(raw.n_children) + " children, expected " +
                std::to_string(children));
  if (raw.n_children > 0 && raw.children == nullptr) return fail(describe(*type) + " has no children array");

  // Only kinds that have a bitmap, and that were given at least one buffer, are checked for one.
  const bool has_validity = has_validity_buffer(type->id) && raw.n_buffers > 0;
  if (has_validity && raw.null_count > 0 && raw.buffers[0] == nullptr)
    return fail(describe(*type) + " reports nulls but has no validity bitmap");

  auto node = std::make_shared<ArrayData>();
  node->type = type;
  node->length = raw.length;
  node->offset = raw.offset;
  // A Null array's elements are all null whatever it reports; the kinds
  // without a validity bitmap keep the producer's count for re-export only.
  node->null_count = has_validity ? raw.null_count : (type->id == TypeId::Null ? raw.length : raw.null_count);
  // An absent bitmap with an unknown count (-1) passes the check above; setting the count to 0
  // makes validity() treat every element as present.
  if (has_validity && raw.buffers[0] == nullptr) node->null_count = 0;
  // A Null node keeps no buffer, as the C interface lays it out.
  if (type->id != TypeId::Null) node->buffers.assign(raw.buffers, raw.buffers + raw.n_buffers);
  node->owner = owner;

  node->children.reserve(children);
  for (size_t i = 0; i < children; ++i) {
    const ArrowArray* child = raw.children[i];
    if (child == nullptr) return fail(describe(*type) + " has a missing child array");
    // Children share the same owner and sit one level deeper.
    Result<ArrayRef> imported = import_node(*child, type->children[i]->type, owner, depth + 1, path);
    if (!imported.ok()) {
      // The field step goes after the steps the child already added.
      path.push_back(field_step(type->children[i]->name));
      return imported;
    }
    node->children.push_back(std::move(imported).value());
  }

  if (type->id == TypeId::Dictionary) {
    if (raw.dictionary == nullptr) return fail(describe(*type) + " has no dictionary array");
    // The values are imported against value_type, as a tree of their own with the same owner.
    Result<ArrayRef> values = import_node(*raw.dictionary, type->value_type, owner, depth + 1, path);
    if (!values.ok()) {
      path.push_back(dictionary_step());
      return values;
    }
    node->dictionary = std::move(values).value();
  } else if (raw.dictionary != nullptr) {
    return fail(describe(*type) + " carries a dictionary its type does not declare");
  }
  return ArrayRef(std::move(node));
}

// Any bad_alloc or length_error thrown while nodes are allocated or vectors grow comes back as a
// failed Result instead of escaping.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while importing an Arrow array");
  } catch (const std::length_error&) {
    return fail("out of memory while importing an Arrow array");
  }
}

}  // namespace

Result<ArrayRef> import_array(ArrowArray* source, const DataTypeRef& type) {
  // This check runs before the owner is made, because an owner holding a null release would not
  // release anything.
  if (source->release == nullptr) return fail("the Arrow array was already released");
  // The owner is built before any check, so the source is marked released even when a check below
  // fails.
  auto owner = std::make_shared<const ImportedArrayOwner>(source);
  NodePath unnamed;  // a lone array is not a column
  return guarded([&]() { return import_node(owner->raw(), type, owner, 0, unnamed); });
}

Result<RecordBatch> import_record_batch(ArrowArray* source, const SchemaRef& schema) {
  if (source->release == nullptr) return fail("the Arrow array was already released");
  auto owner = std::make_shared<const ImportedArrayOwner>(source);
  return guarded([&]() -> Result<RecordBatch> {
    const ArrowArray& raw = owner->raw();
    if (raw.length < 0 || raw.offset < 0) return fail("Arrow record batch has a negative length or offset");
    if (raw.length > std::numeric_limits<int64_t>::max() - raw.offset)
      return fail("Arrow record batch has a length and offset beyond the addressable range");
    if (raw.n_children < 0 || static_cast<uint64_t>(raw.n_children) != schema->fields.size())
      return fail("Arrow record batch has " + std::to_string(raw.n_children) + " columns, its schema " +
                  std::to_string(schema->fields.size()));
    if (raw.n_children > 0 && raw.children == nullptr) return fail("Arrow record batch has no children array");

    RecordBatch batch;
    batch.schema = schema;
    batch.num_rows = raw.length;
    batch.columns.reserve(schema->fields.size());
    // This sum cannot overflow, because of the check just above.
    const int64_t end = raw.offset + raw.length;
    for (size_t i = 0; i < schema->fields.size(); ++i) {
      const std::string& name = schema->fields[i]->name;
      const ArrowArray* child = raw.children[i];
      if (child == nullptr) return fail(column_error(name, {}, "Arrow record batch has a missing column array"));
      NodePath path;
      // Columns start at depth 1, since they are children of the batch's struct.
      Result<ArrayRef> imported = import_node(*child, schema->fields[i]->type, owner, 1, path);
      if (!imported.ok()) return fail(column_error(name, path, imported.error()));
      ArrayRef column = std::move(imported).value();
      // Each column must cover the batch's window: a batch with offset 2 and length 3 needs
      // columns at least 5 long.
      if (column->length < end)
        return fail(column_error(name, {}, "Arrow record batch column " + std::to_string(i) +
                                               " is shorter than the batch"));
      // The copy adds the batch offset to the column's own: column offset 1 with batch offset 2
      // and length 3 gives offset 3, length 3.
      if (raw.offset != 0 || column->length != raw.length) {
        // The batch's own window over its columns: fold it into the column.
        auto sliced = std::make_shared<ArrayData>(*column);
        sliced->offset = column->offset + raw.offset;
        sliced->length = raw.length;
        // A known zero stays zero for any window; any other count may not hold for the window, so
        // it becomes unknown.
        if (sliced->null_count != 0) sliced->null_count = -1;
        if (sliced->type->id == TypeId::Null) sliced->null_count = raw.length;
        column = std::move(sliced);
      }
      batch.columns.push_back(std::move(column));
    }
    return batch;
  });
}

}  // namespace tarnvel::arrow_c
