// Expression nodes over a chunk's rows (chunk_run.h): the value of a node
// the compiler took (ChunkCheck::depth) and its truth as a condition, each
// node a kernel over the rows, its intermediate lanes in the chunk's
// scratch: a node at level L writes lane L and evaluates its operands at
// L, L + 1, ..., so that an operand's lane stays intact while the next one
// is computed. The values are evaluate()'s: a name's value as it is (an
// integer column's integers stay integers), an operator's a float, a
// comparison's, NOT's, AND's, OR's and missing()'s a truth value. Text
// calls (an assignment's builtin that gives a text) call their builtin a
// row at a time and keep its texts for the output. Reads the chunk's lanes
// and the nodes; writes only the scratch and the text calls' texts.
#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>

#include "calendar/civil_date.h"
#include "expressions/functions/builtin_args.h"
#include "runtime/chunks/run/run.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

Lane ChunkRun::slot_lane(uint32_t slot, uint8_t unbound) const {
  const ChunkProgram::Column& column = chunks.columns[slot];
  // A name no source binds is never written (an assignment makes its
  // column an owned one).
  if (column.kind == ChunkProgram::Column::Kind::Unbound) return constant(0, unbound);
  if (!chunks.slots[slot].written && column.kind == ChunkProgram::Column::Kind::Missing) return constant(0, kMissing);
  Lane lane;
  lane.v = chunks.lane_values[slot];
  lane.f = chunks.lane_forms[slot];
  lane.k = chunks.lane_kinds[slot];
  lane.ck = chunks.column_kinds[slot];
  return lane;
}

uint32_t ChunkRun::element_slot(uint32_t index) const {
  const ChunkProgram::Element& element = chunks.element_refs[index];
  return element.slots[static_cast<size_t>(chunks.loops[element.loop].current - 1)];
}

