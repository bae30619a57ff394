#include "output/column_building.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "arrow_c/buffer_reader.h"
#include "arrow_c/bitmap.h"
#include "arrow_c/schema_import.h"
#include "output/native_column.h"
#include "output/output_field.h"
#include "output/pyarrow_bridge.h"
#include "output/source_backed_column.h"
#include "output/type_expectation.h"
#include "output/typed_values.h"
#include "pyref/interpreter_lock.h"
#include "pyref/python_text.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cell.h"
#include "row_cursor/source_cursor.h"
#include "source_view/array_checks.h"
#include "source_view/source_view.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

// Appends an owned column's array and a field of its name and type.
Status append_array_and_field(PyObject* pyarrow, const std::string& name, const PyRef& array, PyObject* arrays,
                              PyObject* fields);

namespace {

std::string python_failure(const std::string& prefix) { return prefix + take_python_error_text(); }

// The failure of an interrupted export; the call raises the interrupt
// instead of reporting it.
constexpr const char* kInterrupted = "interrupted";

constexpr size_t kCellsWorthReleasing = 16384;

// The export's native loops over a column's rows poll for the user's
// interrupt once a block of this many rows.
constexpr size_t kRowsPerBlock = size_t{1} << 16;

// Runs `work(first, count)` over rows 0 .. total - 1 a block at a time,
// polling between blocks; false once the call is interrupted.
template <typename Work>
bool each_block(size_t total, InterruptPoll& interrupts, Work&& work) {
  for (size_t first = 0; first < total; first += kRowsPerBlock) {
    const size_t count = std::min(kRowsPerBlock, total - first);
    work(first, count);
    if (interrupts.poll(count)) return false;
  }
  return true;
}

// Lets the lock go for native work over `rows` rows where they are many
// enough to be worth taking it back afterwards.
class ReleasedForRows {
 public:
  explicit ReleasedForRows(size_t rows) {
    if (rows >= kCellsWorthReleasing) released_.emplace();
  }

