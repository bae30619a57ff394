/*
 * Collects one output column, row by row, either as Arrow-shaped typed buffers or as a vector of
 * generic OutputCells. A column starts Undecided; its first present value picks a typed form, and
 * values go into ColumnBuffer blocks: values, text offsets, a validity bitmap and the integer bits
 * of float columns. A value that the form cannot hold exactly demotes the column to generic cells,
 * and it then stays generic. The validity bitmap exists only once a missing row has been appended,
 * so null_count_ of zero means every row is present. Elements of Arrow source arrays are either
 * kept as runs that refer to the arrays, or copied in bulk when the form matches; any other append
 * first replays the runs into buffers. value_at, cell_at and materialize_cells rebuild
 * RuntimeValues from whichever form the column holds.
 */
#include "output/output_column.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "arrow_c/bitmap.h"
#include "arrow_c/buffer_reader.h"
#include "arrow_c/export_array.h"
#include "calendar/civil_date.h"
#include "source_view/array_checks.h"
#include "source_view/column_decode.h"
#include "unicode/unicode_text.h"

namespace tarnvel {
namespace {

// Text offsets are stored as int32, so a column's text bytes together may not pass INT32_MAX; each
// text append checks this before writing.
constexpr size_t kMaxTextBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Reads the index-th T through memcpy, so the buffer needs no alignment for T; there is no bounds
// check, and callers pass a row below the column's length.
template <typename T>
T load(const ColumnBuffer& bytes, size_t index) {
  T value;
  std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
  return value;
}

// memcpy for the few bytes of a short text or a few values, without the
// call: two overlapping moves cover 4 to 16 bytes, reading and writing
// only within the `count` bytes.
inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t count) {
  // Example: 11 bytes copy bytes 0 to 7 as head and bytes 3 to 10 as tail; the overlap is written
  // twice with the same bytes, and nothing outside the 11 is touched.
  if (count >= 8 && count <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + count - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + count - 8, &tail, 8);
  } else if (count >= 4 && count < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + count - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + count - 4, &tail, 4);
  } else if (count < 4) {
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
  } else {
    // Above 16 bytes the library memcpy is used.
    std::memcpy(to, from, count);
  }
}

// Days relative to calendar::kUnixEpochDayNumber, the int64 form kept in Date columns; the epoch's
// own day gives 0.
int64_t days_since_1970(Date date) { return static_cast<int64_t>(date.day_number) - calendar::kUnixEpochDayNumber; }

// True for magnitudes up to 2^53, where every integer has an exact double; 2^53 + 1 fails because
// it would round to 2^53.
bool fits_float(int64_t value) {
  constexpr uint64_t kMaxExactFloatInteger = uint64_t{1} << 53;
  // The magnitude is negated in unsigned arithmetic, so INT64_MIN yields 2^63 without signed
  // overflow.
  const uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return magnitude <= kMaxExactFloatInteger;
}

}  // namespace

// Copies only the used bytes, so the copy's capacity can be smaller than the source's; an empty
// source gives a buffer with no block.
ColumnBuffer::ColumnBuffer(const ColumnBuffer& other) {
  if (other.used_ == 0) return;
  make_room(other.used_);
  std::memcpy(bytes_, other.bytes_, other.used_);
  used_ = other.used_;
}

ColumnBuffer& ColumnBuffer::operator=(const ColumnBuffer& other) {
  // Copy-and-move: if the copy throws bad_alloc, this buffer keeps its old bytes.
  if (this != &other) *this = ColumnBuffer(other);
  return *this;
}

ColumnBuffer& ColumnBuffer::operator=(ColumnBuffer&& other) noexcept {
  if (this != &other) {
    // Frees this buffer's own block before taking the other's; the other is left empty and can
    // still be used or destroyed.
    arrow_c::release_block(arrow_c::Block{bytes_, capacity_});
    bytes_ = std::exchange(other.bytes_, nullptr);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    huge_pages_asked_ = std::exchange(other.huge_pages_asked_, false);
  }
  return *this;
}

// Ensures room for `more` bytes past used_; the contents and used_ are kept.
void ColumnBuffer::make_room(size_t more) {
  const size_t needed = used_ + more;
  // used_ + more wrapped around size_t: nothing can be allocated for it.
  if (needed < used_) throw std::bad_alloc();
  if (needed <= capacity_) return;
  // On a failure the block and its bytes stay as they were.
  const arrow_c::Block grown = arrow_c::grow_block(arrow_c::Block{bytes_, capacity_}, used_,
                                                   std::max<size_t>({needed, capacity_ * 2, 64}));
  // Growth takes the largest of the need, double the capacity and 64 bytes, so appends cost
  // amortized constant time; a first push of 10 bytes reserves 64.
  if (grown.bytes == nullptr) throw std::bad_alloc();
  bytes_ = grown.bytes;
  capacity_ = grown.capacity;
  // Asked once per buffer, when a quarter of the new block is already used, so blocks that stay
  // mostly empty never ask.
  if (!huge_pages_asked_ && used_ >= capacity_ / 4) ask_huge_pages();
}