Lane ChunkRun::value(uint32_t index, size_t level) {
  const int64_t n = rows_;
  const Node& node = step.nodes[index];
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  switch (node.op) {
    case NodeOp::Literal:
      return constant(node.literal_number, static_cast<uint8_t>(node.literal_form),
                      node.literal->kind() == ValueKind::Integer ? kInteger : kFloat);
    case NodeOp::Variable:
      return slot_lane(chunks.slot_of[node.a], node.fallback.is_null() ? kMissing : kOther);
    case NodeOp::Element:
    case NodeOp::Dim: {
      // An absent element reads as missing, as element_number() reads it;
      // dim() is a float.
      const ChunkProgram::Element& element = chunks.element_refs[node.element];
      if (element.dim) return constant(element.size, kNumber);
      return slot_lane(element_slot(node.element), kMissing);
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
      const ChunkBuiltin which = chunks.builtins[index];
      if (which == ChunkBuiltin::Missing) return truth_value(truth(index, level), out, out_f, n);
      if (which == ChunkBuiltin::RowCall) return text_call(chunks.text_call_of_node[index], nullptr, level);
      if (which == ChunkBuiltin::Year) return year_of(node.arguments[0], level);
      if (which == ChunkBuiltin::Intck) return intervals_of(index, level);
      if (which == ChunkBuiltin::Length || which == ChunkBuiltin::Find || which == ChunkBuiltin::Index ||
          which == ChunkBuiltin::Countw) {
        const uint32_t slot = chunks.slot_of[step.nodes[node.arguments[0]].a];
        std::string_view literals[2];
        for (size_t k = 1; k < node.arguments.size() && k <= 2; ++k)
          literals[k - 1] = step.nodes[node.arguments[k]].literal->as_text();
        text_numbers(which, chunks.columns[slot], literals, node.arguments.size() - 1, chunks.start, n, out,
                     chunks.keys.data());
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
      const uint32_t flag = chunks.by_flag_of_automatic[node.a];
      if (flag != kNone) {
        Lane lane;
        lane.v = chunks.by_flags.data() + flag * kRows;
        lane.ck = kBool;
        return lane;
      }
      // _N_: the row's count, a float as the row loop stores it.
      const double first = chunks.first_count;
      for (int64_t i = 0; i < n; ++i) out[i] = first + static_cast<double>(i);
      Lane lane;
      lane.v = out;
      return lane;
    }
    case NodeOp::SiteCall: return lag(index, level);
    case NodeOp::OtherRow: return other_row(index, level);
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::ArrayCall:
    case NodeOp::Vname: break;  // never taken by the compiler
  }
  return constant(0, kOther);
}

// lag(): in row order, each row that runs the statement pushes its
// argument and takes the value pushed `distance` pushes before, or, while
// the queue fills, the default (missing without one). A row whose argument
// or default is neither a number nor missing goes to the per-row path
// (which fails it or gives it), and so does every row where the call runs
// twice in one chunk. The values pushed stay in the Lag for the driver.
Lane ChunkRun::lag(uint32_t index, size_t level) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  const Node& node = step.nodes[index];
  ChunkProgram::Lag& lag = chunks.lags[chunks.lag_of_node[index]];
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  uint8_t* const out_k = lag.result_kinds.data();
  Lane arguments[3];
  const size_t count = node.arguments.size();
  for (size_t k = 0; k < count; ++k) arguments[k] = value(node.arguments[k], level + k);
  if (lag.evaluated) every_row_per_row();
  lag.evaluated = true;
  const Lane fallback = count >= 3 ? arguments[2] : constant(0, kMissing);
  // The default is an argument: every row that runs the call evaluates it,
  // whether the row takes it or a queued value. A row where it is neither
  // a number nor missing goes to the per-row path, which fails the row or
  // gives it.
  if (fallback.f != nullptr || fallback.cf == kOther) {
    const uint8_t* const runs_call = statement_mask;
    for (int64_t i = 0; i < n; ++i) {
      if (fallback.form(i) == kOther && status[i] == ChunkProgram::kEmitted &&
          (runs_call == nullptr || runs_call[i] != 0)) {
        status[i] = ChunkProgram::kPerRow;
        clean = false;
      }
    }
  }
  if (lag.members > 1 || !chunks.owns_queue(lag)) return shared_lag(lag, arguments[0], fallback, level);
  const Lane& pushed = arguments[0];
  const uint8_t* const mask = statement_mask != nullptr ? statement_mask : chunks.ones.data();
  const size_t distance = static_cast<size_t>(lag.distance);
  double* const values = lag.values.data();
  uint8_t* const forms = lag.forms.data();
  uint8_t* const kinds = lag.kinds.data();
  uint32_t* const pushes = lag.pushes.data();
  const size_t held = lag.held;
  const auto to_per_row = [&](int64_t i) {
    status[i] = ChunkProgram::kPerRow;
    clean = false;
  };
  if (statement_mask == nullptr && clean) {
    // Every row runs the call: the pushes are the argument's rows, and
    // each row takes the one `distance` rows before it (or before the
    // chunk), copied.
    // Each part copied or spread whole (a branch per row on which part
    // is constant would cost more than the copy).
    const size_t rows = static_cast<size_t>(n);
    bool other;
    if (pushed.f != nullptr) {
      std::memcpy(forms + held, pushed.f, rows);
      other = std::memchr(pushed.f, kOther, rows) != nullptr;
    } else {
      std::memset(forms + held, pushed.cf, rows);
      other = pushed.cf == kOther;
    }
    if (pushed.v != nullptr) {
      std::memcpy(values + held, pushed.v, rows * sizeof(double));
    } else {
      std::fill(values + held, values + held + rows, pushed.c);
    }
    if (pushed.k != nullptr) {
      std::memcpy(kinds + held, pushed.k, rows);
    } else {
      std::memset(kinds + held, pushed.ck, rows);
    }
    for (int64_t i = 0; i < n; ++i) pushes[i] = static_cast<uint32_t>(i + 1);
    const int64_t filling = std::min<int64_t>(n, static_cast<int64_t>(distance > held ? distance - held : 0));
    for (int64_t i = 0; i < filling; ++i) {
      out[i] = fallback.value(i);
      out_f[i] = fallback.form(i);
      out_k[i] = fallback.kind(i);
    }
    if (n > filling) {
      const size_t from = held + static_cast<size_t>(filling) - distance;
      std::memcpy(out + filling, values + from, static_cast<size_t>(n - filling) * sizeof(double));
      std::memcpy(out_f + filling, forms + from, static_cast<size_t>(n - filling));
      std::memcpy(out_k + filling, kinds + from, static_cast<size_t>(n - filling));
    }
    // (No default here is Other: such rows left the chunk above.)
    if (other) {
      for (int64_t i = 0; i < n; ++i)
        if (forms[held + static_cast<size_t>(i)] == kOther) to_per_row(i);
    }
    return rows_lane(out, out_f, out_k);
  }
  // Without branches on the rows that run the call (a condition's rows
  // cannot be predicted). The argument's parts as plain arrays first (a
  // constant part spread into the result's buffers, which the pushes read
  // before anything is written there).
  const double* const argument_values =
      pushed.v != nullptr ? pushed.v : (std::fill(out, out + n, pushed.c), out);
  const uint8_t* const argument_forms =
      pushed.f != nullptr ? pushed.f : (std::memset(out_f, pushed.cf, static_cast<size_t>(n)), out_f);
  const uint8_t* const argument_kinds =
      pushed.k != nullptr ? pushed.k : (std::memset(out_k, pushed.ck, static_cast<size_t>(n)), out_k);
  // The pushes: every row writes the next place, and those that run move
  // on from it.
  size_t total = held;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t run = static_cast<uint8_t>((status[i] == ChunkProgram::kEmitted) & (mask[i] != 0));
    const uint8_t argument_form = argument_forms[i];
    if ((run != 0) & (argument_form == kOther)) [[unlikely]] to_per_row(i);
    values[total] = argument_values[i];
    forms[total] = argument_form;
    kinds[total] = argument_kinds[i];
    total += run;
    pushes[i] = static_cast<uint32_t>(total - held);
  }
  // Then what each row takes: the value pushed `distance` pushes before
  // its own, or the default while the queue fills; missing where the row
  // does not run the call. (A row that runs the call with a default that
  // is neither a number nor missing left the chunk above.)
  const auto take = [&](auto fallback_at) {
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t run = static_cast<uint8_t>((status[i] == ChunkProgram::kEmitted) & (mask[i] != 0));
      const auto [fallback_value, fallback_form, fallback_kind] = fallback_at(i);
      const size_t after = held + pushes[i];
      const size_t queued = static_cast<size_t>(after > distance);
      const size_t oldest = (after - 1 - distance) * queued;
      const uint8_t taken = static_cast<uint8_t>(0 - queued);
      const uint8_t runs_mask = static_cast<uint8_t>(0 - run);
      const uint64_t taken_bits = 0 - static_cast<uint64_t>(queued);
      out[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(values[oldest]) & taken_bits) |
                                     (std::bit_cast<uint64_t>(fallback_value) & ~taken_bits));
      out_f[i] = static_cast<uint8_t>((((forms[oldest] & taken) | (fallback_form & ~taken)) & runs_mask) |
                                      (kMissing & ~runs_mask));
      out_k[i] = static_cast<uint8_t>(((kinds[oldest] & taken) | (fallback_kind & ~taken)) & runs_mask);
    }
  };
  if (fallback.v == nullptr && fallback.f == nullptr && fallback.k == nullptr) {
    take([&](int64_t) { return std::tuple<double, uint8_t, uint8_t>{fallback.c, fallback.cf, fallback.ck}; });
  } else {
    take([&](int64_t i) {
      return std::tuple<double, uint8_t, uint8_t>{fallback.value(i), fallback.form(i), fallback.kind(i)};
    });
  }
  return rows_lane(out, out_f, out_k);
}