 private:
  std::optional<InterpreterLockReleased> released_;
};

Status append_to_list(PyObject* list, PyObject* item, const std::string& failure_prefix) {
  if (PyList_Append(list, item) < 0) return fail(python_failure(failure_prefix));
  return ok_status();
}

struct CellSummary {
  bool any_source_cell = false;
  bool all_null = true;
};

CellSummary summarize(const std::vector<OutputCell>& cells) {
  CellSummary summary;
  for (const OutputCell& cell : cells) {
    if (const RuntimeValue* value = std::get_if<RuntimeValue>(&cell.value)) {
      if (!value->is_null()) summary.all_null = false;
    } else {
      summary.any_source_cell = true;
      summary.all_null = false;
    }
  }
  return summary;
}

Status build_typed_null_column(PyObject* pyarrow, const std::string& name, const arrow_c::Field& field,
                               size_t length, PyObject* arrays, PyObject* fields) {
  const bool nested = field.type && arrow_c::is_nested_source_kind(field.type->id);
  const arrow_c::FieldRef output_field = renamed_field(field, name, true);
  // The all-null array is made by pyarrow from the field's own type.
  TV_ASSIGN_OR_RETURN(PyRef py_field, export_arrow_field_to_pyarrow(pyarrow, *output_field, name));
  const std::string array_failure = "failed to export source-backed Arrow array for '" + name + "': ";
  PyRef type = PyRef::steal(PyObject_GetAttrString(py_field.get(), "type"));
  if (!type) return fail(python_failure(array_failure));
  PyRef array = PyRef::steal(PyObject_CallMethod(pyarrow, "nulls", "nO", static_cast<Py_ssize_t>(length), type.get()));
  if (!array) return fail(python_failure(array_failure));
  TV_TRY_STATUS(append_to_list(arrays, array.get(),
                               (nested ? "failed to append source-backed Arrow array for '"
                                       : "failed to append typed null Arrow array for '") +
                                   name + "': "));
  return append_to_list(fields, py_field.get(),
                        (nested ? "failed to append source-backed Arrow field for '"
                                : "failed to append typed null Arrow field for '") +
                            name + "': ");
}

// The effective temporal type of an owned column after checking its cells.
Result<std::optional<TypeExpectation>> check_temporal_cells(const std::string& name,
                                                            const std::vector<OutputCell>& cells,
                                                            const std::string* type_text) {
  std::optional<TypeExpectation> expectation;
  if (type_text != nullptr) {
    TV_ASSIGN_OR_RETURN(expectation, parse_type_expectation(*type_text));
  }
  std::optional<TypeExpectation> first_observed;
  for (const OutputCell& cell : cells) {
    const RuntimeValue* value = std::get_if<RuntimeValue>(&cell.value);
    if (value == nullptr || value->is_null()) continue;
    std::optional<TypeExpectation> kind = raw_temporal_kind(*value);
    if (!kind) {
      if (expectation) return fail("output column '" + name + "' does not match its temporal type expectation");
      continue;
    }
    const std::optional<TypeExpectation>& reference = expectation ? expectation : first_observed;
    if (reference) {
      if (!(*kind == *reference)) {
        return fail("output column '" + name + "' contains incompatible temporal values: expected " +
                    type_expectation_debug_text(*reference) + ", got " + type_expectation_debug_text(*kind));
      }
    } else {
      first_observed = std::move(kind);
    }
  }
  if (first_observed && type_text != nullptr && !expectation) {
    return fail("raw temporal output column '" + name + "' has non-temporal type expectation '" + *type_text + "'");
  }
  return expectation ? expectation : first_observed;
}

Result<PyRef> build_items(const std::string& name, const std::vector<OutputCell>& cells, bool temporal) {
  PyRef items = PyRef::steal(PyList_New(0));
  if (!items) return fail(python_failure("failed to append output value for '" + name + "': "));
  TypedValueConverter converter;
  InterruptPoll interrupts;
  for (const OutputCell& cell : cells) {
    if (interrupts.poll()) return fail(kInterrupted);
    const RuntimeValue* value = std::get_if<RuntimeValue>(&cell.value);
    if (value == nullptr) return fail(nested_cell_error(std::get<SourceCell>(cell.value), "scalar conversion"));
    PyRef item;
    if (temporal && value->kind() == ValueKind::RawTime) {
      item = PyRef::steal(PyLong_FromLongLong(value->as_raw_time().value));
    } else if (temporal && value->kind() == ValueKind::RawTimestamp) {
      item = PyRef::steal(PyLong_FromLongLong(value->as_raw_timestamp().value));
    } else {
      TV_ASSIGN_OR_RETURN(item, converter.convert(*value));
    }
    if (!item || PyList_Append(items.get(), item.get()) < 0) {
      return fail(python_failure("failed to append output value for '" + name + "': "));
    }
  }
  return items;
}

// The array of an owned column built natively, or a null PyRef when the
// column must go through pyarrow.array.
Result<PyRef> try_native_array(PyObject* pyarrow, const std::string& name, const std::vector<OutputCell>& cells,
                               const std::optional<NativeColumnPlan>& plan, PyObject* type) {
  if (!plan) return PyRef();
  arrow_c::DataTypeRef requested;
  if (type != nullptr) {
    auto read = pyarrow_data_type(type);
    if (!read.ok()) return PyRef();  // an unreadable type: let pyarrow.array decide
    requested = std::move(read).value();
  }
  const std::optional<std::string> format = native_format_for(*plan, requested.get());
  if (!format) return PyRef();
  auto data_type = arrow_c::parse_leaf_format(*format);
  if (!data_type.ok()) return PyRef();
  const std::string failure = type != nullptr ? "failed to build typed Arrow array for '" + name + "': "
                                              : "failed to build Arrow array for '" + name + "': ";
  // Building the buffers touches no Python object: other threads may run
  // meanwhile, when the column is long enough to be worth taking the lock
  // back afterwards.
  Result<arrow_c::OwnedArray> built = [&] {
    std::optional<InterpreterLockReleased> released;
    if (cells.size() >= kCellsWorthReleasing) released.emplace();
    return build_native_array(cells, *plan, *format);
  }();
  TV_ASSIGN_OR_RETURN(arrow_c::OwnedArray data, std::move(built));
  auto imported = owned_array_to_pyarrow(pyarrow, *data_type.value(), std::move(data));
  if (!imported.ok()) return fail(failure + imported.error());
  return std::move(imported).value();
}

// The `count` int64 values at `from` rewritten as To at `to`, which may be
// `from` itself or lie below it: each row's bytes go no later than its 8
// did.
template <typename To>
void rewrite_int64s_as(const uint8_t* from, uint8_t* to, size_t count) {
  static_assert(sizeof(To) <= 8);
  for (size_t i = 0; i < count; ++i) {
    int64_t stored;
    std::memcpy(&stored, from + i * 8, 8);
    const auto rewritten = static_cast<To>(stored);
    std::memcpy(to + i * sizeof(To), &rewritten, sizeof(To));
  }
}

// The arrays of a typed column in `format` (one native_format_for gave for
// its plan), from the column's own buffers, which move into the array.
// Values rewritten in place are rewritten a block at a time, without the
// lock for a long column; fails with kInterrupted when the call is
// interrupted meanwhile.
Result<arrow_c::OwnedArray> typed_array(OutputColumn& column, const std::string& format,
                                        InterruptPoll& interrupts) {
  uint8_t* values = column.values_data();
  const size_t rows = column.size();
  bool done = true;
  {
    ReleasedForRows released(rows);
    switch (column.form()) {
      case ColumnForm::Integer:
        if (format == "g") {
          done = each_block(rows, interrupts, [values](size_t first, size_t count) {
            rewrite_int64s_as<double>(values + first * 8, values + first * 8, count);
          });
        }
        break;
      case ColumnForm::Number:
        done = each_block(rows, interrupts,
                          [values](size_t first, size_t count) { snap_floats_to_decimal(values + first * 8, count); });
        break;
      case ColumnForm::Date:  // date32's width
        done = each_block(rows, interrupts, [values](size_t first, size_t count) {
          rewrite_int64s_as<int32_t>(values + first * 8, values + first * 4, count);
        });
        break;
      default:
        break;
    }
  }
  if (!done) return fail(kInterrupted);
  arrow_c::OwnedArray array;
  array.length = static_cast<int64_t>(rows);
  array.null_count = static_cast<int64_t>(column.null_count());
  if (column.null_count() == 0) {
    array.buffers.emplace_back(std::nullopt);
  } else {
    array.buffers.emplace_back(column.take_validity());
  }
  if (column.form() == ColumnForm::Text) array.buffers.emplace_back(column.take_offsets());
  array.buffers.emplace_back(column.take_values());
  return array;
}

// The digits of the largest magnitude among `count` decimal128 values (one
// for zero); 39 where it is 10^38 or more.
int decimal_digits(const uint8_t* values, size_t count) {
  using u128 = unsigned __int128;
  u128 largest = 0;
  for (size_t i = 0; i < count; ++i) {
    __int128 value;
    std::memcpy(&value, values + i * 16, 16);
    const u128 magnitude = value < 0 ? u128(0) - static_cast<u128>(value) : static_cast<u128>(value);
    largest = std::max(largest, magnitude);
  }
  int digits = 1;
  for (u128 bound = 10; digits < 39 && largest >= bound; bound *= 10) ++digits;
  return digits;
}

// A Decimal column without a type text as pyarrow.array() builds it from
// the rows' decimal objects: it infers decimal128 of the column's scale
// and of as many digits as the longest value needs (at least the scale),
// which holds each value as it is. Beyond 38 digits (a wider type) and
// with a type text the cells decide.
template <typename CellsRoad>
Status build_decimal_column(PyObject* pyarrow, const std::string& name, OutputColumn& column,
                            const std::string* type_text, const CellsRoad& take_cells_road,
                            InterruptPoll& interrupts, PyObject* arrays, PyObject* fields) {
  if (type_text != nullptr) return take_cells_road();
  const int scale = column.decimal_scale();
  int digits = 1;
  {
    ReleasedForRows released(column.size());
    const uint8_t* values = column.values_data();
    if (!each_block(column.size(), interrupts, [&](size_t first, size_t count) {
          digits = std::max(digits, decimal_digits(values + first * 16, count));
        })) {
      return fail(kInterrupted);
    }
  }
  const int precision = std::max(digits, scale);
  if (precision > 38) return take_cells_road();
  const std::string format = "d:" + std::to_string(precision) + "," + std::to_string(scale);
  auto data_type = arrow_c::parse_leaf_format(format);
  if (!data_type.ok()) return take_cells_road();
  TV_ASSIGN_OR_RETURN(arrow_c::OwnedArray data, typed_array(column, format, interrupts));
  auto imported = owned_array_to_pyarrow(pyarrow, *data_type.value(), std::move(data));
  if (!imported.ok()) return fail("failed to build Arrow array for '" + name + "': " + imported.error());
  return append_array_and_field(pyarrow, name, imported.value(), arrays, fields);
}

// A column still in typed form: the same steps as for cells, decided on one
// present value (every present value has its kind, unit and zone), with
// the array built from the column's buffers. Where the cells would not take
// the native road, they are rebuilt and take their own.
Status build_typed_column(PyObject* pyarrow, PyObject* array_function, const std::string& name,
                          OutputColumn& column, const std::string* type_text, InterruptPoll& interrupts,
                          PyObject* arrays, PyObject* fields) {
  const auto take_cells_road = [&]() -> Status {
    std::vector<OutputCell> cells;
    try {
      cells = column.materialize_cells();
    } catch (const std::bad_alloc&) {
      return fail("out of memory while building an output column");
    }
    return build_owned_column(pyarrow, array_function, name, cells, type_text, arrays, fields);
  };
  if (column.form() == ColumnForm::Decimal) {
    return build_decimal_column(pyarrow, name, column, type_text, take_cells_road, interrupts, arrays, fields);
  }
  // Floats with integers that all fit doubles: without a type text their
  // cells are planned as floats, the integers converted and the floats
  // snapped, which is what the column's doubles give (snapping leaves an
  // integer that fits unchanged). With one, the cells decide.
  if (column.has_integer_rows() && type_text != nullptr) return take_cells_road();
  const std::vector<OutputCell> sample{
      OutputCell{column.has_integer_rows() ? RuntimeValue::number(0.0) : column.first_present()}};
  TV_ASSIGN_OR_RETURN(std::optional<TypeExpectation> temporal, check_temporal_cells(name, sample, type_text));
  std::optional<NativeColumnPlan> plan = plan_native_column(sample, temporal);
  if (plan && plan->kind == NativeCellKind::Integers) plan->integers_fit_float = column.integers_fit_float();
  std::optional<std::string> format;
  bool type_requested = false;
  if (plan) {
    PyRef type;
    if (temporal) {
      TV_ASSIGN_OR_RETURN(type, build_temporal_arrow_type(*temporal, pyarrow));
    } else {
      TV_ASSIGN_OR_RETURN(type, resolve_arrow_type_keyword(pyarrow, type_text));
    }
    type_requested = static_cast<bool>(type);
    if (!type) {
      format = native_format_for(*plan, nullptr);
    } else if (auto requested = pyarrow_data_type(type.get()); requested.ok()) {
      format = native_format_for(*plan, requested.value().get());
    }
  }
  std::optional<arrow_c::DataTypeRef> data_type;
  if (format) {
    auto parsed = arrow_c::parse_leaf_format(*format);
    if (parsed.ok()) data_type = std::move(parsed).value();
  }
  if (!data_type) return take_cells_road();
  const std::string failure = type_requested ? "failed to build typed Arrow array for '" + name + "': "
                                                               : "failed to build Arrow array for '" + name + "': ";
  TV_ASSIGN_OR_RETURN(arrow_c::OwnedArray data, typed_array(column, *format, interrupts));
  auto imported = owned_array_to_pyarrow(pyarrow, **data_type, std::move(data));
  if (!imported.ok()) return fail(failure + imported.error());
  return append_array_and_field(pyarrow, name, imported.value(), arrays, fields);
}

// `length` missing values as an array of the null type, the array that
// all-missing cells without a type text give.
Status build_null_type_column(PyObject* pyarrow, const std::string& name, size_t length, PyObject* arrays,
                              PyObject* fields) {
  arrow_c::DataType null_type;
  null_type.id = arrow_c::TypeId::Null;
  null_type.format = "n";
  arrow_c::OwnedArray data;
  data.length = static_cast<int64_t>(length);
  data.null_count = static_cast<int64_t>(length);
  auto imported = owned_array_to_pyarrow(pyarrow, null_type, std::move(data));
  if (!imported.ok()) return fail("failed to build Arrow array for '" + name + "': " + imported.error());
  return append_array_and_field(pyarrow, name, imported.value(), arrays, fields);
}

// What scans of the input arrays found out, found by the array: the checks
// kept with the decode caches of the source views the collector's rows
// came from, so that an array another column or target had scanned is not
// scanned again.
class InputArrayChecks {
 public:
  explicit InputArrayChecks(const OutputCollector& collector) : collector_(collector) {}
  InputArrayChecks(const InputArrayChecks&) = delete;
  InputArrayChecks& operator=(const InputArrayChecks&) = delete;

