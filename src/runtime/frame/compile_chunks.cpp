// The compiler's side of running straight-line statements a chunk of rows
// at a time (chunk_program.h): whether the step's program qualifies, and
// the slots of the names its values read and its assignments write, the
// loops it runs an iteration at a time and the elements their counters
// pick. It reads the compiled blocks, nodes and tapes and writes only
// FrameStep::chunks and the loops' Op::chunk_loop; a step that does not
// qualify runs row by row as before.
#include <algorithm>
#include <variant>

#include "runtime/frame/compiler.h"
#include "runtime/statement_executor.h"

namespace tarnvel::frame {

namespace {

// The most iterations of a loop the chunks run: a longer loop over a
// short body would spend the chunk's rows on an iteration at a time for
// little gain.
constexpr uint64_t kMaxLoopIterations = 4096;

struct ChunkCheck {
  FrameStep& step;
  ChunkProgram& chunks;
  // The chunked loops around the statement being checked, innermost last.
  std::vector<uint32_t> enclosing;
  // Per array: defined by the only ARRAY statement of its name, which ran
  // (outside every IF body and loop) before the statement being checked,
  // so that the definition is the same wherever the chunk reads it.
  std::vector<uint8_t> defined;

  uint32_t slot(uint32_t variable) {
    if (chunks.slot_of[variable] == kNone) {
      chunks.slot_of[variable] = static_cast<uint32_t>(chunks.slots.size());
      chunks.slots.push_back(ChunkProgram::Slot{variable, false, false});
    }
    return chunks.slot_of[variable];
  }

  bool is_counter(uint32_t variable) const {
    for (uint32_t loop : enclosing)
      if (chunks.slots[chunks.loops[loop].counter].variable == variable) return true;
    return false;
  }

  // An element reference (or dim()) the chunk resolves: its array defined
  // as `defined` says, and an index that is the counter of an enclosing
  // chunked loop whose iterations stay within the array's positions, each
  // of them a frame variable other than a counter. `store`: the reference
  // is an element target.
  bool element(uint32_t index, bool store, bool runs) {
    const ElementRef& ref = step.elements[index];
    if (!defined[ref.array]) return false;
    const ArrayName& array = step.arrays[ref.array];
    const ArrayDefinition& definition = step.array_definitions[array.definitions.front()];
    ChunkProgram::Element& resolved = chunks.element_refs[index];
    if (ref.dim) {
      if (store) return false;
      resolved.dim = true;
      resolved.size = static_cast<double>(definition.slots.size());
      return true;
    }
    if (!ref.leaf || ref.index.code != NumberStep::Code::Variable) return false;
    uint32_t loop = kNone;
    for (auto it = enclosing.rbegin(); it != enclosing.rend(); ++it) {
      if (chunks.slots[chunks.loops[*it].counter].variable == ref.index.index) {
        loop = *it;
        break;
      }
    }
    if (loop == kNone) return false;
    const ChunkProgram::Loop& bounds = chunks.loops[loop];
    for (const ArraySlot& element : definition.slots)
      if (element.kind != ArraySlot::Kind::Variable || is_counter(element.index)) return false;
    // Every position an element target may pick is written (as the
    // compiler marks them): the chunk keeps each of them in a slot.
    if (store) {
      for (const ArraySlot& element : definition.slots) chunks.slots[slot(element.index)].written = true;
    }
    resolved.loop = loop;
    resolved.slots.assign(definition.slots.size(), kNone);
    if (bounds.last < bounds.first) return true;  // never reached
    // An index out of bounds fails with the per-row path's text.
    if (bounds.first < 1 || bounds.last > static_cast<int64_t>(definition.slots.size())) return false;
    for (int64_t position = bounds.first; position <= bounds.last; ++position) {
      const uint32_t s = slot(definition.slots[static_cast<size_t>(position - 1)].index);
      resolved.slots[static_cast<size_t>(position - 1)] = s;
      if (store) {
        if (runs) chunks.slots[s].always_written = true;
      } else {
        chunks.slots[s].read = true;
      }
    }
    return true;
  }

