#include "output/output_column.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "arrow_c/export_array.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// Integers beyond this magnitude are not exactly representable as doubles.
constexpr uint64_t kMaxExactFloatInteger = uint64_t{1} << 53;
constexpr size_t kMaxTextBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Grows by doubling: the bytes reserved but not yet written are never
// touched, so they cost address space rather than memory.
void make_room(std::vector<uint8_t>& bytes, size_t more) {
  const size_t needed = bytes.size() + more;
  if (needed > bytes.capacity()) bytes.reserve(std::max<size_t>({needed, bytes.capacity() * 2, 64}));
}

template <typename T>
void push(std::vector<uint8_t>& bytes, T value) {
  make_room(bytes, sizeof(T));
  const size_t at = bytes.size();
  bytes.resize(at + sizeof(T));
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

template <typename T>
T load(const std::vector<uint8_t>& bytes, size_t index) {
  T value;
  std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
  return value;
}

// Appends bit `row` (rows are appended in order, so a new byte starts every
// eighth row).
void push_bit(std::vector<uint8_t>& bits, size_t row, bool set) {
  if ((row & 7) == 0) {
    make_room(bits, 1);
    bits.push_back(0);
  }
  if (set) bits.back() |= static_cast<uint8_t>(1u << (row & 7));
}

template <typename T>
T load_element(const void* values, int64_t index) {
  T value;
  std::memcpy(&value, static_cast<const char*>(values) + index * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return value;
}

bool fits_float(int64_t value) {
  const uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return magnitude <= kMaxExactFloatInteger;
}

}  // namespace

OutputColumn::OutputColumn(std::vector<OutputCell> cells)
    : form_(ColumnForm::Generic), length_(cells.size()), cells_(std::move(cells)) {}

OutputColumn& OutputColumn::operator=(std::vector<OutputCell> cells) {
  *this = OutputColumn(std::move(cells));
  return *this;
}

OutputColumn OutputColumn::missing_rows(size_t rows, bool generic) {
  OutputColumn column;
  column.keep_generic_ = generic;
  if (generic) {
    column.form_ = ColumnForm::Generic;
    column.cells_.resize(rows);
    column.length_ = rows;
    return column;
  }
  for (size_t row = 0; row < rows; ++row) column.append_null();
  return column;
}

void OutputColumn::push_validity(bool present) {
  push_bit(validity_, length_, present);
  if (!present) ++null_count_;
}

void OutputColumn::start_form(ColumnForm form) {
  // Rows so far are all missing: their values are zeros (and the offsets of
  // empty texts).
  form_ = form;
  switch (form) {
    case ColumnForm::Text:
      offsets_.assign((length_ + 1) * sizeof(int32_t), 0);
      break;
    case ColumnForm::Bool:
      values_.assign(arrow_c::bitmap_bytes(static_cast<int64_t>(length_)), 0);
      break;
    default:
      values_.assign(length_ * 8, 0);
      break;
  }
}

bool OutputColumn::decide(const RuntimeValue& value) {
  if (keep_generic_) return false;
  switch (value.kind()) {
    case ValueKind::Integer:
      start_form(ColumnForm::Integer);
      return true;
    case ValueKind::Unsigned:
      if (value.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      start_form(ColumnForm::Integer);
      return true;
    case ValueKind::Number:
      start_form(ColumnForm::Number);
      return true;
    case ValueKind::Text:
      start_form(ColumnForm::Text);
      return true;
    case ValueKind::Bool:
      start_form(ColumnForm::Bool);
      return true;
    case ValueKind::RawTimestamp:
      unit_ = value.as_raw_timestamp().unit;
      timezone_ = value.as_raw_timestamp().timezone;
      start_form(ColumnForm::RawTimestamp);
      return true;
    case ValueKind::RawTime:
      unit_ = value.as_raw_time().unit;
      start_form(ColumnForm::RawTime);
      return true;
    default:
      return false;
  }
}

// Appends a present value to a typed column; false when it does not fit.
bool OutputColumn::append_typed(const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      if (form_ != ColumnForm::Integer) return false;
      append_integer(value.as_integer());
      return true;
    case ValueKind::Unsigned:
      if (form_ != ColumnForm::Integer ||
          value.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      append_integer(static_cast<int64_t>(value.as_unsigned()));
      return true;
    case ValueKind::Number:
      if (form_ != ColumnForm::Number) return false;
      append_number(value.as_number());
      return true;
    case ValueKind::Text: {
      if (form_ != ColumnForm::Text) return false;
      const std::string& text = value.as_text();
      if (values_.size() + text.size() > kMaxTextBytes || !unicode::is_valid_utf8(text)) return false;
      append_text(text);
      return true;
    }
    case ValueKind::Bool:
      if (form_ != ColumnForm::Bool) return false;
      append_bool(value.as_bool());
      return true;
    case ValueKind::RawTimestamp: {
      const RawTimestamp& raw = value.as_raw_timestamp();
      if (form_ != ColumnForm::RawTimestamp || raw.unit != unit_ || raw.timezone != timezone_) return false;
      push<int64_t>(values_, raw.value);
      push_validity(true);
      ++length_;
      return true;
    }
    case ValueKind::RawTime: {
      const RawTime& raw = value.as_raw_time();
      if (form_ != ColumnForm::RawTime || raw.unit != unit_) return false;
      push<int64_t>(values_, raw.value);
      push_validity(true);
      ++length_;
      return true;
    }
    default:
      return false;
  }
}

void OutputColumn::append(const RuntimeValue& value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (value.is_null()) {
    append_null();
    return;
  }
  if (form_ == ColumnForm::Undecided && !decide(value)) demote();
  if (form_ != ColumnForm::Generic) {
    if (append_typed(value)) return;
    demote();
  }
  cells_.push_back(OutputCell{value});
  ++length_;
}

void OutputColumn::append_integer(int64_t value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Integer);
  if (form_ != ColumnForm::Integer) {
    if (form_ != ColumnForm::Generic) demote();
    cells_.push_back(OutputCell{RuntimeValue::integer(value)});
    ++length_;
    return;
  }
  if (!fits_float(value)) integers_fit_float_ = false;
  push<int64_t>(values_, value);
  push_validity(true);
  ++length_;
}

void OutputColumn::append_number(double value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Number);
  if (form_ != ColumnForm::Number) {
    if (form_ != ColumnForm::Generic) demote();
    cells_.push_back(OutputCell{RuntimeValue::number(value)});
    ++length_;
    return;
  }
  push<double>(values_, value);
  push_validity(true);
  ++length_;
}