  // The checks of `array` as a whole, or null for an array of no view.
  ArrayChecks* find(const arrow_c::ArrayData* array) {
    if (!indexed_) index();
    auto found = std::lower_bound(
        by_array_.begin(), by_array_.end(), array,
        [](const Entry& entry, const arrow_c::ArrayData* key) { return std::less<>()(entry.array, key); });
    return found != by_array_.end() && found->array == array ? found->checks : nullptr;
  }

 private:
  struct Entry {
    const arrow_c::ArrayData* array;
    ArrayChecks* checks;
  };

  // One sorted block for the arrays of many small batches: a node of the
  // heap per array would take a while to make and to free.
  void index() {
    indexed_ = true;
    if (!collector_.registry) return;
    size_t arrays = 0;
    for (const RegisteredSource& source : collector_.registry->sources) {
      if (!source.cursor || !source.cursor->view) continue;
      for (const arrow_c::RecordBatch& batch : source.cursor->view->batches) arrays += batch.columns.size();
    }
    ReleasedForRows released(arrays);
    by_array_.reserve(arrays);
    for (const RegisteredSource& source : collector_.registry->sources) {
      if (!source.cursor || !source.cursor->view) continue;
      SourceView& view = *source.cursor->view;
      for (size_t batch = 0; batch < view.batches.size() && batch < view.decode_caches.size(); ++batch) {
        const std::vector<arrow_c::ArrayRef>& columns = view.batches[batch].columns;
        std::vector<DecodeCache>& caches = view.decode_caches[batch];
        for (size_t slot = 0; slot < columns.size() && slot < caches.size(); ++slot) {
          if (columns[slot]) by_array_.push_back(Entry{columns[slot].get(), &caches[slot].checks});
        }
      }
    }
    // An array seen twice (two sources over one stream's arrays) keeps
    // the checks of its first place, as the first one found is kept.
    std::stable_sort(by_array_.begin(), by_array_.end(),
                     [](const Entry& a, const Entry& b) { return std::less<>()(a.array, b.array); });
    by_array_.erase(std::unique(by_array_.begin(), by_array_.end(),
                                [](const Entry& a, const Entry& b) { return a.array == b.array; }),
                    by_array_.end());
  }

