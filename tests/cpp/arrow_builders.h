// Hand-built Arrow C Data / C Stream structures for the tests: arrays with
// offsets, validity bitmaps, dictionaries and children, exported the way a
// producer library exports them (every structure with its own release
// callback and private data), streams that can fail at a chosen point, and
// "arrow_array_stream" capsules around them. A ReleaseLog counts live
// structures so a test can check that each was released exactly once.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_c/abi.h"
#include "pyref/py_ref.h"

namespace tarnvel::testing {

using arrow_c::ArrowArray;
using arrow_c::ArrowArrayStream;
using arrow_c::ArrowSchema;

// Each export raises both counts and each release callback lowers live, children and dictionaries
// included, so a test expects live back at zero once everything is dropped.
struct ReleaseLog {
  int live = 0;     // structures exported and not yet released
  int created = 0;  // structures exported in total
};

using Bytes = std::vector<uint8_t>;
using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

// Describes the array and its schema field together, so one value can be exported as both
// structures; buffers are in the order the format's layout lists them.
struct ArrayLayout {
  std::string format;
  std::string name;
  // Sets the nullable flag bit on export; extra_flags is ORed on top of it.
  bool nullable = true;
  int64_t extra_flags = 0;
  std::optional<MetadataPairs> metadata;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t null_count = 0;
  std::vector<std::optional<Bytes>> buffers;  // nullopt: a null buffer pointer
  std::vector<ArrayLayout> children;
  // Shared so a layout stays copyable; sliced and dictionary copy layouts by value.
  std::shared_ptr<ArrayLayout> dictionary;
};

// Least significant bit first, as Arrow orders validity bits, plus one spare zero byte. Example:
// {1, 0, 1} gives (3 + 7) / 8 + 1 = 2 bytes, the first one 0b101 = 5.
inline Bytes bitmap(const std::vector<bool>& bits) {
  Bytes out((bits.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

template <typename T>
Bytes raw_bytes(const std::vector<T>& values) {
  // Eight spare zero bytes follow the values, so 3 int32 values take 12 + 8 = 20 bytes; memcpy is
  // skipped for an empty vector, whose data() may be null.
  Bytes out(values.size() * sizeof(T) + 8, 0);
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size() * sizeof(T));
  return out;
}

// Validity buffer and null count of optional values.
template <typename T>
void set_validity(ArrayLayout& layout, const std::vector<std::optional<T>>& values) {
  std::vector<bool> valid;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    if (!v) ++layout.null_count;
  }
  // The bitmap is only written when a null exists; with none the validity buffer is a null
  // pointer, which Arrow allows. null_count is added to rather than set, so this is meant for a
  // fresh layout.
  layout.buffers.push_back(layout.null_count > 0 ? std::optional<Bytes>(bitmap(valid)) : std::nullopt);
}

template <typename T>
ArrayLayout fixed(std::string format, const std::vector<std::optional<T>>& values) {
  ArrayLayout layout;
  layout.format = std::move(format);
  layout.length = static_cast<int64_t>(values.size());
  set_validity(layout, values);
  std::vector<T> data;
  // Null slots still take a value, T{}, so the data buffer has one entry per row.
  for (const auto& v : values) data.push_back(v.value_or(T{}));
  layout.buffers.push_back(raw_bytes(data));
  return layout;
}

// The data buffer is a bitmap too, with null slots stored as false.
inline ArrayLayout bools(const std::vector<std::optional<bool>>& values) {
  ArrayLayout layout;
  layout.format = "b";
  layout.length = static_cast<int64_t>(values.size());
  set_validity(layout, values);
  std::vector<bool> bits;
  for (const auto& v : values) bits.push_back(v.value_or(false));
  layout.buffers.push_back(bitmap(bits));
  return layout;
}

// Offsets are built as int64 and narrowed for the "u" format; a null adds no bytes, so {"ab",
// null, "c"} gives offsets 0, 2, 2, 3, data "abc" and validity bits 1, 0, 1.
inline ArrayLayout strings(const std::vector<std::optional<std::string>>& values, bool large = false) {
  ArrayLayout layout;
  layout.format = large ? "U" : "u";
  layout.length = static_cast<int64_t>(values.size());
  set_validity(layout, values);
  std::string data;
  std::vector<int64_t> offsets{0};
  for (const auto& v : values) {
    if (v) data += *v;
    offsets.push_back(static_cast<int64_t>(data.size()));
  }
  if (large) {
    layout.buffers.push_back(raw_bytes(offsets));
  } else {
    std::vector<int32_t> narrow(offsets.begin(), offsets.end());
    layout.buffers.push_back(raw_bytes(narrow));
  }
  layout.buffers.push_back(Bytes(data.begin(), data.end()));
  return layout;
}

// Has no buffers at all; every row counts as null.
inline ArrayLayout nulls(int64_t length) {
  ArrayLayout layout;
  layout.format = "n";
  layout.length = length;
  layout.null_count = length;
  return layout;
}

// Precision 10 and scale 2 give the format "d:10,2", with each value stored as 16 bytes.
inline ArrayLayout decimal128(int precision, int scale, const std::vector<std::optional<__int128>>& values) {
  return fixed<__int128>("d:" + std::to_string(precision) + "," + std::to_string(scale), values);
}

// A list column over `child` with the given offsets (length + 1 of them).
inline ArrayLayout list_of(ArrayLayout child, const std::vector<int32_t>& offsets, const std::vector<bool>& valid = {}) {
  ArrayLayout layout;
  layout.format = "+l";
  layout.length = static_cast<int64_t>(offsets.size()) - 1;
  // An unnamed child gets the name "item".
  if (child.name.empty()) child.name = "item";
  // An empty valid vector means no nulls and a null validity pointer.
  for (bool v : valid) layout.null_count += v ? 0 : 1;
  layout.buffers.push_back(layout.null_count > 0 ? std::optional<Bytes>(bitmap(valid)) : std::nullopt);
  layout.buffers.push_back(raw_bytes(offsets));
  layout.children.push_back(std::move(child));
  return layout;
}

// A single null validity buffer; the children's lengths are not checked against length.
inline ArrayLayout struct_of(std::vector<ArrayLayout> children, int64_t length) {
  ArrayLayout layout;
  layout.format = "+s";
  layout.length = length;
  layout.buffers.push_back(std::nullopt);
  layout.children = std::move(children);
  return layout;
}

// The indices layout carries the values as its dictionary, and export writes that into both the
// schema and the array.
inline ArrayLayout dictionary(ArrayLayout indices, ArrayLayout values) {
  indices.dictionary = std::make_shared<ArrayLayout>(std::move(values));
  return indices;
}

inline ArrayLayout named(ArrayLayout layout, std::string name) {
  layout.name = std::move(name);
  return layout;
}

// A window over the same buffers, as a sliced array is exported.
inline ArrayLayout sliced(ArrayLayout layout, int64_t offset, int64_t length) {
  layout.offset += offset;
  layout.length = length;
  if (layout.null_count != 0) layout.null_count = -1;
  return layout;
}

namespace detail {

// Arrow's C metadata layout in native byte order: an int32 pair count, then for each pair an int32
// length and the key bytes, an int32 length and the value bytes. {{"k", "vv"}} takes 4 + 4 + 1 + 4
// + 2 = 15 bytes.
inline std::string encode_metadata(const MetadataPairs& pairs) {
  std::string out;
  auto put = [&out](int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<int32_t>(pairs.size()));
  for (const auto& [k, v] : pairs) {
    put(static_cast<int32_t>(k.size()));
    out += k;
    put(static_cast<int32_t>(v.size()));
    out += v;
  }
  return out;
}

// Holds the strings the schema's char pointers point into, and the heap-allocated child and
// dictionary schemas, for as long as the structure is live.
struct SchemaPrivate {
  std::string format, name, metadata;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
  ReleaseLog* log = nullptr;
};

// Releases and deletes children and the dictionary first, skipping the release of any whose
// release is already null, then lowers live and nulls release, which marks the structure released.
inline void release_schema(ArrowSchema* schema) {
  auto* p = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : p->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  if (p->dictionary != nullptr) {
    if (p->dictionary->release != nullptr) p->dictionary->release(p->dictionary);
    delete p->dictionary;
  }
  --p->log->live;
  delete p;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

// The exported buffers field points at pointers.data(), and each pointer points into the copied
// bytes, so neither vector may change after export.
struct ArrayPrivate {
  std::vector<std::optional<Bytes>> buffers;
  std::vector<const void*> pointers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
  ReleaseLog* log = nullptr;
};

// Tears down in the same order as release_schema: children, dictionary, log count, then the
// private data.
inline void release_array(ArrowArray* array) {
  auto* p = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : p->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  if (p->dictionary != nullptr) {
    if (p->dictionary->release != nullptr) p->dictionary->release(p->dictionary);
    delete p->dictionary;
  }
  --p->log->live;
  delete p;
  array->release = nullptr;
  array->private_data = nullptr;
}

}  // namespace detail

// Recurses into children and the dictionary before filling in the parent, so one call logs every
// nested schema.
inline void export_schema(const ArrayLayout& layout, ArrowSchema* out, ReleaseLog& log) {
  auto* p = new detail::SchemaPrivate;
  p->log = &log;
  p->format = layout.format;
  p->name = layout.name;
  if (layout.metadata) p->metadata = detail::encode_metadata(*layout.metadata);
  for (const ArrayLayout& child : layout.children) {
    auto* c = new ArrowSchema{};
    export_schema(child, c, log);
    p->children.push_back(c);
  }
  if (layout.dictionary) {
    p->dictionary = new ArrowSchema{};
    export_schema(*layout.dictionary, p->dictionary, log);
  }
  // These pointers stay valid only while p lives, that is until release.
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  // An empty pair list still gets metadata, encoded as a count of zero; only a missing list gives
  // a null pointer.
  out->metadata = layout.metadata ? p->metadata.data() : nullptr;
  out->flags = (layout.nullable ? arrow_c::kFlagNullable : 0) | layout.extra_flags;
  out->n_children = static_cast<int64_t>(p->children.size());
  // Null rather than an empty array's pointer when there are no children.
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = p->dictionary;
  out->release = &detail::release_schema;
  out->private_data = p;
  ++log.live;
  ++log.created;
}

inline void export_array(const ArrayLayout& layout, ArrowArray* out, ReleaseLog& log) {
  auto* p = new detail::ArrayPrivate;
  p->log = &log;
  // The buffers are copied, so the layout can be dropped as soon as export returns.
  p->buffers = layout.buffers;
  // One pointer per buffer, in order, with a null pointer wherever the buffer is nullopt.
  for (auto& buffer : p->buffers) p->pointers.push_back(buffer ? buffer->data() : nullptr);
  for (const ArrayLayout& child : layout.children) {
    auto* c = new ArrowArray{};
    export_array(child, c, log);
    p->children.push_back(c);
  }
  if (layout.dictionary) {
    p->dictionary = new ArrowArray{};
    export_array(*layout.dictionary, p->dictionary, log);
  }
  out->length = layout.length;
  out->null_count = layout.null_count;
  out->offset = layout.offset;
  out->n_buffers = static_cast<int64_t>(p->pointers.size());
  out->buffers = p->pointers.empty() ? nullptr : p->pointers.data();
  out->n_children = static_cast<int64_t>(p->children.size());
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = p->dictionary;
  out->release = &detail::release_array;
  out->private_data = p;
  ++log.live;
  ++log.created;
}

// One record batch: its columns and its row count.
struct BatchLayout {
  std::vector<ArrayLayout> columns;
  int64_t length = 0;
  // Becomes the offset of the top-level struct array that get_next exports.
  int64_t offset = 0;
};

inline BatchLayout batch(std::vector<ArrayLayout> columns) {
  BatchLayout b;
  // The row count is taken from the first column; the others are not checked.
  b.length = columns.empty() ? 0 : columns.front().length;
  b.columns = std::move(columns);
  return b;
}

// Describes a stream and where it should fail; error_text is what get_last_error reports after a
// failure.
struct StreamLayout {
  std::vector<ArrayLayout> fields;  // the schema: format, name, flags, metadata, children, dictionary
  std::vector<BatchLayout> batches;
  std::optional<size_t> fail_at_batch;  // get_next fails instead of returning this batch
  // When set, get_schema fails and no schema is exported.
  bool fail_schema = false;
  std::string error_text = "producer failed on purpose";
};

// A stream whose schema is the fields of its first batch (or none).
inline StreamLayout stream_of(std::vector<BatchLayout> batches) {
  StreamLayout layout;
  if (!batches.empty()) layout.fields = batches.front().columns;
  layout.batches = std::move(batches);
  return layout;
}

namespace detail {

// next indexes the batch the following get_next returns; an empty last_error means no failure has
// been recorded.
struct StreamPrivate {
  StreamLayout layout;
  size_t next = 0;
  std::string last_error;
  ReleaseLog* log = nullptr;
};

// The schema is a struct with the fields as children and zero length; on failure a nonzero code is
// returned and error_text stored for get_last_error.
inline int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* p = static_cast<StreamPrivate*>(stream->private_data);
  if (p->layout.fail_schema) {
    p->last_error = p->layout.error_text;
    return 5;
  }
  export_schema(struct_of(p->layout.fields, 0), out, *p->log);
  return 0;
}

// The failure check comes before the end check and does not advance next, so repeated calls keep
// failing, and fail_at_batch equal to the batch count fails where the end would be. With two
// batches and fail_at_batch 1, the first call returns batch 0 and every later call fails.
inline int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* p = static_cast<StreamPrivate*>(stream->private_data);
  if (p->layout.fail_at_batch && *p->layout.fail_at_batch == p->next) {
    p->last_error = p->layout.error_text;
    return 5;
  }
  if (p->next >= p->layout.batches.size()) {
    // Returning success with a released array is how the C stream interface signals the end.
    out->release = nullptr;
    return 0;
  }
  const BatchLayout& b = p->layout.batches[p->next++];
  ArrayLayout top = struct_of(b.columns, b.length);
  top.offset = b.offset;
  export_array(top, out, *p->log);
  return 0;
}

// Null until a failure has recorded its text.
inline const char* stream_last_error(ArrowArrayStream* stream) {
  auto* p = static_cast<StreamPrivate*>(stream->private_data);
  return p->last_error.empty() ? nullptr : p->last_error.c_str();
}

// Only the stream itself is freed; schemas and arrays it handed out are released by whoever
// received them.
inline void stream_release(ArrowArrayStream* stream) {
  auto* p = static_cast<StreamPrivate*>(stream->private_data);
  --p->log->live;
  delete p;
  stream->release = nullptr;
  stream->private_data = nullptr;
}

// Looks the pointer up under the capsule's own name, so capsules made with another name still
// resolve; a failed lookup's exception is cleared because a destructor must not leave one set.
inline void capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that took the stream over leaves release null, so only a stream still owned here is
  // released; the heap structure is deleted either way.
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

}  // namespace detail

// The layout is moved into the private data, and the stream counts as one live structure until
// stream_release.
inline void export_stream(StreamLayout layout, ArrowArrayStream* out, ReleaseLog& log) {
  auto* p = new detail::StreamPrivate{std::move(layout), 0, {}, &log};
  out->get_schema = &detail::stream_get_schema;
  out->get_next = &detail::stream_get_next;
  out->get_last_error = &detail::stream_last_error;
  out->release = &detail::stream_release;
  out->private_data = p;
  ++log.live;
  ++log.created;
}

// An "arrow_array_stream" capsule that owns its stream structure and
// releases it on destruction unless it was taken over.
inline PyRef stream_capsule(StreamLayout layout, ReleaseLog& log, const char* name = arrow_c::kStreamCapsuleName) {
  // Heap-allocated so that capsule_destructor can delete it; the name parameter lets a test build
  // a capsule under another name.
  auto* stream = new ArrowArrayStream{};
  export_stream(std::move(layout), stream, log);
  return PyRef::steal(PyCapsule_New(stream, name, &detail::capsule_destructor));
}

}  // namespace tarnvel::testing
