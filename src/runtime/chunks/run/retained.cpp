// RETAIN names over a chunk's rows (run.h; see ChunkPlan::Retained): an
// accumulation `r = r + e` (or sum(), max() or min() of r and e), with a
// reset right after it, run over the chunk's rows in row order from the
// value the rows before left; a plain assignment after it, whose rows and
// value are known before the statements; and a name assigned once from
// what the rows start with, carried from the last row that ran the
// assignment to each row after it. Writes the chunk's scratch and status.
#include <cstring>
#include <type_traits>

#include "expressions/functions/numeric_kernels.h"
#include "expressions/ordered_arithmetic.h"
#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

namespace {

// A lane's values and forms over the chunk into `values` and `forms`
// (either may be the lane's own), a missing row's value 0.
TV_KERNEL void dense_lane(const Lane& in, double* values, uint8_t* forms, int64_t n) {
  // The lane's parts in locals: a store could otherwise change them, which
  // would keep the loops from running on vectors. (`values` may be the
  // lane's own.)
  const Lane lane = in;
  const double* const v = lane.v;
  const uint8_t* const f = lane.f;
  if (v != nullptr && f != nullptr) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t form = f[i];
      values[i] = form == kMissing ? 0.0 : v[i];
      forms[i] = form;
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t form = f != nullptr ? f[i] : lane.cf;
    values[i] = form == kMissing ? 0.0 : v != nullptr ? v[i] : lane.c;
    forms[i] = form;
  }
}

// A lane's kinds over the chunk into `kinds`.
void dense_kinds(const Lane& lane, uint8_t* kinds, int64_t n) {
  if (lane.k == nullptr) {
    std::memset(kinds, lane.ck, static_cast<size_t>(n));
  } else if (lane.k != kinds) {
    std::memcpy(kinds, lane.k, static_cast<size_t>(n));
  }
}

// The operands of an accumulation over the chunk, each dense: e's values
// and forms, which rows run it, and for a reset c's and v's (v's kinds
// too).
struct AccumulationOperands {
  const double* e;
  const uint8_t* e_forms;
  const uint8_t* runs;
  const double* c;
  const uint8_t* c_forms;
  const double* v;
  const uint8_t* v_forms;
  const uint8_t* v_kinds;
};

// How an accumulation combines r (x and its form) with a row's e, as the
// per-row path combines them: `+` (None, r first: a missing operand makes
// the sum missing), or the builtin's loop over its two arguments in their
// order, r first unless kEFirst (sum(): the present ones added to 0, in
// order; max() and min(): the extreme of the present ones, NaN only where
// both are NaN, missing where neither is present). The order shows only
// in the sign of a zero and the bits of a NaN, which the per-row path
// gives as it takes them.
template <ChunkBuiltin kCombined, bool kEFirst>
[[gnu::always_inline]] inline void combine(double& x, uint8_t& form, double e, uint8_t e_form) {
  if constexpr (kCombined == ChunkBuiltin::Sum) {
    double total = 0.0;
    if constexpr (kEFirst) {
      if (e_form == kNumber) total = ordered_add(total, e);
      if (form == kNumber) total = ordered_add(total, x);
    } else {
      if (form == kNumber) total = ordered_add(total, x);
      if (e_form == kNumber) total = ordered_add(total, e);
    }
    x = total;
    form = kNumber;
  } else if constexpr (kCombined == ChunkBuiltin::Max || kCombined == ChunkBuiltin::Min) {
    numeric_kernels::Extreme<kCombined == ChunkBuiltin::Max> best;
    if constexpr (kEFirst) {
      if (e_form == kNumber) best.add(e);
      if (form == kNumber) best.add(x);
    } else {
      if (form == kNumber) best.add(x);
      if (e_form == kNumber) best.add(e);
    }
    x = best.any_present ? best.result() : 0.0;
    form = best.any_present ? kNumber : kMissing;
  } else {
    const bool missing = (form == kMissing) | (e_form == kMissing);
    x = missing ? 0.0 : add_in_order(x, e);
    form = missing ? kMissing : kNumber;
  }
}

