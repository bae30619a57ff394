// One output column as the row loop fills it. While every present value has
// one simple kind (floats may have integers that doubles hold exactly among
// them), the column keeps Arrow-shaped buffers (a validity bitmap plus
// fixed-width values, bits, or 32-bit offsets plus UTF-8 bytes) that the
// export hands over as they are. The first value that does not fit turns
// the column into generic cells, one per row, rebuilt exactly from what the
// buffers held, and the column goes on as cells from then on; the export
// treats such a column as it always treated cells, so what a column shows
// never depends on which form collected it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "arrow_c/array_data.h"
#include "arrow_c/export_array.h"
#include "expressions/value.h"
#include "output/picked_rows.h"
#include "row_cursor/source_id.h"
#include "support/rows_of.h"

namespace tarnvel {

// One collected cell: an owned value (Null for a missing or back-filled
// cell) or a reference to a nested source cell that stays in the input data.
struct OutputCell {
  std::variant<RuntimeValue, SourceCell> value;
};

enum class ColumnForm : uint8_t {
  Undecided,     // only missing rows so far
  Integer,       // int64 values: Integer, and Unsigned within the signed range
  // Doubles as computed (the export snaps them), and Integers exactly
  // representable as doubles, stored as those doubles and marked as
  // integers row by row.
  Number,
  Text,          // valid UTF-8 with 32-bit offsets
  Bool,          // one bit per row
  RawTimestamp,  // int64 counts of one unit and one zone
  RawTime,       // int64 counts of one unit
  // Dates of the years 1 to 9999 (those Python's date holds), as int64
  // days since 1970-01-01; the export narrows them to date32's int32.
  Date,
  // decimal128 values of one scale, read from input arrays, 16 bytes each
  // (their decimal texts, as the decoder gives them, are the rows' values).
  Decimal,
  Generic,       // one OutputCell per row
  // Runs of consecutive elements of input arrays of one type (a run per
  // array, each from its array's first element but the first), not copied:
  // a column that only passes a source column on hands the input's own
  // buffers over, a window on each run's array (a run of floats that the
  // snapping would change is copied, snapped). Any other append copies them
  // first (into the form their values take).
  SourceRun,
};

// Bytes appended at the end of a block (arrow_c/output_blocks.h) that the
// export takes over. An append is a bounds check and a store; the capacity
// grows by doubling (a large block by remapping its pages). Nothing beyond
// the bytes written is ever initialised or read.
class ColumnBuffer {
 public:
  ColumnBuffer() = default;
  ColumnBuffer(const ColumnBuffer& other);
  ColumnBuffer& operator=(const ColumnBuffer& other);
  ColumnBuffer(ColumnBuffer&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)),
        used_(std::exchange(other.used_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        huge_pages_asked_(std::exchange(other.huge_pages_asked_, false)) {}
  ColumnBuffer& operator=(ColumnBuffer&& other) noexcept;
  ~ColumnBuffer() { arrow_c::release_block(arrow_c::Block{bytes_, capacity_}); }

  size_t size() const { return used_; }
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  uint8_t& back() { return bytes_[used_ - 1]; }

  template <typename T>
  void push(T value) {
    if (capacity_ - used_ < sizeof(T)) [[unlikely]] make_room(sizeof(T));
    std::memcpy(bytes_ + used_, &value, sizeof(T));
    used_ += sizeof(T);
  }
  // Appends a bit for row `row`: rows come in order, so a new byte starts
  // every eighth one (the bits above the last row's are clear).
  void push_bit(size_t row, bool set) {
    if ((row & 7) == 0) push<uint8_t>(0);
    if (set) back() |= static_cast<uint8_t>(1u << (row & 7));
  }
  void push_bytes(const void* bytes, size_t count);
  // Capacity for `more` bytes beyond those written, taken now (address
  // space; nothing is written), so that they append without moving the
  // bytes.
  // The room is what the caller expects to write, so a block large enough
  // asks for huge pages at once.
  void reserve(size_t more) {
    if (capacity_ - used_ < more) make_room(more);
    if (!huge_pages_asked_) ask_huge_pages();
  }
  // Makes room for `count` more bytes and returns where they go; they count
  // as written, and the caller writes them.
  uint8_t* grow(size_t count);
  // Exactly `count` bytes of `byte`.
  void assign(size_t count, uint8_t byte);
  // Grows a bitmap of `rows` bits to one of `rows + more` bits, the new
  // bits clear.
  void extend_bits(size_t rows, size_t more);
  // Forgets the bytes written after the first `size`.
  void truncate(size_t size) { used_ = size < used_ ? size : used_; }
  void release();
  // The bytes written, for the export to take over; the buffer is left
  // empty.
  arrow_c::OwnedBuffer take();

 private:
  void make_room(size_t more);

  // Once the buffer holds arrow_c::kHugePagesFrom, the rest of its block
  // is asked for as huge pages (arrow_c::expect_sequential_writes), once.
  void ask_huge_pages();

  uint8_t* bytes_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
  bool huge_pages_asked_ = false;
};

// Where the last source cell a column read directly came from: the cursor,
// slot and rows of one input array, and how its cells are read.
struct SourceReadCache {
  // Date32: an array whose every day lies in the years 1 to 9999
  // (date32_days_in_python_years). Decimal128: of a scale from 0 up.
  enum class Kind : uint8_t { Decode, Int64, Float64, Bool, Utf8, LargeUtf8, Timestamp, Date32, Decimal128 };
  const void* cursor = nullptr;
  uint64_t slot = 0;
  uint64_t first_row = 0;  // global row of the array's first element
  uint64_t end_row = 0;    // one past its last
  arrow_c::ArrayRef array;
  Kind kind = Kind::Decode;
};

// Elements first .. first + count - 1 of an input array, counted from the
// array's first element (its offset not included).
struct ElementRange {
  int64_t first = 0;
  int64_t count = 0;
};

class OutputColumn {
 public:
  OutputColumn() = default;
  // A column of these cells, generic from the start.
  OutputColumn(std::vector<OutputCell> cells);
  OutputColumn& operator=(std::vector<OutputCell> cells);

  // `rows` missing rows, as a column declared after rows were collected
  // starts; `generic` keeps the column in cells for good.
  static OutputColumn missing_rows(size_t rows, bool generic);

  size_t size() const { return length_; }
  ColumnForm form() const { return form_; }
  bool generic() const { return form_ == ColumnForm::Generic; }
  size_t null_count() const { return null_count_; }  // typed forms only
  // Every Integer value is exactly representable as a double.
  bool integers_fit_float() const { return integers_fit_float_; }
  // A Number column holding Integer rows too.
  bool has_integer_rows() const { return integer_rows_; }

  // Appends one row. These throw std::bad_alloc when memory runs out; the
  // column then still holds every earlier row.
  void append(const RuntimeValue& value);
  void append_integer(int64_t value) {
    if (form_ != ColumnForm::Integer) [[unlikely]] {
      append_integer_elsewhere(value);
      return;
    }
    // |value| <= 2^53, without the overflow of negating INT64_MIN.
    integers_fit_float_ &= static_cast<uint64_t>(value) + kMaxExactFloatInteger <= 2 * kMaxExactFloatInteger;
    values_.push<int64_t>(value);
    end_present_row();
  }
  void append_number(double value) {
    if (form_ != ColumnForm::Number) [[unlikely]] {
      append_number_elsewhere(value);
      return;
    }
    values_.push<double>(value);
    end_present_row();
  }
  void append_text(std::string_view text);
  void append_bool(bool value) {
    if (form_ != ColumnForm::Bool) [[unlikely]] {
      append_bool_elsewhere(value);
      return;
    }
    values_.push_bit(length_, value);
    end_present_row();
  }
  void append_null() {
    if ((form_ == ColumnForm::Number || form_ == ColumnForm::Integer) && null_count_ != 0) [[likely]] {
      values_.push<int64_t>(0);
      validity_.push_bit(length_, false);
      if (integer_rows_) integer_bits_.push_bit(length_, false);
      ++null_count_;
      ++length_;
      return;
    }
    append_null_elsewhere();
  }
  void append_source_cell(const SourceCell& cell);
  // A date of `days` since 1970-01-01 within the date range (exactly
  // append of that value).
  void append_date(int64_t days);
  // A raw timestamp of `unit` and `timezone` (exactly append of that value).
  void append_raw_timestamp(int64_t value, TimeUnit unit, const std::optional<std::string>& timezone);
  // Element `index` (the array's offset included) of an input array of a
  // kind read directly, as the decoder would give it.
  void append_element(const arrow_c::ArrayData& array, int64_t index, SourceReadCache::Kind kind);
  // The same element as part of a run: an empty column starts one, a run
  // takes the element after its last, and the first element of another
  // array of the same type starts the next. False when the element is not
  // appended (the column's runs, if any, are copied then).
  bool extend_run(const arrow_c::ArrayRef& array, int64_t index, SourceReadCache::Kind kind) {
    if (form_ == ColumnForm::SourceRun && array == runs_.back().array &&
        index == runs_.back().first + static_cast<int64_t>(runs_.back().count)) {
      ++runs_.back().count;
      ++length_;
      return true;
    }
    return start_or_break_run(array, index, kind);
  }
  // Elements index .. index + count - 1 of an input array of a kind read
  // directly, exactly as extend_run, else append_element, of each in turn:
  // a run taken whole where the column keeps runs, else the values copied
  // at once where the column holds their form already.
  void append_elements(const arrow_c::ArrayRef& array, int64_t index, size_t count, SourceReadCache::Kind kind);
  // The same without runs: exactly append_element of each in turn.
  void append_copied_elements(const arrow_c::ArrayData& array, int64_t index, size_t count,
                              SourceReadCache::Kind kind);
  // append_elements of each range in turn, the copied ones gathered at once.
  void append_element_ranges(const arrow_c::ArrayRef& array, const std::vector<ElementRange>& ranges,
                             SourceReadCache::Kind kind);
  // Copies the runs into the form their values take (nothing for other
  // forms).
  void materialize_run();
  // Appends of many rows at once (output_column_bulk.cpp), for a row loop
  // that has a chunk of rows ready. Elements base + indices[i], i in [0,
  // count), of an input array of a kind read directly (the array's offset
  // included), each as
  // `if (!extend_run(...)) append_element(...)` appends it, copied in one
  // pass where the column already holds the form their values take.
  // `picks`, where given, picks the same rows as bits (rows base + first
  // + ...), which the copy may take in place of the indices.
  void append_elements(const arrow_c::ArrayRef& array, const int64_t* indices, size_t count,
                       SourceReadCache::Kind kind, int64_t base = 0, const PickedRows* picks = nullptr);
  // Whether append_elements() of such elements, and append_numbers_at(),
  // given `picks`, copy the rows by the bits alone, never reading the
  // indices.
  bool takes_picked_elements(const arrow_c::ArrayData& array, SourceReadCache::Kind kind) const;
  bool takes_picked_numbers() const;
  // Computed numbers: values[i], or a missing row where missing[i], as
  // append_number() and append_null() of each.
  void append_numbers(const double* values, const uint8_t* missing, size_t count);
  // The same for the rows rows[0, count) of values and missing, gathered
  // straight into the column (`gathered` has room for `count` bytes of
  // scratch).
  void append_numbers_at(RowsOf<const double> values, RowsOf<const uint8_t> missing,
                         const int64_t* rows, size_t count, uint8_t* gathered, const PickedRows* picks = nullptr);
  // Texts texts[which[i]], i in [0, count), each well-formed UTF-8, as
  // append_text() of each: copied at once into a Text column while its
  // bytes stay within bounds, else one by one.
  void append_texts(const std::string_view* texts, const uint32_t* which, size_t count);
  // Integers: values[i], or a missing row where missing[i], as
  // append_integer() and append_null() of each.
  void append_integers(const int64_t* values, const uint8_t* missing, size_t count);
  // Days since 1970-01-01 (within the date range), or a missing row where
  // missing[i], as append_date() and append_null() of each.
  void append_dates(const int64_t* days, const uint8_t* missing, size_t count);
  // The same with integer rows among them: where integers[i], values[i]
  // is an integer within 2^53, appended as append_integer() appends it.
  void append_numbers(const double* values, const uint8_t* missing, const uint8_t* integers, size_t count);
  // Room for up to `rows` more rows (and `text_bytes` more bytes of a Text
  // column) in the buffers of the column's present form, for a loop that
  // knows how many rows may come; changes nothing the column shows.
  void reserve(size_t rows, size_t text_bytes);
  // When the column's last run ends just before element `index` of
  // `array`, takes `count` more elements into it and returns true.
  bool extend_last_run(const arrow_c::ArrayRef& array, int64_t index, size_t count);

  // The runs of a SourceRun column, in row order: `count` elements of
  // `array` from `first` (the array's offset included).
  struct Run {
    arrow_c::ArrayRef array;
    int64_t first = 0;
    size_t count = 0;
  };
  const std::vector<Run>& runs() const { return runs_; }
  SourceReadCache::Kind run_kind() const { return run_kind_; }

  // The input array the column last read source cells from directly.
  SourceReadCache source_read;

  // Turns the column into cells, one per row collected so far.
  void demote();

  // A Decimal column's scale.
  int32_t decimal_scale() const { return scale_; }

  // The cells of a generic column.
  const std::vector<OutputCell>& cells() const { return cells_; }
  // The cell of row `row` in either form (rebuilt for typed forms).
  OutputCell cell_at(size_t row) const;
  // The first present value (typed forms; Null when none).
  RuntimeValue first_present() const;
  // Every row as a cell, in either form.
  std::vector<OutputCell> materialize_cells() const;

  // The buffers of a typed column, for the export. `validity` has a bit per
  // row (set: present) when a row is missing (none otherwise); `values`
  // holds 8 bytes per row (Integer, Number, Date, raw forms), 16 (Decimal)
  // or a bit per row (Bool); Text keeps offsets and bytes. The take_ forms
  // hand the bytes over and leave the column without them.
  uint8_t* values_data() { return values_.data(); }
  arrow_c::OwnedBuffer take_validity() { return validity_.take(); }
  arrow_c::OwnedBuffer take_values() { return values_.take(); }
  arrow_c::OwnedBuffer take_offsets() { return offsets_.take(); }

  // Reading a column row by row in either form (cells are rebuilt, so bind
  // them by value or const reference).
  class Iterator {
   public:
    Iterator(const OutputColumn* column, size_t row) : column_(column), row_(row) {}
    OutputCell operator*() const { return column_->cell_at(row_); }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return row_ != other.row_; }
    bool operator==(const Iterator& other) const { return row_ == other.row_; }

   private:
    const OutputColumn* column_;
    size_t row_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, length_); }

