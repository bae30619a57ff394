// The columns' appends of the rows a chunk finished (emit.h): a row's
// written variables loaded for emit(), an unwritten source column's cells
// at once (from the input arrays, or for kinds the decoder reads from its
// decoded column: narrow integers and floats, dates, dictionaries'
// texts), the room a column is given for the rest of the source, and the
// rows a target's WHERE= lets through as bits. Reads the batch's buffers
// through the one reader; writes the output columns, the scratch's
// emission room, the engine's output room and, loading a row, the written
// variables.
#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "arrow_c/buffer_reader.h"
#include "calendar/civil_date.h"
#include "runtime/chunks/emit/emit.h"
#include "source_view/source_view.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

// The written variables as the per-row path leaves them after row `row`
// of the batch (as the OUTPUT saw them, for an OUTPUT's target: at the
// target's position `position`).
void load_row(FrameStep& step, const ChunkPlan& plan, const ChunkScratch& scratch, const ChunkPlan::Target& target,
              int64_t row, int64_t position) {
  for (uint32_t s = 0; s < plan.slots.size(); ++s) {
    if (!plan.slots[s].written) continue;
    Variable& v = step.variables[plan.slots[s].variable];
    const TargetSlotRows at = target_slot_rows(plan, scratch, target, s);
    const ConstSlotRows& rows = at.rows;
    const int64_t i = at.snapshot ? position : row - scratch.start;
    if (rows.set[i] == 0) {
      v.state = v.base;
      continue;
    }
    store_lane_value(scratch, v.value, rows.values[i], rows.forms[i], rows.kinds[i]);
    v.state = VarState::Written;
  }
}

// Whether every column of a target can take the chunk's rows here (the
// others are appended through emit(), row by row).
// A source column the decoder reads (of no kind read directly) is decoded
// here where nothing read it yet, as emit() decodes it; one that fails to
// decode is left to emit(), which fails the row with its message.
bool appends_directly(FrameStep& step, const TargetColumns& columns, bool implicit) {
  for (size_t i = 0; i < columns.variables.size(); ++i) {
    if (columns.variables[i] == kNone || (implicit && step.any_deferred && step.deferred[i])) continue;
    Variable& v = step.variables[columns.variables[i]];
    if (v.base != VarState::Source) continue;
    if (v.nested || v.array == nullptr) return false;
    if (v.direct == SourceReadCache::Kind::Decode && v.column == nullptr) {
      if (v.text != nullptr) return false;
      Result<const DecodedColumn*> decoded = decoded_column_at(*step.layout->source->cursor->view, step.batch, v.slot);
      if (!decoded.ok()) return false;
      v.column = decoded.value();
    }
  }
  return true;
}

