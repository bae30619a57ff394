#include "source_view/stream_import.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "arrow_c/abi.h"
#include "arrow_c/deferred_release.h"
#include "arrow_c/stream_reader.h"
#include "pyref/interpreter_lock.h"
#include "pyref/python_text.h"

namespace tarnvel {

namespace {

// The failure of an interrupted import; the call raises the interrupt
// instead of reporting it.
constexpr const char* kInterrupted = "interrupted";

// The line of a Python exception's description that names its type, in a
// producer's error text: pyarrow's readers over Python iterators end theirs
// with "Python exception: " and the exception's traceback, whose first line
// after the last (indented) frame line is "Type" or "Type: message" (the
// message may go on over more lines), or with the bare type's name.
std::string_view python_exception_line(std::string_view error) {
  const std::string_view marker = "Python exception: ";
  const size_t at = error.rfind(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = error.substr(at + marker.size());
  if (!rest.starts_with("Traceback")) return rest.substr(0, rest.find('\n'));
  std::string_view line_after_frames;
  for (size_t start = 0; start < rest.size();) {
    const size_t end = std::min(rest.find('\n', start), rest.size());
    const std::string_view line = rest.substr(start, end - start);
    if (line.starts_with(' ')) {
      line_after_frames = {};
    } else if (line_after_frames.data() == nullptr && start > 0) {
      line_after_frames = line;
    }
    start = end + 1;
  }
  return line_after_frames;
}

// Keeps a KeyboardInterrupt as the call's interrupt when a producer's error
// text says that one ended Python code it ran: the exception itself does
// not cross the C stream interface, only the producer's text. Lock held.
void notice_interrupted_producer(std::string_view error) {
  const std::string_view line = python_exception_line(error);
  constexpr std::string_view kName = "KeyboardInterrupt";
  if (!line.starts_with(kName) || (line.size() > kName.size() && !line.substr(kName.size()).starts_with(":"))) return;
  CallInterruption* call = CallInterruption::current();
  if (call == nullptr) return;
  PyRef exception = PyRef::steal(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
  if (!exception) {
    PyErr_Clear();
    return;
  }
  call->keep(std::move(exception));
}

// Reads the stream without the interpreter lock, as pyarrow reads a C
// stream: a producer that runs Python code (pyarrow's readers over Python
// iterators, callbacks written with ctypes or cffi) takes the lock for it
// itself, and one that does not (pyarrow's CSV reader, a table's batches)
// lets other Python threads run meanwhile. A producer that waits for
// another thread of the process (a reader of a pipe another Python thread
// feeds, a scanner whose threads read through a Python file system) gets
// its data instead of waiting for a lock this thread would hold. Which kind
// a producer is cannot be told from its callbacks, so none is called with
// the lock. Polls for the user's interrupt between batches.
Result<SourceView> read_stream(arrow_c::StreamReader& reader) {
  InterpreterLockReleased released;
  InterruptPoll interrupts;
  auto schema = reader.read_schema();
  if (!schema.ok()) return fail("failed to import Arrow C stream reader: " + schema.error());

  std::vector<arrow_c::RecordBatch> batches;
  uint64_t row_count = 0;
  // Counted as the rows read since, so that the clock is read about as
  // often whatever the batches' sizes.
  uint64_t read_since_poll = 1;
  for (;;) {
    if (interrupts.poll(read_since_poll)) return fail(kInterrupted);
    read_since_poll = 1;
    auto next = reader.read_next(*schema);
    if (!next.ok()) {
      {
        InterpreterLockRetaken held;
        notice_interrupted_producer(next.error());
      }
      return fail("failed to read next record batch: " + next.error());
    }
    if (!next->has_value()) break;
    arrow_c::RecordBatch& batch = **next;
    if (batch.num_rows == 0) continue;  // released with `next`
    const auto rows = static_cast<uint64_t>(batch.num_rows);
    read_since_poll = rows;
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

std::shared_ptr<SourceView> share_source_view(SourceView&& view) {
  // A view's batches and decoded values may take a while to free; they hold
  // nothing of Python's but the producers' release callbacks, which take
  // the lock themselves where they need it: other threads run meanwhile.
  // An interrupted call leaves it to the releasing thread (see
  // deferred_release.h).
  return std::shared_ptr<SourceView>(new SourceView(std::move(view)), [](SourceView* shared) {
    constexpr arrow_c::ReleaseDeferral::Destroy destroy = [](void* object) noexcept {
      delete static_cast<SourceView*>(object);
    };
    if (arrow_c::ReleaseDeferral::keep(shared, destroy, shared->batches.size())) return;
    if (Py_IsInitialized() && PyGILState_Check()) {
      InterpreterLockReleased released;
      delete shared;
    } else {
      delete shared;
    }
  });
}

}  // namespace tarnvel