void ColumnBuffer::ask_huge_pages() {
  // Blocks below arrow_c::kHugePagesFrom are not worth the request; the flag stays false so a
  // later growth can ask again.
  if (capacity_ < arrow_c::kHugePagesFrom) return;
  arrow_c::expect_sequential_writes(arrow_c::Block{bytes_, capacity_});
  huge_pages_asked_ = true;
}

void ColumnBuffer::push_bytes(const void* bytes, size_t count) {
  if (count == 0) return;
  std::memcpy(grow(count), bytes, count);
}

uint8_t* ColumnBuffer::grow(size_t count) {
  // Compared as capacity_ - used_ so that used_ + count cannot overflow here; make_room checks the
  // overflow itself.
  if (capacity_ - used_ < count) make_room(count);
  // Room reserved ahead is filled here without make_room().
  if (!huge_pages_asked_ && used_ + count >= capacity_ / 4) [[unlikely]] ask_huge_pages();
  uint8_t* at = bytes_ + used_;
  used_ += count;
  return at;
}

void ColumnBuffer::assign(size_t count, uint8_t byte) {
  // make_room(count - used_) asks for exactly count bytes in total; the old contents are then
  // overwritten, not kept.
  if (count > capacity_) make_room(count - used_);  // used_ <= capacity_ < count
  used_ = count;
  if (count != 0) std::memset(bytes_, byte, count);
}

void ColumnBuffer::extend_bits(size_t rows, size_t more) {
  // Example: rows 10 and more 7 need 17 bits, three bytes; bytes already there keep their bits,
  // and each added byte is zero, so the new bits start clear.
  const size_t needed = arrow_c::bitmap_bytes(static_cast<int64_t>(rows + more));
  if (needed <= used_) return;
  // The count first: grow() moves used_.
  const size_t added = needed - used_;
  std::memset(grow(added), 0, added);
}

// Returns the block; the buffer is then empty and can grow again from nothing.
void ColumnBuffer::release() {
  arrow_c::release_block(arrow_c::Block{bytes_, capacity_});
  bytes_ = nullptr;
  used_ = 0;
  capacity_ = 0;
  huge_pages_asked_ = false;
}

arrow_c::OwnedBuffer ColumnBuffer::take() {
  // Ownership of the whole block passes to the OwnedBuffer along with the used length; this buffer
  // is left empty and will not free it.
  arrow_c::OwnedBuffer taken = arrow_c::OwnedBuffer::adopt(arrow_c::Block{bytes_, capacity_}, used_);
  bytes_ = nullptr;
  used_ = 0;
  capacity_ = 0;
  huge_pages_asked_ = false;
  return taken;
}

// A column built from existing cells is generic from the start, one row per cell.
OutputColumn::OutputColumn(std::vector<OutputCell> cells)
    : form_(ColumnForm::Generic), length_(cells.size()), cells_(std::move(cells)) {}

OutputColumn& OutputColumn::operator=(std::vector<OutputCell> cells) {
  *this = OutputColumn(std::move(cells));
  return *this;
}

// A generic column gets default cells; otherwise the rows are only counted as missing, and no
// buffer is allocated until a form starts.
OutputColumn OutputColumn::missing_rows(size_t rows, bool generic) {
  OutputColumn column;
  column.keep_generic_ = generic;
  if (generic) {
    column.form_ = ColumnForm::Generic;
    column.cells_.resize(rows);
    column.length_ = rows;
    return column;
  }
  column.length_ = rows;
  column.null_count_ = rows;
  return column;
}

void OutputColumn::start_validity() {
  // Marks every existing row present. Example: length 11 gives one 0xFF byte, then (1 << 3) - 1 =
  // 0x07 for rows 8 to 10.
  validity_.assign(length_ / 8, 0xFF);
  if (length_ % 8 != 0) validity_.push<uint8_t>(static_cast<uint8_t>((1u << (length_ % 8)) - 1));
}

void OutputColumn::end_missing_row() {
  // The first missing row: every row before it is present.
  if (null_count_ == 0 && length_ > 0) start_validity();
  // The integer bits of a float column are kept in step with the validity bits, one bit per row.
  validity_.push_bit(length_, false);
  if (integer_rows_) integer_bits_.push_bit(length_, false);
  ++null_count_;
  ++length_;
}

