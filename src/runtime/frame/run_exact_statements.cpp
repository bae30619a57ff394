// The runner's exact statements: the failures of deferred statements and
// actions and of malformed blocks, where a row reaches them, and IF chains
// with a deferred ELSE IF or ELSE or a THEN DO or ELSE DO without its END,
// walked as the statement executor walks them. Writes `error`; runs the
// branches' blocks through run().
#include "runtime/frame/runner.h"

namespace tarnvel::frame {

// The operations run() leaves to this file.
Flow FrameRunner::run_exact(const Op& op) {
  if (op.kind == Op::Kind::Fail) return fail_with(op.failure);
  return exact_chain(op);
}

Flow FrameRunner::fail_with(uint32_t failure) {
  error = step.failures[failure];
  return Flow::Failed;
}

// After a taken branch, the ELSE IF statements that follow are still passed
// over (a missing END fails there too), and the chain ends after the first
// ELSE IF once a branch deleted the row or stopped the step; a deferred
// ELSE IF fails only when no branch was taken.
Flow FrameRunner::exact_chain(const Op& op) {
  bool taken = false;
  Flow pending = Flow::Next;
  for (size_t k = 0; k < op.branches.size(); ++k) {
    const Branch& branch = op.branches[k];
    switch (branch.role) {
      case Branch::Role::If: {
        if (!taken) {
          const int truth = quick_condition(branch.condition, branch.quick);
          if (truth < 0) return Flow::Failed;
          if (branch.failure != kNone) return fail_with(branch.failure);
          if (truth == 1) {
            taken = true;
            pending = run(branch.body);
            if (pending == Flow::Failed) return pending;
          }
        } else if (branch.failure != kNone) {
          return fail_with(branch.failure);
        }
        if (k > 0 && pending != Flow::Next) return pending;
        break;
      }
      case Branch::Role::DeferredElseIf:
        if (!taken) return fail_with(branch.failure);
        break;
      case Branch::Role::Else:
        if (branch.failure != kNone) return fail_with(branch.failure);
        return taken ? pending : run(branch.body);
      case Branch::Role::DeferredElse:
        if (!taken) return fail_with(branch.failure);
        return pending;
    }
  }
  return pending;
}

}  // namespace tarnvel::frame