 private:
  // Integers beyond this magnitude are not exactly representable as doubles.
  static constexpr uint64_t kMaxExactFloatInteger = uint64_t{1} << 53;

  // values[i] to out, or zeros where missing[i] (as append_null stores a
  // missing row); whether any row is missing, and whether every value
  // stored is an integer a double holds exactly (into `fit`).
  static bool store_int64s(uint8_t* out, const int64_t* values, const uint8_t* missing, size_t count, bool& fit);

  bool start_or_break_run(const arrow_c::ArrayRef& array, int64_t index, SourceReadCache::Kind kind);
  bool decide(const RuntimeValue& value);
  bool append_typed(const RuntimeValue& value);
  // The appends of a column not (yet) in the value's own form.
  void append_integer_elsewhere(int64_t value);
  void append_number_elsewhere(double value);
  void append_bool_elsewhere(bool value);
  void append_null_elsewhere();
  // Stores the text of a Text column that was checked to fit and to be
  // well-formed UTF-8.
  void append_checked_text(std::string_view text);
  // Ends a row whose value was just stored: its bits, where the column
  // keeps them, and the length.
  void end_present_row() {
    if (null_count_ != 0) [[unlikely]] validity_.push_bit(length_, true);
    if (integer_rows_) [[unlikely]] integer_bits_.push_bit(length_, false);
    ++length_;
  }
  // Ends a row whose value (zeros) was just stored as missing.
  void end_missing_row();
  // Ends `count` rows whose values were just stored (output_column_bulk.cpp).
  void end_rows(const uint8_t* missing, const uint8_t* integers, size_t count);
  // The same for rows without integer marks, where `any_missing` tells
  // whether `missing` marks any (null `missing`: none is missing), at
  // once where none is and the column has no bitmaps yet.
  void end_stored_rows(const uint8_t* missing, bool any_missing, size_t count);
  // The same with the missing rows' marks as bits, eight rows a byte, of
  // which `missing_rows` are set.
  void end_stored_bits(const uint8_t* missing, size_t missing_rows, size_t count);
  // The `count` rows `picks` picks of `values` (8 bytes a row, or 4 for
  // date32's days), where missing as `missing` tells, appended at once to
  // a column of their form (picked_rows::available()); with `integers`,
  // int64 values whose fit the column keeps; with `input`, values of an
  // input array, whose rows after the span are brought near for the next
  // chunk.
  void append_picked(const PickedRows& picks, size_t count, const void* values, int width,
                     const picked_rows::Missing& missing, bool integers, bool input);
  // Whether elements of `kind` from `array` are values of the column's
  // form, 8 bytes a row (int64, float64, timestamps of its unit and zone,
  // date32's days widened).
  bool holds_fixed(const arrow_c::ArrayData& array, SourceReadCache::Kind kind) const;
  // The bitmap of a column without a missing row so far: every row present.
  void start_validity();
  // A decimal128 element of `scale`, as append of its decimal text.
  void append_decimal(const uint8_t* value, int32_t scale);
  // Whether elements of `kind` go into the column's buffers as they are.
  bool copies_in_bulk(const arrow_c::ArrayData& array, SourceReadCache::Kind kind) const;
  // The elements of the ranges, one after the other, into a column where
  // copies_in_bulk holds, exactly as append_element of each; false, with
  // nothing appended, when an element would not go into the buffers as it
  // is (a text that is not well-formed, too many text bytes, or missing
  // texts, which take their own way).
  bool gather_in_bulk(const arrow_c::ArrayData& array, const ElementRange* ranges, size_t range_count,
                      SourceReadCache::Kind kind);
  // The texts part of gather_in_bulk: `total` present texts.
  bool gather_texts(const arrow_c::ArrayData& array, const ElementRange* ranges, size_t range_count, size_t total);
  void start_form(ColumnForm form);
  // An Integer column whose integers all fit doubles becomes a Number
  // column with those rows marked.
  void integers_to_numbers();
  RuntimeValue value_at(size_t row) const;
  bool present_at(size_t row) const;

  ColumnForm form_ = ColumnForm::Undecided;
  bool keep_generic_ = false;
  bool integers_fit_float_ = true;
  bool integer_rows_ = false;  // Number: integer_bits_ is kept
  size_t length_ = 0;
  size_t null_count_ = 0;
  TimeUnit unit_ = TimeUnit::Second;
  int32_t scale_ = 0;  // Decimal
  std::optional<std::string> timezone_;
  // A bit per row, kept from the first missing row on (every row is present
  // until then; in an Undecided column none is).
  ColumnBuffer validity_;
  ColumnBuffer values_;   // fixed-width values, bits, or text bytes
  ColumnBuffer offsets_;  // Text: int32 offsets, one more than rows
  ColumnBuffer integer_bits_;  // Number with Integer rows: a bit per row, set for those
  std::vector<OutputCell> cells_;
  std::vector<Run> runs_;
  SourceReadCache::Kind run_kind_ = SourceReadCache::Kind::Decode;
};

}  // namespace tarnvel