void OutputColumn::start_form(ColumnForm form) {
  // Rows so far are all missing: their values are zeros (and the offsets of
  // empty texts), their validity bits clear.
  form_ = form;
  // Every earlier row is missing, so the zeroed validity bitmap is already right; null_count_
  // keeps the count made while Undecided.
  validity_.assign(arrow_c::bitmap_bytes(static_cast<int64_t>(length_)), 0);
  switch (form) {
    case ColumnForm::Text:
      // length_ + 1 zero offsets make each earlier row an empty text.
      offsets_.assign((length_ + 1) * sizeof(int32_t), 0);
      break;
    case ColumnForm::Bool:
      values_.assign(arrow_c::bitmap_bytes(static_cast<int64_t>(length_)), 0);
      break;
    case ColumnForm::Decimal:
      // Decimals take 16 bytes per row; the other forms hold int64, double or day values of 8
      // bytes each.
      values_.assign(length_ * 16, 0);
      break;
    default:
      values_.assign(length_ * 8, 0);
      break;
  }
}

void OutputColumn::integers_to_numbers() {
  // Every present row is an integer (a missing row's bit is clear). The
  // bits first: when they cannot be had, the column stays as it was.
  if (null_count_ == 0) {
    // With no missing rows every bit is set, built like start_validity; otherwise the validity
    // bitmap is copied, so missing rows keep clear bits.
    integer_bits_.assign(length_ / 8, 0xFF);
    if (length_ % 8 != 0) integer_bits_.push<uint8_t>(static_cast<uint8_t>((1u << (length_ % 8)) - 1));
  } else {
    integer_bits_.assign(0, 0);
    integer_bits_.push_bytes(validity_.data(), validity_.size());
  }
  uint8_t* values = values_.data();
  // Rewrites each int64 as a double in place; append_number_elsewhere converts only when
  // integers_fit_float_ holds, so there each cast is exact.
  for (size_t row = 0; row < length_; ++row) {
    int64_t integer;
    std::memcpy(&integer, values + row * 8, 8);
    const double number = static_cast<double>(integer);
    std::memcpy(values + row * 8, &number, 8);
  }
  // From here value_at gives back the rows whose integer bit is set as integers.
  integer_rows_ = true;
  form_ = ColumnForm::Number;
}

// Picks the form from the column's first present value; false sends the column to generic cells.
bool OutputColumn::decide(const RuntimeValue& value) {
  if (keep_generic_) return false;
  switch (value.kind()) {
    case ValueKind::Integer:
      start_form(ColumnForm::Integer);
      return true;
    case ValueKind::Unsigned:
      // The Integer form stores int64, so an unsigned value above INT64_MAX cannot start it.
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
    case ValueKind::Date:
      // Only dates that Python's date can hold start a Date column.
      if (!calendar::python_date(value.as_date())) return false;
      start_form(ColumnForm::Date);
      return true;
    default:
      return false;
  }
}

// Appends a present value to a typed column; false when it does not fit.
bool OutputColumn::append_typed(const RuntimeValue& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      // An Integer joins a float column only within plus or minus 2^53; 2^60 in a Number column
      // makes append demote it.
      if (form_ != ColumnForm::Integer && (form_ != ColumnForm::Number || !fits_float(value.as_integer()))) {
        return false;
      }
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
      // A float joins an Integer column only while every integer there has an exact double, so the
      // whole column can become floats.
      if (form_ != ColumnForm::Number && (form_ != ColumnForm::Integer || !integers_fit_float_)) return false;
      append_number(value.as_number());
      return true;
    case ValueKind::Text: {
      if (form_ != ColumnForm::Text) return false;
      const std::string& text = value.as_text();
      // The byte limit keeps the int32 offsets valid, and invalid UTF-8 texts go to generic cells.
      if (values_.size() + text.size() > kMaxTextBytes || !unicode::is_valid_utf8(text)) return false;
      append_checked_text(text);
      return true;
    }
    case ValueKind::Bool:
      if (form_ != ColumnForm::Bool) return false;
      append_bool(value.as_bool());
      return true;
    case ValueKind::RawTimestamp: {
      const RawTimestamp& raw = value.as_raw_timestamp();
      // A timestamp must match the unit and timezone fixed by the column's first one, as all rows
      // share one Arrow type.
      if (form_ != ColumnForm::RawTimestamp || raw.unit != unit_ || raw.timezone != timezone_) return false;
      values_.push<int64_t>(raw.value);
      end_present_row();
      return true;
    }
    case ValueKind::RawTime: {
      const RawTime& raw = value.as_raw_time();
      if (form_ != ColumnForm::RawTime || raw.unit != unit_) return false;
      values_.push<int64_t>(raw.value);
      end_present_row();
      return true;
    }
    case ValueKind::Date:
      // The date range is checked again for every row, not only for the one that started the form.
      if (form_ != ColumnForm::Date || !calendar::python_date(value.as_date())) return false;
      values_.push<int64_t>(days_since_1970(value.as_date()));
      end_present_row();
      return true;
    default:
      return false;
  }
}

