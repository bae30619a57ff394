// The compiler's expressions: each expression becomes nodes of
// FrameStep::nodes (classified as pure, arithmetic or comparison), the
// pure arithmetic and comparisons are laid out as flat tapes with their
// shapes, the entry tapes that read only unwritten numeric columns are
// marked to run a chunk of rows at once, and conditions and assignments
// get their quick tests. Writes FrameStep's nodes, tape and batched
// entries and the lowered expressions' frame_node. The calls of lead(),
// shift(), lag() and apply() get their sites in compile_calls.cpp;
// concatenation chains and checked reads are compile_exact.cpp's; the
// array nodes are compile_arrays.cpp's.
#include <algorithm>
#include <string>

#include "expressions/functions/function_name.h"
#include "row_view/name_key.h"
#include "runtime/frame/compiler.h"
#include "runtime/frame/values.h"
#include "runtime/statement_executor.h"
#include "support/internal_failure.h"

namespace tarnvel::frame {

void Compiler::classify(Node& node) {
  switch (node.op) {
    case NodeOp::Literal: {
      node.pure = true;
      double x = 0;
      if (node.literal->is_null()) {
        node.literal_form = NumberForm::Missing;
      } else if (plain_number(*node.literal, x)) {
        node.literal_form = NumberForm::Number;
        node.literal_number = x;
      }
      break;
    }
    case NodeOp::Variable:
    case NodeOp::Automatic:
    case NodeOp::OtherRow: node.pure = true; break;
    case NodeOp::Not: node.pure = step.nodes[node.a].pure; break;
    case NodeOp::Negate:
      node.pure = step.nodes[node.a].pure;
      node.lagged = step.nodes[node.a].lagged;
      node.too_deep = step.nodes[node.a].too_deep;
      break;
    case NodeOp::Binary: {
      const Node& l = step.nodes[node.a];
      const Node& r = step.nodes[node.b];
      node.pure = l.pure && r.pure;
      switch (node.binary) {
        case BinaryOperator::Add:
        case BinaryOperator::Subtract:
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide:
        case BinaryOperator::Power:
        case BinaryOperator::Modulo:
          node.arithmetic = true;
          node.lagged = !node.pure && (l.pure || l.lagged) && (r.pure || r.lagged);
          node.too_deep = l.too_deep || r.too_deep;
          break;
        case BinaryOperator::And:
        case BinaryOperator::Or: break;
        case BinaryOperator::Equal:
        case BinaryOperator::NotEqual:
        case BinaryOperator::Greater:
        case BinaryOperator::GreaterEqual:
        case BinaryOperator::Less:
        case BinaryOperator::LessEqual: node.comparison = true; break;
      }
      break;
    }
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall: break;  // lagged when a lag leaf (compile_calls.cpp)
    case NodeOp::Element:
    case NodeOp::ArrayCall:
    case NodeOp::Dim:
    case NodeOp::Vname: classify_array(node); break;
  }
}

uint32_t Compiler::add_node(Node node) {
  step.nodes.push_back(std::move(node));
  const uint32_t index = static_cast<uint32_t>(step.nodes.size() - 1);
  Node& added = step.nodes[index];
  const bool operand_too_deep =
      added.comparison && (step.nodes[added.a].too_deep || step.nodes[added.b].too_deep);
  if ((added.pure && (added.arithmetic || added.comparison)) || (added.lagged && added.arithmetic)) {
    added.tape_begin = static_cast<uint32_t>(step.tape.size());
    if (added.too_deep || operand_too_deep) {
      added.tape_end = added.tape_begin;  // evaluated node by node, as below
      return index;
    }
    if (added.comparison) {
      lay_out(added.a);
      lay_out(added.b);
      NumberStep compare;
      compare.code = NumberStep::Code::Compare;
      compare.binary = added.binary;
      step.tape.push_back(compare);
    } else {
      lay_out(index);
    }
    Node& laid = step.nodes[index];
    laid.tape_end = static_cast<uint32_t>(step.tape.size());
    if (tape_depth(laid.tape_begin, laid.tape_end) > kMaxTapeDepth) {
      // Deeper than the long tape's stack: the node is evaluated node by node.
      step.tape.resize(laid.tape_begin);
      laid.tape_end = laid.tape_begin;
      laid.too_deep = laid.arithmetic;
      return index;
    }
    // The leaves that tape_leaf() reads (OtherRow and Lag leaves take the
    // long and lagged tapes).
    auto leaf = [&](uint32_t i) { return NumberStep::is_leaf(step.tape[i].code); };
    if (laid.tape_end - laid.tape_begin == 3 && leaf(laid.tape_begin) && leaf(laid.tape_begin + 1)) {
      laid.shape = Node::TapeShape::TwoLeaves;
    } else if (laid.arithmetic) {
      bool chain = leaf(laid.tape_begin);
      for (uint32_t i = laid.tape_begin + 1; chain && i < laid.tape_end; i += 2) {
        chain = i + 1 < laid.tape_end && leaf(i) && step.tape[i + 1].code == NumberStep::Code::Binary;
      }
      if (chain) laid.shape = Node::TapeShape::Chain;
    }
    if (laid.lagged) laid.shape = Node::TapeShape::Lagged;
  }
  return index;
}

// Appends node `index`'s number() to the tape: what a leaf reads, then
// the operators in the order number() applies them. A node that number()
// does not compute (a comparison, a call...) gives Other.
void Compiler::lay_out(uint32_t index) {
  const Node& node = step.nodes[index];
  NumberStep s;
  switch (node.op) {
    case NodeOp::Literal:
      s.code = NumberStep::Code::Constant;
      s.form = node.literal_form;
      s.number = node.literal_number;
      break;
    case NodeOp::Variable:
      s.code = NumberStep::Code::Variable;
      s.index = node.a;
      s.form = node.fallback.is_null() ? NumberForm::Missing : NumberForm::Other;
      break;
    case NodeOp::Automatic:
      s.code = NumberStep::Code::Automatic;
      s.index = node.a;
      break;
    case NodeOp::OtherRow:
      s.code = NumberStep::Code::OtherRow;
      s.index = node.a;
      break;
    case NodeOp::SiteCall:
      if (node.lagged) {  // a lag leaf
        s.code = NumberStep::Code::Lag;
        s.index = node.a;
      } else {
        s.code = NumberStep::Code::Constant;  // Other
        s.form = NumberForm::Other;
      }
      break;
    case NodeOp::Element:
    case NodeOp::Dim:
      if (!node.pure) {
        s.code = NumberStep::Code::Constant;  // Other
        s.form = NumberForm::Other;
        break;
      }
      s.code = NumberStep::Code::Element;
      s.index = node.element;
      break;
    case NodeOp::Negate:
      lay_out_operand(node.a);
      s.code = NumberStep::Code::Negate;
      break;
    case NodeOp::Binary:
      if (!node.arithmetic) {
        s.code = NumberStep::Code::Constant;  // Other
        s.form = NumberForm::Other;
        break;
      }
      lay_out_operand(node.a);
      lay_out_operand(node.b);
      s.code = NumberStep::Code::Binary;
      s.binary = node.binary;
      break;
    // What number() does not compute: a constant of the form Other, which
    // sends the node to the evaluation in full.
    case NodeOp::Not:
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::ArrayCall:
    case NodeOp::Vname:
      s.code = NumberStep::Code::Constant;
      s.form = NumberForm::Other;
      break;
  }
  step.tape.push_back(s);
}

// lay_out(index) for an operand: an arithmetic operand laid out when it
// was added is copied from its own tape (each node of a long expression
// would otherwise walk the whole expression below it again).
void Compiler::lay_out_operand(uint32_t index) {
  const Node& operand = step.nodes[index];
  if (!operand.arithmetic || operand.tape_end == operand.tape_begin) {
    lay_out(index);
    return;
  }
  const size_t at = step.tape.size();
  const size_t begin = operand.tape_begin, count = operand.tape_end - operand.tape_begin;
  step.tape.resize(at + count);
  std::copy_n(step.tape.begin() + static_cast<ptrdiff_t>(begin), count, step.tape.begin() + static_cast<ptrdiff_t>(at));
}

// The deepest stack that the tape steps [begin, end) build.
size_t Compiler::tape_depth(uint32_t begin, uint32_t end) const {
  size_t depth = 0, top = 0;
  for (uint32_t i = begin; i < end; ++i) {
    switch (step.tape[i].code) {
      case NumberStep::Code::Constant:
      case NumberStep::Code::Variable:
      case NumberStep::Code::Automatic:
      case NumberStep::Code::Element:
      case NumberStep::Code::OtherRow:
      case NumberStep::Code::Lag: ++top; break;
      case NumberStep::Code::Negate: break;
      case NumberStep::Code::Binary:
      case NumberStep::Code::Compare: --top; break;
    }
    depth = std::max(depth, top);
  }
  return depth;
}

// Recursion follows the expression tree, whose depth the document reader
// bounds; a concatenation chain, as deep as it has parts, is one node.
uint32_t Compiler::expression(const Expression& e, size_t depth) {
  Node node;
  switch (e.kind()) {
    case ExpressionKind::Literal:
      node.op = NodeOp::Literal;
      node.literal = &std::get<LiteralExpr>(e.node).value;
      break;
    case ExpressionKind::Name: {
      const std::string& name = std::get<NameExpr>(e.node).name;
      const NameKey key(name);
      if (key.empty()) {
        // Reading a blank name fails, whichever way it is read.
        node.op = NodeOp::Deferred;
        node.text = text(blank_name_message(name));
        node.blank_name = true;
        break;
      }
      if (auto found = step.automatic_index.find(key.str()); found != step.automatic_index.end()) {
        node.op = NodeOp::Automatic;
        node.a = found->second;
        break;
      }
      node.op = NodeOp::Variable;
      node.a = variable(key.view());
      node.text = &name;
      step.variables[node.a].read = true;
      if (ends_with_dot(name)) {
        // A name ending in a dot reads as its own text where it is absent,
        // or missing in an expression read: the exact road's.
        node.fallback = RuntimeValue::text(name);
        node.checked_op = NodeOp::Variable;
        node.op = NodeOp::Checked;
      }
      break;
    }
    case ExpressionKind::ArrayElement: array_element(std::get<ArrayElementExpr>(e.node), depth, node); break;
    case ExpressionKind::Not:
    case ExpressionKind::Negate: {
      const Expression& operand = e.kind() == ExpressionKind::Not ? *std::get<NotExpr>(e.node).operand
                                                                   : *std::get<NegateExpr>(e.node).operand;
      node.op = e.kind() == ExpressionKind::Not ? NodeOp::Not : NodeOp::Negate;
      node.simple_operand = operand.kind() == ExpressionKind::Literal || operand.kind() == ExpressionKind::Name;
      node.a = expression(operand, depth + 1);
      break;
    }
    case ExpressionKind::Deferred:
      node.op = NodeOp::Deferred;
      node.text = &std::get<DeferredExpr>(e.node).message;
      break;
    case ExpressionKind::Binary: {
      const auto& binary = std::get<BinaryExpr>(e.node);
      node.op = NodeOp::Binary;
      node.binary = binary.op;
      node.a = expression(*binary.left, depth + 1);
      node.b = expression(*binary.right, depth + 1);
      break;
    }
    case ExpressionKind::Call: {
      const auto& call = std::get<CallExpr>(e.node);
      if (array_call(call, depth, node)) break;
      if (is_concat(call)) return concat_chain(call, depth);
      const LoweredFunctionName lowered(call.name);
      node.op = NodeOp::Call;
      node.text = &call.name;
      node.builtin.emplace(call.name);
      for (const ExpressionPtr& argument : call.arguments) node.arguments.push_back(expression(*argument, depth + 1));
      node.argument_values.resize(call.arguments.size());
      call_site(node, call, lowered.view());
      break;
    }
  }
  classify(node);
  return add_node(std::move(node));
}

void Compiler::runtime_expression(const RuntimeExpression& e) {
  if (!e.expression) internal_failure("a statement's expression was not lowered");
  e.frame_node = expression(*e.expression, 0);
  if (e.frame_node != kNone) step.nodes[e.frame_node].entry = true;
}

// Whether a node's tape reads an array element (or dim()): the tapes that
// run() reads inline hold none (see FrameRunner::tape_leaf).
bool Compiler::reads_elements(const Node& node) const {
  for (uint32_t i = node.tape_begin; i < node.tape_end; ++i)
    if (step.tape[i].code == NumberStep::Code::Element) return true;
  return false;
}

// inline_elements: the block runs with element leaves read inline (see
// Op::elements); elsewhere a tape that reads them is not tested inline.
QuickTest Compiler::quick_test(uint32_t condition, bool inline_elements) {
  QuickTest quick;
  if (condition == kNone) return quick;
  const Node& node = step.nodes[condition];
  if (node.op == NodeOp::Automatic) quick.automatic = node.a;
  if (node.comparison && node.shape == Node::TapeShape::TwoLeaves && node.batched == kNone &&
      (inline_elements || !reads_elements(node)))
    quick.compare = node.tape_begin;
  if (quick.automatic == kNone && quick.compare == kNone) quick.missing = missing_test(condition);
  return quick;
}

void Compiler::set_quick_tests(Block& block, bool inline_elements) {
  for (Op& op : block) {
    if (op.kind == Op::Kind::Subset) op.quick = quick_test(op.condition, inline_elements);
    if (op.kind == Op::Kind::Assign) {
      const Node& node = step.nodes[op.root];
      if (node.arithmetic && node.shape == Node::TapeShape::TwoLeaves && node.batched == kNone &&
          (inline_elements || !reads_elements(node)))
        op.two_leaves = node.tape_begin;
    }
    for (Branch& branch : op.branches) {
      branch.quick = quick_test(branch.condition, inline_elements);
      set_quick_tests(branch.body, inline_elements);
    }
    if (op.kind == Op::Kind::Loop) {
      op.elements = inline_elements || block_reads_elements(op.body);
      // Literal bounds give the same numbers on every row.
      const Node& start = step.nodes[op.loop->start->frame_node];
      const Node& end = step.nodes[op.loop->end->frame_node];
      if (start.op == NodeOp::Literal && start.literal_form == NumberForm::Number && end.op == NodeOp::Literal &&
          end.literal_form == NumberForm::Number) {
        op.constant_bounds = true;
        op.first = saturating_truncate(start.literal_number);
        op.last = saturating_truncate(end.literal_number);
      }
    }
    set_quick_tests(op.body, op.elements);
  }
}

// Whether any condition or value of the block (its inner blocks included)
// reads an array element on a tape.
bool Compiler::block_reads_elements(const Block& block) const {
  auto reads = [&](uint32_t node) { return node != kNone && reads_elements(step.nodes[node]); };
  auto missing_of_element = [&](uint32_t condition) {
    if (condition == kNone) return false;
    const Node& node = step.nodes[condition];
    return node.op == NodeOp::Call && node.arguments.size() == 1 &&
           (step.nodes[node.arguments[0]].op == NodeOp::Element || step.nodes[node.arguments[0]].op == NodeOp::Dim);
  };
  for (const Op& op : block) {
    if (reads(op.root) || reads(op.condition) || missing_of_element(op.condition)) return true;
    for (const Branch& branch : op.branches)
      if (reads(branch.condition) || missing_of_element(branch.condition) || block_reads_elements(branch.body))
        return true;
    if (block_reads_elements(op.body)) return true;
  }
  return false;
}

// The entry nodes whose tapes may run a chunk of rows at once.
void Compiler::batch_tapes() {
  size_t deepest = 0;
  for (uint32_t index = 0; index < step.nodes.size(); ++index) {
    Node& node = step.nodes[index];
    if (!node.entry || node.tape_end == node.tape_begin) continue;
    bool reads_column = false, other = false;
    size_t depth = 0, top = 0;
    for (uint32_t i = node.tape_begin; i < node.tape_end; ++i) {
      const NumberStep& s = step.tape[i];
      switch (s.code) {
        case NumberStep::Code::Constant:
          if (s.form == NumberForm::Other) other = true;
          ++top;
          break;
        case NumberStep::Code::Variable:
          if (step.variables[s.index].written) other = true;
          reads_column = true;
          ++top;
          break;
        case NumberStep::Code::Automatic:
        case NumberStep::Code::Lag:
          other = true;
          ++top;
          break;
        case NumberStep::Code::OtherRow:
          reads_column = true;
          ++top;
          break;
        case NumberStep::Code::Element:  // an element of an array a row may define or write
          other = true;
          ++top;
          break;
        case NumberStep::Code::Negate: break;
        case NumberStep::Code::Binary:
        case NumberStep::Code::Compare: --top; break;
      }
      depth = std::max(depth, top);
    }
    if (other || !reads_column) continue;
    node.batched = static_cast<uint32_t>(step.batched.size());
    FrameStep::Batched& batched = step.batched.emplace_back();
    batched.node = index;
    batched.depth = depth;
    batched.values.resize(FrameStep::kChunkRows);
    batched.forms.resize(FrameStep::kChunkRows);
    deepest = std::max(deepest, depth);
  }
  step.chunk_values.resize(deepest * FrameStep::kChunkRows);
  step.chunk_forms.resize(deepest * FrameStep::kChunkRows);
}

}  // namespace tarnvel::frame
