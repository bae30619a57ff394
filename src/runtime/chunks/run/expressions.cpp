// Expression nodes over a chunk's rows (run.h): the value of a node the
// compiler took (ExpressionCheck::depth) and its truth as a condition,
// each node a kernel over the rows, its intermediate lanes in the chunk's
// scratch: a node at level L writes lane L and evaluates its operands at
// L, L + 1, ..., so that an operand's lane stays intact while the next one
// is computed. The values are evaluate()'s: a name's value as it is (an
// integer column's integers stay integers), an operator's a float, a
// comparison's, NOT's, AND's, OR's and missing()'s a truth value. lag()
// calls (lags.cpp) and builtins called on each row (text_calls.cpp) have
// files of their own. Reads the chunk's lanes and the nodes; writes only
// the scratch.
#include <algorithm>
#include <cstring>

#include "calendar/civil_date.h"
#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

Lane Expressions::slot_lane(uint32_t slot, uint8_t unbound) const {
  TV_DEBUG_CHECK(slot != kNone, "a name the compiler gave a slot");
  const BoundColumn& column = batch.columns[slot];
  // A name no source binds is never written (an assignment makes its
  // column an owned one).
  if (column.kind == BoundColumn::Kind::Unbound) return constant(0, unbound);
  if (!plan.slots[slot].written && column.kind == BoundColumn::Kind::Missing) return constant(0, kMissing);
  return scratch.slot_lanes[slot];
}

Lane Expressions::value(uint32_t index, size_t level) {
  const int64_t n = run.rows_;
  const Node& node = step.nodes[index];
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  switch (node.op) {
    case NodeOp::Literal:
      return constant(node.literal_number, static_cast<uint8_t>(node.literal_form),
                      node.literal->kind() == ValueKind::Integer ? kInteger : kFloat);
    case NodeOp::Variable:
      return slot_lane(plan.slot_of[node.a], node.fallback.is_null() ? kMissing : kOther);
    case NodeOp::Element:
    case NodeOp::Dim: {
      // An absent element reads as missing, as element_number() reads it;
      // dim() is a float.
      const ChunkPlan::Element& element = plan.element_refs[node.element];
      if (element.dim) return constant(element.size, kNumber);
      return slot_lane(run.element_slot(node.element), kMissing);
    }
    case NodeOp::Negate: return negate(value(node.a, level), out, out_f, n);
    case NodeOp::Not: return truth_value(truth(index, level), out, out_f, n);
    case NodeOp::Binary:
      if (node.arithmetic) {
        const Lane l = value(node.a, level);
        const Lane r = value(node.b, level + 1);
        return arithmetic(node.binary, l, r, out, out_f, n);
      }
      return truth_value(truth(index, level), out, out_f, n);  // comparison, AND, OR
    case NodeOp::Call: {
      const ChunkBuiltin which = plan.builtins[index];
      if (which == ChunkBuiltin::Missing) return truth_value(truth(index, level), out, out_f, n);
      if (which == ChunkBuiltin::RowCall) return TextCalls{run}.call(plan.text_call_of_node[index], nullptr, level);
      if (which == ChunkBuiltin::Year) return year_of(node.arguments[0], level);
      if (which == ChunkBuiltin::Intck) return intervals_of(index, level);
      if (which == ChunkBuiltin::Length || which == ChunkBuiltin::Find || which == ChunkBuiltin::Index ||
          which == ChunkBuiltin::Countw) {
        const uint32_t slot = plan.slot_of[step.nodes[node.arguments[0]].a];
        TV_DEBUG_CHECK(batch.columns[slot].kind == BoundColumn::Kind::Text ||
                           batch.columns[slot].kind == BoundColumn::Kind::LargeText ||
                           batch.columns[slot].kind == BoundColumn::Kind::Dictionary,
                       "a text function's name bound to a text column");
        std::string_view literals[2];
        for (size_t k = 1; k < node.arguments.size() && k <= 2; ++k)
          literals[k - 1] = step.nodes[node.arguments[k]].literal->as_text();
        text_numbers(which, batch.columns[slot], literals, node.arguments.size() - 1, scratch.start, n, out,
                     scratch.keys.data());
        Lane lane;
        lane.v = out;
        return lane;
      }
      Lane arguments[kMaxChunkArguments];
      const size_t count = node.arguments.size();
      for (size_t k = 0; k < count; ++k) arguments[k] = value(node.arguments[k], level + k);
      return builtin(which, arguments, count, out, out_f, n);
    }
    case NodeOp::Automatic: {
      // A BY flag: a truth value per row (set_flags_by_rows).
      const uint32_t flag = plan.by_flag_of_automatic[node.a];
      if (flag != kNone) {
        Lane lane;
        lane.v = scratch.by_flags.lane(flag);
        lane.ck = kBool;
        return lane;
      }
      // _N_: the row's count, a float as the row loop stores it.
      const double first = scratch.first_count;
      for (int64_t i = 0; i < n; ++i) out[i] = first + static_cast<double>(i);
      Lane lane;
      lane.v = out;
      return lane;
    }
    case NodeOp::SiteCall: return Lags{run}.lag(index, level);
    case NodeOp::OtherRow: return other_row(index, level);
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::ArrayCall:
    case NodeOp::Vname: break;
  }
  TV_DEBUG_CHECK(false, "a node the compiler took");
  return constant(0, kOther);
}