namespace {

// The cells of a decoded column of a narrow integer kind (as integers) or
// of float32 (as floats) at the rows `rows[0, count)`: one by one until
// the output column holds their form (append() decides it as emit()
// would), then at once, as append() of each appends them in that form
// (append_integer(), append_number(), append_null()). Any other kind one
// by one.
template <typename T>
void append_decoded_numbers(OutputColumn& column, const DecodedColumn& decoded, const int64_t* rows, size_t count,
                            ChunkScratch& scratch) {
  constexpr bool kFloats = std::is_floating_point_v<T>;
  constexpr ColumnForm kForm = kFloats ? ColumnForm::Number : ColumnForm::Integer;
  using Stored = std::conditional_t<kFloats, double, int64_t>;
  size_t k = 0;
  RuntimeValue cell;
  for (; k < count && column.form() != kForm; ++k) append_decoded(column, decoded, rows[k], cell);
  const void* const values = decoded.values;
  const uint8_t* const validity = decoded.validity;
  const int64_t offset = decoded.offset;
  uint8_t* const missing = scratch.missing.data();
  Stored* const stored = reinterpret_cast<Stored*>(scratch.numbers.data());
  for (; k < count;) {
    const size_t block = std::min(count - k, static_cast<size_t>(kRows));
    for (size_t j = 0; j < block; ++j) {
      const int64_t row = rows[k + j];
      stored[j] = static_cast<Stored>(arrow_c::load<T>(values, offset + row));
      missing[j] = static_cast<uint8_t>(validity != nullptr && !arrow_c::bit_is_set(validity, offset + row));
    }
    if constexpr (kFloats) {
      column.append_numbers(stored, missing, block);
    } else {
      column.append_integers(stored, missing, block);
    }
    k += block;
  }
}

// The most entries of a dictionary whose texts the output takes at once:
// its texts are checked once a batch, which a larger one would not repay.
constexpr size_t kMostDictionaryTexts = 4096;

// The texts of a dictionary's entries, each checked once a batch: those of
// `entries` where every one is a well-formed UTF-8 text; null otherwise.
const std::string_view* dictionary_texts(const DecodedColumn& entries, ChunkEngine& chunks) {
  for (const DictionaryTexts& known : chunks.dictionary_texts)
    if (known.of == &entries) return known.usable ? known.texts.data() : nullptr;
  // A few dictionaries' at a time, the oldest making room. (Decoded
  // columns stay for the whole call: an address names one dictionary.)
  if (chunks.dictionary_texts.size() >= 8) chunks.dictionary_texts.erase(chunks.dictionary_texts.begin());
  DictionaryTexts& known = chunks.dictionary_texts.emplace_back();
  known.of = &entries;
  known.usable = entries.materialized.size() <= kMostDictionaryTexts;
  for (size_t k = 0; known.usable && k < entries.materialized.size(); ++k) {
    const RuntimeValue& entry = entries.materialized[k];
    known.usable = entry.kind() == ValueKind::Text && unicode::is_valid_utf8(entry.as_text());
    if (known.usable) known.texts.push_back(entry.as_text());
  }
  return known.usable ? known.texts.data() : nullptr;
}

// A dictionary column's rows into a column that holds texts already, each
// present row's entry as append_text() appends it, at once between the
// missing rows; false (nothing appended) where its texts are not all
// well-formed texts.
bool append_dictionary_texts(OutputColumn& column, const DecodedColumn& decoded, const int64_t* rows, size_t count,
                             ChunkEngine& chunks) {
  if (column.form() != ColumnForm::Text) return false;
  const std::string_view* const texts = dictionary_texts(*decoded.entries, chunks);
  if (texts == nullptr) return false;
  int64_t* const keys = chunks.scratch->keys.data();
  dictionary_keys(decoded, rows, count, keys);
  uint32_t* const which = reinterpret_cast<uint32_t*>(chunks.scratch->numbers.data());
  const uint8_t* const validity = decoded.validity;
  size_t run = 0;  // present rows waiting
  for (size_t k = 0; k < count; ++k) {
    if (validity == nullptr || arrow_c::bit_is_set(validity, decoded.offset + rows[k])) {
      which[run++] = static_cast<uint32_t>(keys[k]);
      continue;
    }
    column.append_texts(texts, which, run);
    run = 0;
    column.append_null();
  }
  column.append_texts(texts, which, run);
  return true;
}

void append_decoded_rows(OutputColumn& column, const DecodedColumn& decoded, const int64_t* rows, size_t count,
                         ChunkEngine& chunks) {
  ChunkScratch& scratch = *chunks.scratch;
  switch (decoded.form) {
    case CellForm::Int8: return append_decoded_numbers<int8_t>(column, decoded, rows, count, scratch);
    case CellForm::Int16: return append_decoded_numbers<int16_t>(column, decoded, rows, count, scratch);
    case CellForm::Int32: return append_decoded_numbers<int32_t>(column, decoded, rows, count, scratch);
    case CellForm::UInt8: return append_decoded_numbers<uint8_t>(column, decoded, rows, count, scratch);
    case CellForm::UInt16: return append_decoded_numbers<uint16_t>(column, decoded, rows, count, scratch);
    case CellForm::UInt32: return append_decoded_numbers<uint32_t>(column, decoded, rows, count, scratch);
    case CellForm::Float32: return append_decoded_numbers<float>(column, decoded, rows, count, scratch);
    case CellForm::UInt64: {
      // As integers where every one is within int64's range (append()
      // appends those as append_integer() would), else one by one.
      uint64_t largest = 0;
      for (size_t k = 0; k < count; ++k) largest |= arrow_c::load<uint64_t>(decoded.values, decoded.offset + rows[k]);
      if (largest <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return append_decoded_numbers<uint64_t>(column, decoded, rows, count, scratch);
      break;
    }
    case CellForm::Date64: {
      // Each present row's day, as the decoder gives it (within the date
      // range: the column decoded), at once.
      int64_t* const days = reinterpret_cast<int64_t*>(scratch.numbers.data());
      uint8_t* const gone = scratch.missing.data();
      for (size_t k = 0; k < count; ++k) {
        const int64_t i = decoded.offset + rows[k];
        const auto millis = arrow_c::load<int64_t>(decoded.values, i);
        gone[k] = static_cast<uint8_t>(decoded.validity != nullptr && !arrow_c::bit_is_set(decoded.validity, i));
        days[k] = calendar::unix_days_of_millis(millis);
      }
      column.append_dates(days, gone, count);
      return;
    }
    case CellForm::Dictionary:
      if (decoded.entries->form == CellForm::Materialized) {
        if (append_dictionary_texts(column, decoded, rows, count, chunks)) return;
        // Each present row's entry, a text as append_text() appends it.
        const std::vector<RuntimeValue>& entries = decoded.entries->materialized;
        for (size_t k = 0; k < count; ++k) {
          const int64_t row = rows[k];
          if (decoded.validity != nullptr && !arrow_c::bit_is_set(decoded.validity, decoded.offset + row)) {
            column.append_null();
            continue;
          }
          const RuntimeValue& entry = entries[static_cast<size_t>(dictionary_key(decoded, row))];
          if (entry.kind() == ValueKind::Text) {
            column.append_text(entry.as_text());
          } else {
            column.append(entry);
          }
        }
        return;
      }
      break;
    default: break;
  }
  RuntimeValue cell;
  for (size_t k = 0; k < count; ++k) append_decoded(column, decoded, rows[k], cell);
}

}  // namespace

// The same for the rows `rows[0, count)`, a source column's at once (the
// row's element is the array's offset on from the row).
void append_unwritten_rows(OutputColumn& column, const Variable& v, const int64_t* rows, size_t count,
                           ChunkEngine& chunks, const PickedRows* picks) {
  if (v.base != VarState::Source) {
    for (size_t k = 0; k < count; ++k) append_unwritten(column, v, rows[k]);
    return;
  }
  if (v.direct == SourceReadCache::Kind::Decode) {
    append_decoded_rows(column, *v.column, rows, count, chunks);
    return;
  }
  column.append_elements(*v.array, rows, count, v.direct, (*v.array)->offset, picks);
}

// The bytes or'ed together, and whether any is zero: over a span of a
// chunk's rows, for every target and written column (kernels, so that they
// run on the widest vectors).
TV_KERNEL uint8_t bytes_ored(const uint8_t* bytes, int64_t n) {
  uint8_t ored = 0;
  for (int64_t i = 0; i < n; ++i) ored |= bytes[i];
  return ored;
}
TV_KERNEL uint8_t any_zero(const uint8_t* bytes, int64_t n) {
  uint8_t zero = 0;
  for (int64_t i = 0; i < n; ++i) zero |= static_cast<uint8_t>(bytes[i] == 0);
  return zero;
}

// Whether append_unwritten_rows() copies the rows by the bits alone, never
// reading their indices.
bool takes_picked(const OutputColumn& column, const Variable& v) {
  return v.base == VarState::Source && v.direct != SourceReadCache::Kind::Decode &&
         column.takes_picked_elements(**v.array, v.direct);
}

// Of the rows `picks` picks, up to row `end`, those whose byte of
// `passes` (by row of the chunk; 0 or 1) is 1, as bits in the scratch's
// `picked`, which `picks` may point into.
const PickedRows* keep_passing(ChunkScratch& scratch, const PickedRows& picks, const uint8_t* passes, int64_t end,
                               PickedRows& out) {
  uint8_t passing[kRows / 8 + 1];
  const PickedRows passed =
      picked_rows(passes + (picks.first - scratch.start), picks.first, end - picks.first, passing);
  uint8_t* const bits = scratch.picked.data();
  for (size_t b = 0; b < picks.bytes; ++b) bits[b] = b < passed.bytes ? picks.bits[b] & passing[b] : 0;
  out = PickedRows{bits, picks.first, picks.bytes};
  return &out;
}

namespace {

// The most rows one reservation makes room for: beyond it the buffers
// grow as they fill.
constexpr uint64_t kReservedRows = uint64_t{1} << 22;

}  // namespace

// Gives output column `i` of target `t` room for as many rows as the rest
// of the source may emit (and, for an unchanged text column, the bytes of
// its texts), once per source and column, as soon as the column has a
// form: appending a chunk's rows then never copies the buffers to grow
// them.
void reserve_rows(const FrameStep& step, ChunkEngine& chunks, size_t t, size_t i, OutputColumn& column,
                  const Variable* v, int64_t row, double share) {
  std::vector<uint8_t>& reserved = chunks.reserved[t];
  if (i >= reserved.size() || reserved[i]) return;
  const ColumnForm form = column.form();
  if (form == ColumnForm::Undecided || form == ColumnForm::SourceRun || form == ColumnForm::Generic) return;
  reserved[i] = 1;
  const SourceView& view = *step.source_view;
  const uint64_t at = view.batch_starts[step.batch] + static_cast<uint64_t>(row);
  // As many rows as pass on the rows so far, and a little more: room
  // that stays empty costs nothing while it is not written, but not so
  // the huge pages the column asks for once it is a quarter full.
  const auto expected = [&](uint64_t all) {
    return std::min(static_cast<uint64_t>(static_cast<double>(all) * std::min(1.0, share * 1.125)) + kRows, all);
  };
  const uint64_t rows = std::min(expected(view.row_count - std::min(at, view.row_count)), kReservedRows);
  uint64_t bytes = 0;
  if (form == ColumnForm::Text && v != nullptr && v->base == VarState::Source && !v->nested) {
    for (size_t b = step.batch; b < view.batches.size() && bytes < (kReservedRows << 4); ++b) {
      if (v->slot >= view.batches[b].columns.size()) break;
      const arrow_c::ArrayData& array = *view.batches[b].columns[v->slot];
      if (!plain_text_type(array) || array.length == 0 || array.buffers.size() < 3 || array.buffers[1] == nullptr)
        continue;
      // The bytes its present texts span (a missing one's offsets may
      // point anywhere).
      const std::optional<arrow_c::TextBuffers::Span> span =
          arrow_c::TextBuffers::of(array).present_span(array.validity(), array.offset, array.length);
      if (span && span->end > span->start) bytes += static_cast<uint64_t>(span->end - span->start);
    }
  }
  column.reserve(static_cast<size_t>(rows), static_cast<size_t>(std::min(expected(bytes), kReservedRows << 4)));
}

}  // namespace tarnvel::frame::chunk