// year() of a date32 column (see ChunkProgram::Column::Kind::Date32): each
// present row's year, as a float; a missing row (which year() fails) and
// every row of a column of any other kind go to the per-row path, which
// gives their failures.
Lane ChunkRun::year_of(uint32_t name, size_t level) {
  const int64_t n = rows_;
  const uint32_t slot = chunks.slot_of[step.nodes[name].a];
  if (chunks.columns[slot].kind != ChunkProgram::Column::Kind::Date32) return every_row_per_row();
  const Lane days = value(name, level);
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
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

// intck() of two date32 columns (see ChunkProgram::Column::Kind::Date32):
// each row's count of the interval between its two days, as intck()
// counts it, as a float; a row where either is missing (which intck()
// fails) and every row where a column is of any other kind go to the
// per-row path, which gives their failures.
Lane ChunkRun::intervals_of(uint32_t index, size_t level) {
  const int64_t n = rows_;
  const Node& node = step.nodes[index];
  const uint32_t from_slot = chunks.slot_of[step.nodes[node.arguments[1]].a];
  const uint32_t to_slot = chunks.slot_of[step.nodes[node.arguments[2]].a];
  if (chunks.columns[from_slot].kind != ChunkProgram::Column::Kind::Date32 ||
      chunks.columns[to_slot].kind != ChunkProgram::Column::Kind::Date32)
    return every_row_per_row();
  // The days are the columns' own lanes, no scratch.
  const Lane from = value(node.arguments[1], level);
  const Lane to = value(node.arguments[2], level);
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  const auto interval = static_cast<calendar::Interval>(chunks.interval_of_node[index]);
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

// A lag() call of a queue that several calls share (see ChunkProgram::Lag):
// the owner, the first in program order, pushes on each running row every
// member's argument in turn (its own as `pushed`); then each takes, on
// each row, the value pushed `distance` pushes before its own place, or
// the default while the queue fills. Every running row runs every member
// (the compiler sees to it), so a row's pushes are all or none.
Lane ChunkRun::shared_lag(ChunkProgram::Lag& lag, const Lane& pushed, const Lane& fallback, size_t level) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  ChunkProgram::Lag& owner = chunks.lags[lag.owner];
  // Not where the compiler put the calls: every row takes the per-row path.
  if (statement_mask != nullptr || !owner.evaluated) return every_row_per_row();
  const size_t members = owner.members;
  const size_t held = owner.held;
  uint32_t* const pushes = owner.pushes.data();
  double* const values = owner.values.data();
  uint8_t* const forms = owner.forms.data();
  uint8_t* const kinds = owner.kinds.data();
  const auto to_per_row = [&](int64_t i) {
    status[i] = ChunkProgram::kPerRow;
    clean = false;
  };
  const auto before = [&](int64_t i) -> size_t { return i == 0 ? 0 : pushes[i - 1]; };
  if (lag.member == 0) {
    // The pushes: a row's place among them, then each member's argument
    // there (read now: nothing writes what the later ones read before
    // they run). Where every row runs, row i's come from held + i *
    // members on.
    uint32_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
      total += static_cast<uint32_t>(status[i] == ChunkProgram::kEmitted ? members : 0);
      pushes[i] = total;
    }
    const bool every_row = total == static_cast<uint32_t>(n) * members;
    for (size_t j = 0; j < members; ++j) {
      const Lane argument = j == 0 ? pushed : value(owner.pushed_nodes[j], level + ChunkProgram::kLagArguments);
      if (every_row) {
        // Each part of the argument to every members-th place, in a loop
        // of its own.
        const auto spread = [&](auto* to, const auto* from, auto constant) {
          if (from != nullptr) {
            for (int64_t i = 0; i < n; ++i) to[i * members] = from[i];
          } else {
            for (int64_t i = 0; i < n; ++i) to[i * members] = constant;
          }
        };
        uint8_t* const f = forms + held + j;
        spread(values + held + j, argument.v, argument.c);
        spread(f, argument.f, argument.cf);
        spread(kinds + held + j, argument.k, argument.ck);
        if (argument.f != nullptr || argument.cf == kOther)
          for (int64_t i = 0; i < n; ++i)
            if (f[i * members] == kOther) to_per_row(i);
        continue;
      }
      for (int64_t i = 0; i < n; ++i) {
        if (pushes[i] == before(i)) continue;
        const size_t at = held + before(i) + j;
        values[at] = argument.value(i);
        forms[at] = argument.form(i);
        kinds[at] = argument.kind(i);
        if (forms[at] == kOther) to_per_row(i);
      }
    }
  }
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  uint8_t* const out_k = lag.result_kinds.data();
  const size_t distance = static_cast<size_t>(lag.distance);
  const Lane fallback_at = fallback;  // a local copy (see Lane)
  const auto take_default = [&](int64_t i) {
    out[i] = fallback_at.value(i);
    out_f[i] = fallback_at.form(i);
    out_k[i] = fallback_at.kind(i);
  };
  if (pushes[n - 1] == static_cast<uint32_t>(n) * members) {
    // Every row pushed: row i's push is held + i * members + member, and
    // it takes the one `distance` before, from the first row whose push
    // has that many before it.
    const size_t own = held + lag.member;
    const int64_t filling =
        std::min<int64_t>(n, own >= distance ? 0 : static_cast<int64_t>((distance - own + members - 1) / members));
    for (int64_t i = 0; i < filling; ++i) take_default(i);
    const size_t from = own + static_cast<size_t>(filling) * members - distance;
    const auto gather = [&](auto* to, const auto* queued) {
      for (int64_t i = filling; i < n; ++i) to[i] = queued[from + static_cast<size_t>(i - filling) * members];
    };
    gather(out, values);
    gather(out_f, forms);
    gather(out_k, kinds);
    return rows_lane(out, out_f, out_k);
  }
  for (int64_t i = 0; i < n; ++i) {
    const size_t first = before(i);
    if (pushes[i] == first) {
      out[i] = 0;
      out_f[i] = kMissing;
      out_k[i] = kFloat;
      continue;
    }
    // The queue's length once this call pushed; past the distance its
    // front goes out, the value pushed `distance` pushes before.
    const size_t after = held + first + lag.member + 1;
    if (after > distance) {
      out[i] = values[after - 1 - distance];
      out_f[i] = forms[after - 1 - distance];
      out_k[i] = kinds[after - 1 - distance];
    } else {
      take_default(i);
    }
  }
  return rows_lane(out, out_f, out_k);
}