// The pass of RetainedRun::accumulate, with the combination and the reset's
// comparison `compare` (1 or 0, or -1 where the per-row path decides)
// fixed in the loop: each pass a function of its own, so that its loop
// keeps r and the pointers in registers whichever way it combines.
template <bool kResets, ChunkBuiltin kCombined, bool kEFirst, typename Compare>
[[gnu::noinline]] bool accumulate_rows(const AccumulationOperands operands, double* values, uint8_t* forms,
                                       uint8_t* set, uint8_t* kinds, uint8_t* status, double& carried,
                                       uint8_t& carried_form, uint8_t& carried_kind, int64_t n, Compare compare) {
  // r and the operands in locals over the loop (the stores to the slot's
  // bytes could reach what a reference points at, which would then be
  // read again from memory on every row).
  const AccumulationOperands in = operands;
  double x = carried;
  uint8_t form = carried_form, kind = carried_kind;
  bool left = false;
  for (int64_t i = 0; i < n; ++i) {
    if (set[i] != 0) {
      x = values[i];
      form = forms[i];
      kind = kinds[i];
    }
    if (in.runs[i] != 0) {
      const uint8_t f = in.e_forms[i];
      if (f == kOther) [[unlikely]] {
        status[i] = kPerRow;
        left = true;
      } else {
        combine<kCombined, kEFirst>(x, form, in.e[i], f);
        kind = kFloat;
        if constexpr (kResets) {
          // `IF r op c THEN r = v;`, a missing value compared as 0.
          const int truth = in.c_forms[i] == kOther ? -1 : compare(x, in.c[i]);
          if (truth != 0) {
            const uint8_t vf = in.v_forms[i];
            if (truth < 0 || vf == kOther) [[unlikely]] {
              status[i] = kPerRow;
              left = true;
            } else {
              x = in.v[i];
              form = vf;
              kind = in.v_kinds[i];
            }
          }
        }
      }
    }
    values[i] = x;
    forms[i] = form;
    kinds[i] = kind;
    set[i] = 1;
  }
  carried = x;
  carried_form = form;
  carried_kind = kind;
  return left;
}

// The reset's comparison of r with c as compare_plain() makes it, with its
// operator and r's side fixed for the pass.
template <BinaryOperator kOp, bool kRight>
[[gnu::always_inline]] inline int reset_truth(double r, double c) {
  return kRight ? compare_plain(kOp, c, r) : compare_plain(kOp, r, c);
}

template <bool kRight, typename Pass>
bool with_reset_comparison(BinaryOperator op, const Pass& pass) {
  switch (op) {
    case BinaryOperator::Greater:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::Greater, kRight>(r, c); });
    case BinaryOperator::GreaterEqual:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::GreaterEqual, kRight>(r, c); });
    case BinaryOperator::Less:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::Less, kRight>(r, c); });
    case BinaryOperator::LessEqual:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::LessEqual, kRight>(r, c); });
    case BinaryOperator::Equal:
      return pass([](double r, double c) { return reset_truth<BinaryOperator::Equal, kRight>(r, c); });
    default:
      TV_DEBUG_CHECK(op == BinaryOperator::NotEqual, "a reset's condition the comparison the compiler took");
      return pass([](double r, double c) { return reset_truth<BinaryOperator::NotEqual, kRight>(r, c); });
  }
}

// `pass(combination, e first)` with the accumulation's way of combining
// as constants.
template <typename Pass>
bool with_combination(const ChunkPlan::Retained& retained, const Pass& pass) {
  const auto in_order = [&](auto combined) {
    if (retained.name_second) return pass(combined, std::true_type{});
    return pass(combined, std::false_type{});
  };
  switch (retained.combined) {
    case ChunkBuiltin::Sum: return in_order(std::integral_constant<ChunkBuiltin, ChunkBuiltin::Sum>{});
    case ChunkBuiltin::Max: return in_order(std::integral_constant<ChunkBuiltin, ChunkBuiltin::Max>{});
    case ChunkBuiltin::Min: return in_order(std::integral_constant<ChunkBuiltin, ChunkBuiltin::Min>{});
    default: return pass(std::integral_constant<ChunkBuiltin, ChunkBuiltin::None>{}, std::false_type{});
  }
}

}  // namespace