void OutputColumn::append_text(std::string_view text) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Text);
  if (form_ != ColumnForm::Text || values_.size() + text.size() > kMaxTextBytes || !unicode::is_valid_utf8(text)) {
    if (form_ != ColumnForm::Generic) demote();
    cells_.push_back(OutputCell{RuntimeValue::text(std::string(text))});
    ++length_;
    return;
  }
  make_room(values_, text.size());
  values_.insert(values_.end(), text.begin(), text.end());
  push<int32_t>(offsets_, static_cast<int32_t>(values_.size()));
  push_validity(true);
  ++length_;
}

void OutputColumn::append_bool(bool value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Bool);
  if (form_ != ColumnForm::Bool) {
    if (form_ != ColumnForm::Generic) demote();
    cells_.push_back(OutputCell{RuntimeValue::boolean(value)});
    ++length_;
    return;
  }
  push_bit(values_, length_, value);
  push_validity(true);
  ++length_;
}

void OutputColumn::append_raw_timestamp(int64_t value, TimeUnit unit, const std::optional<std::string>& timezone) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) {
    unit_ = unit;
    timezone_ = timezone;
    start_form(ColumnForm::RawTimestamp);
  }
  if (form_ != ColumnForm::RawTimestamp || unit != unit_ || timezone != timezone_) {
    append(RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{value, unit, timezone})));
    return;
  }
  push<int64_t>(values_, value);
  push_validity(true);
  ++length_;
}

