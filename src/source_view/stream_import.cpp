#include "source_view/stream_import.h"

#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "arrow_c/abi.h"
#include "arrow_c/stream_reader.h"
#include "pyref/python_text.h"

namespace tarnvel {

namespace {

Result<SourceView> read_stream(arrow_c::StreamReader& reader) {
  auto schema = reader.read_schema();
  if (!schema.ok()) return fail("failed to import Arrow C stream reader: " + schema.error());

  std::vector<arrow_c::RecordBatch> batches;
  uint64_t row_count = 0;
  for (;;) {
    auto next = reader.read_next(*schema);
    if (!next.ok()) return fail("failed to read next record batch: " + next.error());
    if (!next->has_value()) break;
    arrow_c::RecordBatch& batch = **next;
    if (batch.num_rows == 0) continue;  // released with `next`
    const auto rows = static_cast<uint64_t>(batch.num_rows);
    if (rows > std::numeric_limits<uint64_t>::max() - row_count)
      return fail("failed to read next record batch: the stream has more rows than can be counted");
    row_count += rows;
    batches.push_back(std::move(batch));
  }

  SourceView view;
  view.schema = std::move(schema).value();
  view.column_names = collect_field_names(view.schema->fields);
  if (view.column_names.empty() && !batches.empty())
    view.column_names = collect_field_names(batches.front().schema->fields);
  view.batch_starts.reserve(batches.size());
  uint64_t start = 0;
  for (const auto& batch : batches) {
    view.batch_starts.push_back(start);
    start += static_cast<uint64_t>(batch.num_rows);
  }
  view.row_count = start;
  view.decode_caches = new_decode_caches(batches.size(), view.column_names.size());
  view.batches = std::move(batches);
  return view;
}

}  // namespace

Result<SourceView> import_arrow_stream(PyObject* stream_object) {
  if (stream_object == Py_None)
    return fail("Arrow C stream payload is not a capsule: 'None' is not an instance of 'PyCapsule'");
  if (!PyCapsule_CheckExact(stream_object))
    return fail("Arrow C stream payload is not a capsule: '" + type_qualname(stream_object) +
                "' object is not an instance of 'PyCapsule'");
  auto* stream =
      static_cast<arrow_c::ArrowArrayStream*>(PyCapsule_GetPointer(stream_object, arrow_c::kStreamCapsuleName));
  if (stream == nullptr) return fail("failed to access Arrow C stream capsule: " + take_python_error_text());

  arrow_c::StreamReader reader = arrow_c::StreamReader::take_over(stream);
  Result<SourceView> view = [&]() -> Result<SourceView> {
    try {
      return read_stream(reader);
    } catch (const std::bad_alloc&) {
      return fail("failed to read next record batch: out of memory");
    } catch (const std::length_error&) {
      return fail("failed to read next record batch: out of memory");
    }
  }();
  // The stream goes before the view is handed out; on failure every batch
  // read so far has already been released with read_stream's locals.
  reader.release();
  return view;
}

}  // namespace tarnvel