// year() of a date32 column (see BoundColumn::Kind::Date32): each
// present row's year, as a float; a missing row (which year() fails) and
// every row of a column of any other kind go to the per-row path, which
// gives their failures.
Lane Expressions::year_of(uint32_t name, size_t level) {
  const int64_t n = run.rows_;
  const uint32_t slot = plan.slot_of[step.nodes[name].a];
  if (batch.columns[slot].kind != BoundColumn::Kind::Date32) return run.every_row_per_row();
  const Lane days = value(name, level);
  TV_DEBUG_CHECK(days.v != nullptr, "a date32 column's days loaded row by row");
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  // The days are date32's (whole numbers within 32 bits): from 0000-03-01
  // on, in 32-bit arithmetic.
  double lowest = 0;
  for (int64_t i = 0; i < n; ++i) lowest = std::min(lowest, days.v[i]);
  if (lowest >= static_cast<double>(-calendar::kMarchZeroDays)) {
    for (int64_t i = 0; i < n; ++i)
      out[i] = static_cast<double>(calendar::year_of_march_days(
          static_cast<uint32_t>(static_cast<int64_t>(days.v[i]) + calendar::kMarchZeroDays)));
  } else {
    for (int64_t i = 0; i < n; ++i)
      out[i] = static_cast<double>(calendar::year_from_unix_days(static_cast<int64_t>(days.v[i])));
  }
  Lane lane;
  lane.v = out;
  if (days.f != nullptr) {
    for (int64_t i = 0; i < n; ++i) out_f[i] = days.f[i] == kNumber ? kNumber : kOther;
    lane.f = out_f;
  }
  return lane;
}

// intck() of two date32 columns (see BoundColumn::Kind::Date32):
// each row's count of the interval between its two days, as intck()
// counts it, as a float; a row where either is missing (which intck()
// fails) and every row where a column is of any other kind go to the
// per-row path, which gives their failures.
Lane Expressions::intervals_of(uint32_t index, size_t level) {
  const int64_t n = run.rows_;
  const Node& node = step.nodes[index];
  const uint32_t from_slot = plan.slot_of[step.nodes[node.arguments[1]].a];
  const uint32_t to_slot = plan.slot_of[step.nodes[node.arguments[2]].a];
  if (batch.columns[from_slot].kind != BoundColumn::Kind::Date32 ||
      batch.columns[to_slot].kind != BoundColumn::Kind::Date32)
    return run.every_row_per_row();
  // The days are the columns' own lanes, no scratch.
  const Lane from = value(node.arguments[1], level);
  const Lane to = value(node.arguments[2], level);
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  const auto interval = static_cast<calendar::Interval>(plan.interval_of_node[index]);
  for (int64_t i = 0; i < n; ++i)
    out[i] = static_cast<double>(calendar::intervals_between(interval, static_cast<int64_t>(from.v[i]),
                                                             static_cast<int64_t>(to.v[i])));
  Lane lane;
  lane.v = out;
  if (from.f != nullptr || to.f != nullptr) {
    for (int64_t i = 0; i < n; ++i)
      out_f[i] = from.form(i) == kNumber && to.form(i) == kNumber ? kNumber : kOther;
    lane.f = out_f;
  }
  return lane;
}

