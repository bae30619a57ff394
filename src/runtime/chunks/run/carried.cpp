// What a row leaves the rows after it, between the chunks and the per-row
// path (run.h): SUM totals, RETAIN values and lag() queues, taken as a
// chunk begins from where the per-row path (or the chunk before) left
// them, and handed back after the chunk's rows that went to their
// targets, as those rows left them; and a row's value as the per-row path
// holds it, in a variable, and as a slot's row holds it. Writes the
// scratch, and, handing back, FrameStep::sums, FrameStep::retained, the
// RETAIN names' variables and the lag() queues.
#include <algorithm>
#include <optional>

#include "calendar/civil_date.h"
#include "expressions/lag_queues.h"
#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {

void store_lane_value(const ChunkScratch& scratch, RuntimeValue& out, double x, uint8_t form, uint8_t kind) {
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
    case kDate: out.v.emplace<Date>(Date{static_cast<int32_t>(x + calendar::kUnixEpochDayNumber)}); break;
    case kText: {
      const std::string_view text = scratch.text_views[static_cast<size_t>(x)];
      if (auto* held = std::get_if<std::string>(&out.v)) {
        held->assign(text);
      } else {
        out.v.emplace<std::string>(text);
      }
      break;
    }
    default: store_number(out, x); break;
  }
}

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

// A RETAIN name's value as the per-row path left it (in place where it
// carries it, else saved), as a slot's row holds one; false for a value no
// slot holds.
bool retained_start(const FrameStep& step, const ChunkPlan::Retained& retained, ChunkScratch::Retained& carried) {
  const Variable& v = step.variables[retained.variable];
  const std::optional<RuntimeValue>& saved = step.retained[retained.entries.front()];
  const RuntimeValue* value = v.carried ? &v.value : saved ? &*saved : nullptr;
  return lane_value_of(value, carried.start, carried.start_form, carried.start_kind);
}

// The values a lag() call's queue holds, oldest first, as the chunk starts
// from them; false where one is a value no slot holds.
bool lag_start(const ChunkPlan::Lag& call, const LagQueue& queue, ChunkScratch::Lag& lag) {
  lag.held = 0;
  const size_t size = queue.slots.size();
  for (size_t k = 0; k < size; ++k) {
    // A full queue's oldest value is the one the next push hands out.
    const RuntimeValue& value = queue.slots[size == call.distance ? (queue.oldest + k) % size : k];
    if (!lane_value_of(&value, lag.values[k], lag.forms[k], lag.kinds[k])) return false;
  }
  lag.held = size;
  return true;
}

}  // namespace

bool start_carried(FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch, ChunkScratch& scratch) {
  bool held = true;
  const int64_t n = scratch.end - scratch.start;
  // Each total as it starts, on every row until a SUM runs (one in an IF
  // body that no row of the chunk takes does not run at all).
  for (size_t k = 0; k < plan.sums.size(); ++k) {
    const double start = step.sums[plan.sums[k].accumulator].value_or(0.0);
    scratch.sum_starts[k] = start;
    double* const totals = scratch.totals.lane(k);
    std::fill(totals, totals + n, start);
  }
  // Each RETAIN name as the row before the chunk left it; a value no slot
  // holds (a text, an integer beyond 2^53) sends the chunk's first row to
  // the per-row path.
  for (size_t k = 0; k < plan.retains.size(); ++k)
    if (!retained_start(step, plan.retains[k], scratch.retains[k])) held = false;
  // A queue several calls share is held by its first.
  for (size_t k = 0; k < plan.lags.size(); ++k)
    if (plan.owns_queue(plan.lags[k]) && !lag_start(plan.lags[k], *batch.queues[k], scratch.lags[k])) held = false;
  return held;
}

void hand_back_carried(FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch,
                       const ChunkScratch& scratch, int64_t first, int64_t next) {
  if (next <= first) return;
  const size_t last = static_cast<size_t>(next - 1 - scratch.start);
  for (size_t k = 0; k < plan.sums.size(); ++k) step.sums[plan.sums[k].accumulator] = scratch.totals.lane(k)[last];
  // A RETAIN name's value as the per-row path saves it.
  for (const ChunkPlan::Retained& retained : plan.retains) {
    const ConstSlotRows rows = scratch.slot(retained.slot);
    RuntimeValue value;
    store_lane_value(scratch, value, rows.values[last], rows.forms[last], rows.kinds[last]);
    for (const uint32_t entry : retained.entries) step.retained[entry] = value;
    step.variables[retained.variable].carried = false;
  }
  // A lag() call's queue: the last `distance` of the values it held and
  // those the finished rows pushed, oldest first.
  for (size_t k = 0; k < plan.lags.size(); ++k) {
    const ChunkPlan::Lag& call = plan.lags[k];
    if (!plan.owns_queue(call)) continue;  // its owner's queue
    const ChunkScratch::Lag& lag = scratch.lags[k];
    const size_t total = lag.held + (lag.evaluated ? lag.pushes[last] : 0);
    const size_t size = std::min<size_t>(total, static_cast<size_t>(call.distance));
    LagQueue& queue = *batch.queues[k];
    queue.slots.resize(size);
    for (size_t j = 0; j < size; ++j) {
      const size_t at = total - size + j;
      store_lane_value(scratch, queue.slots[j], lag.values[at], lag.forms[at], lag.kinds[at]);
    }
    queue.oldest = 0;
  }
}

}  // namespace tarnvel::frame::chunk