void OutputColumn::append(const RuntimeValue& value) {
  // Runs are replayed into buffers first, so the value lands after every row kept in runs.
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (value.is_null()) {
    append_null();
    return;
  }
  // A value that cannot start a form demotes the column, and the typed branch below is then
  // skipped.
  if (form_ == ColumnForm::Undecided && !decide(value)) demote();
  if (form_ != ColumnForm::Generic) {
    if (append_typed(value)) return;
    // The value did not fit the form: every row so far becomes a generic cell and this one
    // follows.
    demote();
  }
  cells_.push_back(OutputCell{value});
  ++length_;
}

void OutputColumn::append_integer_elsewhere(int64_t value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  // A column with no form yet becomes an Integer column unless it must stay generic.
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Integer);
  if (form_ == ColumnForm::Integer) {
    append_integer(value);
    return;
  }
  if (form_ == ColumnForm::Number && fits_float(value)) {
    // Creates the integer bits lazily for a float column: zeroed bits cover the earlier rows, all
    // floats or missing.
    if (!integer_rows_) {
      // The first Integer row: no row before it is one.
      integer_bits_.assign(arrow_c::bitmap_bytes(static_cast<int64_t>(length_)), 0);
      integer_rows_ = true;
    }
    values_.push<double>(static_cast<double>(value));
    // A validity bit is pushed only when the bitmap already exists, that is, once a row has been
    // missing.
    if (null_count_ != 0) validity_.push_bit(length_, true);
    integer_bits_.push_bit(length_, true);
    ++length_;
    return;
  }
  // Any other form, including a Number column with an integer beyond 2^53, demotes before the
  // generic cell is added.
  if (form_ != ColumnForm::Generic) demote();
  cells_.push_back(OutputCell{RuntimeValue::integer(value)});
  ++length_;
}

void OutputColumn::append_number_elsewhere(double value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Number);
  // An Integer column whose values all fit a double becomes a Number column, so the float can join
  // it.
  if (form_ == ColumnForm::Integer && integers_fit_float_) integers_to_numbers();
  if (form_ == ColumnForm::Number) {
    append_number(value);
    return;
  }
  if (form_ != ColumnForm::Generic) demote();
  cells_.push_back(OutputCell{RuntimeValue::number(value)});
  ++length_;
}

void OutputColumn::append_text(std::string_view text) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Text);
  // The wrong form, the byte limit and invalid UTF-8 each demote the column; the text is then
  // stored as a generic cell.
  if (form_ != ColumnForm::Text || values_.size() + text.size() > kMaxTextBytes || !unicode::is_valid_utf8(text)) {
    if (form_ != ColumnForm::Generic) demote();
    cells_.push_back(OutputCell{RuntimeValue::text(std::string(text))});
    ++length_;
    return;
  }
  append_checked_text(text);
}

void OutputColumn::append_checked_text(std::string_view text) {
  values_.push_bytes(text.data(), text.size());
  // The row's end offset is the new byte count; its start is the previous row's end.
  offsets_.push<int32_t>(static_cast<int32_t>(values_.size()));
  end_present_row();
}

void OutputColumn::append_bool_elsewhere(bool value) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) start_form(ColumnForm::Bool);
  if (form_ == ColumnForm::Bool) {
    append_bool(value);
    return;
  }
  if (form_ != ColumnForm::Generic) demote();
  cells_.push_back(OutputCell{RuntimeValue::boolean(value)});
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
    // A timestamp with another unit or timezone goes through append, which demotes the column.
    append(RuntimeValue(ValueVariant(std::in_place_index<3>, RawTimestamp{value, unit, timezone})));
    return;
  }
  values_.push<int64_t>(value);
  end_present_row();
}

void OutputColumn::append_date(int64_t days) {
  // Within the date range (a caller's promise), so the day number fits.
  const Date date{static_cast<int32_t>(days + calendar::kUnixEpochDayNumber)};
  if (form_ == ColumnForm::SourceRun) materialize_run();
  // Example: an Undecided column given a day beyond year 9999 stays Undecided here; append then
  // fails to decide and demotes.
  if (form_ == ColumnForm::Undecided && !keep_generic_ && calendar::python_date(date)) start_form(ColumnForm::Date);
  if (form_ != ColumnForm::Date || !calendar::python_date(date)) {
    append(RuntimeValue::date(date));
    return;
  }
  values_.push<int64_t>(days);
  end_present_row();
}

void OutputColumn::append_decimal(const uint8_t* value, int32_t scale) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Undecided && !keep_generic_) {
    scale_ = scale;
    start_form(ColumnForm::Decimal);
  }
  // Another scale makes a decimal text value; neither decide nor append_typed takes it, so append
  // demotes the column.
  if (form_ != ColumnForm::Decimal || scale != scale_) {
    __int128 coefficient;
    std::memcpy(&coefficient, value, 16);
    append(RuntimeValue::decimal(decimal128_text(coefficient, scale)));
    return;
  }
  std::memcpy(values_.grow(16), value, 16);
  end_present_row();
}

