// The runner's statements: run() over a block, assignments, SUM, OUTPUT
// (through emit()), conditions of IF chains and subsetting IFs, and
// iterative DO loops. The numeric assignment and the quick condition tests
// are inline in runner.h. Writes variables, SUM accumulators and `error`.
#include <optional>
#include <string>

#include "expressions/conversions.h"
#include "runtime/frame/runner.h"
#include "runtime/statement_executor.h"
#include "support/internal_failure.h"

namespace tarnvel::frame {

inline Flow FrameRunner::failure(std::string message) {
  error = std::move(message);
  return Flow::Failed;
}

inline Flow FrameRunner::assign(const Op& op) {
  const uint32_t root = op.root;
  const payload::Assign& assign = *op.assign;
  const RuntimeValue* value = evaluate(root);
  if (value == nullptr) {
    if (op.wrap)
      error = "assignment expression failed: '" + statement_snippet(assign.value, *op.statement) + "': " + error;
    return Flow::Failed;
  }
  write(op.target, root, value);
  return Flow::Next;
}

inline Flow FrameRunner::sum(const payload::Sum& sum) {
  const auto& target = std::get<RuntimeNameTarget>(sum.target);
  const RuntimeValue* increment_value = evaluate(sum.increment.frame_node);
  if (increment_value == nullptr) return Flow::Failed;
  double increment = 0.0;
  if (!increment_value->is_null() && !plain_number(*increment_value, increment)) {
    Result<double> converted = coerce_to_number(*increment_value, kNumericCoercion);
    if (!converted.ok())
      return failure("SUM statement target '" + target.name +
                     "' requires a numeric increment: " + converted.error());
    increment = converted.value();
  }
  std::optional<double>& accumulator = step.sums[step.sum_of_variable[target.frame_variable]];
  Variable& v = step.variables[target.frame_variable];
  // A name that shadows an automatic variable reads its value.
  if (v.shadow == kNone && v.state == VarState::Failing) return failure(sum_failure(v, target.name));
  const RuntimeValue& value = v.shadow == kNone ? *read(v) : step.automatics[v.shadow];
  double base = 0.0;
  if (value.is_null()) {
    // An owned column not written in this row carries the total on.
    if (v.state == VarState::Placeholder) base = accumulator.value_or(0.0);
  } else if (!plain_number(value, base)) {
    Result<double> converted = coerce_to_number(value, kNumericCoercion);
    if (!converted.ok())
      return failure("SUM statement target '" + target.name +
                     "' requires a numeric target value: " + converted.error());
    base = converted.value();
  }
  // `target + increment;`: the target's NaN first, as the general loop adds it.
  const double total = add_in_order(base, increment);
  accumulator = total;
  write_number(target.frame_variable, total);
  return Flow::Next;
}

inline Flow FrameRunner::output(const payload::Output& output) {
  for (uint32_t plan : step.outputs[output.frame_output].plans) {
    Status emitted = emit(plan);
    if (!emitted.ok()) return failure(std::move(emitted).error());
  }
  return Flow::Next;
}

// -1 after a failure, else 0 or 1.
int FrameRunner::condition(uint32_t node) {
  const Node& compiled = step.nodes[node];
  if (compiled.op == NodeOp::Automatic) {
    // FIRST. and LAST. flags, IN= variables...
    if (const auto* b = std::get_if<bool>(&step.automatics[compiled.a].v)) return *b ? 1 : 0;
  } else if (compiled.pure && compiled.comparison) {
    const int truth = compare_numbers(compiled);
    if (truth >= 0) return truth;
  }
  const RuntimeValue* value = evaluate(node);
  if (value == nullptr) return -1;
  if (const auto* b = std::get_if<bool>(&value->v)) return *b ? 1 : 0;
  Result<bool> truth = truth_of(*value);
  if (!truth.ok()) {
    error = std::move(truth).error();
    return -1;
  }
  return truth.value() ? 1 : 0;
}

inline bool FrameRunner::loop_bound(const RuntimeExpression& bound, double& out) {
  const RuntimeValue* value = evaluate(bound.frame_node);
  if (value == nullptr) return false;
  if (plain_number(*value, out)) return true;
  Result<double> converted = coerce_to_number(*value, kNumericCoercion);
  if (!converted.ok()) {
    error = std::move(converted).error();
    return false;
  }
  out = converted.value();
  return true;
}

// An iterative DO loop; kElements: its body reads array elements and runs
// inline, in loop_elements().
template <bool kElements>
[[gnu::always_inline]] inline Flow FrameRunner::loop_ops(const Op& op) {
  const payload::Do& loop = *op.loop;
  int64_t first = op.first, last = op.last;
  if (!op.constant_bounds) {
    double start = 0, end = 0;
    if (!loop_bound(*loop.start, start) || !loop_bound(*loop.end, end)) return Flow::Failed;
    first = saturating_truncate(start);
    last = saturating_truncate(end);
  }
  if (last < first) return Flow::Next;
  if (op.message != nullptr) [[unlikely]] return failure(*op.message);  // a blank variable
  Variable& counter = step.variables[loop.frame_loop_variable];
  for (int64_t n = first;; ++n) {
    store_number(counter.value, static_cast<double>(n));
    counter.state = VarState::Written;
    const Flow flow = kElements ? run_ops<true>(op.body) : run(op.body);
    if (flow != Flow::Next) return flow;
    if (n == last) break;  // also ends a loop whose bound is the largest integer
    // A loop may run long on one row: the user's interrupt ends it (the
    // call then raises it, whatever the row's failure says).
    if (interrupts.poll()) [[unlikely]] return failure(kInterruptedText);
  }
  return Flow::Next;
}

inline Flow FrameRunner::loop(const Op& op) {
  if (op.elements) return loop_elements(op);
  return loop_ops<false>(op);
}

// The statements run<true> calls rather than expands (see run()).
[[gnu::noinline]] Flow FrameRunner::run_outlined(const Op& op) {
  switch (op.kind) {
    case Op::Kind::Assign: return assign(op);
    case Op::Kind::Sum: return sum(*op.sum);
    case Op::Kind::Output: return output(*op.output);
    case Op::Kind::Loop: return loop(op);
    // run<true> calls it for the four above only (run_ops).
    case Op::Kind::Delete:
    case Op::Kind::Stop:
    case Op::Kind::Chain:
    case Op::Kind::Subset:
    case Op::Kind::Fail:
    case Op::Kind::ExactChain:
    case Op::Kind::Special:
    case Op::Kind::AssignElement:
    case Op::Kind::Array: break;
  }
  internal_failure("run_outlined() of an operation run_ops() runs itself");
}

// A block's operations in order (run() and run_elements()).
template <bool kElements>
[[gnu::always_inline]] inline Flow FrameRunner::run_ops(const Block& block) {
  for (const Op& op : block) {
    Flow flow = Flow::Next;
    if constexpr (kElements) {
      // A loop body's commonest statements, before the dispatch.
      if (op.kind == Op::Kind::Assign) {
        if (!assign_number<true>(op) && (flow = run_outlined(op)) != Flow::Next) return flow;
        continue;
      }
      if (op.kind == Op::Kind::AssignElement) {
        if (!assign_constant_element(op) && (flow = assign_element(op)) != Flow::Next) return flow;
        continue;
      }
      if (op.kind == Op::Kind::Chain && op.branches.size() == 1) {
        // IF ... THEN ... without ELSE.
        const Branch& branch = op.branches.front();
        const int taken = quick_condition<true>(branch.condition, branch.quick);
        if (taken < 0) return Flow::Failed;
        if (taken == 1 && (flow = run_elements(branch.body)) != Flow::Next) return flow;
        continue;
      }
    }
    switch (op.kind) {
      case Op::Kind::Assign:
        if (!assign_number<kElements>(op)) flow = kElements ? run_outlined(op) : assign(op);
        break;
      case Op::Kind::Sum: flow = kElements ? run_outlined(op) : sum(*op.sum); break;
      case Op::Kind::Output: flow = kElements ? run_outlined(op) : output(*op.output); break;
      case Op::Kind::Delete: return Flow::Deleted;
      case Op::Kind::Stop: return Flow::Stopped;
      case Op::Kind::Subset: {
        const int keep = quick_condition<kElements>(op.condition, op.quick);
        if (keep < 0) return Flow::Failed;
        if (keep == 0) return Flow::Deleted;
        break;
      }
      case Op::Kind::Chain:
        for (const Branch& branch : op.branches) {
          if (branch.condition != kNone) {
            const int taken = quick_condition<kElements>(branch.condition, branch.quick);
            if (taken < 0) return Flow::Failed;
            if (taken == 0) continue;
          }
          flow = kElements ? run_elements(branch.body) : run(branch.body);
          break;
        }
        break;
      case Op::Kind::Loop: flow = kElements ? run_outlined(op) : loop(op); break;
      case Op::Kind::AssignElement: flow = assign_element(op); break;
      case Op::Kind::Array: define_array(op); break;
      case Op::Kind::Fail:
      case Op::Kind::ExactChain: [[unlikely]] flow = run_exact(op); break;
      case Op::Kind::Special: [[unlikely]] flow = special(op); break;
    }
    if (flow != Flow::Next) return flow;
  }
  return Flow::Next;
}

Flow FrameRunner::run(const Block& block) { return run_ops<false>(block); }

// The body of a loop that reads array elements: run()'s work with the
// elements of its two-leaf tests and assignments read inline, and the other
// statements called (run_outlined), so that flattening it keeps every read
// of the iteration in one function.
[[gnu::flatten]] Flow FrameRunner::run_elements(const Block& block) { return run_ops<true>(block); }

// A loop whose body reads array elements: its iterations run the body in
// place, without a call each.
[[gnu::flatten]] Flow FrameRunner::loop_elements(const Op& op) { return loop_ops<true>(op); }

}  // namespace tarnvel::frame
