// The statements over a chunk's rows (run.h): assignments, SUM
// statements adding in row order, subsetting IFs and IF chains as masks,
// DELETE, loops an iteration at a time and ARRAY statements, in the order
// each row runs them. A row whose statements meet a value that is not a
// plain number or missing, or that fail, is marked for the per-row path.
// RETAIN names' accumulations run in retained.cpp, OUTPUT in outputs.cpp.
// Writes the chunk's scratch and status, and the arrays' current
// definitions.
#include <algorithm>
#include <bit>
#include <cstring>

#include "expressions/ordered_arithmetic.h"
#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

namespace {

static_assert(kDropped == 0 && kEmitted == 1);

// The loops below select bytes with masks, not branches, so that they
// vectorise: `(0 - bit)` is all ones for a set bit.

// The running rows of mask `m` whose condition is false are dropped, the
// undecided ones go to the per-row path; whether any row changed.
TV_KERNEL uint8_t drop_untrue(uint8_t* status, const uint8_t* m, const uint8_t* t, const uint8_t* other, int64_t n) {
  uint8_t left = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t was = status[i];
    const uint8_t run = static_cast<uint8_t>(0 - static_cast<uint8_t>((was == kEmitted) & (m[i] != 0)));
    const uint8_t undecided = static_cast<uint8_t>(other[i] != 0);
    // kPerRow (2) where undecided, else the truth (kEmitted or kDropped).
    const uint8_t decided = static_cast<uint8_t>((undecided << 1) | ((t[i] != 0) & (undecided ^ 1)));
    const uint8_t now = static_cast<uint8_t>((decided & run) | (was & ~run));
    left |= static_cast<uint8_t>(now ^ was);
    status[i] = now;
  }
  return left;
}

// The running rows of a branch's `pending` rows whose condition is true
// are marked in `taken`, the undecided ones go to the per-row path, and
// those neither took stay pending (all in one pass); which of them any row
// is, in the bits kUndecided, kTaken and kPending of the result.
constexpr uint8_t kUndecided = 1, kTaken = 2, kPending = 4;
TV_KERNEL uint8_t mark_taken(uint8_t* status, uint8_t* pending, const uint8_t* t, const uint8_t* other, uint8_t* taken,
                             int64_t n) {
  uint8_t left = 0, any_taken = 0, any_pending = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t was = status[i];
    const uint8_t run = static_cast<uint8_t>((was == kEmitted) & (pending[i] != 0));
    const uint8_t undecided = static_cast<uint8_t>(run & (other[i] != 0));
    left |= undecided;
    const uint8_t to_row = static_cast<uint8_t>(0 - undecided);
    status[i] = static_cast<uint8_t>((kPerRow & to_row) | (was & ~to_row));
    const uint8_t took = static_cast<uint8_t>(run & (undecided ^ 1) & (t[i] != 0));
    taken[i] = took;
    any_taken |= took;
    const uint8_t still = static_cast<uint8_t>(run & (undecided ^ 1) & (took ^ 1));
    pending[i] = still;
    any_pending |= still;
  }
  return static_cast<uint8_t>((left != 0 ? kUndecided : 0) | (any_taken != 0 ? kTaken : 0) |
                              (any_pending != 0 ? kPending : 0));
}

// A value to a slot on the running rows of `m`; a row whose value is
// Other goes to the per-row path (whether any did).
TV_KERNEL uint8_t write_rows(uint8_t* status, const uint8_t* m, const double* from_values, const uint8_t* from_forms,
                             const uint8_t* from_kinds, double* values, uint8_t* forms, uint8_t* kinds, uint8_t* set,
                             int64_t n) {
  uint8_t changed = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
    const uint8_t form = from_forms[i];
    const uint8_t was = status[i];
    const uint8_t run = static_cast<uint8_t>((was == kEmitted) & (m[i] != 0));
    const uint8_t other = static_cast<uint8_t>(run & (form == kOther));
    changed |= other;
    const uint8_t to_row = static_cast<uint8_t>(0 - other);
    status[i] = static_cast<uint8_t>((kPerRow & to_row) | (was & ~to_row));
    const uint8_t write = static_cast<uint8_t>(run & (other ^ 1));
    const uint8_t byte_mask = static_cast<uint8_t>(0 - write);
    const uint64_t word_mask = 0 - static_cast<uint64_t>(write);
    values[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(from_values[i]) & word_mask) |
                                      (std::bit_cast<uint64_t>(values[i]) & ~word_mask));
    forms[i] = static_cast<uint8_t>((form & byte_mask) | (forms[i] & ~byte_mask));
    kinds[i] = static_cast<uint8_t>((from_kinds[i] & byte_mask) | (kinds[i] & ~byte_mask));
    set[i] |= write;
  }
  return changed;
}

