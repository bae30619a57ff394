// The rows a chunk finished, to their targets (chunk_run.h): each target's
// WHERE= tested over the rows that reach it (by dataset WHERE='s rules:
// comparisons with the literal, missing-value tests, AND and OR that stop
// at the operand that decides, NOT), then its FIRSTOBS=/OBS= window, then
// the rows appended column by column, as emit() would append them one by
// one: a slot's values as the row ended (or as the OUTPUT saw them), an
// unwritten source column's cells from the input arrays (or, for kinds the
// decoder reads, from its decoded column), in bulk where the column's form
// allows. Writes the chunk's status (rows a WHERE= cannot
// decide go to the per-row path), the output collectors, the FIRSTOBS=/
// OBS= counters, the deferred rows, the decoded column of a source column
// only the output reads and, for rows emitted through emit(), the written
// variables.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <stdexcept>
#include <vector>

#include "arrow_c/buffer_reader.h"
#include "calendar/civil_date.h"
#include "unicode/unicode_text.h"
#include "runtime/chunks/run/run.h"
#include "runtime/row_output.h"
#include "source_view/source_view.h"

namespace tarnvel::frame::chunk {

namespace {

size_t layout_index(const FrameStep& step) { return static_cast<size_t>(step.layout - step.layouts.data()); }

// Where a written slot's values are read for a target: as the OUTPUT saw
// them (by the target's positions, see ChunkProgram::Target), or as the
// row ended (by row of the chunk).
struct SlotRows {
  const double* values;
  const uint8_t* forms;
  const uint8_t* set;
  const uint8_t* kinds;
  bool snapshot;  // as an OUTPUT saw them
};

SlotRows slot_rows(const ChunkProgram& chunks, const ChunkProgram::Target& target, uint32_t slot) {
  const uint32_t snapshot = slot < target.snapshot_of.size() ? target.snapshot_of[slot] : kNone;
  if (snapshot != kNone) {
    const size_t at = chunks.snapshot_at(target, snapshot);
    return SlotRows{chunks.snapshot_values.data() + at, chunks.snapshot_forms.data() + at,
                    chunks.snapshot_set.data() + at, chunks.snapshot_kinds.data() + at, true};
  }
  const size_t at = slot * kRows;
  return SlotRows{chunks.values.data() + at, chunks.forms.data() + at, chunks.set.data() + at,
                  chunks.kinds.data() + at, false};
}

// A lane's rows copied to a repeated target's positions (each row's value
// at each of its positions), where they are per row.
struct LaneCopy {
  std::vector<double> v;
  std::vector<uint8_t> f, k;
};
Lane spread(const Lane& lane, size_t reaches, int64_t n, LaneCopy& copy) {
  if (reaches == 1) return lane;
  Lane spread = lane;
  const size_t count = static_cast<size_t>(n) * reaches;
  if (lane.v != nullptr) {
    copy.v.resize(count);
    for (int64_t i = 0; i < n; ++i) std::fill_n(copy.v.data() + i * reaches, reaches, lane.v[i]);
    spread.v = copy.v.data();
  }
  if (lane.f != nullptr) {
    copy.f.resize(count);
    for (int64_t i = 0; i < n; ++i) std::fill_n(copy.f.data() + i * reaches, reaches, lane.f[i]);
    spread.f = copy.f.data();
  }
  if (lane.k != nullptr) {
    copy.k.resize(count);
    for (int64_t i = 0; i < n; ++i) std::fill_n(copy.k.data() + i * reaches, reaches, lane.k[i]);
    spread.k = copy.k.data();
  }
  return spread;
}

// A variable's value over the chunk's `n` rows as a target's WHERE= reads
// it, at the target's positions (`copy` holds it where it is per row).
Lane where_lane(const ChunkProgram& chunks, const ChunkProgram::Target& target, uint32_t variable, int64_t n,
                LaneCopy& copy) {
  const uint32_t slot = chunks.slot_of[variable];
  const ChunkProgram::Column& column = chunks.columns[slot];
  if (chunks.slots[slot].written) {
    const SlotRows rows = slot_rows(chunks, target, slot);
    const Lane lane = rows_lane(rows.values, rows.forms, rows.kinds);
    return rows.snapshot ? lane : spread(lane, target.reaches, n, copy);
  }
  switch (column.kind) {
    case ChunkProgram::Column::Kind::Missing: return constant(0, kMissing);
    case ChunkProgram::Column::Kind::Unbound:
    case ChunkProgram::Column::Kind::Text:
    case ChunkProgram::Column::Kind::LargeText:
    case ChunkProgram::Column::Kind::Dictionary:
    case ChunkProgram::Column::Kind::Date32:
    case ChunkProgram::Column::Kind::Other: return constant(0, kOther);
    case ChunkProgram::Column::Kind::Int8:
    case ChunkProgram::Column::Kind::Int16:
    case ChunkProgram::Column::Kind::Int32:
    case ChunkProgram::Column::Kind::Int64:
    case ChunkProgram::Column::Kind::UInt8:
    case ChunkProgram::Column::Kind::UInt16:
    case ChunkProgram::Column::Kind::UInt32:
    case ChunkProgram::Column::Kind::UInt64:
    case ChunkProgram::Column::Kind::Float32:
    case ChunkProgram::Column::Kind::Float64:
    case ChunkProgram::Column::Kind::Bool: break;  // loaded
  }
  Lane lane;
  lane.v = chunks.lane_values[slot];
  lane.f = chunks.lane_forms[slot];
  return spread(lane, target.reaches, n, copy);
}

struct WhereRows {
  std::vector<uint8_t> t, other;
};

// WHERE= node `at` over the chunk's `n` rows, at the target's positions:
// its truth, and the positions where it would fail.
WhereRows where_rows(FrameStep& step, const ChunkProgram::Target& target, uint32_t at, int64_t n) {
  const ChunkProgram& chunks = step.chunks;
  const WhereNode& node = step.where_nodes[at];
  const int64_t positions = n * target.reaches;
  WhereRows result{std::vector<uint8_t>(static_cast<size_t>(positions), 0),
                   std::vector<uint8_t>(static_cast<size_t>(positions), 0)};
  switch (node.kind) {
    case WhereNode::Kind::Compare:
    case WhereNode::Kind::Null: {
      LaneCopy copy;
      const Lane lane = where_lane(chunks, target, node.variable, n, copy);
      const Truth truth = node.kind == WhereNode::Kind::Compare
                              ? compare(node.binary, lane, constant(node.number, kNumber), result.t.data(),
                                        result.other.data(), positions)
                              : missing_of(lane, result.t.data(), result.other.data(), positions);
      if (truth.other == nullptr) std::fill(result.other.begin(), result.other.end(), 0);
      if (node.kind == WhereNode::Kind::Null && node.negated)
        for (uint8_t& t : result.t) t ^= 1;
      return result;
    }
    case WhereNode::Kind::And:
    case WhereNode::Kind::Or: {
      // An operand decides only the rows whose result it is still asked
      // for: true so far under AND, false under OR.
      const uint8_t asked = node.kind == WhereNode::Kind::And ? 1 : 0;
      std::fill(result.t.begin(), result.t.end(), asked);
      for (uint32_t operand : node.operands) {
        const WhereRows decided = where_rows(step, target, operand, n);
        for (int64_t i = 0; i < positions; ++i) {
          if (result.other[i] != 0 || result.t[i] != asked) continue;
          result.other[i] = decided.other[i];
          result.t[i] = decided.t[i];
        }
      }
      return result;
    }
    case WhereNode::Kind::Not: {
      WhereRows operand = where_rows(step, target, node.operands[0], n);
      for (uint8_t& t : operand.t) t ^= 1;
      return operand;
    }
  }
  return result;
}

}  // namespace

void store_lane_value(const ChunkProgram& chunks, RuntimeValue& out, double x, uint8_t form, uint8_t kind) {
  if (form != kNumber) {
    copy_value(out, null_value());
    return;
  }
  switch (kind) {
    case kInteger:
      if (auto* held = std::get_if<int64_t>(&out.v)) {
        *held = static_cast<int64_t>(x);
      } else {
        out.v.emplace<int64_t>(static_cast<int64_t>(x));
      }
      break;
    case kBool: store_bool(out, x != 0); break;
    case kUnsigned: out.v.emplace<uint64_t>(static_cast<uint64_t>(x)); break;
    case ChunkProgram::kText: copy_value(out, *chunks.texts[static_cast<size_t>(x)]); break;
    default: store_number(out, x); break;
  }
}

// A value as a slot's row holds it (store_lane_value's inverse); false for
// one no slot holds (a text, an integer beyond 2^53).
bool lane_value_of(const RuntimeValue* value, double& x, uint8_t& form, uint8_t& kind) {
  x = 0;
  form = kMissing;
  kind = kFloat;
  if (value == nullptr || value->is_null()) return true;
  // An integer beyond 2^53 is no slot's: judged as the integer it is (as
  // a float, 2^53 + 1 would round to 2^53 and pass).
  constexpr uint64_t kLimit = static_cast<uint64_t>(kExactIntegerLimit);
  form = kNumber;
  switch (value->kind()) {
    case ValueKind::Number: x = value->as_number(); return true;
    case ValueKind::Integer: {
      const int64_t integer = value->as_integer();
      x = static_cast<double>(integer);
      kind = kInteger;
      return static_cast<uint64_t>(integer) + kLimit <= 2 * kLimit;
    }
    case ValueKind::Unsigned:
      x = static_cast<double>(value->as_unsigned());
      kind = kUnsigned;
      return value->as_unsigned() <= kLimit;
    case ValueKind::Bool:
      x = value->as_bool() ? 1.0 : 0.0;
      kind = kBool;
      return true;
    default: return false;
  }
}

namespace {

// The written variables as the per-row path leaves them after row `row`
// of the batch (as the OUTPUT saw them, for an OUTPUT's target: at the
// target's position `position`).
void load_row(FrameStep& step, const ChunkProgram::Target& target, int64_t row, int64_t position) {
  ChunkProgram& chunks = step.chunks;
  for (uint32_t s = 0; s < chunks.slots.size(); ++s) {
    if (!chunks.slots[s].written) continue;
    Variable& v = step.variables[chunks.slots[s].variable];
    const SlotRows rows = slot_rows(chunks, target, s);
    const int64_t i = rows.snapshot ? position : row - chunks.start;
    if (rows.set[i] == 0) {
      v.state = v.base;
      continue;
    }
    store_lane_value(chunks, v.value, rows.values[i], rows.forms[i], rows.kinds[i]);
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

// A decoded source cell of the batch's row `row`, as emit() appends it
// (`scratch` holds it where the decoder builds it).
inline void append_decoded(OutputColumn& column, const DecodedColumn& decoded, int64_t row, RuntimeValue& scratch) {
  column.append(*FrameRunner::read_column_row(decoded, row, scratch));
}

// A variable's cell as emit() appends it when the row did not write it.
inline void append_unwritten(OutputColumn& column, const Variable& v, int64_t row) {
  switch (v.base) {
    case VarState::Source: {
      if (v.direct == SourceReadCache::Kind::Decode) {
        RuntimeValue scratch;
        append_decoded(column, *v.column, row, scratch);
        break;
      }
      const int64_t element = (*v.array)->offset + row;
      if (!column.extend_run(*v.array, element, v.direct)) column.append_element(**v.array, element, v.direct);
      break;
    }
    case VarState::Placeholder: column.append(null_value()); break;
    case VarState::Unbound:
    case VarState::Written:
    case VarState::Failing: column.append_null(); break;
  }
}

// The cells of a decoded column of a narrow integer kind (as integers) or
// of float32 (as floats) at the rows `rows[0, count)`: one by one until
// the output column holds their form (append() decides it as emit()
// would), then at once, as append() of each appends them in that form
// (append_integer(), append_number(), append_null()). Any other kind one
// by one.
template <typename T>
void append_decoded_numbers(OutputColumn& column, const DecodedColumn& decoded, const int64_t* rows, size_t count,
                            ChunkProgram& chunks) {
  constexpr bool kFloats = std::is_floating_point_v<T>;
  constexpr ColumnForm kForm = kFloats ? ColumnForm::Number : ColumnForm::Integer;
  using Stored = std::conditional_t<kFloats, double, int64_t>;
  size_t k = 0;
  RuntimeValue scratch;
  for (; k < count && column.form() != kForm; ++k) append_decoded(column, decoded, rows[k], scratch);
  const void* const values = decoded.values;
  const uint8_t* const validity = decoded.validity;
  const int64_t offset = decoded.offset;
  uint8_t* const missing = chunks.missing.data();
  Stored* const stored = reinterpret_cast<Stored*>(chunks.numbers.data());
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
const std::string_view* dictionary_texts(const DecodedColumn& entries, ChunkProgram& chunks) {
  for (const ChunkProgram::DictionaryTexts& known : chunks.dictionary_texts)
    if (known.of == &entries) return known.usable ? known.texts.data() : nullptr;
  // A few dictionaries' at a time, the oldest making room. (Decoded
  // columns stay for the whole call: an address names one dictionary.)
  if (chunks.dictionary_texts.size() >= 8) chunks.dictionary_texts.erase(chunks.dictionary_texts.begin());
  ChunkProgram::DictionaryTexts& known = chunks.dictionary_texts.emplace_back();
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
                             ChunkProgram& chunks) {
  if (column.form() != ColumnForm::Text) return false;
  const std::string_view* const texts = dictionary_texts(*decoded.entries, chunks);
  if (texts == nullptr) return false;
  int64_t* const keys = chunks.keys.data();
  dictionary_keys(decoded, rows, count, keys);
  uint32_t* const which = reinterpret_cast<uint32_t*>(chunks.numbers.data());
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
                         ChunkProgram& chunks) {
  switch (decoded.form) {
    case CellForm::Int8: return append_decoded_numbers<int8_t>(column, decoded, rows, count, chunks);
    case CellForm::Int16: return append_decoded_numbers<int16_t>(column, decoded, rows, count, chunks);
    case CellForm::Int32: return append_decoded_numbers<int32_t>(column, decoded, rows, count, chunks);
    case CellForm::UInt8: return append_decoded_numbers<uint8_t>(column, decoded, rows, count, chunks);
    case CellForm::UInt16: return append_decoded_numbers<uint16_t>(column, decoded, rows, count, chunks);
    case CellForm::UInt32: return append_decoded_numbers<uint32_t>(column, decoded, rows, count, chunks);
    case CellForm::Float32: return append_decoded_numbers<float>(column, decoded, rows, count, chunks);
    case CellForm::UInt64: {
      // As integers where every one is within int64's range (append()
      // appends those as append_integer() would), else one by one.
      uint64_t largest = 0;
      for (size_t k = 0; k < count; ++k) largest |= arrow_c::load<uint64_t>(decoded.values, decoded.offset + rows[k]);
      if (largest <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return append_decoded_numbers<uint64_t>(column, decoded, rows, count, chunks);
      break;
    }
    case CellForm::Date64: {
      // Each present row's day, as the decoder gives it (within the date
      // range: the column decoded), at once.
      int64_t* const days = reinterpret_cast<int64_t*>(chunks.numbers.data());
      uint8_t* const gone = chunks.missing.data();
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
  RuntimeValue scratch;
  for (size_t k = 0; k < count; ++k) append_decoded(column, decoded, rows[k], scratch);
}

// The same for the rows `rows[0, count)`, a source column's at once (the
// row's element is the array's offset on from the row).
void append_unwritten_rows(OutputColumn& column, const Variable& v, const int64_t* rows, size_t count,
                           ChunkProgram& chunks, const PickedRows* picks) {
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

// A written row's number as emit() appends the variable's value.
inline void append_written(OutputColumn& column, double x, uint8_t kind, const ChunkProgram& chunks) {
  switch (kind) {
    case kInteger: column.append_integer(static_cast<int64_t>(x)); break;
    case kBool: column.append_bool(x != 0); break;
    case kUnsigned: column.append(RuntimeValue::unsigned_int(static_cast<uint64_t>(x))); break;
    case ChunkProgram::kText: column.append(*chunks.texts[static_cast<size_t>(x)]); break;
    default: column.append_number(x); break;
  }
}

// Of the rows `picks` picks, up to row `end`, those whose byte of
// `passes` (by row of the chunk; 0 or 1) is 1, as bits in chunks.picked,
// which `picks` may point into.
const PickedRows* keep_passing(ChunkProgram& chunks, const PickedRows& picks, const uint8_t* passes, int64_t end,
                               PickedRows& out) {
  uint8_t passing[ChunkProgram::kRows / 8 + 1];
  const PickedRows passed = picked_rows(passes + (picks.first - chunks.start), picks.first, end - picks.first, passing);
  uint8_t* const bits = chunks.picked.data();
  for (size_t b = 0; b < picks.bytes; ++b) bits[b] = b < passed.bytes ? picks.bits[b] & passing[b] : 0;
  out = PickedRows{bits, picks.first, picks.bytes};
  return &out;
}

// The most rows one reservation makes room for: beyond it the buffers
// grow as they fill.
constexpr uint64_t kReservedRows = uint64_t{1} << 22;

// Gives output column `i` of target `t` room for as many rows as the rest
// of the source may emit (and, for an unchanged text column, the bytes of
// its texts), once per source and column, as soon as the column has a
// form: appending a chunk's rows then never copies the buffers to grow
// them.
void reserve_rows(FrameStep& step, size_t t, size_t i, OutputColumn& column, const Variable* v, int64_t row,
                  double share) {
  ChunkProgram& chunks = step.chunks;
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

}  // namespace

void test_target_wheres(FrameStep& step) {
  ChunkProgram& chunks = step.chunks;
  const size_t layout = layout_index(step);
  const int64_t n = chunks.end - chunks.start;
  uint8_t* const status = chunks.status.data();
  for (const ChunkProgram::Target& target : chunks.targets) {
    const uint32_t root = target.where[layout];
    if (root == kNone) continue;
    // At each of the target's positions (row i's from i * reaches).
    const WhereRows decided = where_rows(step, target, root, n);
    const uint8_t* const reached = chunks.reached.data() + chunks.marks_at(target);
    uint8_t* const passes = chunks.passes.data() + chunks.marks_at(target);
    if (!target.repeated()) {
      std::memcpy(passes, decided.t.data(), static_cast<size_t>(n));
      // Rows the WHERE= cannot decide are few: mostly there are none.
      const uint8_t* const other = decided.other.data();
      uint8_t any_other = 0;
      for (int64_t i = 0; i < n; ++i) any_other |= other[i];
      if (any_other == 0) continue;
      const bool implicit = target.implicit;  // in a local: a byte stored could otherwise change it
      for (int64_t i = 0; i < n; ++i) {
        const bool reaching = implicit ? status[i] == ChunkProgram::kEmitted
                                       : reached[i] != 0 && status[i] != ChunkProgram::kPerRow;
        if (reaching && other[i] != 0) status[i] = ChunkProgram::kPerRow;
      }
      continue;
    }
    const int64_t reaches = target.reaches;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t p = i * reaches; p < (i + 1) * reaches; ++p) {
        if (reached[p] != 0 && status[i] != ChunkProgram::kPerRow && decided.other[p] != 0)
          status[i] = ChunkProgram::kPerRow;
        passes[p] = decided.t[p];
      }
    }
  }
}

Status emit_rows(FrameRunner& runner, const ChunkProgram::Target& target, int64_t* rows, int64_t* positions,
                 size_t count, const PickedRows* picks, bool listed) {
  FrameStep& step = runner.step;
  if (count == 0) return ok_status();
  ChunkProgram& chunks = step.chunks;
  // The rows by index, made from the bits the first time a copy asks for
  // them: where every column takes the bits, never.
  const auto list = [&] {
    if (!listed) listed_rows(*picks, rows);
    listed = true;
  };
  const size_t t = static_cast<size_t>(&target - chunks.targets.data());
  // A row's position among the target's marks: its row of the chunk where
  // the target has one a row.
  const auto position = [&](size_t k) { return positions != nullptr ? positions[k] : rows[k] - chunks.start; };
  TargetPlan& plan = step.plans[target.plan];
  const TargetColumns& columns = step.layout->targets[target.plan];
  if (!appends_directly(step, columns, target.implicit)) {
    // emit() tests WHERE= and counts FIRSTOBS=/OBS= itself.
    list();
    const uint64_t batch_first = step.source_view->batch_starts[step.batch];
    for (size_t k = 0; k < count; ++k) {
      step.row = batch_first + static_cast<uint64_t>(rows[k]);
      step.row_in_batch = rows[k];
      load_row(step, target, rows[k], position(k));
      TV_TRY_STATUS(runner.emit(target.plan));
    }
    return ok_status();
  }
  PickedRows picked_here;
  if (target.where[layout_index(step)] != kNone) {
    const uint8_t* const passes = chunks.passes.data() + chunks.marks_at(target);
    size_t kept = 0;
    if (positions == nullptr) {
      list();
      const RowsOf<const uint8_t> passes_by_row{passes, chunks.start};
      const int64_t end = rows[count - 1] + 1;
      for (size_t k = 0; k < count; ++k) {
        rows[kept] = rows[k];
        kept += passes_by_row[rows[k]];
      }
      if (picks != nullptr) picks = keep_passing(chunks, *picks, passes, end, picked_here);
    } else {
      for (size_t k = 0; k < count; ++k) {
        const uint8_t pass = passes[positions[k]];
        rows[kept] = rows[k];
        positions[kept] = positions[k];
        kept += pass;
      }
    }
    count = kept;
    if (count == 0) return ok_status();
  }
  if (plan.counter != nullptr) {
    list();
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
      if (*plan.counter < INT64_MAX) ++*plan.counter;
      if (!in_output_window(*plan.counter, plan.firstobs, plan.obs)) continue;
      rows[kept] = rows[k];
      if (positions != nullptr) positions[kept] = positions[k];
      ++kept;
    }
    count = kept;
    if (count == 0) return ok_status();
    picks = nullptr;  // the rows by index alone
  }
  // The implicit output's unchanged source columns wait as deferred
  // ranges while the rows they take may keep them runs of the input
  // arrays. Rows with gaps between them would end those runs anyway: then
  // the columns take the rows waiting and these now, like every other
  // column.
  const bool deferrable = target.implicit && step.any_deferred;
  bool deferring = deferrable;
  // The first and last rows, without the list (which WHERE= and
  // FIRSTOBS=/OBS= made, of the rows they kept).
  const int64_t first_kept = listed ? rows[0] : first_picked(*picks);
  const int64_t last_kept = listed ? rows[count - 1] : last_picked(*picks);
  if (deferring && last_kept - first_kept != static_cast<int64_t>(count) - 1) {
    TV_TRY_STATUS(runner.flush_deferred());
    deferring = false;
  }
  // The share of the rows here that reached the output.
  const double share = static_cast<double>(count) / static_cast<double>(last_kept - first_kept + 1);
  try {
    if (deferring) {
      list();
      step.deferred_rows.insert(step.deferred_rows.end(), rows, rows + count);
    }
    for (size_t i = 0; i < columns.variables.size(); ++i) {
      if (deferring && step.deferred[i]) continue;
      OutputColumn& column = *columns.columns[i];
      const uint32_t index = columns.variables[i];
      reserve_rows(step, t, i, column, index == kNone ? nullptr : &step.variables[index], first_kept, share);
      if (index == kNone) {
        for (size_t k = 0; k < count; ++k) column.append_null();
        continue;
      }
      const Variable& v = step.variables[index];
      const uint32_t slot = chunks.slot_of[index];
      if (slot == kNone || !chunks.slots[slot].written) {
        if (picks == nullptr || !takes_picked(column, v)) list();
        append_unwritten_rows(column, v, rows, count, chunks, picks);
        continue;
      }
      // Where the slot's rows are read (`at`, in order, a row of a repeated
      // target repeated): by row of the batch, or in a repeated target's
      // snapshot by its positions.
      const SlotRows slot_rows_here = slot_rows(chunks, target, slot);
      const bool by_position = positions != nullptr && slot_rows_here.snapshot;
      const int64_t* const at = by_position ? positions : rows;
      // The first and last of them (at[0] and at[count - 1] once listed).
      const int64_t at_first = by_position ? positions[0] : first_kept;
      const int64_t at_last = by_position ? positions[count - 1] : last_kept;
      const int64_t origin = by_position ? 0 : chunks.start;
      const RowsOf<const double> values{slot_rows_here.values, origin};
      RowsOf<const uint8_t> forms{slot_rows_here.forms, origin};
      const RowsOf<const uint8_t> set{slot_rows_here.set, origin};
      RowsOf<const uint8_t> kinds{slot_rows_here.kinds, origin};
      // A row that left a float64 source column unwritten shows its cell,
      // which the slot holds as it was read (load_column): once the
      // column holds numbers, append_element() appends it as a number.
      const bool cells = v.base == VarState::Source && v.direct == SourceReadCache::Kind::Float64 &&
                         chunks.columns[slot].kind == ChunkProgram::Column::Kind::Float64 &&
                         column.form() == ColumnForm::Number;
      // Numbers written (or such cells) on every row: at once.
      bool every_row = true;
      // A slot written on every row that runs to the end may still be
      // unwritten where an OUTPUT before the write saw it (its snapshot).
      if ((!chunks.slots[slot].always_written || slot_rows_here.snapshot) && !cells) {
        // Over the span the taken rows cover first (in order, which costs
        // less than picking the rows by index).
        const uint8_t unset = any_zero(set.at(at_first), at_last - at_first + 1);
        if (unset != 0 && v.base != VarState::Source) {
          // A name no source column binds shows missing where no statement
          // wrote it (append_unwritten): those rows as missing numbers.
          // The bounds and buffers in locals: a byte stored could otherwise
          // change them, which would keep the loop from running on vectors.
          uint8_t* const merged_forms = chunks.merged_forms.data();
          uint8_t* const merged_kinds = chunks.merged_kinds.data();
          const int64_t first = at_first - origin, last = at_last - origin;
          const uint8_t* const slot_set = set.data;
          const uint8_t* const slot_forms = forms.data;
          const uint8_t* const slot_kinds = kinds.data;
          TV_EACH_ROW for (int64_t i = first; i <= last; ++i) {
            const uint8_t written = static_cast<uint8_t>(0 - static_cast<uint8_t>(slot_set[i] != 0));
            merged_forms[i] = static_cast<uint8_t>((slot_forms[i] & written) | (kMissing & ~written));
            merged_kinds[i] = static_cast<uint8_t>(slot_kinds[i] & written);  // kFloat (0) where unwritten
          }
          forms.data = merged_forms;
          kinds.data = merged_kinds;
        } else if (unset != 0) {
          list();
          for (size_t k = 0; k < count; ++k) every_row &= set[at[k]] != 0;
        }
      }
      // The kinds or'ed together: floats and integers only while bit 1
      // (truth values, unsigned integers) stays clear.
      static_assert(kFloat == 0 && kInteger == 1 && (kBool & 2) != 0 && (kUnsigned & 2) != 0);
      // Over every row the taken ones span first (in order, which costs
      // less than picking the rows by index), then, only where that finds
      // kinds other than floats, over the taken rows.
      uint8_t kinds_seen = bytes_ored(kinds.at(at_first), at_last - at_first + 1);
      if (kinds_seen != kFloat) {
        list();
        kinds_seen = 0;
        for (size_t k = 0; k < count; ++k) kinds_seen |= kinds[at[k]];
      }
      const bool plain_kinds = (kinds_seen & 2) == 0;
      const bool any_integer = plain_kinds && (kinds_seen & kInteger) != 0;
      // Texts (literals, or what text calls gave), each well-formed, and
      // missing rows, into a column that holds texts already: the texts
      // between the missing rows at once.
      if (every_row && kinds_seen == ChunkProgram::kText && column.form() == ColumnForm::Text) {
        list();
        uint32_t* const which = reinterpret_cast<uint32_t*>(chunks.numbers.data());
        uint8_t* const gone = chunks.missing.data();
        const uint8_t* const valid = chunks.text_valid.data();
        bool usable = true;
        for (size_t k = 0; k < count; ++k) {
          const bool text = kinds[at[k]] == ChunkProgram::kText;
          const uint32_t index = text ? static_cast<uint32_t>(values[at[k]]) : 0;  // a number's value is no index
          gone[k] = static_cast<uint8_t>(forms[at[k]] != kNumber);
          usable &= (text && valid[index] != 0) || gone[k] != 0;
          which[k] = index;
        }
        if (usable) {
          size_t from = 0;
          for (size_t k = 0; k < count; ++k) {
            if (gone[k] == 0) continue;
            if (k > from) column.append_texts(chunks.text_views.data(), which + from, k - from);
            column.append_null();
            from = k + 1;
          }
          if (count > from) column.append_texts(chunks.text_views.data(), which + from, count - from);
          continue;
        }
      }
      // Integer rows among them where the column holds floats already.
      if (every_row && plain_kinds && (!any_integer || column.form() == ColumnForm::Number)) {
        // An emitted row's form is a number or missing, a missing row's
        // form non-zero; its kind 0 (a float) or 1 (an integer).
        static_assert(kNumber == 0 && kFloat == 0 && kInteger == 1);
        const double* numbers = values.at(at_first);
        const uint8_t* missing = forms.at(at_first);
        const uint8_t* marks = kinds.at(at_first);
        // (By row, a repeated target's rows may repeat: then they never are.)
        const bool contiguous =
            (positions == nullptr || by_position) && at_last - at_first == static_cast<int64_t>(count) - 1;
        if (!contiguous && !any_integer) {
          const PickedRows* const bits = by_position ? nullptr : picks;
          if (bits == nullptr || !column.takes_picked_numbers()) list();
          column.append_numbers_at(values.data, forms.data, origin, at, count, chunks.missing.data(), bits);
          continue;
        }
        if (!contiguous) {
          list();
          double* gathered_numbers = chunks.numbers.data();
          uint8_t* gathered_missing = chunks.missing.data();
          uint8_t* gathered_marks = chunks.codes.data();
          for (size_t k = 0; k < count; ++k) {
            gathered_numbers[k] = values[at[k]];
            gathered_missing[k] = forms[at[k]];
            gathered_marks[k] = kinds[at[k]];
          }
          numbers = gathered_numbers;
          missing = gathered_missing;
          marks = gathered_marks;
        }
        if (!any_integer) {
          column.append_numbers(numbers, missing, count);
        } else {
          column.append_numbers(numbers, missing, marks, count);
        }
        continue;
      }
      // Integers only (and missing rows), into a column that does not hold
      // floats: at once, as append_integer() and append_null() of each. (A
      // float's kind is 0: the kinds or'ed together do not show one.)
      if (every_row && kinds_seen == kInteger) {
        list();
        int64_t* const integers = reinterpret_cast<int64_t*>(chunks.numbers.data());
        uint8_t* const gone = chunks.missing.data();
        bool integers_only = true;
        // Each row's parts read before anything is stored (a store could
        // otherwise change what the next read gives), no branch.
        for (size_t k = 0; k < count; ++k) {
          const int64_t row = at[k];
          const double x = values[row];
          const bool missing_row = forms[row] != kNumber;
          const bool integer = !missing_row && kinds[row] == kInteger;
          integers_only &= missing_row || integer;
          integers[k] = static_cast<int64_t>(integer ? x : 0.0);
          gone[k] = static_cast<uint8_t>(missing_row);
        }
        if (integers_only) {
          column.append_integers(integers, gone, count);
          continue;
        }
      }
      list();
      for (size_t k = 0; k < count; ++k) {
        const int64_t i = at[k];
        if (set[i] == 0) {
          append_unwritten(column, v, rows[k]);
        } else if (forms[i] != kNumber) {
          column.append(null_value());
        } else {
          append_written(column, values[i], kinds[i], chunks);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(kCollectionOutOfMemory);
  } catch (const std::length_error&) {
    return fail(kCollectionOutOfMemory);
  }
  plan.collector->row_count += count;
  if (deferrable) {
    if (!deferring) {
      runner.choose_deferred();
    } else if (step.deferred_rows.size() >= kDeferredRows) {
      TV_TRY_STATUS(runner.flush_deferred());
      runner.choose_deferred();
    }
  }
  return ok_status();
}

}  // namespace tarnvel::frame::chunk