void OutputColumn::append_null_elsewhere() {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  // Each typed form stores a zero placeholder for a missing row, the same value bulk gathers write
  // under clear validity bits.
  switch (form_) {
    case ColumnForm::Generic:
      cells_.emplace_back();
      ++length_;
      return;
    case ColumnForm::Undecided:
      // No buffers yet: the form that starts makes them.
      ++null_count_;
      ++length_;
      return;
    case ColumnForm::Text:
      // A missing text repeats the previous end offset, an empty slot.
      offsets_.push<int32_t>(static_cast<int32_t>(values_.size()));
      break;
    case ColumnForm::Bool:
      values_.push_bit(length_, false);
      break;
    case ColumnForm::Decimal:
      std::memset(values_.grow(16), 0, 16);
      break;
    default:
      values_.push<int64_t>(0);
      break;
  }
  end_missing_row();
}

// True when the array's elements can be copied straight into this column's current buffers;
// timestamps and decimals must also match the column's unit, timezone or scale.
bool OutputColumn::copies_in_bulk(const arrow_c::ArrayData& array, SourceReadCache::Kind kind) const {
  switch (kind) {
    case SourceReadCache::Kind::Int64: return form_ == ColumnForm::Integer;
    case SourceReadCache::Kind::Float64: return form_ == ColumnForm::Number;
    case SourceReadCache::Kind::Bool: return form_ == ColumnForm::Bool;
    case SourceReadCache::Kind::Timestamp:
      return form_ == ColumnForm::RawTimestamp && array.type->unit == unit_ && array.type->timezone == timezone_;
    case SourceReadCache::Kind::Date32: return form_ == ColumnForm::Date;
    case SourceReadCache::Kind::Decimal128: return form_ == ColumnForm::Decimal && array.type->scale == scale_;
    case SourceReadCache::Kind::Utf8:
    case SourceReadCache::Kind::LargeUtf8: return form_ == ColumnForm::Text;
    case SourceReadCache::Kind::Decode: return false;
  }
  return false;
}

void OutputColumn::append_elements(const arrow_c::ArrayRef& array, int64_t index, size_t count,
                                   SourceReadCache::Kind kind) {
  if (count == 0) return;
  // Only a column that keeps runs, or has no row yet, may take the elements
  // as a run; where the first one goes into a run, the rest continue it.
  if (form_ == ColumnForm::SourceRun || (form_ == ColumnForm::Undecided && length_ == 0)) {
    // When the first element cannot go into a run, it is appended on its own.
    if (!extend_run(array, index, kind)) append_element(*array, index, kind);
    // Further elements continue the last run when they follow it in the same array; otherwise the
    // first is done and the rest are copied.
    if (count == 1 || extend_last_run(array, index + 1, count - 1)) return;
    ++index;
    --count;
  }
  append_copied_elements(*array, index, count, kind);
}

void OutputColumn::append_copied_elements(const arrow_c::ArrayData& array, int64_t index, size_t count,
                                          SourceReadCache::Kind kind) {
  size_t i = 0;
  // One at a time until the column holds the elements' form (the first
  // present one decides the form of a column without one); where it never
  // will, every element goes one at a time.
  for (; i < count && !copies_in_bulk(array, kind); ++i) append_element(array, index + static_cast<int64_t>(i), kind);
  if (i == count) return;
  // ElementRange.first counts from the array's offset, while index includes it, so the offset is
  // taken away.
  const ElementRange rest{index + static_cast<int64_t>(i) - array.offset, static_cast<int64_t>(count - i)};
  if (gather_in_bulk(array, &rest, 1, kind)) return;
  for (; i < count; ++i) append_element(array, index + static_cast<int64_t>(i), kind);
}

void OutputColumn::append_element_ranges(const arrow_c::ArrayRef& array, const std::vector<ElementRange>& ranges,
                                         SourceReadCache::Kind kind) {
  size_t r = 0;
  // Range by range while the column keeps runs or has no form yet.
  for (; r < ranges.size() && !copies_in_bulk(*array, kind); ++r)
    append_elements(array, array->offset + ranges[r].first, static_cast<size_t>(ranges[r].count), kind);
  // Ranges left once the column has the array's form are gathered together; when the gather
  // refuses them, they go range by range.
  if (r == ranges.size() || gather_in_bulk(*array, ranges.data() + r, ranges.size() - r, kind)) return;
  for (; r < ranges.size(); ++r)
    append_elements(array, array->offset + ranges[r].first, static_cast<size_t>(ranges[r].count), kind);
}

