// Texts in a chunk (check.h): comparisons of a name with a text literal,
// which the chunk decides from a text column's bytes; text literals as an
// assignment's whole value; and calls of builtins that give a text (an
// assignment's whole value) or a number from texts, which the chunk calls
// on each row as evaluate() calls them. Writes the plan's text
// comparisons, literals, text calls and the slots those read.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "expressions/functions/dispatch.h"
#include "runtime/chunks/plan/check.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame::chunk {

namespace {

// Whether `name` (as find_builtin() matched it) is a builtin that gives a
// text from its arguments alone (no state, no row but its own): the chunk
// may call it on each row (see ChunkPlan::TextCall). And input(), whose
// value, a number or a date as an assignment's whole value, the chunk
// keeps as it keeps a text.
bool text_builtin(std::string_view name) {
  static constexpr std::string_view kTextBuiltins[] = {
      "cat",      "cats",   "catt",      "catx",    "trim",   "strip",  "upcase",  "lowcase", "propcase",
      "reverse",  "compress", "scan",   "substr",  "repeat", "tranwrd", "translate", "put",   "input"};
  return std::find(std::begin(kTextBuiltins), std::end(kTextBuiltins), name) != std::end(kTextBuiltins);
}

// Whether `name` (as find_builtin() matched it) is a builtin that gives a
// number from its arguments alone (and the catalogs), which the chunk may
// call on each row as it calls a text call's (see
// ChunkPlan::TextCall::number).
bool number_builtin(std::string_view name) {
  static constexpr std::string_view kNumberBuiltins[] = {"input", "prxmatch", "hour",   "find",
                                                         "index", "countw",   "length", "lengthn"};
  return std::find(std::begin(kNumberBuiltins), std::end(kNumberBuiltins), name) != std::end(kNumberBuiltins);
}

}  // namespace

// The builtin node `index` calls ("" where it is no call of one).
std::string_view TextCheck::called(uint32_t index) const {
  const Node& node = step.nodes[index];
  if (node.op != NodeOp::Call || node.text == nullptr) return std::string_view();
  const BuiltinEntry* entry = find_builtin(*node.text);
  return entry != nullptr ? entry->name : std::string_view();
}

// Whether node `index` is input() of a literal informat of dates.
bool TextCheck::reads_dates(uint32_t index) const {
  if (called(index) != "input") return false;
  const Node& node = step.nodes[index];
  if (node.arguments.size() != 2) return false;
  // A literal text, or a format's name that reads as its own text.
  const Node& informat = step.nodes[node.arguments[1]];
  const RuntimeValue* text = nullptr;
  if (informat.op == NodeOp::Literal) text = informat.literal;
  if (informat.op == NodeOp::Checked && informat.checked_op == NodeOp::Variable) text = &informat.fallback;
  if (text == nullptr || text->kind() != ValueKind::Text) return false;
  std::string name(unicode::trim_white_space(text->as_text()));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name == "yymmdd10" || name == "e8601da" || name == "yymmdd8" || name == "yymmdd6";
}

// A comparison of a name and a text literal, in either order: the chunk
// compares the bytes where the name's column is plain text (see
// bind_batch.cpp), which gives values_equal()'s and compare_values()'s
// answers for present texts and for missing values compared for equality
// (texts are equal byte for byte and ordered byte by byte, a missing value
// equals no text); a missing value ordered against a text is compared as a
// number, on the per-row path.
bool TextCheck::text_comparison(uint32_t index) {
  const Node& node = step.nodes[index];
  if (!node.comparison || node.a == kNone || node.b == kNone) return false;
  const Node& left = step.nodes[node.a];
  const Node& right = step.nodes[node.b];
  const Node* name = left.op == NodeOp::Variable ? &left : right.op == NodeOp::Variable ? &right : nullptr;
  const Node* literal = left.op == NodeOp::Literal ? &left : right.op == NodeOp::Literal ? &right : nullptr;
  if (name == nullptr || literal == nullptr || literal->literal == nullptr ||
      literal->literal->kind() != ValueKind::Text)
    return false;
  const uint32_t s = context.slot(name->a);
  plan.slots[s].text_read = true;
  plan.text_comparisons[index] = ChunkPlan::TextComparison{s, static_cast<uint8_t>(node.binary), name == &right,
                                                           literal->literal->as_text()};
  return true;
}