// lead() or shift() of a name: its column `offset` rows from each row, as
// loaded for a slot. A row whose other row lies outside the batch (in
// another batch, or past the source's ends, where the default stands) goes
// to the per-row path, which finds it; a name the source does not have
// gives the default (missing without one) on every row.
Lane Expressions::other_row(uint32_t index, size_t level) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  const Node& node = step.nodes[index];
  const OtherRowSite& site = step.other_rows[node.a];
  if (site.read != OtherRowSite::Read::Column) {
    if (site.fallback == kNone) return constant(0, kMissing);
    const Node& fallback = step.nodes[site.fallback];
    return constant(fallback.literal_number, static_cast<uint8_t>(fallback.literal_form),
                    fallback.literal->kind() == ValueKind::Integer ? kInteger : kFloat);
  }
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  // The rows of the batch a lookup may reach (no further than the rows of
  // the source's shortest cursor).
  const uint64_t batch_start = step.source_view->batch_starts[step.batch];
  const int64_t batch_rows = static_cast<int64_t>(std::min<uint64_t>(step.batch_end, std::max(site.rows, batch_start)) -
                                                  batch_start);
  const int64_t first = scratch.start + site.offset;
  const int64_t from = std::clamp<int64_t>(-first, 0, n);
  const int64_t to = std::clamp<int64_t>(batch_rows - first, from, n);
  for (int64_t i = 0; i < n; ++i) {
    if (i >= from && i < to) continue;
    out[i] = 0;
    out_f[i] = kMissing;
    if (status[i] == kEmitted) {
      status[i] = kPerRow;
      run.clean = false;
    }
  }
  const BoundColumn& column = batch.other_row_columns[node.a];
  Lane lane;
  lane.v = out;
  lane.f = out_f;
  lane.ck = column_kind(column.kind);
  if (to > from) {
    const Lane loaded = load_column(column, first + from, to - from, out + from, out_f + from, false);
    if (loaded.v == nullptr) std::fill(out + from, out + to, loaded.c);
    if (loaded.f == nullptr) std::memset(out_f + from, loaded.cf, static_cast<size_t>(to - from));
  }
  return lane;
}

Truth Expressions::truth(uint32_t index, size_t level) {
  const int64_t n = run.rows_;
  const Node& node = step.nodes[index];
  uint8_t* const t = scratch.level_truths.lane(level);
  uint8_t* const other = scratch.level_others.lane(level);
  if (const ChunkPlan::TextComparison& comparison = plan.text_comparisons[index]; comparison.slot != kNone) {
    TV_DEBUG_CHECK(batch.columns[comparison.slot].kind == BoundColumn::Kind::Text ||
                       batch.columns[comparison.slot].kind == BoundColumn::Kind::LargeText ||
                       batch.columns[comparison.slot].kind == BoundColumn::Kind::Dictionary,
                   "a name compared with a text literal bound to a text column");
    return text_comparison(comparison, batch.columns[comparison.slot], scratch.start, n, t, other, scratch.keys.data());
  }
  if (node.op == NodeOp::Binary && node.comparison) {
    const Lane l = value(node.a, level);
    const Lane r = value(node.b, level + 1);
    return compare(node.binary, l, r, t, other, n);
  }
  if (node.op == NodeOp::Binary && (node.binary == BinaryOperator::And || node.binary == BinaryOperator::Or)) {
    const Truth l = truth(node.a, level);
    const Truth r = truth(node.b, level + 1);
    return logical(node.binary, l, r, t, other, n);
  }
  if (node.op == NodeOp::Not) return negation(truth(node.a, level), t, n);
  if (node.op == NodeOp::Call && plan.builtins[index] == ChunkBuiltin::Missing)
    return missing_of(value(node.arguments[0], level), t, other, n);
  return truth_of(value(index, level), t, other, n);
}

}  // namespace tarnvel::frame::chunk