  const OutputCollector& collector_;
  bool indexed_ = false;
  std::vector<Entry> by_array_;
};

// A question about the elements of a run, asked of its rows a block at a
// time (the run's answer is yes when every block's is; the lock let go for
// a long run): asked of the whole array once and remembered where the run
// is its whole array, else asked of the run. Nothing when the call is
// interrupted meanwhile (and nothing is remembered).
template <typename AskRows>
std::optional<bool> ask_run(const OutputColumn::Run& run, InputArrayChecks& checks,
                            ArrayChecks::Answer ArrayChecks::*answer, InterruptPoll& interrupts,
                            AskRows ask_rows) {
  const bool whole = run.first == run.array->offset && static_cast<int64_t>(run.count) == run.array->length;
  ArrayChecks* known = whole ? checks.find(run.array.get()) : nullptr;
  if (known != nullptr && known->*answer != ArrayChecks::Answer::Unknown) {
    return known->*answer == ArrayChecks::Answer::Yes;
  }
  bool yes = true;
  {
    ReleasedForRows released(run.count);
    for (size_t first = 0; yes && first < run.count; first += kRowsPerBlock) {
      const size_t count = std::min(kRowsPerBlock, run.count - first);
      yes = ask_rows(run.first + static_cast<int64_t>(first), count);
      if (interrupts.poll(count)) return std::nullopt;
    }
  }
  if (known != nullptr) known->*answer = yes ? ArrayChecks::Answer::Yes : ArrayChecks::Answer::No;
  return yes;
}

// The number of missing elements of a run, as the decoder sees them (a
// producer's bitmap is ignored when it reports no nulls).
int64_t run_null_count(const OutputColumn::Run& run, InputArrayChecks& checks) {
  const bool whole = run.first == run.array->offset && static_cast<int64_t>(run.count) == run.array->length;
  ArrayChecks* known = whole ? checks.find(run.array.get()) : nullptr;
  if (known != nullptr && known->missing >= 0) return known->missing;
  const int64_t missing = count_missing(*run.array, run.first, static_cast<int64_t>(run.count));
  if (known != nullptr) known->missing = missing;
  return missing;
}

// Every present text of the run is valid UTF-8, as a text column's cells
// must be to take the native road, and the offsets never go back (missing
// rows included), as an array handed on must have them. Rows taken a block
// at a time are texts the output takes exactly when the run's are: each
// block's bytes start and end where a text does.
std::optional<bool> run_texts_valid(const OutputColumn::Run& run, InputArrayChecks& checks,
                                    InterruptPoll& interrupts) {
  const ArrayChecks* known = checks.find(run.array.get());
  const arrow_c::ArrayData& array = *run.array;
  // The run's ends before its first block's bytes are read.
  bool ends_checked = false;
  return ask_run(run, checks, &ArrayChecks::texts_hand_on, interrupts, [&](int64_t first, size_t count) {
    if (!ends_checked) {
      ends_checked = true;
      if (!utf8_text_ends_hand_on(array, run.first, static_cast<int64_t>(run.count))) return false;
    }
    return utf8_text_block_hands_on(array, first, static_cast<int64_t>(count), known);
  });
}

// Snapping leaves every float of the run as it is.
std::optional<bool> run_floats_stay(const OutputColumn::Run& run, InputArrayChecks& checks,
                                    InterruptPoll& interrupts) {
  const void* const values = run.array->buffers[1];
  return ask_run(run, checks, &ArrayChecks::floats_stay, interrupts, [values](int64_t first, size_t count) {
    return floats_stay_snapped(arrow_c::element_bytes<double>(values, first), count);
  });
}

// The snapped floats of the float runs that snapping changes, each run's
// values (and validity, where it has missing elements) in buffers of their
// own inside one block for them all: a column of many small batches then
// holds one large block (which the engine keeps for the next steps when
// it is released) instead of a small allocation of the heap's per batch.
// The runs' arrays, by run index (nothing for a run not copied); fails
// with kInterrupted when the call is interrupted meanwhile.
Result<std::vector<std::optional<arrow_c::OwnedArray>>> snapped_runs(const std::vector<OutputColumn::Run>& runs,
                                                                     const std::vector<bool>& copied,
                                                                     const std::vector<int64_t>& nulls,
                                                                     InterruptPoll& interrupts) {
  const auto out_of_memory = [] { return fail("out of memory while building an output column"); };
  size_t value_bytes = 0;
  size_t bitmap_bytes = 0;
  size_t rows = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!copied[r]) continue;
    rows += runs[r].count;
    value_bytes += runs[r].count * 8;
    if (nulls[r] > 0) bitmap_bytes += arrow_c::bitmap_bytes(static_cast<int64_t>(runs[r].count));
  }
  std::vector<std::optional<arrow_c::OwnedArray>> arrays;
  try {
    arrays.resize(runs.size());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (value_bytes == 0) return arrays;
  std::shared_ptr<const arrow_c::SharedBlock> values;
  std::shared_ptr<const arrow_c::SharedBlock> bitmaps;
  try {
    values = std::make_shared<const arrow_c::SharedBlock>(arrow_c::acquire_block_to_fill(value_bytes));
    if (bitmap_bytes > 0) bitmaps = std::make_shared<const arrow_c::SharedBlock>(arrow_c::acquire_block(bitmap_bytes));
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (values->data() == nullptr || (bitmap_bytes > 0 && bitmaps->data() == nullptr)) return out_of_memory();
  size_t value_at = 0;
  size_t bitmap_at = 0;
  ReleasedForRows released(rows);
  for (size_t r = 0; r < runs.size(); ++r) {
    if (!copied[r]) continue;
    const OutputColumn::Run& run = runs[r];
    arrow_c::OwnedArray& array = arrays[r].emplace();
    array.length = static_cast<int64_t>(run.count);
    array.null_count = nulls[r];
    if (nulls[r] > 0) {
      const size_t bitmap = arrow_c::bitmap_bytes(array.length);
      std::memset(bitmaps->data() + bitmap_at, 0, bitmap);
      arrow_c::copy_bits(run.array->validity(), run.first, bitmaps->data() + bitmap_at, 0, array.length);
      array.buffers.emplace_back(arrow_c::OwnedBuffer::share(bitmaps, bitmap_at, bitmap));
      bitmap_at += bitmap;
    } else {
      array.buffers.emplace_back(std::nullopt);
    }
    const void* const from = run.array->buffers[1];
    const int64_t from_first = run.first;
    uint8_t* to = values->data() + value_at;
    if (!each_block(run.count, interrupts, [from, from_first, to](size_t first, size_t count) {
          snap_floats_to_decimal(arrow_c::element_bytes<double>(from, from_first + static_cast<int64_t>(first)),
                                 to + first * 8, count);
        })) {
      return fail(kInterrupted);
    }
    array.buffers.emplace_back(arrow_c::OwnedBuffer::share(values, value_at, run.count * 8));
    value_at += run.count * 8;
  }
  return arrays;
}

// A column of input runs handed over as the input arrays themselves, a
// window on each run's array, one chunk per run, where that gives exactly
// the values and type its values would give; false (nothing appended) when
// the column must be copied and built as values instead. Snapping changes
// float values: a run of floats where it changes one is copied, snapped,
// into a chunk of its own.
Result<bool> build_run_column(PyObject* pyarrow, const std::string& name, const OutputColumn& column,
                              const std::string* type_text, InputArrayChecks& checks, InterruptPoll& interrupts,
                              PyObject* arrays, PyObject* fields) {
  const std::vector<OutputColumn::Run>& runs = column.runs();
  std::vector<int64_t> run_nulls;
  try {
    run_nulls.reserve(runs.size());
  } catch (const std::bad_alloc&) {
    return fail("out of memory while building an output column");
  }
  int64_t nulls = 0;
  for (const OutputColumn::Run& run : runs) {
    run_nulls.push_back(run_null_count(run, checks));
    nulls += run_nulls.back();
    if (interrupts.poll(run.count)) return fail(kInterrupted);
  }
  // All missing: the column may take its source field's type.
  if (nulls == static_cast<int64_t>(column.size())) return false;
  const std::vector<OutputCell> sample{OutputCell{column.first_present()}};
  TV_ASSIGN_OR_RETURN(std::optional<TypeExpectation> temporal, check_temporal_cells(name, sample, type_text));
  const std::optional<NativeColumnPlan> plan = plan_native_column(sample, temporal);
  if (!plan) return false;
  PyRef type;
  if (temporal) {
    TV_ASSIGN_OR_RETURN(type, build_temporal_arrow_type(*temporal, pyarrow));
  } else {
    TV_ASSIGN_OR_RETURN(type, resolve_arrow_type_keyword(pyarrow, type_text));
  }
  std::optional<std::string> format;
  if (!type) {
    format = native_format_for(*plan, nullptr);
  } else if (auto requested = pyarrow_data_type(type.get()); requested.ok()) {
    format = native_format_for(*plan, requested.value().get());
  }
  const arrow_c::DataType& input_type = *runs.front().array->type;
  // Integers as doubles (a float type text) are converted, not passed on.
  if (!format || *format != input_type.format) return false;
  if (column.run_kind() == SourceReadCache::Kind::Utf8) {
    for (const OutputColumn::Run& run : runs) {
      const std::optional<bool> valid = run_texts_valid(run, checks, interrupts);
      if (!valid) return fail(kInterrupted);
      if (!*valid) return false;
    }
  }
  std::vector<bool> copied(runs.size(), false);
  if (column.run_kind() == SourceReadCache::Kind::Float64) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const std::optional<bool> stay = run_floats_stay(runs[r], checks, interrupts);
      if (!stay) return fail(kInterrupted);
      copied[r] = !*stay;
    }
  }
  TV_ASSIGN_OR_RETURN(std::vector<std::optional<arrow_c::OwnedArray>> snapped,
                      snapped_runs(runs, copied, run_nulls, interrupts));
  const std::string failure = type ? "failed to build typed Arrow array for '" + name + "': "
                                   : "failed to build Arrow array for '" + name + "': ";
  PyRef pieces = PyRef::steal(PyList_New(0));
  if (!pieces) return fail(failure + take_python_error_text());
  for (size_t r = 0; r < runs.size(); ++r) {
    const OutputColumn::Run& run = runs[r];
    Result<PyRef> imported = PyRef();
    if (snapped[r]) {
      imported = owned_array_to_pyarrow(pyarrow, input_type, std::move(*snapped[r]));
    } else {
      std::shared_ptr<arrow_c::ArrayData> window;
      try {
        window = std::make_shared<arrow_c::ArrayData>(*run.array);
      } catch (const std::bad_alloc&) {
        return fail("out of memory while building an output column");
      }
      window->offset = run.first;
      window->length = static_cast<int64_t>(run.count);
      window->null_count = run_nulls[r];
      if (window->null_count == 0 && !window->buffers.empty()) window->buffers[0] = nullptr;
      imported = imported_array_to_pyarrow(pyarrow, window);
    }
    if (!imported.ok()) return fail(failure + imported.error());
    if (PyList_Append(pieces.get(), imported->get()) < 0) return fail(failure + take_python_error_text());
    if (interrupts.poll(run.count)) return fail(kInterrupted);
  }
  PyRef array;
  if (PyList_GET_SIZE(pieces.get()) == 1) {
    array = PyRef::borrow(PyList_GET_ITEM(pieces.get(), 0));
  } else {
    // Chunks of one column: the table's stream hands them on as batches.
    array = PyRef::steal(PyObject_CallMethod(pyarrow, "chunked_array", "O", pieces.get()));
    if (!array) return fail(failure + take_python_error_text());
  }
  TV_TRY_STATUS(append_array_and_field(pyarrow, name, array, arrays, fields));
  return true;
}

}  // namespace

