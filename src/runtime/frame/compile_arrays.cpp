// The compiler's arrays: every ARRAY statement's definition, its elements
// resolved once to frame variables (an automatic variable's key reads the
// automatic value, a name that trims to nothing fails when used), before
// any expression is compiled; element reads and targets; one-argument
// calls that an array of the same spelling shadows; dim() and vname(); and
// the quick test of missing() of one leaf. An element is a name known
// before the first row, so reading or writing it is reading or writing a
// variable: every variable an array of a referenced name may pick is
// marked read, and written when an element target names the array, so
// that what relies on a name never being written (chunked tapes, columns
// read in place, deferred output columns) leaves it alone.
// Writes FrameStep's arrays, array_definitions and elements, the
// variables' read and written marks, steps appended to the tape for quick
// tests, and the frame_* fields of ARRAY statements and element targets.
#include <string>

#include "expressions/functions/function_name.h"
#include "row_view/name_key.h"
#include "runtime/frame/compiler.h"
#include "runtime/frame/values.h"
#include "runtime/statement_executor.h"
#include "support/internal_failure.h"

namespace tarnvel::frame {

namespace {

// The failures of dim() and vname() that no row changes, as the evaluator
// words them.
const std::string kDimArity = "dim() expects 1 argument";
const std::string kDimName = "dim() expects an array name";
const std::string kVnameArity = "vname() expects 1 argument";
const std::string kVnameElement = "vname() expects an array element";

bool is_leaf_node(const Node& node) {
  return node.op == NodeOp::Literal || node.op == NodeOp::Variable || node.op == NodeOp::Automatic;
}

void fail_with(Node& node, const std::string& message) {
  node.op = NodeOp::Deferred;
  node.text = &message;
}

// Whether some ARRAY statement defines `name`.
bool defined_somewhere(const FrameStep& step, const std::string& name) {
  for (const ArrayName& array : step.arrays)
    if (array.name == name) return !array.definitions.empty();
  return false;
}

}  // namespace

// The entry of an array name, exactly as written; made on first use.
uint32_t Compiler::array_entry(const std::string& name) {
  for (uint32_t i = 0; i < step.arrays.size(); ++i)
    if (step.arrays[i].name == name) return i;
  step.arrays.emplace_back().name = name;
  return static_cast<uint32_t>(step.arrays.size() - 1);
}

// Every ARRAY statement's definition, in program order. ARRAY statements
// run only at block level (as an inline action they fail), so the list of
// statements holds them all.
void Compiler::arrays() {
  for (const RuntimeStatement& s : input.program.statements) {
    const auto* array = payload_as<payload::Array>(s);
    if (array == nullptr) continue;
    const uint32_t entry = array_entry(array->array_name);
    const uint32_t index = static_cast<uint32_t>(step.array_definitions.size());
    ArrayDefinition& definition = step.array_definitions.emplace_back();
    definition.array = entry;
    for (const std::string& name : array->variables) {
      ArraySlot slot;
      slot.name = &name;
      const NameKey key(name);
      if (key.empty()) {
        slot.kind = ArraySlot::Kind::EmptyName;
      } else if (auto found = step.automatic_index.find(key.str()); found != step.automatic_index.end()) {
        slot.kind = ArraySlot::Kind::Automatic;
        slot.index = found->second;
      } else {
        slot.index = variable(key.view());
      }
      definition.slots.push_back(slot);
    }
    array->frame_definition = index;
    step.arrays[entry].definitions.push_back(index);
  }
}

// The variables any definition of the array may pick are read (and, for
// an element target, written) by the program.
void Compiler::use_array(uint32_t array, bool write) {
  for (uint32_t index : step.arrays[array].definitions) {
    for (const ArraySlot& slot : step.array_definitions[index].slots) {
      if (slot.kind != ArraySlot::Kind::Variable) continue;
      Variable& v = step.variables[slot.index];
      if (write) {
        v.written = true;
      } else {
        v.read = true;
      }
    }
  }
}

uint32_t Compiler::element_ref(uint32_t array, uint32_t subscript) {
  ElementRef ref;
  ref.array = array;
  ref.subscript = subscript;
  if (subscript != kNone && is_leaf_node(step.nodes[subscript])) {
    // The leaf as a tape reads it; laid out and taken back off the tape.
    const size_t at = step.tape.size();
    lay_out(subscript);
    ref.index = step.tape[at];
    step.tape.resize(at);
    ref.leaf = true;
  }
  step.elements.push_back(ref);
  return static_cast<uint32_t>(step.elements.size() - 1);
}

void Compiler::array_element(const ArrayElementExpr& element, size_t depth, Node& node) {
  node.op = NodeOp::Element;
  node.a = expression(*element.index, depth + 1);
  const uint32_t array = array_entry(element.array_name);
  use_array(array, false);
  node.element = element_ref(array, node.a);
}

// dim(), vname() and the calls an array shadows, in the evaluator's order
// (dim and vname first, then a one-argument call whose name an ARRAY
// statement gives, which reads an element while that array is defined
// and calls the builtin before). False: an ordinary call.
bool Compiler::array_call(const CallExpr& call, size_t depth, Node& node) {
  const LoweredFunctionName lowered(call.name);
  if (lowered.equals("dim")) {
    if (call.arguments.size() != 1) {
      fail_with(node, kDimArity);
      return true;
    }
    // The argument names the array; nothing of it is evaluated.
    const Expression& argument = *call.arguments[0];
    const std::string* name = nullptr;
    if (const auto* plain = std::get_if<NameExpr>(&argument.node)) {
      name = &plain->name;
    } else if (const auto* element = std::get_if<ArrayElementExpr>(&argument.node)) {
      name = &element->array_name;
    } else if (const auto* inner = std::get_if<CallExpr>(&argument.node)) {
      name = &inner->name;
    } else {
      fail_with(node, kDimName);
      return true;
    }
    node.op = NodeOp::Dim;
    node.element = element_ref(array_entry(*name), kNone);
    step.elements[node.element].dim = true;
    return true;
  }
  if (lowered.equals("vname")) {
    if (call.arguments.size() != 1) {
      fail_with(node, kVnameArity);
      return true;
    }
    const Expression& argument = *call.arguments[0];
    const std::string* name = nullptr;
    const Expression* index = nullptr;
    bool call_form = false;
    if (const auto* element = std::get_if<ArrayElementExpr>(&argument.node)) {
      name = &element->array_name;
      index = element->index.get();
    } else if (const auto* inner = std::get_if<CallExpr>(&argument.node);
               inner != nullptr && inner->arguments.size() == 1 && defined_somewhere(step, inner->name)) {
      name = &inner->name;
      index = inner->arguments[0].get();
      call_form = true;
    } else {
      // No ARRAY statement makes the call an element on any row.
      fail_with(node, kVnameElement);
      return true;
    }
    node.op = NodeOp::Vname;
    node.a = expression(*index, depth + 1);
    node.element = element_ref(array_entry(*name), node.a);
    step.elements[node.element].call_form = call_form;
    return true;
  }
  // Before the array is defined the call is the builtin's (evaluate()'s
  // Call road, which lag(), lead(), shift() and apply() of one argument
  // take as the general evaluator does).
  if (call.arguments.size() != 1 || !defined_somewhere(step, call.name)) return false;
  node.op = NodeOp::ArrayCall;
  node.text = &call.name;
  node.builtin.emplace(call.name);
  node.arguments.push_back(expression(*call.arguments[0], depth + 1));
  node.argument_values.resize(1);
  const uint32_t array = array_entry(call.name);
  use_array(array, false);
  node.element = element_ref(array, node.arguments[0]);
  return true;
}

// An element read of a leaf index reads nothing but names and gives the
// same value twice: it may be tried as a plain number first. dim() of a
// name some ARRAY statement defines is a number or fails, the same way.
void Compiler::classify_array(Node& node) {
  switch (node.op) {
    case NodeOp::Element: node.pure = step.elements[node.element].leaf; break;
    case NodeOp::Dim: node.pure = !step.arrays[step.elements[node.element].array].definitions.empty(); break;
    // vname() gives a text; a call an array shadows may be the builtin's.
    case NodeOp::Vname:
    case NodeOp::ArrayCall: break;
    case NodeOp::Literal:
    case NodeOp::Variable:
    case NodeOp::Automatic:
    case NodeOp::Not:
    case NodeOp::Negate:
    case NodeOp::Binary:
    case NodeOp::Call:
    case NodeOp::Deferred:
    case NodeOp::Checked:
    case NodeOp::Concat:
    case NodeOp::SiteCall:
    case NodeOp::OtherRow: internal_failure("classify_array() of a node that is not an array's");
  }
}

// An element target's index and the variables it may write (first pass).
void Compiler::element_target(const RuntimeArrayElementTarget& target) {
  runtime_expression(target.index);
  const uint32_t array = array_entry(target.name);
  use_array(array, true);
  target.frame_element = element_ref(array, target.index.frame_node);
}

void Compiler::element_assign(Op& op, const RuntimeArrayElementTarget& target) {
  if (target.frame_element == kNone) internal_failure("an element target was not compiled");
  op.kind = Op::Kind::AssignElement;
  op.target = target.frame_element;
  op.root = op.assign->value.frame_node;
}

void Compiler::array_statement(Op& op, const payload::Array& array) {
  if (array.frame_definition == kNone) internal_failure("an ARRAY statement was not compiled");
  op.kind = Op::Kind::Array;
  op.root = array.frame_definition;
  op.target = step.array_definitions[op.root].array;
}

// missing() of one leaf (a name, a literal, an automatic variable, an
// element or dim()), as one step appended to the tape: a plain number is
// not missing and a missing value is, which is what the builtin says of
// them; any other value goes to the call. kNone for other conditions.
uint32_t Compiler::missing_test(uint32_t condition) {
  const Node& node = step.nodes[condition];
  // A call that an array shadows is an ArrayCall, never a Call.
  if (node.op != NodeOp::Call || node.arguments.size() != 1) return kNone;
  if (!LoweredFunctionName(*node.text).equals("missing")) return kNone;
  const Node& argument = step.nodes[node.arguments[0]];
  const bool leaf =
      is_leaf_node(argument) || ((argument.op == NodeOp::Element || argument.op == NodeOp::Dim) && argument.pure);
  if (!leaf) return kNone;
  const uint32_t at = static_cast<uint32_t>(step.tape.size());
  lay_out(node.arguments[0]);
  return at;
}

// The arrays' pointers into the frame, once no pass adds variables.
void Compiler::link_arrays() {
  for (ArrayDefinition& definition : step.array_definitions)
    for (ArraySlot& slot : definition.slots)
      if (slot.kind == ArraySlot::Kind::Variable) slot.variable = &step.variables[slot.index];
  for (ElementRef& ref : step.elements) {
    ref.name = &step.arrays[ref.array];
    if (ref.leaf && ref.index.code == NumberStep::Code::Variable && ref.index.form == NumberForm::Missing)
      ref.index_variable = &step.variables[ref.index.index];
  }
}

}  // namespace tarnvel::frame