  // A tape of constants and names only: no automatic variable (its value
  // changes from row to row in ways the chunk does not follow), no
  // constant that is not a number or missing (every row would need the
  // per-row path); elements and dim() as element() takes them.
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
        case NumberStep::Code::Element:
          if (!element(s.index, false, false)) return false;
          ++top;
          break;
        case NumberStep::Code::Automatic: return false;
        case NumberStep::Code::Negate: break;
        case NumberStep::Code::Binary:
        case NumberStep::Code::Compare: --top; break;
        default: return false;  // other rows, lag queues
      }
      chunks.depth = std::max(chunks.depth, top);
    }
    return true;
  }

  // A value the chunk computes: a tape, a constant that is a number or
  // missing, a name, an element or dim() as element() takes them, or the
  // negation of one of these.
  bool value(uint32_t index) {
    if (index == kNone) return false;
    const Node& node = step.nodes[index];
    if (node.arithmetic) return tape(node);
    switch (node.op) {
      case NodeOp::Literal: return node.literal_form != NumberForm::Other;
      case NodeOp::Variable: chunks.slots[slot(node.a)].read = true; return true;
      case NodeOp::Element:
      case NodeOp::Dim: return element(node.element, false, false);
      case NodeOp::Negate: return value(node.a);
      default: return false;
    }
  }

  // A condition: a comparison's tape, a value, or missing() of one leaf
  // (`quick`, when the statement has one) as the quick test decides it.
  bool condition(uint32_t index, const QuickTest* quick = nullptr) {
    if (index == kNone) return false;
    const Node& node = step.nodes[index];
    if (quick != nullptr && quick->missing != kNone && node.op == NodeOp::Call) {
      const NumberStep& leaf = step.tape[quick->missing];
      switch (leaf.code) {
        case NumberStep::Code::Constant: return leaf.form != NumberForm::Other;
        case NumberStep::Code::Variable: chunks.slots[slot(leaf.index)].read = true; return true;
        case NumberStep::Code::Element: return element(leaf.index, false, false);
        default: return false;
      }
    }
    if (node.comparison) return node.pure && tape(node);
    return value(index);
  }

  // A bound of a loop known before the first row: a number as written, or
  // dim() of an array `defined` holds.
  bool bound(const RuntimeExpression& expression, int64_t& out) {
    if (expression.frame_node == kNone) return false;
    const Node& node = step.nodes[expression.frame_node];
    if (node.op == NodeOp::Literal && node.literal_form == NumberForm::Number) {
      out = saturating_truncate(node.literal_number);
      return true;
    }
    if (node.op != NodeOp::Dim || !element(node.element, false, false)) return false;
    out = static_cast<int64_t>(chunks.element_refs[node.element].size);
    return true;
  }

  // `top`: outside every IF body and loop; `runs`: every row that reaches
  // the output runs the block's statements (no IF body, no loop that may
  // not run, around them).
  bool block(Block& body, size_t level, bool top, bool runs) {
    chunks.block_depth = std::max(chunks.block_depth, level + 1);
    for (Op& op : body) {
      switch (op.kind) {
        case Op::Kind::Assign: {
          if (op.target == kNone || op.root == kNone) return false;
          if (!value(op.root)) return false;
          if (is_counter(op.target)) return false;  // the per-row path follows the counter it writes
          ChunkProgram::Slot& target = chunks.slots[slot(op.target)];
          target.written = true;
          if (runs) target.always_written = true;
          break;
        }
        case Op::Kind::AssignElement:
          if (op.target == kNone || op.root == kNone || enclosing.empty()) return false;
          if (!value(op.root) || !element(op.target, true, runs)) return false;
          break;
        case Op::Kind::Subset:
          if (!condition(op.condition, &op.quick)) return false;
          break;
        case Op::Kind::Delete: break;
        case Op::Kind::Chain:
          for (Branch& branch : op.branches) {
            if (branch.condition != kNone && !condition(branch.condition, &branch.quick)) return false;
            if (!block(branch.body, level + 1, false, false)) return false;
          }
          break;
        case Op::Kind::Array: {
          if (!top) return false;
          // A name defined twice may change its definition from row to row.
          if (step.arrays[op.target].definitions.size() != 1) return false;
          defined[op.target] = 1;
          break;
        }
        case Op::Kind::Loop: {
          if (op.message != nullptr || op.loop == nullptr) return false;
          ChunkProgram::Loop loop;
          if (!op.loop->start || !op.loop->end || !bound(*op.loop->start, loop.first) || !bound(*op.loop->end, loop.last))
            return false;
          if (loop.last >= loop.first &&
              static_cast<uint64_t>(loop.last) - static_cast<uint64_t>(loop.first) >= kMaxLoopIterations)
            return false;
          const uint32_t counter = op.loop->frame_loop_variable;
          if (counter == kNone || is_counter(counter)) return false;
          loop.counter = slot(counter);
          chunks.slots[loop.counter].written = true;
          const bool iterates = loop.last >= loop.first;
          if (runs && iterates) chunks.slots[loop.counter].always_written = true;
          op.chunk_loop = static_cast<uint32_t>(chunks.loops.size());
          chunks.loops.push_back(loop);
          enclosing.push_back(op.chunk_loop);
          const bool taken = block(op.body, level, false, runs && iterates);
          enclosing.pop_back();
          if (!taken) return false;
          break;
        }
        default: return false;  // SUM, OUTPUT, STOP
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
  chunks.element_refs.resize(step.elements.size());
  ChunkCheck check{step, chunks, {}, std::vector<uint8_t>(step.arrays.size(), 0)};
  if (std::holds_alternative<RuntimeDeferred>(input.scan.step_where)) return;
  if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where)) {
    if (!check.condition(where->condition->frame_node)) return;
    chunks.where = where->condition->frame_node;
  }
  if (!check.block(step.program, 0, true, true)) return;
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
  chunks.zeros.assign(rows, 0);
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