void OutputColumn::append_null() {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  switch (form_) {
    case ColumnForm::Generic:
      cells_.emplace_back();
      break;
    case ColumnForm::Undecided:
      break;
    case ColumnForm::Text:
      push<int32_t>(offsets_, static_cast<int32_t>(values_.size()));
      break;
    case ColumnForm::Bool:
      push_bit(values_, length_, false);
      break;
    default:
      push<int64_t>(values_, 0);
      break;
  }
  if (form_ != ColumnForm::Generic) push_validity(false);
  ++length_;
}

void OutputColumn::append_float64_elements(const arrow_c::ArrayData& array, int64_t index, size_t count) {
  size_t i = 0;
  // One at a time until the column holds floats: the first present value
  // decides its form.
  for (; i < count && form_ != ColumnForm::Number; ++i)
    append_element(array, index + static_cast<int64_t>(i), SourceReadCache::Kind::Float64);
  if (i == count) return;
  const int64_t from = index + static_cast<int64_t>(i);
  const size_t rest = count - i;
  make_room(values_, rest * 8);
  const size_t at = values_.size();
  values_.resize(at + rest * 8);
  std::memcpy(values_.data() + at, static_cast<const char*>(array.buffers[1]) + from * 8, rest * 8);
  make_room(validity_, rest / 8 + 2);
  const uint8_t* validity = array.validity();
  for (size_t k = 0; k < rest; ++k) {
    const bool present = validity == nullptr || arrow_c::bit_is_set(validity, from + static_cast<int64_t>(k));
    if (!present) std::memset(values_.data() + at + k * 8, 0, 8);  // as append_null
    push_validity(present);
    ++length_;
  }
}

void OutputColumn::append_source_cell(const SourceCell& cell) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ != ColumnForm::Generic) demote();
  cells_.push_back(OutputCell{cell});
  ++length_;
}

void OutputColumn::append_element(const arrow_c::ArrayData& array, int64_t index, SourceReadCache::Kind kind) {
  const uint8_t* validity = array.validity();
  if (validity != nullptr && !arrow_c::bit_is_set(validity, index)) {
    append_null();
    return;
  }
  switch (kind) {
    case SourceReadCache::Kind::Int64:
      append_integer(load_element<int64_t>(array.buffers[1], index));
      return;
    case SourceReadCache::Kind::Float64:
      append_number(load_element<double>(array.buffers[1], index));
      return;
    case SourceReadCache::Kind::Bool:
      append_bool(arrow_c::bit_is_set(static_cast<const uint8_t*>(array.buffers[1]), index));
      return;
    case SourceReadCache::Kind::Timestamp:
      append_raw_timestamp(load_element<int64_t>(array.buffers[1], index), array.type->unit, array.type->timezone);
      return;
    case SourceReadCache::Kind::Utf8:
      append_text(arrow_c::string_element(array, index));
      return;
    case SourceReadCache::Kind::LargeUtf8:
      append_text(arrow_c::string_element(array, index));
      return;
    case SourceReadCache::Kind::Decode:
      break;
  }
  append_null();  // not reached: callers read Decode arrays through the decoder
}

bool OutputColumn::extend_last_run(const arrow_c::ArrayRef& array, int64_t index, size_t count) {
  if (form_ != ColumnForm::SourceRun) return false;
  Run& last = runs_.back();
  if (array != last.array || index != last.first + static_cast<int64_t>(last.count)) return false;
  last.count += count;
  length_ += count;
  return true;
}

bool OutputColumn::start_or_break_run(const arrow_c::ArrayRef& array, int64_t index, SourceReadCache::Kind kind) {
  if (form_ == ColumnForm::SourceRun) {
    const Run& last = runs_.back();
    if (array != last.array && index == array->offset && kind == run_kind_ &&
        array->type->format == runs_.front().array->type->format) {
      runs_.push_back(Run{array, index, 1});
      ++length_;
      return true;
    }
    materialize_run();
    return false;
  }
  // Only the kinds whose output can be the input array itself; the others
  // (doubles are snapped) are copied row by row.
  const bool passes_on = kind == SourceReadCache::Kind::Int64 || kind == SourceReadCache::Kind::Bool ||
                         kind == SourceReadCache::Kind::Timestamp || kind == SourceReadCache::Kind::Utf8;
  if (!passes_on || keep_generic_ || form_ != ColumnForm::Undecided || length_ != 0) return false;
  form_ = ColumnForm::SourceRun;
  runs_.push_back(Run{array, index, 1});
  run_kind_ = kind;
  length_ = 1;
  return true;
}