Result<arrow_c::FieldRef> find_typed_null_field(const OutputCollector& collector, const std::string& name) {
  const std::string folded = unicode::ascii_lower(name);
  if (auto key = collector.source_field_keys_folded.find(folded); key != collector.source_field_keys_folded.end()) {
    if (auto field = collector.source_fields.find(key->second); field != collector.source_fields.end()) {
      return renamed_field(*field->second, name, field->second->nullable);
    }
  }
  std::string source_name = name;
  if (auto renamed = collector.source_names_by_output.find(folded); renamed != collector.source_names_by_output.end()) {
    source_name = renamed->second;
  }
  arrow_c::FieldRef candidate;
  if (!collector.registry) return candidate;
  for (const RegisteredSource& source : collector.registry->sources) {
    if (!source.cursor || !source.cursor->view || !source.cursor->view->schema) continue;
    const std::vector<std::string>& columns = source.cursor->column_names;
    size_t slot = 0;
    while (slot < columns.size() && !unicode::ascii_iequals(columns[slot], source_name)) ++slot;
    if (slot == columns.size()) continue;
    const std::vector<arrow_c::FieldRef>& fields = source.cursor->view->schema->fields;
    if (slot >= fields.size()) return fail("source field is missing for output column '" + name + "'");
    const arrow_c::FieldRef& field = fields[slot];
    if (!field || !field->type || !arrow_c::is_nested_source_kind(field->type->id)) continue;
    if (!candidate) {
      candidate = field;
    } else if (!fields_compatible(*candidate, *field)) {
      return fail("output column '" + name + "' has incompatible source field ownership");
    }
  }
  if (!candidate) return candidate;
  return renamed_field(*candidate, name, candidate->nullable);
}

