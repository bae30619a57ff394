// The BY flags over a chunk's rows (run.h): FIRST. and LAST. of each BY
// variable compared in the batch's int64 and float64 columns, as
// set_by_flags() gives them, and, for a step whose statements read no
// flag, whether the comparisons of a batch's rows may fail (then the
// per-row path runs it, and fails where it does). Reads the batch's
// buffers through the one reader; writes only the flags and the status.
#include <algorithm>
#include <cmath>

#include "arrow_c/buffer_reader.h"
#include "runtime/chunks/run/run.h"
#include "source_view/source_view.h"

namespace tarnvel::frame::chunk {

// Whether the BY comparisons of this batch's rows (each row against the
// row before and the row after it, across the batch's edges too) may fail,
// where no statement reads the flags and the chunks would not compute
// them: the rows must still fail where the per-row path's comparison does.
// Two neighbours of one column compare without failing unless one of them
// is missing and the other is an integer beyond 2^53 or a value of a kind
// that compares only with its own (a raw time, a decimal, anything other
// than numbers, texts and dates): only such a pair sends the batch to the
// per-row path, which fails on its row.
bool by_comparisons_may_fail(const FrameStep& step) {
  const SourceView& view = *step.source_view;
  const uint64_t batch_first = view.batch_starts[step.batch];
  const uint64_t lo = batch_first == 0 ? 0 : batch_first - 1;
  const uint64_t hi = std::min<uint64_t>(step.batch_end + 1, view.row_count);
  for (const FrameStep::ByFlags& flags : step.by) {
    if (!flags.failure.empty()) return true;
    if (flags.here_automatic != kNone) continue;  // an automatic value: a number or a truth value
    const Variable& v = step.variables[flags.variable];
    if (v.base == VarState::Failing) return true;
    if (v.base != VarState::Source || v.nested) continue;
    enum class Risk { None, WideIntegers, AnyMissing, Always };
    // The batches rows lo .. hi - 1 lie in: this one and its neighbours.
    const size_t from = step.batch == 0 ? 0 : step.batch - 1;
    const size_t to = std::min(step.batch + 2, view.batches.size());
    const auto risk_of = [&](size_t b) {
      const arrow_c::DataType* type = view.batches[b].columns[v.slot]->type.get();
      // A dictionary's values decide; one of risky values (missing also
      // where an entry is) goes row by row.
      const bool dictionary = type->id == arrow_c::TypeId::Dictionary;
      if (dictionary) type = type->value_type.get();
      switch (type->id) {
        case arrow_c::TypeId::Null:
        case arrow_c::TypeId::Boolean:
        case arrow_c::TypeId::Int8:
        case arrow_c::TypeId::Int16:
        case arrow_c::TypeId::Int32:
        case arrow_c::TypeId::UInt8:
        case arrow_c::TypeId::UInt16:
        case arrow_c::TypeId::UInt32:
        case arrow_c::TypeId::Float32:
        case arrow_c::TypeId::Float64:
        case arrow_c::TypeId::Utf8:
        case arrow_c::TypeId::LargeUtf8:
        case arrow_c::TypeId::Date32:
        case arrow_c::TypeId::Date64: return Risk::None;
        case arrow_c::TypeId::Int64:
        case arrow_c::TypeId::UInt64: return dictionary ? Risk::Always : Risk::WideIntegers;
        default: return dictionary ? Risk::Always : Risk::AnyMissing;
      }
    };
    bool any_missing = false, risky = false;
    for (size_t b = from; b < to; ++b) {
      const Risk risk = risk_of(b);
      if (risk == Risk::Always) return true;
      risky |= risk != Risk::None;
      any_missing |= view.batches[b].columns[v.slot]->validity() != nullptr;
      if (risk == Risk::AnyMissing && view.batches[b].columns[v.slot]->validity() != nullptr) return true;
    }
    if (!risky || !any_missing) continue;
    // Row by row over the edges' rows too: whether each is present, and
    // whether it is an integer beyond 2^53 (or a value of another risky
    // kind).
    const auto look = [&](uint64_t row, bool& present, bool& wide) {
      size_t b = step.batch;
      if (row < batch_first) b = step.batch - 1;
      else if (row >= step.batch_end) b = step.batch + 1;
      const arrow_c::ArrayData& array = *view.batches[b].columns[v.slot];
      const int64_t i = array.offset + static_cast<int64_t>(row - view.batch_starts[b]);
      const uint8_t* const validity = array.validity();
      present = validity == nullptr || arrow_c::bit_is_set(validity, i);
      wide = false;
      if (!present) return;
      constexpr uint64_t kLimit = static_cast<uint64_t>(kExactIntegerLimit);
      switch (risk_of(b)) {
        case Risk::None: return;
        case Risk::AnyMissing:
        case Risk::Always: wide = true; return;
        case Risk::WideIntegers: break;
      }
      const uint64_t bits = arrow_c::load<uint64_t>(array.buffers[1], i);
      wide = array.type->id == arrow_c::TypeId::Int64 ? bits + kLimit > 2 * kLimit : bits > kLimit;
    };
    bool present_before = false, wide_before = false;
    look(lo, present_before, wide_before);
    for (uint64_t row = lo + 1; row < hi; ++row) {
      bool present = false, wide = false;
      look(row, present, wide);
      if (present != present_before && (wide || wide_before)) return true;
      present_before = present;
      wide_before = wide;
    }
  }
  return false;
}

// The FIRST. and LAST. flags of each BY variable over rows [first, first +
// n) of the batch, as set_by_flags() sets them: a row's value against the
// row before and the row after it, by plain_equal's rule. The source's
// first row is FIRST., its last LAST.; a row whose neighbour is in another
// batch, or that the rule leaves to the general comparison (a missing
// value beside a present one), goes to the per-row path.
void set_flags_by_rows(const FrameStep& step, ChunkScratch& scratch, int64_t first, int64_t n, uint8_t* status) {
  const SourceView& view = *step.source_view;
  const int64_t batch_first = static_cast<int64_t>(view.batch_starts[step.batch]);
  const int64_t batch_rows = static_cast<int64_t>(step.batch_end) - batch_first;
  const int64_t source_rows = static_cast<int64_t>(view.row_count);
  // same[i]: rows first + i - 1 and first + i compared (i in [0, n]):
  // 1 or 0, or -1 where the per-row path decides.
  int8_t same[kRows + 1];
  // The rows inside the batch are same[from, to]; the others are its edges
  // (row 0 and row batch_rows, where the chunk reaches them).
  const int64_t from = std::max<int64_t>(1 - first, 0);
  const int64_t to = std::min<int64_t>(n, batch_rows - 1 - first);
  // At an edge: before the source's first row or after its last a group
  // ends; elsewhere the neighbour is in another batch.
  const auto edge = [&](int64_t i) -> int8_t {
    const int64_t row = batch_first + first + i;
    return row == 0 || row == source_rows ? 0 : -1;
  };
  for (size_t k = 0; k < step.by.size(); ++k) {
    const NumericColumn& column = step.by[k].column;
    for (int64_t i = 0; i < from; ++i) same[i] = edge(i);
    for (int64_t i = std::max(to + 1, from); i <= n; ++i) same[i] = edge(i);
    if (column.validity != nullptr) {
      for (int64_t i = from; i <= to; ++i) same[i] = static_cast<int8_t>(column.same(first + i - 1, first + i));
    } else if (column.kind == NumericColumn::Kind::Int64) {
      // Without missing values: at once. (Rows from `from` - 1 on are the
      // batch's: from is 1 on the batch's first chunk.)
      const uint8_t* const at = arrow_c::element_bytes<int64_t>(column.values, column.offset + first);
      for (int64_t i = from; i <= to; ++i)
        same[i] = static_cast<int8_t>(arrow_c::load<int64_t>(at, i - 1) == arrow_c::load<int64_t>(at, i));
    } else {
      const uint8_t* const at = arrow_c::element_bytes<double>(column.values, column.offset + first);
      for (int64_t i = from; i <= to; ++i)
        same[i] = static_cast<int8_t>(std::fabs(arrow_c::load<double>(at, i - 1) - arrow_c::load<double>(at, i)) <
                                      kEqualityTolerance);
    }
    double* const first_flags = scratch.by_flags.lane(2 * k);
    double* const last_flags = scratch.by_flags.lane(2 * k + 1);
    // Without branches: a group's edges cannot be predicted.
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const int8_t before = same[i], after = same[i + 1];
      first_flags[i] = static_cast<double>(before == 0);
      last_flags[i] = static_cast<double>(after == 0);
      const uint8_t undecided = static_cast<uint8_t>(0 - static_cast<uint8_t>((before | after) < 0));
      status[i] = static_cast<uint8_t>((kPerRow & undecided) | (status[i] & ~undecided));
    }
  }
}

}  // namespace tarnvel::frame::chunk