void OutputColumn::materialize_run() {
  if (form_ != ColumnForm::SourceRun) return;
  std::vector<Run> runs = std::move(runs_);
  runs_.clear();
  form_ = ColumnForm::Undecided;
  length_ = 0;
  for (const Run& run : runs) {
    for (size_t i = 0; i < run.count; ++i) append_element(*run.array, run.first + static_cast<int64_t>(i), run_kind_);
  }
}

bool OutputColumn::present_at(size_t row) const {
  return form_ != ColumnForm::Undecided && arrow_c::get_bit(validity_.data(), static_cast<int64_t>(row));
}

RuntimeValue OutputColumn::value_at(size_t row) const {
  if (form_ == ColumnForm::SourceRun) {
    for (const Run& run : runs_) {
      if (row >= run.count) {
        row -= run.count;
        continue;
      }
      OutputColumn one;
      one.append_element(*run.array, run.first + static_cast<int64_t>(row), run_kind_);
      // A text that is not valid UTF-8 leaves `one` in cells.
      return std::get<RuntimeValue>(one.cell_at(0).value);
    }
    return RuntimeValue::null();
  }
  if (!present_at(row)) return RuntimeValue::null();
  switch (form_) {
    case ColumnForm::Integer:
      return RuntimeValue::integer(load<int64_t>(values_, row));
    case ColumnForm::Number:
      return RuntimeValue::number(load<double>(values_, row));
    case ColumnForm::Text: {
      const int32_t start = load<int32_t>(offsets_, row);
      const int32_t end = load<int32_t>(offsets_, row + 1);
      return RuntimeValue::text(
          std::string(reinterpret_cast<const char*>(values_.data()) + start, static_cast<size_t>(end - start)));
    }
    case ColumnForm::Bool:
      return RuntimeValue::boolean(arrow_c::get_bit(values_.data(), static_cast<int64_t>(row)));
    case ColumnForm::RawTimestamp:
      return RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{load<int64_t>(values_, row), unit_, timezone_}));
    case ColumnForm::RawTime:
      return RuntimeValue(ValueVariant(std::in_place_index<4>, RawTime{load<int64_t>(values_, row), unit_}));
    default:
      return RuntimeValue::null();
  }
}

OutputCell OutputColumn::cell_at(size_t row) const {
  if (form_ == ColumnForm::Generic) return cells_[row];
  return OutputCell{value_at(row)};
}

RuntimeValue OutputColumn::first_present() const {
  if (form_ == ColumnForm::SourceRun) {
    for (size_t row = 0; row < length_; ++row) {
      RuntimeValue value = value_at(row);
      if (!value.is_null()) return value;
    }
    return RuntimeValue::null();
  }
  if (form_ == ColumnForm::Generic || form_ == ColumnForm::Undecided) return RuntimeValue::null();
  for (size_t byte = 0; byte < validity_.size(); ++byte) {
    if (validity_[byte] == 0) continue;
    for (size_t row = byte * 8; row < length_ && row < byte * 8 + 8; ++row) {
      if (present_at(row)) return value_at(row);
    }
  }
  return RuntimeValue::null();
}

std::vector<OutputCell> OutputColumn::materialize_cells() const {
  if (form_ == ColumnForm::Generic) return cells_;
  std::vector<OutputCell> cells;
  cells.reserve(length_);
  for (size_t row = 0; row < length_; ++row) cells.push_back(OutputCell{value_at(row)});
  return cells;
}

void OutputColumn::demote() {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Generic) return;
  std::vector<OutputCell> cells = materialize_cells();
  cells.reserve(std::max<size_t>(cells.size() * 2, 16));
  cells_ = std::move(cells);
  form_ = ColumnForm::Generic;
  keep_generic_ = true;
  null_count_ = 0;
  std::vector<uint8_t>().swap(validity_);
  std::vector<uint8_t>().swap(values_);
  std::vector<uint8_t>().swap(offsets_);
}

}  // namespace tarnvel
