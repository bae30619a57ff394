// Reading an Arrow C stream: the stream structure is taken over from its
// producer once, its schema and record batches are pulled through its
// callbacks, and it is released exactly once.
//
// Ownership: `StreamReader::take_over` copies the five members of the
// producer's ArrowArrayStream and overwrites the producer's structure with
// zeros, which marks it released: a second take-over of the same structure
// finds a null release callback and refuses to read, and whoever owned the
// original (a capsule's destructor, say) finds nothing left to release. The
// reader releases the stream when `release()` is called or when it is
// destroyed, whichever comes first, never twice. Schemas and batches read
// from it do not depend on the stream staying alive (see array_data.h).
#pragma once

#include <optional>
#include <string>

#include "arrow_c/abi.h"
#include "arrow_c/array_data.h"
#include "arrow_c/data_type.h"
#include "support/result.h"

namespace tarnvel::arrow_c {

class StreamReader {
 public:
  static StreamReader take_over(ArrowArrayStream* source);

  StreamReader(StreamReader&& other) noexcept;
  StreamReader& operator=(StreamReader&& other) noexcept;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader();

  // The stream's schema; fails for a stream that was already released and
  // with the producer's error text when its callback fails.
  Result<SchemaRef> read_schema();
  // The next batch, or nothing at the end of the stream.
  Result<std::optional<RecordBatch>> read_next(const SchemaRef& schema);
  void release();

 private:
  StreamReader() = default;
  std::string producer_error(int code);

  ArrowArrayStream stream_{};
};

}  // namespace tarnvel::arrow_c
