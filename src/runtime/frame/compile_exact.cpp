// The compiler's exact road: what the frame loop runs the way the general
// loop's evaluator and statement executor run it, since nothing faster
// gives the same values, failures and order. Reads that must be checked
// (nested cells, columns that fail to decode, names ending in a dot) and
// the operators whose operands they are, and the binary operators whose
// right operand's lookup may fail (a blank name, a column that does not
// decode) before their left operand is evaluated; concatenation chains as
// one node of N parts; deferred and malformed statements as failures where
// a row reaches them; IF chains with deferred branches or a missing END. Writes
// FrameStep's nodes, failures and the blocks it is handed; called from
// the passes of compile_expressions.cpp, compile_statements.cpp and
// compile.cpp. The runner's side is run_exact_reads.cpp and
// run_exact_statements.cpp.
#include <string>
#include <utility>
#include <vector>

#include "expressions/functions/function_name.h"
#include "runtime/frame/compiler.h"
#include "runtime/statement_executor.h"

namespace tarnvel::frame {

// --- reads ---------------------------------------------------------------------

namespace {

bool concat_call(const CallExpr& call) {
  return call.arguments.size() == 2 && LoweredFunctionName(call.name).equals("__dsl_concat__");
}

}  // namespace

bool Compiler::is_concat(const CallExpr& call) { return concat_call(call); }

// A concatenation arrives as a left fold of two-argument calls, as deep as
// it has parts: one node of all the parts, in the order they are read
// (the leftmost first), whose evaluation walks them in a loop.
uint32_t Compiler::concat_chain(const CallExpr& top, size_t depth) {
  std::vector<const CallExpr*> spine;
  const CallExpr* level = &top;
  const Expression* leftmost = nullptr;
  while (true) {
    spine.push_back(level);
    leftmost = level->arguments[0].get();
    const auto* inner = std::get_if<CallExpr>(&leftmost->node);
    if (inner == nullptr || !concat_call(*inner)) break;
    level = inner;
  }
  Node node;
  node.op = NodeOp::Concat;
  node.text = &top.name;
  node.builtin.emplace(top.name);
  node.arguments.push_back(expression(*leftmost, depth + 1));
  for (size_t k = spine.size(); k-- > 0;) node.arguments.push_back(expression(*spine[k]->arguments[1], depth + 1));
  node.argument_values.resize(2);
  classify(node);
  return add_node(std::move(node));
}

// A name read by the exact rules: the node reads it as the general
// evaluator reads a name.
bool Compiler::checked_name(uint32_t index) const {
  const Node& node = step.nodes[index];
  return node.op == NodeOp::Checked && node.checked_op == NodeOp::Variable;
}

// A literal or a name: an operand that the general evaluator resolves in
// place rather than evaluating it (resolve_operand).
bool Compiler::simple_operand(uint32_t index) const {
  const Node& node = step.nodes[index];
  return node.op == NodeOp::Literal || node.op == NodeOp::Variable || node.op == NodeOp::Automatic ||
         checked_name(index);
}

// A name whose lookup may fail: a blank name, or one whose column fails to
// decode in some batch.
bool Compiler::failing_lookup(uint32_t index) const {
  const Node& node = step.nodes[index];
  return node.blank_name || (checked_name(index) && step.variables[node.a].undecodable);
}

// A literal, an automatic variable or a name read without checks: an
// operand whose reading cannot fail.
bool Compiler::plain_operand(uint32_t index) const {
  const NodeOp op = step.nodes[index].op;
  return op == NodeOp::Literal || op == NodeOp::Variable || op == NodeOp::Automatic;
}

// After the layouts: the names whose variables some source binds nested,
// or whose columns fail to decode in some batch, are read by the exact
// rules, and so are the operators that resolve them as operands. Children
// come before their parents in the node array, so one pass sees each
// child changed before its parent.
//
// The general evaluator looks up a binary operator's operand names before
// it evaluates either operand: a right operand whose lookup fails (a blank
// name, a column that does not decode) fails before a left operand that
// is not a name or literal is evaluated, or a name's nested cell fails.
// Such operators are Checked with `right_first`; the others, and every
// operator over names that always read, keep their road.
void Compiler::check_reads() {
  for (uint32_t index = 0; index < step.nodes.size(); ++index) {
    Node& node = step.nodes[index];
    switch (node.op) {
      case NodeOp::Variable:
        if (step.variables[node.a].checked) {
          node.checked_op = NodeOp::Variable;
          node.op = NodeOp::Checked;
        }
        break;
      case NodeOp::Binary:
        if (simple_operand(node.a) && simple_operand(node.b) && (checked_name(node.a) || checked_name(node.b))) {
          node.checked_op = NodeOp::Binary;
          node.op = NodeOp::Checked;
        } else if (failing_lookup(node.b) && !plain_operand(node.a)) {
          node.checked_op = NodeOp::Binary;
          node.op = NodeOp::Checked;
          node.right_first = true;
        }
        break;
      case NodeOp::Not:
      case NodeOp::Negate:
        if (node.simple_operand && checked_name(node.a)) {
          node.checked_op = node.op;
          node.op = NodeOp::Checked;
        }
        break;
      // Nodes that read no name as an operand of their own, or read their
      // arguments by evaluating them (each a node of its own, checked above).
      case NodeOp::Literal:
      case NodeOp::Automatic:
      case NodeOp::Call:
      case NodeOp::Deferred:
      case NodeOp::Checked:
      case NodeOp::Concat:
      case NodeOp::SiteCall:
      case NodeOp::OtherRow:
      case NodeOp::Element:
      case NodeOp::ArrayCall:
      case NodeOp::Dim:
      case NodeOp::Vname: break;
    }
  }
}

// --- statements ----------------------------------------------------------------

uint32_t Compiler::failure_text(std::string text) {
  step.failures.push_back(std::move(text));
  return static_cast<uint32_t>(step.failures.size() - 1);
}

Op Compiler::fail_op(std::string text) {
  Op op;
  op.kind = Op::Kind::Fail;
  op.failure = failure_text(std::move(text));
  return op;
}

// A deferred statement at block level, as the executor fails it.
Op Compiler::deferred_statement(size_t i, size_t end) {
  const RuntimeStatement& s = input.program.statements[i];
  const auto& deferred = std::get<RuntimeDeferred>(s.payload);
  if (s.kind == "ASSIGN")
    return fail_op("assignment expression failed: '" + s.display_text + "': " + deferred.native_cause);
  if (s.kind == "DO" && !matching_end(i, end)) return fail_op("DO statement missing matching END");
  return fail_op(deferred.native_cause);
}

// A DO statement at block level that is not an iterative loop with its END.
Op Compiler::malformed_do(size_t i, size_t end) {
  const RuntimeStatement& s = input.program.statements[i];
  const auto& loop = std::get<payload::Do>(s.payload);
  if (!matching_end(i, end)) return fail_op("DO statement missing matching END");
  if (no_loop(loop)) return fail_op("unsupported DO statement: " + s.display_text);
  return fail_op("invalid typed DO loop specification");
}

// An inline action that the executor does not run as a statement: a
// deferred one fails with its cause; any other fails as the general loop
// says of an action of its kind, or, for the action of THEN DO or ELSE DO
// (`do_action`), of one that is neither a plain DO nor a loop.
Block Compiler::failing_action(const std::optional<RuntimeInlineAction>& action, bool do_action) {
  Block block;
  if (const auto* deferred = std::get_if<RuntimeDeferred>(&action->action)) {
    block.push_back(fail_op(deferred->native_cause));
    return block;
  }
  const RuntimeStatement& s = *std::get<std::unique_ptr<RuntimeStatement>>(action->action);
  if (const auto* deferred = std::get_if<RuntimeDeferred>(&s.payload)) {
    block.push_back(fail_op(deferred->native_cause));
  } else {
    block.push_back(fail_op(do_action ? "invalid typed DO action" : "unsupported typed inline action kind: " + s.kind));
  }
  return block;
}

// An IF at `i` with the ELSE IF and ELSE statements that follow it, as the
// executor walks them: a chain whose every branch is an IF or an ELSE with
// its END runs as Chain; one with a deferred ELSE IF or ELSE, or a THEN DO
// or ELSE DO without its END, as ExactChain. Reaching a missing END
// always fails, so nothing after it in the block is compiled.
size_t Compiler::exact_chain(size_t i, size_t end, Block& block) {
  const std::vector<RuntimeStatement>& statements = input.program.statements;
  const auto& head = std::get<payload::If>(statements[i].payload);
  Op op;
  op.kind = Op::Kind::Chain;
  // One IF or ELSE IF branch; false when its END is missing.
  auto conditional = [&](size_t at, const payload::If& branch, const char* missing_end, size_t& next) {
    Branch& added = op.branches.emplace_back();
    added.condition = branch.condition.frame_node;
    if (!branch.is_then_do) {
      added.body = inline_block(branch.then_action);
      next = at + 1;
      return true;
    }
    std::optional<size_t> matching = matching_end(at, end);
    if (!matching) {
      added.failure = failure_text(missing_end);
      return false;
    }
    added.body = do_block(branch.then_action, at + 1, *matching);
    next = *matching + 1;
    return true;
  };
  size_t j = i;
  bool closed = conditional(i, head, "IF THEN DO block missing matching END", j);
  while (closed && j < end) {
    const RuntimeStatement& s = statements[j];
    if (s.kind == "ELSE IF") {
      if (const auto* branch = payload_as<payload::If>(s)) {
        closed = conditional(j, *branch, "ELSE IF THEN DO block missing matching END", j);
        continue;
      }
      if (const auto* deferred = payload_as<RuntimeDeferred>(s)) {
        Branch& added = op.branches.emplace_back();
        added.role = Branch::Role::DeferredElseIf;
        added.failure = failure_text(deferred->native_cause);
        ++j;
        continue;
      }
      break;
    }
    if (s.kind == "ELSE") {
      if (const auto* other = payload_as<payload::Else>(s)) {
        Branch& last = op.branches.emplace_back();
        last.role = Branch::Role::Else;
        if (!other->action) {
          j = j + 1;
        } else if (is_inline_do(other->action)) {
          std::optional<size_t> matching = matching_end(j, end);
          if (!matching) {
            last.failure = failure_text("ELSE DO block missing matching END");
            closed = false;
            break;
          }
          last.body = do_block(other->action, j + 1, *matching);
          j = *matching + 1;
        } else {
          last.body = inline_block(other->action);
          j = j + 1;
        }
        break;
      }
      if (const auto* deferred = payload_as<RuntimeDeferred>(s)) {
        Branch& last = op.branches.emplace_back();
        last.role = Branch::Role::DeferredElse;
        last.failure = failure_text(deferred->native_cause);
        j = j + 1;
      }
      break;
    }
    break;
  }
  for (const Branch& branch : op.branches)
    if (branch.failure != kNone) op.kind = Op::Kind::ExactChain;
  block.push_back(std::move(op));
  return closed ? j : end;
}

}  // namespace tarnvel::frame