// The accumulation `r = r + e` (or sum(), max() or min() of r and e) of a
// RETAIN name on the rows that run it (a null mask: none does), in row
// order: each such row combines r, as the row assigned it or, unassigned,
// as the row before left it, with e; every other
// row keeps r as it assigned it or as the row before left it. Every row's
// r is in the slot afterwards, set: what the output shows and what the
// next row starts from. A row whose e is neither a number nor missing
// goes to the per-row path (the rows after it are computed again once it
// has run).
void RetainedRun::accumulate(uint32_t index, uint32_t root, const uint8_t* mask, bool any) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  const ChunkPlan::Retained& retained = plan.retains[index];
  ChunkScratch::Retained& carried = scratch.retains[index];
  carried.scanned = true;
  const SlotRows rows = name_rows(retained);
  double* const values = rows.values;
  uint8_t* const forms = rows.forms;
  uint8_t* const set = rows.set;
  uint8_t* const kinds = rows.kinds;
  double x = carried.start;
  uint8_t form = carried.start_form, kind = carried.start_kind;
  if (retained.late_value != kNone) {
    // A row still running that will assign r after the accumulation hands
    // the next row v, unless that row writes r itself before it.
    const uint8_t* const late = carried.runs.data();
    const double* const late_values = carried.values.data();
    const uint8_t* const late_forms = carried.forms.data();
    const uint8_t* const late_kinds = carried.kinds.data();
    for (int64_t i = 0; i + 1 < n; ++i) {
      if (late[i] == 0 || status[i] != kEmitted || set[i + 1] != 0) continue;
      values[i + 1] = late_values[i];
      forms[i + 1] = late_forms[i];
      kinds[i + 1] = late_kinds[i];
      set[i + 1] = 1;
    }
  }
  // The operands, dense in the scratch lanes they were computed in (and
  // which rows run the statement in `codes`).
  AccumulationOperands in{};
  double* const e = scratch.level_values.lane(0);
  uint8_t* const e_forms = scratch.level_forms.lane(0);
  if (any) {
    const Node& combination = step.nodes[root];
    const uint32_t increment = retained.combined == ChunkBuiltin::None ? combination.b
                               : combination.arguments[retained.name_second ? 0 : 1];
    dense_lane(Expressions{run}.value(increment, 0), e, e_forms, n);
  } else {
    std::memset(e_forms, kMissing, static_cast<size_t>(n));
  }
  in.e = e;
  in.e_forms = e_forms;
  const bool resets = any && retained.reset != kNone;
  // Which rows run it (after the operands: nothing computing them uses
  // `codes`).
  const auto mark_runs = [&] {
    uint8_t* const runs = scratch.codes.data();
    if (any) {
      running_rows(status, mask, runs, false, n);
    } else {
      std::memset(runs, 0, static_cast<size_t>(n));
    }
    in.runs = runs;
  };
  bool left = false;
  if (!resets) {
    mark_runs();
    left = with_combination(retained, [&](auto combined, auto e_first) {
      return accumulate_rows<false, decltype(combined)::value, decltype(e_first)::value>(
          in, values, forms, set, kinds, status, x, form, kind, n, [](double, double) { return 0; });
    });
  } else {
    const Node& condition = step.nodes[retained.reset];
    Expressions expressions{run};
    double* const c = scratch.level_values.lane(retained.compared_level);
    uint8_t* const c_forms = scratch.level_forms.lane(retained.compared_level);
    dense_lane(expressions.value(retained.reset_right ? condition.a : condition.b, retained.compared_level), c,
               c_forms, n);
    double* const v = scratch.level_values.lane(retained.value_level);
    uint8_t* const v_forms = scratch.level_forms.lane(retained.value_level);
    uint8_t* const v_kinds = scratch.level_truths.lane(retained.value_level);
    const Lane assigned = expressions.value(retained.reset_value, retained.value_level);
    dense_kinds(assigned, v_kinds, n);
    dense_lane(assigned, v, v_forms, n);
    mark_runs();
    in.c = c;
    in.c_forms = c_forms;
    in.v = v;
    in.v_forms = v_forms;
    in.v_kinds = v_kinds;
    // r compared on the side it is written, a missing r as 0 (a missing
    // sum is 0 in the pass).
    const auto pass = [&](auto compare) {
      return with_combination(retained, [&](auto combined, auto e_first) {
        return accumulate_rows<true, decltype(combined)::value, decltype(e_first)::value>(
            in, values, forms, set, kinds, status, x, form, kind, n, compare);
      });
    };
    left = retained.reset_right ? with_reset_comparison<true>(condition.binary, pass)
                                : with_reset_comparison<false>(condition.binary, pass);
  }
  if (left) run.clean = false;
}

