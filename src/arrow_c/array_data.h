// Imported Arrow arrays and record batches, shared by reference count.
//
// Ownership, in one place:
// - `import_array` / `import_record_batch` take a producer's ArrowArray over:
//   the structure is moved into an ImportedArrayOwner and the source is
//   marked released (its release callback set to null), on success and on
//   failure alike, so the caller never releases it again.
// - The owner runs the producer's release callback exactly once, in its
//   destructor. Every ArrayData node of the imported tree (the top node, its
//   children, dictionaries, and the column nodes of a record batch) holds a
//   share of that owner, so the producer's memory stays valid for as long as
//   any node of the tree is referenced, whoever holds it.
// - ArrayData is immutable. Its `buffers` are the producer's buffer pointers
//   (not copies of the data) and `offset` is in elements, with the meaning of
//   ArrowArray.offset; children keep their own offsets, exactly as in the C
//   interface.
// - Re-exporting a node (for example as a child array handed to another
//   library) needs nothing but a share of the node: point the exported
//   structure's buffers at `buffers`, export the children and the dictionary
//   the same way, and keep an ArrayRef in the exported structure's private
//   data; its release callback drops that share. The type's C format string
//   is in `type->format`.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow_c/abi.h"
#include "arrow_c/data_type.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

// Holds one ArrowArray taken over from its producer and releases it once.
class ImportedArrayOwner {
 public:
  // Moves *source in and marks *source released.
  explicit ImportedArrayOwner(ArrowArray* source);
  ~ImportedArrayOwner();
  ImportedArrayOwner(const ImportedArrayOwner&) = delete;
  ImportedArrayOwner& operator=(const ImportedArrayOwner&) = delete;

  const ArrowArray& raw() const { return array_; }

 private:
  ArrowArray array_;
};

struct ArrayData;
using ArrayRef = std::shared_ptr<const ArrayData>;

struct ArrayData {
  DataTypeRef type;
  int64_t length = 0;
  int64_t offset = 0;      // elements to skip in every buffer
  int64_t null_count = 0;  // -1 when the producer did not compute it
  std::vector<const void*> buffers;
  std::vector<ArrayRef> children;
  ArrayRef dictionary;  // Dictionary types: the values
  std::shared_ptr<const ImportedArrayOwner> owner;

  // The validity bitmap, or null when every element is valid. A producer's
  // bitmap is ignored when it reports a null count of 0.
  const uint8_t* validity() const {
    if (null_count == 0 || buffers.empty() || !has_validity_buffer(type->id)) return nullptr;
    return static_cast<const uint8_t*>(buffers[0]);
  }
};

// Reads bit `index` of an LSB-ordered bitmap. Always inline: row loops
// call it for every value, and a call would cost more than the read.
[[gnu::always_inline]] inline bool bit_is_set(const uint8_t* bits, int64_t index) {
  return (bits[index >> 3] >> (index & 7)) & 1;
}

// Takes *source over (see above) and checks its structure against `type`:
// buffer and child counts, the dictionary, lengths and offsets.
Result<ArrayRef> import_array(ArrowArray* source, const DataTypeRef& type);

// One record batch of a stream: the columns of the batch's struct array,
// each exactly `num_rows` long (the struct's own offset is applied to them).
struct RecordBatch {
  SchemaRef schema;
  int64_t num_rows = 0;
  std::vector<ArrayRef> columns;
};

// Takes *source over and reads it as a batch of `schema`.
Result<RecordBatch> import_record_batch(ArrowArray* source, const SchemaRef& schema);

}  // namespace tarnvel::arrow_c