bool OutputColumn::gather_in_bulk(const arrow_c::ArrayData& array, const ElementRange* ranges, size_t range_count,
                                  SourceReadCache::Kind kind) {
  // Copies the elements of several ranges of one array into the typed buffers at once; false when
  // the kind cannot be gathered, after which the caller appends one at a time.
  const uint8_t* validity = array.validity();
  size_t total = 0;
  int64_t missing = 0;
  for (size_t r = 0; r < range_count; ++r) {
    total += static_cast<size_t>(ranges[r].count);
    // Without a validity bitmap every element is present, so missing stays 0.
    if (validity != nullptr) missing += count_missing(array, array.offset + ranges[r].first, ranges[r].count);
  }
  // Each range's elements: `visit(range's first element, count, where in
  // the rows appended)`.
  const auto each_range = [&](auto&& visit) {
    size_t at = 0;
    for (size_t r = 0; r < range_count; ++r) {
      visit(array.offset + ranges[r].first, static_cast<size_t>(ranges[r].count), at);
      at += static_cast<size_t>(ranges[r].count);
    }
  };
  switch (kind) {
    case SourceReadCache::Kind::Int64:
    case SourceReadCache::Kind::Timestamp:
    case SourceReadCache::Kind::Float64:
    case SourceReadCache::Kind::Decimal128: {
      // Decimal128 elements are 16 bytes; int64, timestamp and float64 elements are 8.
      const size_t width = kind == SourceReadCache::Kind::Decimal128 ? 16 : 8;
      uint8_t* values = values_.grow(total * width);
      const auto* from = static_cast<const uint8_t*>(array.buffers[1]);
      each_range([&](int64_t first, size_t count, size_t at) {
        copy_bytes(values + at * width, from + first * width, count * width);
        // A missing element's value is stored as append_null stores it: zeros.
        if (missing == 0) return;
        for (size_t k = 0; k < count; ++k)
          if (!arrow_c::bit_is_set(validity, first + static_cast<int64_t>(k)))
            std::memset(values + (at + k) * width, 0, width);
      });
      if (kind == SourceReadCache::Kind::Int64) {
        // |value| <= 2^53, without the overflow of negating INT64_MIN.
        bool fit = true;
        for (size_t k = 0; k < total; ++k) {
          uint64_t value;
          std::memcpy(&value, values + k * 8, 8);
          // As unsigned arithmetic, value + 2^53 <= 2^54 holds exactly for -2^53 <= value <= 2^53:
          // -2^53 wraps to 0 and passes, while 2^53 + 1 gives 2^54 + 1 and fails.
          fit &= value + kMaxExactFloatInteger <= 2 * kMaxExactFloatInteger;
        }
        // Once any integer is too large, the column can never turn into floats.
        integers_fit_float_ &= fit;
      }
      break;
    }
    case SourceReadCache::Kind::Date32: {
      // Each day widened to the column's 8 bytes; a missing element's
      // stored as append_null stores it: zeros.
      uint8_t* values = values_.grow(total * 8);
      const auto* from = static_cast<const uint8_t*>(array.buffers[1]);
      each_range([&](int64_t first, size_t count, size_t at) {
        for (size_t k = 0; k < count; ++k) {
          int32_t day;
          std::memcpy(&day, from + (first + static_cast<int64_t>(k)) * 4, 4);
          const bool here = missing == 0 || arrow_c::bit_is_set(validity, first + static_cast<int64_t>(k));
          // Date32 days are widened to int64; a missing element stores 0.
          const int64_t stored = here ? day : 0;
          std::memcpy(values + (at + k) * 8, &stored, 8);
        }
      });
      break;
    }
    case SourceReadCache::Kind::Bool: {
      // The value bitmap is extended with zeroed bytes before the source bits are copied in at the
      // column's row positions.
      values_.extend_bits(length_, total);
      const auto* from = static_cast<const uint8_t*>(array.buffers[1]);
      each_range([&](int64_t first, size_t count, size_t at) {
        const int64_t row = static_cast<int64_t>(length_ + at);
        arrow_c::copy_bits(from, first, values_.data(), row, static_cast<int64_t>(count));
        if (missing == 0) return;
        for (size_t k = 0; k < count; ++k) {
          const int64_t element = first + static_cast<int64_t>(k);
          if (!arrow_c::bit_is_set(validity, element)) {
            values_.data()[(row + static_cast<int64_t>(k)) >> 3] &=
                static_cast<uint8_t>(~(1u << ((row + static_cast<int64_t>(k)) & 7)));
          }
        }
      });
      break;
    }
    case SourceReadCache::Kind::Utf8:
    case SourceReadCache::Kind::LargeUtf8:
      // Texts with any missing element are refused before anything is written, and gather_texts
      // undoes its own writes on failure, so the caller's one-at-a-time path starts from an
      // unchanged column.
      if (missing > 0 || !gather_texts(array, ranges, range_count, total)) {
        return false;
      }
      break;
    case SourceReadCache::Kind::Decode:
      return false;
  }
  // The validity and integer bits of the rows appended.
  if (missing > 0 && null_count_ == 0 && length_ > 0) start_validity();
  if (missing > 0 || null_count_ > 0) {
    // New validity bits come from the source bitmap, or are all set when the array has none.
    validity_.extend_bits(length_, total);
    each_range([&](int64_t first, size_t count, size_t at) {
      const int64_t row = static_cast<int64_t>(length_ + at);
      if (validity == nullptr) {
        arrow_c::fill_bits(validity_.data(), row, static_cast<int64_t>(count), true);
      } else {
        arrow_c::copy_bits(validity, first, validity_.data(), row, static_cast<int64_t>(count));
      }
    });
  }
  // Gathered rows are never integers in a float column, so their integer bits stay clear.
  if (integer_rows_) integer_bits_.extend_bits(length_, total);
  null_count_ += static_cast<size_t>(missing);
  length_ += total;
  return true;
}

