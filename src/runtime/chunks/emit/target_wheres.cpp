// Each target's WHERE= over the rows that reach it (emit.h), by dataset
// WHERE='s rules: comparisons with the literal, missing-value tests, AND
// and OR that stop at the operand that decides, NOT; at each of the
// target's positions for a target a row may reach more than once. Writes
// the targets' passes and the chunk's status (rows a WHERE= cannot decide
// go to the per-row path).
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/chunks/emit/emit.h"

namespace tarnvel::frame::chunk {

namespace {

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
Lane where_lane(const ChunkPlan& plan, const ChunkBinding& batch, const ChunkScratch& scratch,
                const ChunkPlan::Target& target, uint32_t variable, int64_t n, LaneCopy& copy) {
  const uint32_t slot = plan.slot_of[variable];
  TV_DEBUG_CHECK(slot != kNone, "a name a WHERE= the compiler took reads");
  const BoundColumn& column = batch.columns[slot];
  if (plan.slots[slot].written) {
    const TargetSlotRows at = target_slot_rows(plan, scratch, target, slot);
    const Lane lane = rows_lane(at.rows.values, at.rows.forms, at.rows.kinds);
    return at.snapshot ? lane : spread(lane, target.reaches, n, copy);
  }
  switch (column.kind) {
    case BoundColumn::Kind::Missing: return constant(0, kMissing);
    case BoundColumn::Kind::Unbound:
    case BoundColumn::Kind::Text:
    case BoundColumn::Kind::LargeText:
    case BoundColumn::Kind::Dictionary:
    case BoundColumn::Kind::Date32:
    case BoundColumn::Kind::Other: return constant(0, kOther);
    case BoundColumn::Kind::Int8:
    case BoundColumn::Kind::Int16:
    case BoundColumn::Kind::Int32:
    case BoundColumn::Kind::Int64:
    case BoundColumn::Kind::UInt8:
    case BoundColumn::Kind::UInt16:
    case BoundColumn::Kind::UInt32:
    case BoundColumn::Kind::UInt64:
    case BoundColumn::Kind::Float32:
    case BoundColumn::Kind::Float64:
    case BoundColumn::Kind::Bool: break;  // loaded
  }
  Lane lane;
  lane.v = scratch.slot_lanes[slot].v;
  lane.f = scratch.slot_lanes[slot].f;
  return spread(lane, target.reaches, n, copy);
}

struct WhereRows {
  std::vector<uint8_t> t, other;
};

// WHERE= node `at` over the chunk's `n` rows, at the target's positions:
// its truth, and the positions where it would fail.
WhereRows where_rows(const FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch,
                     const ChunkScratch& scratch, const ChunkPlan::Target& target, uint32_t at, int64_t n) {
  const WhereNode& node = step.where_nodes[at];
  const int64_t positions = n * target.reaches;
  WhereRows result{std::vector<uint8_t>(static_cast<size_t>(positions), 0),
                   std::vector<uint8_t>(static_cast<size_t>(positions), 0)};
  switch (node.kind) {
    case WhereNode::Kind::Compare:
    case WhereNode::Kind::Null: {
      LaneCopy copy;
      const Lane lane = where_lane(plan, batch, scratch, target, node.variable, n, copy);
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
        const WhereRows decided = where_rows(step, plan, batch, scratch, target, operand, n);
        for (int64_t i = 0; i < positions; ++i) {
          if (result.other[i] != 0 || result.t[i] != asked) continue;
          result.other[i] = decided.other[i];
          result.t[i] = decided.t[i];
        }
      }
      return result;
    }
    case WhereNode::Kind::Not: {
      WhereRows operand = where_rows(step, plan, batch, scratch, target, node.operands[0], n);
      for (uint8_t& t : operand.t) t ^= 1;
      return operand;
    }
  }
  return result;
}

}  // namespace

void test_target_wheres(const FrameStep& step, const ChunkPlan& plan, const ChunkBinding& batch,
                        ChunkScratch& scratch) {
  const size_t layout = static_cast<size_t>(step.layout - step.layouts.data());
  const int64_t n = scratch.end - scratch.start;
  uint8_t* const status = scratch.status.data();
  for (const ChunkPlan::Target& target : plan.targets) {
    const uint32_t root = target.where[layout];
    if (root == kNone) continue;
    // At each of the target's positions (row i's from i * reaches).
    const WhereRows decided = where_rows(step, plan, batch, scratch, target, root, n);
    const uint8_t* const reached = scratch.reached.lanes(plan.marks_lane(target), target.reaches);
    uint8_t* const passes = scratch.passes.lanes(plan.marks_lane(target), target.reaches);
    if (!target.repeated()) {
      std::memcpy(passes, decided.t.data(), static_cast<size_t>(n));
      // Rows the WHERE= cannot decide are few: mostly there are none.
      const uint8_t* const other = decided.other.data();
      uint8_t any_other = 0;
      for (int64_t i = 0; i < n; ++i) any_other |= other[i];
      if (any_other == 0) continue;
      const bool implicit = target.implicit;  // in a local: a byte stored could otherwise change it
      for (int64_t i = 0; i < n; ++i) {
        const bool reaching = implicit ? status[i] == kEmitted
                                       : reached[i] != 0 && status[i] != kPerRow;
        if (reaching && other[i] != 0) status[i] = kPerRow;
      }
      continue;
    }
    const int64_t reaches = target.reaches;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t p = i * reaches; p < (i + 1) * reaches; ++p) {
        if (reached[p] != 0 && status[i] != kPerRow && decided.other[p] != 0)
          status[i] = kPerRow;
        passes[p] = decided.t[p];
      }
    }
  }
}


}  // namespace tarnvel::frame::chunk