// A text literal as an assignment's whole value: the chunk writes its
// index, and the output appends the literal, as emit() appends it.
bool TextCheck::text_literal(uint32_t index) {
  const Node& node = step.nodes[index];
  if (node.op != NodeOp::Literal || node.literal == nullptr || node.literal->kind() != ValueKind::Text) return false;
  if (plan.text_of_node[index] == kNone) {
    plan.text_of_node[index] = static_cast<uint32_t>(plan.texts.size());
    plan.texts.push_back(node.literal);
  }
  return true;
}

// A call of a builtin that gives a text (as an assignment's whole value),
// or with `number` one that gives a number (a RowCall node), of names,
// literals, formats' names and calls that give texts: the chunk calls them
// on each row, reading each name's cells as the per-row path reads them
// (see Slot::cell_read; a name no source column binds runs row by row), or
// for a name the step writes, its slot's value.
bool TextCheck::text_call(uint32_t index, bool number) {
  if (plan.text_call_of_node[index] != kNone) return true;
  // input() as an assignment's whole value where it reads dates: its slot
  // holds them (kDate), as it holds a text, for the output alone; where it
  // reads numbers the expressions read it as a number (a RowCall).
  if (!number && !reads_dates(index) && called(index) == "input") return false;
  ChunkPlan::TextCall call;
  call.number = number;
  std::vector<uint32_t> names, formats;
  if (!text_call_steps(index, call, names, formats, number)) return false;
  for (const uint32_t variable : names) plan.slots[context.slot(variable)].cell_read = true;
  plan.fallback_names.insert(plan.fallback_names.end(), formats.begin(), formats.end());
  for (ChunkPlan::TextCall::Step& here : call.steps)
    for (ChunkPlan::TextCall::Argument& argument : here.arguments)
      if (argument.from == ChunkPlan::TextCall::Argument::From::Column) argument.index = context.slot(argument.index);
  plan.text_call_of_node[index] = static_cast<uint32_t>(plan.text_calls.size());
  plan.text_calls.push_back(std::move(call));
  return true;
}

// The steps of call `index` and of the calls among its arguments into
// `call` (a Column argument's index the variable, for now), the names it
// reads into `names`, those of its Fallback arguments into `formats`;
// false where it is no such call.
bool TextCheck::text_call_steps(uint32_t index, ChunkPlan::TextCall& call, std::vector<uint32_t>& names,
                                std::vector<uint32_t>& formats, bool number) {
  using Argument = ChunkPlan::TextCall::Argument;
  const Node& node = step.nodes[index];
  if (node.op != NodeOp::Call || node.text == nullptr || !node.builtin) return false;
  const BuiltinEntry* entry = find_builtin(*node.text);
  if (entry == nullptr || !(number ? number_builtin(entry->name) : text_builtin(entry->name))) return false;
  ChunkPlan::TextCall::Step here{.node = index, .arguments = {}};
  for (const uint32_t argument : node.arguments) {
    const Node& leaf = step.nodes[argument];
    if (leaf.op == NodeOp::Literal && leaf.literal != nullptr) {
      here.arguments.push_back(Argument{Argument::From::Literal, argument, 0});
    } else if (leaf.op == NodeOp::Variable && context.retained_of[leaf.a] == kNone) {
      here.arguments.push_back(Argument{Argument::From::Column, leaf.a, call.columns_read++});
      names.push_back(leaf.a);
    } else if (leaf.op == NodeOp::Checked && leaf.checked_op == NodeOp::Variable && !leaf.fallback.is_null() &&
               !step.variables[leaf.a].written && context.retained_of[leaf.a] == kNone) {
      here.arguments.push_back(Argument{Argument::From::Fallback, argument, 0});
      formats.push_back(leaf.a);
    } else if (text_call_steps(argument, call, names, formats)) {
      here.arguments.push_back(Argument{Argument::From::Step, static_cast<uint32_t>(call.steps.size() - 1), 0});
    } else {
      return false;
    }
  }
  call.steps.push_back(std::move(here));
  return true;
}

// A builtin that gives a number, of what a text call's arguments may be,
// called on each row (see ChunkPlan::TextCall::number): one lane, 0 when
// it is not one.
size_t TextCheck::row_call(uint32_t index) {
  if (!text_call(index, true)) return 0;
  plan.builtins[index] = ChunkBuiltin::RowCall;
  return 1;
}

}  // namespace tarnvel::frame::chunk