bool OutputColumn::gather_texts(const arrow_c::ArrayData& array, const ElementRange* ranges, size_t range_count,
                                size_t total) {
  // Every element of the ranges is present (the caller sees to it): their
  // offsets were checked at import, and their bytes are the producer's.
  const arrow_c::TextBuffers texts = arrow_c::TextBuffers::of(array);
  const int64_t base = array.offset;
  // The bytes of every range, first: none going back, and within the
  // column's size.
  size_t bytes = 0;
  bool back = false;
  for (size_t r = 0; r < range_count; ++r) {
    // A range's bytes lie between its first element's start offset and its last element's end
    // offset.
    const int64_t start = texts.offset_at(base + ranges[r].first);
    const int64_t end = texts.offset_at(base + ranges[r].first + ranges[r].count);
    back |= start < 0 || end < start;
    bytes += static_cast<size_t>(end - start);
  }
  // The limit is compared as kMaxTextBytes - values_.size(), which cannot overflow the way a sum
  // could.
  if (back || bytes > kMaxTextBytes - values_.size()) return false;
  const size_t bytes_before = values_.size();
  const size_t offsets_before = offsets_.size();
  uint8_t* into = values_.grow(bytes);
  uint8_t* offsets = offsets_.grow(total * sizeof(int32_t));
  int64_t written = static_cast<int64_t>(bytes_before);
  for (size_t r = 0; r < range_count; ++r) {
    const int64_t first = base + ranges[r].first;
    const int64_t count = ranges[r].count;
    const int64_t start = texts.offset_at(first);
    const int64_t length = texts.offset_at(first + count) - start;
    if (length > 0) copy_bytes(into, reinterpret_cast<const uint8_t*>(texts.bytes) + start, static_cast<size_t>(length));
    into += length;
    // Rebases offsets onto the column's bytes. Example: a column holding 10 bytes and source
    // offsets 100, 103, 107 give moved = -90, so the stored end offsets are 13 and 17.
    const int64_t moved = written - start;
    int64_t before = start;
    for (int64_t k = 1; k <= count; ++k) {
      const int64_t at = texts.offset_at(first + k);
      // Offsets that go back inside a range are caught here, after the bytes are copied, and
      // undone below.
      back |= at < before;
      before = at;
      const auto stored = static_cast<int32_t>(at + moved);
      std::memcpy(offsets, &stored, sizeof(int32_t));
      offsets += sizeof(int32_t);
    }
    written += length;
  }
  // The texts, now one after the other in the column, are well-formed
  // exactly when their bytes together are and none starts inside a
  // character.
  const auto* start_of = reinterpret_cast<const int32_t*>(offsets_.data() + offsets_before) - 1;
  if (back || !texts_well_formed(values_.data(), start_of, static_cast<int64_t>(total))) {
    // On failure both buffers return to their earlier sizes, leaving the column as it was.
    values_.truncate(bytes_before);
    offsets_.truncate(offsets_before);
    return false;
  }
  return true;
}

void OutputColumn::append_source_cell(const SourceCell& cell) {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  // Source cells are held only as generic cells, so a typed column demotes first.
  if (form_ != ColumnForm::Generic) demote();
  cells_.push_back(OutputCell{cell});
  ++length_;
}