TV_KERNEL uint8_t any_other(const uint8_t* forms, int64_t n) {
  uint8_t any = 0;
  TV_EACH_ROW for (int64_t i = 0; i < n; ++i) any |= static_cast<uint8_t>(forms[i] == kOther);
  return any;
}

}  // namespace

TV_KERNEL uint8_t running_rows(const uint8_t* status, const uint8_t* m, uint8_t* into, bool add, int64_t n) {
  uint8_t any = 0;
  if (add) {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t run = static_cast<uint8_t>((status[i] == kEmitted) & (m[i] != 0));
      into[i] |= run;
      any |= run;
    }
  } else {
    TV_EACH_ROW for (int64_t i = 0; i < n; ++i) {
      const uint8_t run = static_cast<uint8_t>((status[i] == kEmitted) & (m[i] != 0));
      into[i] = run;
      any |= run;
    }
  }
  return any;
}

// The rows of `mask` (every row running the statements when null) for
// which the condition is not true are dropped, or, with `taken`, marked
// there as those for which it is; the rows it cannot decide go to the
// per-row path.
void Statements::test(uint32_t index, const uint8_t* mask) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  run.statement_mask = mask;
  const Truth condition = Expressions{run}.truth(index, 0);
  const uint8_t* const t = condition.t;
  const uint8_t* const other = condition.other != nullptr ? condition.other : no_row();
  // Without a mask every row runs (no branch in the loops).
  const uint8_t* const m = mask != nullptr ? mask : every_row();
  if (drop_untrue(status, m, t, other, n) != 0) run.clean = false;
}

// A branch's test over its pending rows: the rows it takes into `taken`,
// those left pending for the branches after it; whether any row took it,
// whether any is still pending.
std::pair<bool, bool> Statements::test_branch(uint32_t index, uint8_t* pending, uint8_t* taken) {
  run.statement_mask = pending;
  const Truth condition = Expressions{run}.truth(index, 0);
  const uint8_t* const other = condition.other != nullptr ? condition.other : no_row();
  const uint8_t found = mark_taken(run.status_, pending, condition.t, other, taken, run.rows_);
  if ((found & kUndecided) != 0) run.clean = false;
  return {(found & kTaken) != 0, (found & kPending) != 0};
}

// `root`'s value to the slot on the rows that run the statement.
void Statements::assign(uint32_t root, uint32_t slot, const uint8_t* mask) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  run.statement_mask = mask;
  // A text literal: its index, of kind kText. The `e` of a RETAIN name
  // assigned once: its values as computed before the statements ran.
  const uint32_t text = plan.text_of_node[root];
  const uint32_t call = plan.text_call_of_node[root];
  const uint32_t assigned = plan.assigned_of_node[root];
  Lane computed;
  if (text != kNone) {
    TV_DEBUG_CHECK(text < plan.literal_texts, "a text literal the compiler listed");
    computed = constant(static_cast<double>(text), kNumber, kText);
  } else if (call != kNone) {
    computed = TextCalls{run}.call(call, mask);
  } else if (assigned != kNone) {
    const ChunkScratch::Retained& retained = scratch.retains[assigned];
    computed.v = retained.values.data();
    computed.f = retained.forms.data();
    computed.k = retained.kinds.data();
  } else {
    computed = Expressions{run}.value(root, 0);
  }
  TV_DEBUG_CHECK(plan.slots[slot].written, "an assignment's target a written slot");
  const SlotRows rows = scratch.slot(slot);
  double* const values = rows.values;
  uint8_t* const forms = rows.forms;
  uint8_t* const set = rows.set;
  uint8_t* const kinds = rows.kinds;
  // The value's parts per row: a constant part spread over the rows (into
  // scratch lane 0, which a constant part does not use).
  const double* from_values = computed.v;
  if (from_values == nullptr) {
    double* spread = scratch.level_values.lane(0);
    std::fill(spread, spread + n, computed.c);
    from_values = spread;
  }
  const uint8_t* from_forms = computed.f;
  if (from_forms == nullptr) {
    if (computed.cf == kNumber) {
      from_forms = number_forms();
    } else {
      uint8_t* spread = scratch.level_forms.lane(0);
      std::memset(spread, computed.cf, static_cast<size_t>(n));
      from_forms = spread;
    }
  }
  const uint8_t* from_kinds = computed.k;
  if (from_kinds == nullptr) {
    uint8_t* spread = scratch.codes.data();
    std::memset(spread, computed.ck, static_cast<size_t>(n));
    from_kinds = spread;
  }
  if (mask == nullptr && run.clean) {
    // Every row runs the assignment: unless a value needs the per-row
    // path, it is a copy.
    const bool other = computed.f == nullptr ? computed.cf == kOther : any_other(from_forms, n) != 0;
    if (!other) {
      if (values != from_values) std::memcpy(values, from_values, static_cast<size_t>(n) * sizeof(double));
      if (forms != from_forms) std::memcpy(forms, from_forms, static_cast<size_t>(n));
      if (kinds != from_kinds) std::memcpy(kinds, from_kinds, static_cast<size_t>(n));
      std::memset(set, 1, static_cast<size_t>(n));
      return;
    }
  }
  const uint8_t* const m = mask != nullptr ? mask : every_row();  // no branch in the loop
  const uint8_t changed = write_rows(status, m, from_values, from_forms, from_kinds, values, forms, kinds, set, n);
  if (changed != 0) run.clean = false;
}

