// The compiler's side of running straight-line statements a chunk of rows
// at a time (chunk_program.h): whether the step's program qualifies, and
// the slots of the names its values read and its assignments write. It reads
// the compiled blocks, nodes and tapes and writes only FrameStep::chunks;
// a step that does not qualify runs row by row as before.
#include <algorithm>
#include <variant>

#include "runtime/frame/compiler.h"

namespace tarnvel::frame {

namespace {

struct ChunkCheck {
  FrameStep& step;
  ChunkProgram& chunks;

  uint32_t slot(uint32_t variable) {
    if (chunks.slot_of[variable] == kNone) {
      chunks.slot_of[variable] = static_cast<uint32_t>(chunks.slots.size());
      chunks.slots.push_back(ChunkProgram::Slot{variable, false, false});
    }
    return chunks.slot_of[variable];
  }

  // A tape of constants and names only: no automatic variable (its value
  // changes from row to row in ways the chunk does not follow), no
  // constant that is not a number or missing (every row would need the
  // per-row path).
  bool tape(const Node& node) {
    if (node.tape_end == node.tape_begin) return false;
    size_t top = 0;
    for (uint32_t i = node.tape_begin; i < node.tape_end; ++i) {
      const NumberStep& s = step.tape[i];
      switch (s.code) {
        case NumberStep::Code::Constant:
          if (s.form == NumberForm::Other) return false;
          ++top;
          break;
        case NumberStep::Code::Variable:
          chunks.slots[slot(s.index)].read = true;
          ++top;
          break;
        case NumberStep::Code::Automatic: return false;
        case NumberStep::Code::Negate: break;
        case NumberStep::Code::Binary:
        case NumberStep::Code::Compare: --top; break;
        default: return false;  // array elements, other rows, lag queues
      }
      chunks.depth = std::max(chunks.depth, top);
    }
    return true;
  }

  // A value the chunk computes: a tape, a constant that is a number or
  // missing, a name, or the negation of one of these.
  bool value(uint32_t index) {
    if (index == kNone) return false;
    const Node& node = step.nodes[index];
    if (node.arithmetic) return tape(node);
    switch (node.op) {
      case NodeOp::Literal: return node.literal_form != NumberForm::Other;
      case NodeOp::Variable: chunks.slots[slot(node.a)].read = true; return true;
      case NodeOp::Negate: return value(node.a);
      default: return false;
    }
  }

  bool condition(uint32_t index) {
    if (index == kNone) return false;
    const Node& node = step.nodes[index];
    if (node.comparison) return node.pure && tape(node);
    return value(index);
  }

  bool block(const Block& body, size_t level) {
    chunks.block_depth = std::max(chunks.block_depth, level + 1);
    for (const Op& op : body) {
      switch (op.kind) {
        case Op::Kind::Assign: {
          if (op.target == kNone || op.root == kNone) return false;
          if (!value(op.root)) return false;
          ChunkProgram::Slot& target = chunks.slots[slot(op.target)];
          target.written = true;
          if (level == 0) target.always_written = true;
          break;
        }
        case Op::Kind::Subset:
          if (!condition(op.condition)) return false;
          break;
        case Op::Kind::Delete: break;
        case Op::Kind::Chain:
          for (const Branch& branch : op.branches) {
            if (branch.condition != kNone && !condition(branch.condition)) return false;
            if (!block(branch.body, level + 1)) return false;
          }
          break;
        default: return false;  // SUM, OUTPUT, STOP, DO loops
      }
    }
    return true;
  }
};

}  // namespace

void Compiler::chunk_program() {
  ChunkProgram& chunks = step.chunks;
  chunks = ChunkProgram();
  if (!step.retain_variables.empty() || !step.by.empty() || !step.outputs.empty() || step.row_failure) return;
  if (step.implicit_plan != kNone) {
    // A target with a counter, WHERE=, a failure or columns emitted the
    // general way takes its rows one by one.
    const TargetPlan& plan = step.plans[step.implicit_plan];
    if (!plan.failure.empty() || plan.collector == nullptr || plan.checked) return;
  }
  chunks.slot_of.assign(step.variables.size(), kNone);
  ChunkCheck check{step, chunks};
  if (std::holds_alternative<RuntimeDeferred>(input.scan.step_where)) return;
  if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where)) {
    if (!check.condition(where->condition->frame_node)) return;
    chunks.where = where->condition->frame_node;
  }
  if (!check.block(step.program, 0)) return;
  // Names whose reads take the exact road, or that an automatic variable
  // shadows, are read row by row.
  for (const ChunkProgram::Slot& slot : chunks.slots) {
    const Variable& v = step.variables[slot.variable];
    if (v.checked || v.shadow != kNone) return;
  }
  // Every name a row may write is written by the chunk's assignments (no
  // SUM target, DO variable or RETAIN name is left out of the slots).
  for (uint32_t written : step.written_variables) {
    const uint32_t slot = chunks.slot_of[written];
    if (slot == kNone || !chunks.slots[slot].written) return;
  }
  const size_t rows = static_cast<size_t>(ChunkProgram::kRows);
  chunks.columns.resize(chunks.slots.size());
  chunks.values.resize(chunks.slots.size() * rows);
  chunks.forms.resize(chunks.slots.size() * rows);
  chunks.set.resize(chunks.slots.size() * rows);
  chunks.integers.resize(chunks.slots.size() * rows);
  chunks.stack_values.resize(chunks.depth * rows);
  chunks.stack_forms.resize(chunks.depth * rows);
  chunks.spread_values.resize(2 * rows);
  chunks.spread_forms.resize(2 * rows);
  chunks.masks.resize(2 * chunks.block_depth * rows);
  chunks.status.resize(rows);
  chunks.codes.resize(rows);
  chunks.number_forms.assign(rows, static_cast<uint8_t>(NumberForm::Number));
  chunks.ones.assign(rows, 1);
  chunks.rows.resize(rows);
  chunks.elements.resize(rows);
  chunks.numbers.resize(rows);
  chunks.missing.resize(rows);
  chunks.lane_values.resize(chunks.slots.size());
  chunks.lane_forms.resize(chunks.slots.size());
  chunks.lane_integers.resize(chunks.slots.size());
  chunks.enabled = true;
}

}  // namespace tarnvel::frame
