// lag() calls over a chunk's rows (run.h; see ChunkPlan::Lag): each row
// that runs a call pushes its argument on the call's queue, in row order,
// and takes the value pushed `distance` pushes before, or the default
// while the queue fills; calls that share a queue push in program order on
// each row. The queue starts as the per-row path left it (carried.cpp),
// and what the rows pushed stays in the scratch for the driver to hand
// back. Reads the chunk's lanes; writes only the scratch and the status.
#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>

#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

// lag(): in row order, each row that runs the statement pushes its
// argument and takes the value pushed `distance` pushes before, or, while
// the queue fills, the default (missing without one). A row whose argument
// or default is neither a number nor missing goes to the per-row path
// (which fails it or gives it), and so does every row where the call runs
// twice in one chunk. The values pushed stay in the scratch for the driver.
Lane Lags::lag(uint32_t index, size_t level) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  const Node& node = step.nodes[index];
  const uint32_t at = plan.lag_of_node[index];
  TV_DEBUG_CHECK(at != kNone, "a lag() call the compiler took");
  const ChunkPlan::Lag& call = plan.lags[at];
  ChunkScratch::Lag& lag = scratch.lags[at];
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  uint8_t* const out_k = lag.result_kinds.data();
  Lane arguments[3];
  const size_t count = node.arguments.size();
  for (size_t k = 0; k < count; ++k) arguments[k] = Expressions{run}.value(node.arguments[k], level + k);
  if (lag.evaluated) run.every_row_per_row();
  lag.evaluated = true;
  const Lane fallback = count >= 3 ? arguments[2] : constant(0, kMissing);
  // The default is an argument: every row that runs the call evaluates it,
  // whether the row takes it or a queued value. A row where it is neither
  // a number nor missing goes to the per-row path, which fails the row or
  // gives it.
  if (fallback.f != nullptr || fallback.cf == kOther) {
    const uint8_t* const runs_call = run.statement_mask;
    for (int64_t i = 0; i < n; ++i) {
      if (fallback.form(i) == kOther && status[i] == kEmitted &&
          (runs_call == nullptr || runs_call[i] != 0)) {
        status[i] = kPerRow;
        run.clean = false;
      }
    }
  }
  if (call.members > 1 || !plan.owns_queue(call)) return shared_lag(at, arguments[0], fallback, level);
  const Lane& pushed = arguments[0];
  const uint8_t* const mask = run.statement_mask != nullptr ? run.statement_mask : every_row();
  const size_t distance = static_cast<size_t>(call.distance);
  double* const values = lag.values.data();
  uint8_t* const forms = lag.forms.data();
  uint8_t* const kinds = lag.kinds.data();
  uint32_t* const pushes = lag.pushes.data();
  const size_t held = lag.held;
  const auto to_per_row = [&](int64_t i) {
    status[i] = kPerRow;
    run.clean = false;
  };
  if (run.statement_mask == nullptr && run.clean) {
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
    const uint8_t runs = static_cast<uint8_t>((status[i] == kEmitted) & (mask[i] != 0));
    const uint8_t argument_form = argument_forms[i];
    if ((runs != 0) & (argument_form == kOther)) [[unlikely]] to_per_row(i);
    values[total] = argument_values[i];
    forms[total] = argument_form;
    kinds[total] = argument_kinds[i];
    total += runs;
    pushes[i] = static_cast<uint32_t>(total - held);
  }
  // Then what each row takes: the value pushed `distance` pushes before
  // its own, or the default while the queue fills; missing where the row
  // does not run the call. (A row that runs the call with a default that
  // is neither a number nor missing left the chunk above.)
  const auto take = [&](auto fallback_at) {
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t runs = static_cast<uint8_t>((status[i] == kEmitted) & (mask[i] != 0));
      const auto [fallback_value, fallback_form, fallback_kind] = fallback_at(i);
      const size_t after = held + pushes[i];
      const size_t queued = static_cast<size_t>(after > distance);
      const size_t oldest = (after - 1 - distance) * queued;
      const uint8_t taken = static_cast<uint8_t>(0 - queued);
      const uint8_t runs_mask = static_cast<uint8_t>(0 - runs);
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

// A lag() call of a queue that several calls share (see ChunkPlan::Lag):
// the owner, the first in program order, pushes on each running row every
// member's argument in turn (its own as `pushed`); then each takes, on
// each row, the value pushed `distance` pushes before its own place, or
// the default while the queue fills. Every running row runs every member
// (the compiler sees to it), so a row's pushes are all or none.
Lane Lags::shared_lag(uint32_t lag_index, const Lane& pushed, const Lane& fallback, size_t level) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  const ChunkPlan::Lag& call = plan.lags[lag_index];
  const ChunkPlan::Lag& owner_call = plan.lags[call.owner];
  ChunkScratch::Lag& owner = scratch.lags[call.owner];
  // Not where the compiler put the calls: every row takes the per-row path.
  if (run.statement_mask != nullptr || !owner.evaluated) return run.every_row_per_row();
  const size_t members = owner_call.members;
  const size_t held = owner.held;
  uint32_t* const pushes = owner.pushes.data();
  double* const values = owner.values.data();
  uint8_t* const forms = owner.forms.data();
  uint8_t* const kinds = owner.kinds.data();
  const auto to_per_row = [&](int64_t i) {
    status[i] = kPerRow;
    run.clean = false;
  };
  const auto before = [&](int64_t i) -> size_t { return i == 0 ? 0 : pushes[i - 1]; };
  if (call.member == 0) {
    // The pushes: a row's place among them, then each member's argument
    // there (read now: nothing writes what the later ones read before
    // they run). Where every row runs, row i's come from held + i *
    // members on.
    uint32_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
      total += static_cast<uint32_t>(status[i] == kEmitted ? members : 0);
      pushes[i] = total;
    }
    const bool every_row = total == static_cast<uint32_t>(n) * members;
    for (size_t j = 0; j < members; ++j) {
      const Lane argument =
          j == 0 ? pushed : Expressions{run}.value(owner_call.pushed_nodes[j], level + kLagArguments);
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
  double* const out = scratch.level_values.lane(level);
  uint8_t* const out_f = scratch.level_forms.lane(level);
  uint8_t* const out_k = scratch.lags[lag_index].result_kinds.data();
  const size_t distance = static_cast<size_t>(call.distance);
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
    const size_t own = held + call.member;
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
    const size_t after = held + first + call.member + 1;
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

}  // namespace tarnvel::frame::chunk