// lead() or shift() of a name: its column `offset` rows from each row, as
// loaded for a slot. A row whose other row lies outside the batch (in
// another batch, or past the source's ends, where the default stands) goes
// to the per-row path, which finds it; a name the source does not have
// gives the default (missing without one) on every row.
Lane ChunkRun::other_row(uint32_t index, size_t level) {
  const int64_t n = rows_;
  uint8_t* const status = status_;
  const Node& node = step.nodes[index];
  const OtherRowSite& site = step.other_rows[node.a];
  if (site.read != OtherRowSite::Read::Column) {
    if (site.fallback == kNone) return constant(0, kMissing);
    const Node& fallback = step.nodes[site.fallback];
    return constant(fallback.literal_number, static_cast<uint8_t>(fallback.literal_form),
                    fallback.literal->kind() == ValueKind::Integer ? kInteger : kFloat);
  }
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  // The rows of the batch a lookup may reach (no further than the rows of
  // the source's shortest cursor).
  const uint64_t batch_start = step.source_view->batch_starts[step.batch];
  const int64_t batch_rows = static_cast<int64_t>(std::min<uint64_t>(step.batch_end, std::max(site.rows, batch_start)) -
                                                  batch_start);
  const int64_t first = chunks.start + site.offset;
  const int64_t from = std::clamp<int64_t>(-first, 0, n);
  const int64_t to = std::clamp<int64_t>(batch_rows - first, from, n);
  for (int64_t i = 0; i < n; ++i) {
    if (i >= from && i < to) continue;
    out[i] = 0;
    out_f[i] = kMissing;
    if (status[i] == ChunkProgram::kEmitted) {
      status[i] = ChunkProgram::kPerRow;
      clean = false;
    }
  }
  const ChunkProgram::Column& column = chunks.other_row_columns[node.a];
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

Truth ChunkRun::truth(uint32_t index, size_t level) {
  const int64_t n = rows_;
  const Node& node = step.nodes[index];
  uint8_t* const t = chunks.scratch_truths.data() + level * kRows;
  uint8_t* const other = chunks.scratch_others.data() + level * kRows;
  if (const ChunkProgram::TextComparison& comparison = chunks.text_comparisons[index]; comparison.slot != kNone)
    return text_comparison(comparison, chunks.columns[comparison.slot], chunks.start, n, t, other, chunks.keys.data());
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
  if (node.op == NodeOp::Call && chunks.builtins[index] == ChunkBuiltin::Missing)
    return missing_of(value(node.arguments[0], level), t, other, n);
  return truth_of(value(index, level), t, other, n);
}

namespace {

// A name's value on row `row` of the batch, as read_source() reads it
// (into `scratch` where it is made): a plain text column's text, any
// other column's cell from its decoded column (a dictionary's entry).
const RuntimeValue* text_argument(const ChunkProgram::Column& column, int64_t row, RuntimeValue& scratch) {
  if (column.text != nullptr) return read_text(*column.text, row, scratch);
  return FrameRunner::read_column_row(column.cells != nullptr ? *column.cells : *column.dictionary, row, scratch);
}

}  // namespace

// Text call `call` (see ChunkProgram::TextCall) on the rows that run it:
// its builtins called on each, as evaluate() calls them, the outermost's
// text kept for the output (kText, its index in `texts`), missing where it
// gives the missing value; a failure, or any other value, leaves the row
// to the per-row path (Other), which gives that row exactly.
//
// A call that gives a number (TextCall::number) leaves its rows' numbers
// in scratch lane `level`, as evaluate() would give them: a number, an
// integer, unsigned integer or truth value that a float holds exactly, or
// missing; any other value leaves the row to the per-row path.
Lane ChunkRun::text_call(uint32_t call, const uint8_t* mask, size_t level) {
  using Argument = ChunkProgram::TextCall::Argument;
  const int64_t n = rows_;
  const ChunkProgram::TextCall& text_call = chunks.text_calls[call];
  double* const out = chunks.scratch_values.data() + level * kRows;
  uint8_t* const out_f = chunks.scratch_forms.data() + level * kRows;
  uint8_t* const out_k = chunks.call_kinds.data() + static_cast<size_t>(call) * kRows;
  const size_t first_text = chunks.literal_texts + static_cast<size_t>(call) * static_cast<size_t>(kRows);
  // Each step's arguments as lent to its builtin: literals, formats' names
  // and earlier steps' results in place once, the names' values read
  // anew on each row.
  std::vector<std::vector<const RuntimeValue*>> lent(text_call.steps.size());
  struct Read {
    const RuntimeValue** into;
    const Argument* argument;
  };
  std::vector<Read> reads;
  for (size_t k = 0; k < text_call.steps.size(); ++k) {
    const std::vector<Argument>& arguments = text_call.steps[k].arguments;
    lent[k].assign(arguments.size(), nullptr);
    for (size_t a = 0; a < arguments.size(); ++a) {
      const Argument& argument = arguments[a];
      switch (argument.from) {
        case Argument::From::Literal: lent[k][a] = step.nodes[argument.index].literal; break;
        case Argument::From::Fallback: lent[k][a] = &step.nodes[argument.index].fallback; break;
        case Argument::From::Step: lent[k][a] = &chunks.call_results[argument.index]; break;
        case Argument::From::Column:
        case Argument::From::Slot: reads.push_back(Read{&lent[k][a], &argument}); break;
      }
    }
  }
  // Step k on the row, its arguments in place.
  const auto run_step = [&](size_t k) -> Result<RuntimeValue> {
    return (*step.nodes[text_call.steps[k].node].builtin)(
        BuiltinArgs(std::span<const RuntimeValue* const>(lent[k])), {}, state);
  };
  const size_t last = text_call.steps.size() - 1;
  for (int64_t i = 0; i < n; ++i) {
    out[i] = 0;
    out_f[i] = kMissing;
    out_k[i] = kFloat;
    if (!runs(mask, i)) continue;
    // A name's value on the row that only the per-row path has leaves the
    // row to it.
    bool undecided = false;
    for (const Read& read : reads) {
      const Argument& argument = *read.argument;
      if (argument.from == Argument::From::Column) {
        *read.into = text_argument(chunks.columns[argument.index], chunks.start + i,
                                   chunks.call_arguments[argument.scratch]);
        continue;
      }
      RuntimeValue& made = chunks.call_arguments[argument.scratch];
      const uint8_t* const kinds = chunks.lane_kinds[argument.index];
      const uint8_t form = chunks.lane_forms[argument.index][i];
      undecided |= form == kOther;
      store_lane_value(chunks, made, chunks.lane_values[argument.index][i], form,
                       kinds != nullptr ? kinds[i] : chunks.column_kinds[argument.index]);
      *read.into = &made;
    }
    bool failed = undecided;
    for (size_t k = 0; k < last && !failed; ++k) {
      Result<RuntimeValue> inner = run_step(k);
      failed = !inner.ok();
      if (!failed) chunks.call_results[k] = std::move(inner).value();
    }
    if (failed) {
      out_f[i] = kOther;
      continue;
    }
    Result<RuntimeValue> result = run_step(last);
    if (!result.ok()) {
      out_f[i] = kOther;
      continue;
    }
    if (result.value().is_null()) continue;
    if (text_call.number) {
      if (!lane_value_of(&result.value(), out[i], out_f[i], out_k[i])) out_f[i] = kOther;
      continue;
    }
    if (result.value().kind() != ValueKind::Text) {
      out_f[i] = kOther;
      continue;
    }
    const size_t at = first_text + static_cast<size_t>(i);
    RuntimeValue& held = chunks.call_texts[at - chunks.literal_texts];
    held = std::move(result).value();
    const std::string_view text = held.as_text();
    chunks.text_views[at] = text;
    chunks.text_valid[at] = static_cast<uint8_t>(unicode::is_valid_utf8(text));
    out[i] = static_cast<double>(at);
    out_f[i] = kNumber;
    out_k[i] = ChunkProgram::kText;
  }
  Lane lane;
  lane.v = out;
  lane.f = out_f;
  lane.k = out_k;
  return lane;
}

}  // namespace tarnvel::frame::chunk
