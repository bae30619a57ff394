#include "arrow_c/export_array.h"

#include <new>
#include <string>
#include <utility>

namespace tarnvel::arrow_c {
namespace {

// A valid address for present buffers without bytes; consumers may reject a
// null pointer where a buffer is required even when it is empty.
alignas(64) const uint8_t kEmptyBuffer[64] = {};

void release_child(ArrowArray* child) {
  if (child == nullptr) return;
  if (child->release != nullptr) child->release(child);
  delete child;
}

struct OwnedArrayData {
  std::vector<std::optional<std::vector<uint8_t>>> buffers;
  std::vector<const void*> pointers;
  std::vector<ArrowArray*> children;
};

void release_owned_array(ArrowArray* array) {
  auto* data = static_cast<OwnedArrayData*>(array->private_data);
  for (ArrowArray* child : data->children) release_child(child);
  delete data;
  array->release = nullptr;
  array->private_data = nullptr;
}

Status export_owned_node(OwnedArray&& node, ArrowArray* out, int depth) {
  *out = ArrowArray{};
  if (depth > kMaxArrayDepth) return fail("array nesting exceeds " + std::to_string(kMaxArrayDepth) + " levels");
  auto* data = new (std::nothrow) OwnedArrayData;
  if (data == nullptr) return fail("out of memory while exporting an array");
  try {
    data->buffers = std::move(node.buffers);
    data->pointers.reserve(data->buffers.size());
    data->children.reserve(node.children.size());
  } catch (const std::bad_alloc&) {
    delete data;
    return fail("out of memory while exporting an array");
  }
  for (const auto& buffer : data->buffers) {
    const void* pointer = nullptr;
    if (buffer.has_value()) pointer = buffer->empty() ? static_cast<const void*>(kEmptyBuffer) : buffer->data();
    data->pointers.push_back(pointer);
  }
  out->length = node.length;
  out->null_count = node.null_count;
  out->offset = node.offset;
  out->n_buffers = static_cast<int64_t>(data->pointers.size());
  out->buffers = data->pointers.empty() ? nullptr : data->pointers.data();
  out->private_data = data;
  out->release = &release_owned_array;
  for (OwnedArray& child : node.children) {
    auto* exported = new (std::nothrow) ArrowArray{};
    if (exported == nullptr) {
      out->release(out);
      return fail("out of memory while exporting an array");
    }
    data->children.push_back(exported);
    Status status = export_owned_node(std::move(child), exported, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
  }
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->children.empty() ? nullptr : data->children.data();
  return ok_status();
}

struct ViewData {
  std::shared_ptr<const void> keep_alive;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

void release_view(ArrowArray* array) {
  auto* data = static_cast<ViewData*>(array->private_data);
  for (ArrowArray* child : data->children) release_child(child);
  release_child(data->dictionary);
  delete data;  // drops this node's share of the owner
  array->release = nullptr;
  array->private_data = nullptr;
}

Status check_source(const ArrowArray& source) {
  if (source.release == nullptr) return fail("array structure is released");
  if (source.n_buffers < 0 || (source.n_buffers > 0 && source.buffers == nullptr)) {
    return fail("array buffers are malformed");
  }
  if (source.n_children < 0 || (source.n_children > 0 && source.children == nullptr)) {
    return fail("array children are malformed");
  }
  if (source.length < 0 || source.offset < 0) return fail("array length or offset is negative");
  return ok_status();
}

Status export_view_node(const ArrowArray& source, const std::shared_ptr<const void>& keep_alive, ArrowArray* out,
                        int depth) {
  *out = ArrowArray{};
  if (depth > kMaxArrayDepth) return fail("array nesting exceeds " + std::to_string(kMaxArrayDepth) + " levels");
  TV_TRY_STATUS(check_source(source));
  auto* data = new (std::nothrow) ViewData;
  if (data == nullptr) return fail("out of memory while exporting an array");
  try {
    data->keep_alive = keep_alive;
    data->buffers.assign(source.buffers, source.buffers + source.n_buffers);
    data->children.reserve(static_cast<size_t>(source.n_children));
  } catch (const std::bad_alloc&) {
    delete data;
    return fail("out of memory while exporting an array");
  }
  out->length = source.length;
  out->null_count = source.null_count;
  out->offset = source.offset;
  out->n_buffers = source.n_buffers;
  out->buffers = data->buffers.empty() ? nullptr : data->buffers.data();
  out->private_data = data;
  out->release = &release_view;
  for (int64_t i = 0; i < source.n_children; ++i) {
    const ArrowArray* child = source.children[i];
    if (child == nullptr) {
      out->release(out);
      return fail("array child " + std::to_string(i) + " is missing");
    }
    auto* exported = new (std::nothrow) ArrowArray{};
    if (exported == nullptr) {
      out->release(out);
      return fail("out of memory while exporting an array");
    }
    data->children.push_back(exported);
    Status status = export_view_node(*child, keep_alive, exported, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
  }
  out->n_children = static_cast<int64_t>(data->children.size());
  out->children = data->children.empty() ? nullptr : data->children.data();
  if (source.dictionary != nullptr) {
    data->dictionary = new (std::nothrow) ArrowArray{};
    if (data->dictionary == nullptr) {
      out->release(out);
      return fail("out of memory while exporting an array");
    }
    Status status = export_view_node(*source.dictionary, keep_alive, data->dictionary, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
    out->dictionary = data->dictionary;
  }
  return ok_status();
}

}  // namespace

Status export_owned_array(OwnedArray&& array, ArrowArray* out) {
  return export_owned_node(std::move(array), out, 0);
}

Status export_array_view(const ArrowArray& source, std::shared_ptr<const void> keep_alive, ArrowArray* out) {
  return export_view_node(source, keep_alive, out, 0);
}

Status export_array_slice(const ArrowArray& source, int64_t offset, int64_t length,
                          std::shared_ptr<const void> keep_alive, ArrowArray* out) {
  *out = ArrowArray{};
  TV_TRY_STATUS(check_source(source));
  if (offset < 0 || length < 0 || offset > source.length || length > source.length - offset) {
    return fail("array slice [" + std::to_string(offset) + ", +" + std::to_string(length) +
                ") is out of bounds for length " + std::to_string(source.length));
  }
  TV_TRY_STATUS(export_view_node(source, keep_alive, out, 0));
  if (offset != 0 || length != source.length) {
    out->offset = source.offset + offset;
    out->length = length;
    // The null count of a part is unknown unless the whole has none.
    out->null_count = source.null_count == 0 ? 0 : -1;
  }
  return ok_status();
}

}  // namespace tarnvel::arrow_c