Status build_owned_column(PyObject* pyarrow, PyObject* array_function, const std::string& name,
                          const std::vector<OutputCell>& cells, const std::string* type_text, PyObject* arrays,
                          PyObject* fields) {
  TV_ASSIGN_OR_RETURN(std::optional<TypeExpectation> temporal, check_temporal_cells(name, cells, type_text));
  if (!temporal && type_text == nullptr) {
    // Integers beyond the signed 64-bit range, none negative: uint64 holds
    // them all, where an inferred type would overflow.
    TV_ASSIGN_OR_RETURN(std::optional<arrow_c::OwnedArray> unsigned_data, build_unsigned_array(cells));
    if (unsigned_data) {
      arrow_c::DataType uint64_type;
      uint64_type.id = arrow_c::TypeId::UInt64;
      uint64_type.format = "L";
      auto imported = owned_array_to_pyarrow(pyarrow, uint64_type, std::move(*unsigned_data));
      if (!imported.ok()) return fail("failed to build Arrow array for '" + name + "': " + imported.error());
      return append_array_and_field(pyarrow, name, imported.value(), arrays, fields);
    }
  }
  const std::optional<NativeColumnPlan> plan = plan_native_column(cells, temporal);

  // Without a native plan the values cross first, then the type is resolved.
  PyRef items;
  if (!plan) {
    TV_ASSIGN_OR_RETURN(items, build_items(name, cells, temporal.has_value()));
  }

  PyRef type;
  if (temporal) {
    TV_ASSIGN_OR_RETURN(type, build_temporal_arrow_type(*temporal, pyarrow));
  } else {
    TV_ASSIGN_OR_RETURN(type, resolve_arrow_type_keyword(pyarrow, type_text));
  }

  TV_ASSIGN_OR_RETURN(PyRef array, try_native_array(pyarrow, name, cells, plan, type.get()));
  if (!array) {
    if (!items) {
      TV_ASSIGN_OR_RETURN(items, build_items(name, cells, temporal.has_value()));
    }
    if (!type) {
      array = PyRef::steal(PyObject_CallOneArg(array_function, items.get()));
      if (!array) return fail(python_failure("failed to build Arrow array for '" + name + "': "));
    } else {
      PyRef keywords = PyRef::steal(PyDict_New());
      if (!keywords || PyDict_SetItemString(keywords.get(), "type", type.get()) < 0) {
        return fail(python_failure("failed to set Arrow type keyword for '" + name + "': "));
      }
      PyRef args = PyRef::steal(PyTuple_Pack(1, items.get()));
      if (args) array = PyRef::steal(PyObject_Call(array_function, args.get(), keywords.get()));
      if (!array) return fail(python_failure("failed to build typed Arrow array for '" + name + "': "));
    }
  }
  return append_array_and_field(pyarrow, name, array, arrays, fields);
}

