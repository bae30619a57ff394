/*
 * Turns two kinds of source into C Data ArrowArray trees: nodes whose buffers the engine owns
 * (OwnedArray) and imported ArrayData handed on without copying. Both paths recurse down the tree
 * with a depth limit, give each exported node its own heap private data and its own release
 * callback, and free a node's children before its private data. Until the release callback is set,
 * a failure deletes the private data directly; after that, it calls out->release, which also frees
 * any children already built.
 */
#include "arrow_c/export_array.h"

#include <new>
#include <string>
#include <utility>

namespace tarnvel::arrow_c {
namespace {

// A valid address for present buffers without bytes; consumers may reject a
// null pointer where a buffer is required even when it is empty.
alignas(64) const uint8_t kEmptyBuffer[64] = {};

// Children and dictionaries are heap-allocated here, so the storage is deleted even when a
// consumer moved the child out and nulled its release callback.
void release_child(ArrowArray* child) {
  if (child == nullptr) return;
  if (child->release != nullptr) child->release(child);
  delete child;
}

// pointers runs parallel to buffers and is lent as ArrowArray::buffers, and children is lent as
// ArrowArray::children, so neither vector may grow once lent.
struct OwnedArrayData {
  std::vector<std::optional<OwnedBuffer>> buffers;
  std::vector<const void*> pointers;
  std::vector<ArrowArray*> children;
};

// Children go first, because the list that holds them lives in the data deleted next.
void release_owned_array(ArrowArray* array) {
  auto* data = static_cast<OwnedArrayData*>(array->private_data);
  for (ArrowArray* child : data->children) release_child(child);
  delete data;
  array->release = nullptr;
  array->private_data = nullptr;
  note_exported_array_released();
}

// Clearing out first means an early return leaves release null. The root is depth 0, so a node at
// depth 65 is refused.
Status export_owned_node(OwnedArray&& node, ArrowArray* out, int depth) {
  *out = ArrowArray{};
  if (depth > kMaxArrayDepth) return fail("array nesting exceeds " + std::to_string(kMaxArrayDepth) + " levels");
  auto* data = new (std::nothrow) OwnedArrayData;
  if (data == nullptr) return fail("out of memory while exporting an array");
  try {
    data->buffers = std::move(node.buffers);
    // Reserving both vectors inside the try block lets the later push_backs run outside it without
    // throwing or reallocating.
    data->pointers.reserve(data->buffers.size());
    data->children.reserve(node.children.size());
  } catch (const std::bad_alloc&) {
    delete data;
    return fail("out of memory while exporting an array");
  }
  for (const auto& buffer : data->buffers) {
    const void* pointer = nullptr;
    // For example, buffers {absent, empty, 8 bytes} export as {nullptr, kEmptyBuffer, the 8 bytes'
    // address}.
    if (buffer.has_value()) pointer = buffer->empty() ? static_cast<const void*>(kEmptyBuffer) : buffer->data();
    data->pointers.push_back(pointer);
  }
  out->length = node.length;
  out->null_count = node.null_count;
  out->offset = node.offset;
  out->n_buffers = static_cast<int64_t>(data->pointers.size());
  out->buffers = data->pointers.empty() ? nullptr : data->pointers.data();
  out->private_data = data;
  // The callback is set before the children are built, so each failure below can free the partial
  // tree through it.
  out->release = &release_owned_array;
  for (OwnedArray& child : node.children) {
    auto* exported = new (std::nothrow) ArrowArray{};
    if (exported == nullptr) {
      out->release(out);
      return fail("out of memory while exporting an array");
    }
    // The child is recorded before it is filled, so a failed child, which is left with a null
    // release, is still deleted by the parent's release.
    data->children.push_back(exported);
    Status status = export_owned_node(std::move(child), exported, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
  }
  // These counts are set only when every child has succeeded; release walks data->children, not
  // n_children.
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->children.empty() ? nullptr : data->children.data();
  return ok_status();
}

// One exported node of an imported array; holds that node's share.
struct ImportedNodeData {
  ArrayRef data;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

void release_imported_node(ArrowArray* array) {
  auto* data = static_cast<ImportedNodeData*>(array->private_data);
  for (ArrowArray* child : data->children) release_child(child);
  release_child(data->dictionary);
  delete data;  // drops this node's share of the imported data
  array->release = nullptr;
  array->private_data = nullptr;
  note_exported_array_released();
}

Status export_imported_node(const ArrayRef& node, ArrowArray* out, int depth) {
  *out = ArrowArray{};
  if (depth > kMaxArrayDepth) return fail("array nesting exceeds " + std::to_string(kMaxArrayDepth) + " levels");
  if (!node) return fail("array node is missing");
  auto* data = new (std::nothrow) ImportedNodeData;
  if (data == nullptr) return fail("out of memory while exporting an array");
  try {
    // Copying the ArrayRef is this node's share; it keeps the node's buffers valid until
    // release_imported_node deletes data.
    data->data = node;
    data->children.reserve(node->children.size());
  } catch (const std::bad_alloc&) {
    delete data;
    return fail("out of memory while exporting an array");
  }
  out->length = node->length;
  out->null_count = node->null_count;
  out->offset = node->offset;
  out->n_buffers = static_cast<int64_t>(node->buffers.size());
  // The node is immutable and kept alive by `data`, so its pointer list can
  // be lent as it is.
  out->buffers = node->buffers.empty() ? nullptr : const_cast<const void**>(node->buffers.data());
  out->private_data = data;
  out->release = &release_imported_node;
  for (const ArrayRef& child : node->children) {
    auto* exported = new (std::nothrow) ArrowArray{};
    if (exported == nullptr) {
      out->release(out);
      return fail("out of memory while exporting an array");
    }
    data->children.push_back(exported);
    Status status = export_imported_node(child, exported, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
  }
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->children.empty() ? nullptr : data->children.data();
  // The dictionary is exported at the same depth as the children, and it is stored in data before
  // it is filled, so a failure releases it with the parent.
  if (node->dictionary) {
    data->dictionary = new (std::nothrow) ArrowArray{};
    if (data->dictionary == nullptr) {
      out->release(out);
      return fail("out of memory while exporting an array");
    }
    Status status = export_imported_node(node->dictionary, data->dictionary, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
    out->dictionary = data->dictionary;
  }
  return ok_status();
}

}  // namespace

// Top-level entry for engine-built arrays; node contents are moved, so the input is left emptied.
Status export_owned_array(OwnedArray&& array, ArrowArray* out) {
  return export_owned_node(std::move(array), out, 0);
}

Status export_array_data(const ArrayRef& data, ArrowArray* out) { return export_imported_node(data, out, 0); }

}  // namespace tarnvel::arrow_c