// A loop's counter set to `x` (a float, as the loop stores it) on the
// rows that run the loop.
void Statements::store_counter(uint32_t slot, double x, const uint8_t* mask) {
  const int64_t n = run.rows_;
  const SlotRows rows = scratch.slot(slot);
  double* const values = rows.values;
  uint8_t* const forms = rows.forms;
  uint8_t* const set = rows.set;
  uint8_t* const kinds = rows.kinds;
  if (mask == nullptr && run.clean) {
    std::fill(values, values + n, x);
    std::memset(forms, kNumber, static_cast<size_t>(n));
    std::memset(kinds, kFloat, static_cast<size_t>(n));
    std::memset(set, 1, static_cast<size_t>(n));
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!run.runs(mask, i)) continue;
    values[i] = x;
    forms[i] = kNumber;
    kinds[i] = kFloat;
    set[i] = 1;
  }
}

// A SUM statement on the rows that run it: each row's increment (a
// missing one counts as 0) added, in row order, to the target's value
// where the row assigned it (a missing value counting as 0), else to the
// total the rows before it left, as the per-row path adds it; the new
// total is the target's value on the row. Each row's total, whether it ran the statement or not,
// goes to `totals`, for the driver to hand on. A row whose increment is
// neither a number nor missing goes to the per-row path: the totals after
// it are computed again once it has run.
void Statements::sum(const Op& op, const uint8_t* mask) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  run.statement_mask = mask;
  const uint32_t variable = std::get<RuntimeNameTarget>(op.sum->target).frame_variable;
  const uint32_t slot = plan.slot_of[variable];
  size_t index = 0;
  while (index < plan.sums.size() && plan.sums[index].slot != slot) ++index;
  TV_DEBUG_CHECK(index < plan.sums.size(), "a SUM statement the compiler listed");
  const Lane increment = Expressions{run}.value(op.sum->increment.frame_node, 0);
  const SlotRows rows = scratch.slot(slot);
  double* const values = rows.values;
  uint8_t* const forms = rows.forms;
  uint8_t* const set = rows.set;
  uint8_t* const kinds = rows.kinds;
  double* const totals = scratch.totals.lane(index);
  double total = scratch.sum_starts[index];
  for (int64_t i = 0; i < n; ++i) {
    if (status[i] == kEmitted && (mask == nullptr || mask[i] != 0)) {
      const uint8_t form = increment.f != nullptr ? increment.f[i] : increment.cf;
      if (form == kOther) {
        status[i] = kPerRow;
        run.clean = false;
      } else {
        const double x = form == kMissing ? 0.0 : increment.v != nullptr ? increment.v[i] : increment.c;
        // An assigned value is a number or missing (write_rows sends any
        // other to the per-row path).
        const double base = set[i] == 0 ? total : forms[i] == kMissing ? 0.0 : values[i];
        total = add_in_order(base, x);
        values[i] = total;
        forms[i] = kNumber;
        kinds[i] = kFloat;
        set[i] = 1;
      }
    }
    totals[i] = total;
  }
}

