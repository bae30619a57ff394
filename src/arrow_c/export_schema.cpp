/*
 * Turns Field and DataType descriptors into ArrowSchema trees for consumers. Each node owns an
 * ExportedSchema that holds its format, name and encoded metadata strings, whose pointers are lent
 * to the node, along with its child nodes or, for a dictionary type, one value-type node. A
 * dictionary node carries the index type's format and no children. The release callback frees the
 * child nodes and then the ExportedSchema.
 */
#include "arrow_c/export_schema.h"

#include <cstring>
#include <new>
#include <vector>

namespace tarnvel::arrow_c {
namespace {

// Deeper descriptor trees are refused instead of recursing without bound.
constexpr int kMaxExportDepth = 64;

// The three strings are lent by pointer, so they must stay unchanged while the node lives.
struct ExportedSchema {
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

void release_node(ArrowSchema* schema) {
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void release_exported_schema(ArrowSchema* schema) {
  auto* data = static_cast<ExportedSchema*>(schema->private_data);
  for (ArrowSchema* child : data->children) release_node(child);
  release_node(data->dictionary);
  delete data;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

Err<std::string> out_of_memory() { return fail("out of memory while exporting an Arrow schema"); }

// Fills `out`; on failure `out` is left released.
Status export_node(const std::string& name, const DataType& type, bool nullable, const Metadata* metadata,
                   ArrowSchema* out, int depth) {
  *out = ArrowSchema{};
  // Depth counts from 0 at the root, so a 65th nested level is refused.
  if (depth > kMaxExportDepth) return fail("Arrow type nesting exceeds " + std::to_string(kMaxExportDepth) + " levels");
  const bool dictionary = type.id == TypeId::Dictionary;
  auto* data = new (std::nothrow) ExportedSchema;
  if (data == nullptr) return out_of_memory();
  try {
    data->format = type.format;
    data->name = name;
    // Absent metadata leaves the string empty, and encode_metadata also gives an empty string for
    // zero pairs, so both export as a null metadata pointer.
    if (metadata != nullptr) data->metadata = encode_metadata(*metadata);
    // The reservation lets the push_back below run outside the try block without throwing.
    data->children.reserve(dictionary ? 0 : type.children.size());
  } catch (const std::bad_alloc&) {
    delete data;
    return out_of_memory();
  }
  // From here on `out` owns `data`, and every failure releases it whole.
  out->format = data->format.c_str();
  out->name = data->name.c_str();
  out->metadata = data->metadata.empty() ? nullptr : data->metadata.data();
  // For example, a nullable Map with keys_sorted gets kFlagNullable | kFlagMapKeysSorted;
  // kFlagDictionaryOrdered can appear only on dictionary nodes.
  out->flags = (nullable ? kFlagNullable : 0) | (dictionary && type.dictionary_ordered ? kFlagDictionaryOrdered : 0) |
               (type.id == TypeId::Map && type.keys_sorted ? kFlagMapKeysSorted : 0);
  out->private_data = data;
  out->release = &release_exported_schema;
  if (!dictionary) {
    for (const FieldRef& child : type.children) {
      if (!child || !child->type) {
        out->release(out);
        return fail("Arrow type " + debug_type_text(type) + " has an undescribed child");
      }
      auto* node = new (std::nothrow) ArrowSchema{};
      if (node == nullptr) {
        out->release(out);
        return out_of_memory();
      }
      // The child is recorded before it is filled, so a failed child, which is left released, is
      // still deleted when the parent is released.
      data->children.push_back(node);  // capacity reserved above
      Status status = export_node(child->name, *child->type, child->nullable,
                                  child->metadata ? &*child->metadata : nullptr, node, depth + 1);
      if (!status.ok()) {
        out->release(out);
        return status;
      }
    }
    out->n_children = static_cast<int64_t>(data->children.size());
    out->children = data->children.empty() ? nullptr : data->children.data();
  } else {
    if (!type.value_type) {
      out->release(out);
      return fail("dictionary type has no value type");
    }
    data->dictionary = new (std::nothrow) ArrowSchema{};
    if (data->dictionary == nullptr) {
      out->release(out);
      return out_of_memory();
    }
    // A DataType carries no field data for the value type, so that node is nameless, nullable and
    // has no metadata.
    Status status = export_node("", *type.value_type, true, nullptr, data->dictionary, depth + 1);
    if (!status.ok()) {
      out->release(out);
      return status;
    }
    out->dictionary = data->dictionary;
  }
  return ok_status();
}

}  // namespace

// Each count and length is a 32-bit int in host byte order. For example, {("a", "bc")} gives count
// 1, length 1, "a", length 2, "bc": 15 bytes.
std::string encode_metadata(const Metadata& pairs) {
  std::string out;
  if (pairs.empty()) return out;
  auto append_int32 = [&out](size_t value) {
    const int32_t v = static_cast<int32_t>(value);
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
  };
  append_int32(pairs.size());
  for (const auto& [key, value] : pairs) {
    append_int32(key.size());
    out += key;
    append_int32(value.size());
    out += value;
  }
  return out;
}

// A field without a type fails before anything is allocated.
Status export_field(const Field& field, ArrowSchema* out) {
  *out = ArrowSchema{};
  if (!field.type) return fail("Arrow field '" + field.name + "' has no type");
  try {
    return export_node(field.name, *field.type, field.nullable, field.metadata ? &*field.metadata : nullptr, out, 0);
  } catch (const std::bad_alloc&) {
    if (out->release != nullptr) out->release(out);
    return out_of_memory();
  }
}

Status export_data_type(const DataType& type, ArrowSchema* out) {
  *out = ArrowSchema{};
  try {
    // A bare type exports as a nameless, nullable node without metadata.
    return export_node("", type, true, nullptr, out, 0);
  } catch (const std::bad_alloc&) {
    if (out->release != nullptr) out->release(out);
    return out_of_memory();
  }
}

}  // namespace tarnvel::arrow_c