// A RETAIN name's rows over the chunk (a slot the compiler made written).
SlotRows RetainedRun::name_rows(const ChunkPlan::Retained& retained) {
  TV_DEBUG_CHECK(plan.slots[retained.slot].written, "a RETAIN name's slot written");
  return scratch.slot(retained.slot);
}

// The rows of the chunk that take branch `branch` of IF chain `chain`, as
// far as its conditions tell before the statements run (every row of the
// chunk still running), into `runs`.
void RetainedRun::branch_rows(const Op* chain, uint32_t branch, uint8_t* runs) {
  const int64_t n = run.rows_;
  const uint8_t* const status = run.status_;
  run.statement_mask = nullptr;
  running_rows(status, every_row(), runs, false, n);
  if (chain == nullptr) return;
  for (uint32_t b = 0; b <= branch; ++b) {
    const uint32_t condition = chain->branches[b].condition;
    if (condition == kNone) continue;  // ELSE: every row still pending
    const Truth truth_here = Expressions{run}.truth(condition, 0);
    const uint8_t* const t = truth_here.t;
    const uint8_t* const other = truth_here.other != nullptr ? truth_here.other : no_row();
    const uint8_t taken = static_cast<uint8_t>(b == branch);
    for (int64_t i = 0; i < n; ++i)
      runs[i] &= static_cast<uint8_t>(((t[i] != 0) == (taken != 0)) & (other[i] == 0));
  }
}

// A value computed before the statements, dense in the buffers the
// scratch keeps for RETAIN name `index`.
void RetainedRun::keep_value(uint32_t index, uint32_t node) {
  const int64_t n = run.rows_;
  ChunkScratch::Retained& kept = scratch.retains[index];
  const Lane e = Expressions{run}.value(node, 0);
  dense_kinds(e, kept.kinds.data(), n);
  dense_lane(e, kept.values.data(), kept.forms.data(), n);
}

// A RETAIN name's plain assignment after its accumulation (see
// ChunkPlan::Retained::late_value): the rows that will run it and v.
// A row that the assignment's condition cannot decide runs its branch
// nowhere here: it goes to the per-row path when the chain runs.
void RetainedRun::late_reset_rows(uint32_t index) {
  const ChunkPlan::Retained& retained = plan.retains[index];
  branch_rows(retained.late_chain, retained.late_branch, scratch.retains[index].runs.data());
  keep_value(index, retained.late_value);
}

// A RETAIN name assigned once (`r = e`, see ChunkPlan::Retained): e
// over the chunk, kept for the assignment, and on each row the value r
// starts with: the e of the last row before it that ran the assignment
// (every row the step's WHERE kept, or, in a branch of an IF chain, those
// of them that take the branch), or the value the chunk started with. A
// row whose condition the chunk cannot decide goes to the per-row path
// when the chain runs; the rows after it are computed again.
void RetainedRun::carry_assigned(uint32_t index) {
  const int64_t n = run.rows_;
  const ChunkPlan::Retained& retained = plan.retains[index];
  ChunkScratch::Retained& carried = scratch.retains[index];
  uint8_t* const runs = carried.runs.data();
  branch_rows(retained.chain, retained.branch, runs);
  // e kept dense for the assignment.
  keep_value(index, retained.assigned);
  const double* const kept_values = carried.values.data();
  const uint8_t* const kept_forms = carried.forms.data();
  const uint8_t* const kept_kinds = carried.kinds.data();
  const SlotRows rows = name_rows(retained);
  double x = carried.start;
  uint8_t form = carried.start_form, kind = carried.start_kind;
  for (int64_t i = 0; i < n; ++i) {
    rows.values[i] = x;
    rows.forms[i] = form;
    rows.kinds[i] = kind;
    rows.set[i] = 1;
    const double e_value = kept_values[i];
    const uint8_t e_form = kept_forms[i];
    const uint8_t e_kind = kept_kinds[i];
    // Without a branch: the rows that run it cannot be predicted.
    const bool runs_it = runs[i] != 0;
    x = runs_it ? e_value : x;
    form = runs_it ? e_form : form;
    kind = runs_it ? e_kind : kind;
  }
}

}  // namespace tarnvel::frame::chunk