void OutputColumn::append_element(const arrow_c::ArrayData& array, int64_t index, SourceReadCache::Kind kind) {
  const uint8_t* validity = array.validity();
  // A clear validity bit means a missing element, whatever its value bytes hold.
  if (validity != nullptr && !arrow_c::bit_is_set(validity, index)) {
    append_null();
    return;
  }
  switch (kind) {
    case SourceReadCache::Kind::Int64:
      append_integer(arrow_c::load<int64_t>(array.buffers[1], index));
      return;
    case SourceReadCache::Kind::Float64:
      append_number(arrow_c::load<double>(array.buffers[1], index));
      return;
    case SourceReadCache::Kind::Bool:
      append_bool(arrow_c::bit_is_set(static_cast<const uint8_t*>(array.buffers[1]), index));
      return;
    case SourceReadCache::Kind::Timestamp:
      append_raw_timestamp(arrow_c::load<int64_t>(array.buffers[1], index), array.type->unit, array.type->timezone);
      return;
    case SourceReadCache::Kind::Date32:
      append_date(arrow_c::load<int32_t>(array.buffers[1], index));
      return;
    case SourceReadCache::Kind::Decimal128:
      append_decimal(static_cast<const uint8_t*>(array.buffers[1]) + index * 16, array.type->scale);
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

// Lengthens the last run when the elements continue it directly in the same array; the column's
// length grows with it.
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
    // A new run is opened only for a different array read from its first element, with the same
    // kind and Arrow format as the first run; anything else replays the runs into buffers.
    if (array != last.array && index == array->offset && kind == run_kind_ &&
        array->type->format == runs_.front().array->type->format) {
      runs_.push_back(Run{array, index, 1});
      ++length_;
      return true;
    }
    materialize_run();
    return false;
  }
  // The kinds whose output can be the input array itself (dates where
  // each is one the output holds as it is), and float64,
  // whose runs the export copies at once (its values are snapped); large
  // texts are copied row by row.
  const bool runs = kind == SourceReadCache::Kind::Int64 || kind == SourceReadCache::Kind::Bool ||
                    kind == SourceReadCache::Kind::Timestamp || kind == SourceReadCache::Kind::Utf8 ||
                    kind == SourceReadCache::Kind::Float64 || kind == SourceReadCache::Kind::Date32;
  // A run may only start as a column's first row, with no form yet and not kept generic.
  if (!runs || keep_generic_ || form_ != ColumnForm::Undecided || length_ != 0) return false;
  form_ = ColumnForm::SourceRun;
  runs_.push_back(Run{array, index, 1});
  run_kind_ = kind;
  length_ = 1;
  return true;
}

void OutputColumn::materialize_run() {
  if (form_ != ColumnForm::SourceRun) return;
  // The runs are moved out before the replay, since append_copied_elements appends through the
  // same column.
  std::vector<Run> runs = std::move(runs_);
  runs_.clear();
  form_ = ColumnForm::Undecided;
  length_ = 0;
  // run.first includes the array's offset, which append_copied_elements expects.
  for (const Run& run : runs) append_copied_elements(*run.array, run.first, run.count, run_kind_);
}

bool OutputColumn::present_at(size_t row) const {
  // An Undecided column has only missing rows.
  if (form_ == ColumnForm::Undecided) return false;
  return null_count_ == 0 || arrow_c::get_bit(validity_.data(), static_cast<int64_t>(row));
}

RuntimeValue OutputColumn::value_at(size_t row) const {
  if (form_ == ColumnForm::SourceRun) {
    // Walks the runs to the row. Example: runs of 3 and 5 rows and row 4 give run two, element
    // first + 1.
    for (const Run& run : runs_) {
      if (row >= run.count) {
        row -= run.count;
        continue;
      }
      // A temporary one-row column reads the element through the same append path used for
      // ordinary rows.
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
    case ColumnForm::Number: {
      const double number = load<double>(values_, row);
      // A set integer bit marks a row that was an Integer before the column became floats.
      if (integer_rows_ && arrow_c::get_bit(integer_bits_.data(), static_cast<int64_t>(row))) {
        return RuntimeValue::integer(static_cast<int64_t>(number));  // exact: |number| <= 2^53
      }
      return RuntimeValue::number(number);
    }
    case ColumnForm::Text: {
      // Row r's text lies between offsets r and r + 1 in the values bytes.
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
    case ColumnForm::Date:
      return RuntimeValue::date(
          Date{static_cast<int32_t>(load<int64_t>(values_, row) + calendar::kUnixEpochDayNumber)});
    case ColumnForm::Decimal:
      return RuntimeValue::decimal(decimal128_text(load<__int128>(values_, row), scale_));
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
  // Generic and Undecided columns report no first value here, even when a generic cell holds one.
  if (form_ == ColumnForm::Generic || form_ == ColumnForm::Undecided || length_ == 0) return RuntimeValue::null();
  if (null_count_ == 0) return value_at(0);
  // Validity bytes that are zero hold eight missing rows and are skipped whole.
  for (size_t byte = 0; byte < validity_.size(); ++byte) {
    if (validity_.data()[byte] == 0) continue;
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

// Turns every row into a generic cell and frees the typed buffers.
void OutputColumn::demote() {
  if (form_ == ColumnForm::SourceRun) materialize_run();
  if (form_ == ColumnForm::Generic) return;
  std::vector<OutputCell> cells = materialize_cells();
  // Room for as many rows again, at least 16, before further generic rows arrive.
  cells.reserve(std::max<size_t>(cells.size() * 2, 16));
  cells_ = std::move(cells);
  form_ = ColumnForm::Generic;
  // keep_generic_ stops later appends from starting a typed form again.
  keep_generic_ = true;
  null_count_ = 0;
  integer_rows_ = false;
  validity_.release();
  values_.release();
  offsets_.release();
  integer_bits_.release();
}

}  // namespace tarnvel
