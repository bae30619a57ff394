/*
 * Implements StreamReader over a producer's ArrowArrayStream. take_over and both move operations
 * copy the structure and zero the old copy, so exactly one holder keeps a non-null release
 * callback, and release() clears it after calling it. read_schema asks get_schema for a temporary
 * ArrowSchema, converts it with arrow_c::read_schema, and releases it. read_next asks get_next for
 * one ArrowArray and imports it as a RecordBatch. A failing callback is reported through
 * get_last_error's text, or through its numeric code when there is no text.
 */
#include "arrow_c/stream_reader.h"

#include <cstring>
#include <utility>

#include "arrow_c/schema_import.h"

namespace tarnvel::arrow_c {

StreamReader StreamReader::take_over(ArrowArrayStream* source) {
  StreamReader reader;
  reader.stream_ = *source;
  std::memset(source, 0, sizeof *source);
  return reader;
}

StreamReader::StreamReader(StreamReader&& other) noexcept : stream_(other.stream_) {
  std::memset(&other.stream_, 0, sizeof other.stream_);
}

StreamReader& StreamReader::operator=(StreamReader&& other) noexcept {
  // Without this guard a self-move would release the stream and then copy the already released
  // structure into itself, losing it.
  if (this != &other) {
    // Hands back the stream this reader already held before it takes the other's, so that stream
    // is not leaked.
    release();
    stream_ = other.stream_;
    std::memset(&other.stream_, 0, sizeof other.stream_);
  }
  return *this;
}

StreamReader::~StreamReader() { release(); }

void StreamReader::release() {
  if (stream_.release != nullptr) {
    stream_.release(&stream_);
    // The callback is to mark the structure released; make sure of it.
    stream_.release = nullptr;
  }
}

std::string StreamReader::producer_error(int code) {
  const char* text = stream_.get_last_error != nullptr ? stream_.get_last_error(&stream_) : nullptr;
  // A null or empty message falls back to the code: code 5 with no text gives "Arrow C stream
  // producer reported error code 5".
  if (text != nullptr && text[0] != '\0') return std::string(text);
  return "Arrow C stream producer reported error code " + std::to_string(code);
}

Result<SchemaRef> StreamReader::read_schema() {
  if (stream_.release == nullptr) return fail("the Arrow C stream was already released");
  if (stream_.get_schema == nullptr) return fail("the Arrow C stream has no get_schema callback");
  ArrowSchema schema{};
  const int code = stream_.get_schema(&stream_, &schema);
  if (code != 0) return fail(producer_error(code));
  if (schema.release == nullptr) return fail("the Arrow C stream returned a released schema");
  // The result is computed before the temporary schema is released; the descriptors keep copies,
  // so releasing it on both success and failure is right.
  Result<SchemaRef> result = arrow_c::read_schema(schema);
  schema.release(&schema);
  return result;
}

Result<std::optional<RecordBatch>> StreamReader::read_next(const SchemaRef& schema) {
  if (stream_.release == nullptr) return fail("the Arrow C stream was already released");
  if (stream_.get_next == nullptr) return fail("the Arrow C stream has no get_next callback");
  ArrowArray array{};
  const int code = stream_.get_next(&stream_, &array);
  if (code != 0) return fail(producer_error(code));
  // get_next reports the end of the stream by leaving the array released, so this is an empty
  // optional and not an error.
  if (array.release == nullptr) return std::optional<RecordBatch>();
  TV_ASSIGN_OR_RETURN(RecordBatch batch, import_record_batch(&array, schema));
  return std::optional<RecordBatch>(std::move(batch));
}

}  // namespace tarnvel::arrow_c