Status append_array_and_field(PyObject* pyarrow, const std::string& name, const PyRef& array, PyObject* arrays,
                              PyObject* fields) {
  TV_TRY_STATUS(append_to_list(arrays, array.get(), "failed to append Arrow array for '" + name + "': "));

  PyRef field_function = PyRef::steal(PyObject_GetAttrString(pyarrow, "field"));
  if (!field_function) return fail(python_failure("pyarrow.field is missing: "));
  PyRef array_type = PyRef::steal(PyObject_GetAttrString(array.get(), "type"));
  if (!array_type) return fail(python_failure("failed to inspect Arrow array type for '" + name + "': "));
  PyRef py_name = make_py_str(name);
  PyRef field = py_name ? PyRef::steal(PyObject_CallFunctionObjArgs(field_function.get(), py_name.get(),
                                                                    array_type.get(), nullptr))
                        : PyRef();
  if (!field) return fail(python_failure("failed to build Arrow field for '" + name + "': "));
  return append_to_list(fields, field.get(), "failed to append Arrow field for '" + name + "': ");
}

Result<OutputColumns> build_output_columns(PyObject* pyarrow, OutputCollector& collector) {
  PyRef array_function = PyRef::steal(PyObject_GetAttrString(pyarrow, "array"));
  if (!array_function) return fail(python_failure("pyarrow.array is missing: "));
  OutputColumns columns{PyRef::steal(PyList_New(0)), PyRef::steal(PyList_New(0))};
  if (!columns.arrays || !columns.fields) return fail(take_python_error_text());
  InterruptPoll interrupts;
  InputArrayChecks checks(collector);
  for (const std::string& name : collector.column_order) {
    if (interrupts.check_now()) return fail(kInterrupted);
    auto found = collector.column_cells.find(name);
    if (found == collector.column_cells.end()) return fail("missing collected output values for '" + name + "'");
    OutputColumn& column = found->second;
    auto type_text = collector.type_expectations.find(name);
    const std::string* type = type_text == collector.type_expectations.end() ? nullptr : &type_text->second;
    if (column.form() == ColumnForm::SourceRun) {
      TV_ASSIGN_OR_RETURN(bool passed_on, build_run_column(pyarrow, name, column, type, checks, interrupts,
                                                           columns.arrays.get(), columns.fields.get()));
      if (passed_on) continue;
      try {
        column.materialize_run();
      } catch (const std::bad_alloc&) {
        return fail("out of memory while building an output column");
      }
    }
    if (!column.generic() && column.null_count() < column.size()) {
      TV_TRY_STATUS(build_typed_column(pyarrow, array_function.get(), name, column, type, interrupts,
                                       columns.arrays.get(), columns.fields.get()));
      continue;
    }
    if (!column.generic() && type == nullptr && column.null_count() == column.size()) {
      // All missing and no type text: the source field's type, else what
      // null cells give, an array of the null type.
      TV_ASSIGN_OR_RETURN(arrow_c::FieldRef field, find_typed_null_field(collector, name));
      if (field) {
        TV_TRY_STATUS(build_typed_null_column(pyarrow, name, *field, column.size(), columns.arrays.get(),
                                              columns.fields.get()));
      } else {
        TV_TRY_STATUS(build_null_type_column(pyarrow, name, column.size(), columns.arrays.get(),
                                             columns.fields.get()));
      }
      continue;
    }
    std::vector<OutputCell> materialized;
    if (!column.generic()) materialized = column.materialize_cells();
    const std::vector<OutputCell>& cells = column.generic() ? column.cells() : materialized;
    const CellSummary summary = summarize(cells);
    if (summary.all_null) {
      TV_ASSIGN_OR_RETURN(arrow_c::FieldRef field, find_typed_null_field(collector, name));
      if (field) {
        TV_TRY_STATUS(build_typed_null_column(pyarrow, name, *field, cells.size(), columns.arrays.get(),
                                              columns.fields.get()));
        continue;
      }
    } else if (summary.any_source_cell) {
      TV_TRY_STATUS(gather_source_backed_column(pyarrow, name, cells, columns.arrays.get(), columns.fields.get()));
      continue;
    }
    TV_TRY_STATUS(build_owned_column(pyarrow, array_function.get(), name, cells, type, columns.arrays.get(),
                                     columns.fields.get()));
  }
  return columns;
}

}  // namespace tarnvel