// Whether a block holds the accumulation of a RETAIN name, which runs over
// the chunk even where no row takes the block.
static bool holds_accumulation(const ChunkPlan& plan, const Block& body) {
  for (const Op& op : body) {
    if (op.kind == Op::Kind::Assign && op.root != kNone && plan.retained_of_node[op.root] != kNone) return true;
    if (op.kind == Op::Kind::Chain)
      for (const Branch& branch : op.branches)
        if (holds_accumulation(plan, branch.body)) return true;
  }
  return false;
}

void Statements::block(const Block& body, const uint8_t* mask, size_t level) {
  const int64_t n = run.rows_;
  uint8_t* const status = run.status_;
  for (const Op& op : body) {
    switch (op.kind) {
      case Op::Kind::Assign:
        if (plan.retained_of_node[op.root] != kNone) {
          RetainedRun{run}.accumulate(plan.retained_of_node[op.root], op.root, mask != nullptr ? mask : every_row(),
                                      true);
        } else {
          assign(op.root, plan.slot_of[op.target], mask);
        }
        break;
      case Op::Kind::AssignElement: assign(op.root, run.element_slot(op.target), mask); break;
      case Op::Kind::Subset: test(op.condition, mask); break;
      case Op::Kind::Delete:
        for (int64_t i = 0; i < n; ++i) {
          if (run.runs(mask, i)) {
            status[i] = kDropped;
            run.clean = false;
          }
        }
        break;
      case Op::Kind::Output: Outputs{run}.output(op, mask); break;
      case Op::Kind::Sum: sum(op, mask); break;
      case Op::Kind::Chain: {
        // A RETAIN name's reset, which its accumulation ran.
        if (op.branches.front().condition != kNone && plan.reset_of_node[op.branches.front().condition]) break;
        uint8_t* const pending = scratch.masks.lane(2 * level);
        uint8_t* const taken = scratch.masks.lane(2 * level + 1);
        const uint8_t* const m = mask != nullptr ? mask : every_row();
        uint8_t any_pending = running_rows(status, m, pending, false, n);
        bool any = any_pending != 0;
        for (const Branch& branch : op.branches) {
          if (!any) {
            // No row left for this branch: an accumulation in it still
            // carries r over the rows.
            if (holds_accumulation(plan, branch.body)) {
              std::memset(taken, 0, static_cast<size_t>(n));
              block(branch.body, taken, level + 1);
            }
            continue;
          }
          if (branch.condition == kNone) {
            // ELSE takes the rows still pending, as they are (some row
            // is); none is left for a branch after it.
            block(branch.body, pending, level + 1);
            any = false;
            continue;
          }
          const auto [any_taken, still] = test_branch(branch.condition, pending, taken);
          any = still;
          if (any_taken || holds_accumulation(plan, branch.body)) block(branch.body, taken, level + 1);
        }
        break;
      }
      case Op::Kind::Loop: {
        TV_DEBUG_CHECK(op.chunk_loop != kNone, "a loop the compiler took");
        const ChunkPlan::Loop& loop = plan.loops[op.chunk_loop];
        if (loop.last < loop.first) break;
        for (int64_t k = loop.first;; ++k) {
          // Once every row has left (deleted, or gone to the per-row
          // path), the iterations left have nothing to do.
          if (!run.clean) {
            bool any = false;
            for (int64_t i = 0; i < n && !any; ++i) any = run.runs(mask, i);
            if (!any) break;
          }
          scratch.loop_current[op.chunk_loop] = k;
          store_counter(loop.counter, static_cast<double>(k), mask);
          block(op.body, mask, level);
          if (k == loop.last) break;
          if (run.interrupts != nullptr && run.interrupts->poll(static_cast<uint64_t>(n))) {
            run.every_row_per_row();
            break;
          }
        }
        break;
      }
      case Op::Kind::Array: {
        // The definition becomes current as define_array() makes it.
        bool any = false;
        for (int64_t i = 0; i < n; ++i) any |= run.runs(mask, i);
        ArrayName& array = step.arrays[op.target];
        if (!any || array.current == op.root) break;
        const ArrayDefinition& definition = step.array_definitions[op.root];
        array.current = op.root;
        array.slots = definition.slots.data();
        array.size = definition.slots.size();
        array.bound = static_cast<double>(array.size) + 1.0;
        break;
      }
      case Op::Kind::Stop:
      case Op::Kind::Fail:
      case Op::Kind::ExactChain:
      case Op::Kind::Special: TV_DEBUG_CHECK(false, "a statement the compiler took"); break;
    }
  }
}


}  // namespace tarnvel::frame::chunk
