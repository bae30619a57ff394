#include "runtime/frame_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow_c/array_data.h"
#include "arrow_c/data_type.h"
#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "expressions/functions/dispatch.h"
#include "expressions/functions/function_name.h"
#include "output/column_append.h"
#include "pyref/interpreter_lock.h"
#include "output/row_collection.h"
#include "row_cursor/source_cell.h"
#include "row_cursor/source_cursor.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/statement_executor.h"
#include "runtime/diagnostics.h"
#include "runtime/execution_state.h"
#include "runtime/row_output.h"
#include "runtime/step_setup.h"
#include "source_view/column_decode.h"
#include "source_view/source_view.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

LoopChoice loop_choice_from_environment() {
  const char* value = std::getenv("TARNVEL_NATIVE_LOOP");
  if (value == nullptr) return LoopChoice::Automatic;
  const std::string_view choice(value);
  if (choice == "general") return LoopChoice::General;
  if (choice == "frame") return LoopChoice::FrameOnly;
  return LoopChoice::Automatic;
}

namespace {

constexpr uint32_t kNone = RuntimeExpression::kNotCompiled;
// Expressions nest deeper than this only in generated programs (a long
// concatenation, say); the general evaluator walks those without recursion.
constexpr size_t kMaxExpressionDepth = 64;
constexpr double kEqualityTolerance = 2.220446049250313e-16;  // as values_equal
constexpr double kTruthThreshold = 2.220446049250313e-16;     // as coerce_to_boolean
constexpr int64_t kExactIntegerLimit = int64_t{1} << 53;
// The most emitted rows a batch keeps for its deferred output columns.
constexpr size_t kDeferredRows = 4096;


// Built when the module loads, so that reading it needs no guard.
const RuntimeValue kNullValue;
inline const RuntimeValue& null_value() { return kNullValue; }

// --- values ----------------------------------------------------------------

void store_number(RuntimeValue& into, double x) {
  if (auto* held = std::get_if<double>(&into.v)) {
    *held = x;
  } else {
    into.v.emplace<double>(x);
  }
}

void store_bool(RuntimeValue& into, bool x) {
  if (auto* held = std::get_if<bool>(&into.v)) {
    *held = x;
  } else {
    into.v.emplace<bool>(x);
  }
}

// An arithmetic operator on two floats, as the evaluator computes it.
[[gnu::always_inline]] inline double arithmetic(BinaryOperator op, double x, double y) {
  switch (op) {
    case BinaryOperator::Add: return x + y;
    case BinaryOperator::Subtract: return x - y;
    case BinaryOperator::Multiply: return x * y;
    case BinaryOperator::Divide: return x / y;
    case BinaryOperator::Power: return std::pow(x, y);
    default: return std::fmod(x, y);
  }
}

// `into = from`, with the scalar kinds that every row copies stored in place.
void copy_value(RuntimeValue& into, const RuntimeValue& from) {
  switch (from.v.index()) {
    case 0:
      if (auto* held = std::get_if<int64_t>(&into.v)) {
        *held = *std::get_if<int64_t>(&from.v);
        return;
      }
      break;
    case 2:
      if (auto* held = std::get_if<double>(&into.v)) {
        *held = *std::get_if<double>(&from.v);
        return;
      }
      break;
    case 7:
      if (auto* held = std::get_if<bool>(&into.v)) {
        *held = *std::get_if<bool>(&from.v);
        return;
      }
      break;
    default: break;
  }
  into = from;
}

// A number or an integer that converts to a float exactly: the values on
// which the numeric operators need no coercion and can fail in no way.
bool plain_number(const RuntimeValue& value, double& out) {
  if (const auto* x = std::get_if<double>(&value.v)) {
    out = *x;
    return true;
  }
  if (const auto* i = std::get_if<int64_t>(&value.v)) {
    if (*i < -kExactIntegerLimit || *i > kExactIntegerLimit) return false;
    out = static_cast<double>(*i);
    return true;
  }
  return false;
}

// values_equal for the kinds that take no coercion (numbers and integers
// that convert exactly, texts, booleans, dates, missing values) ; nullopt
// for the rest.
std::optional<bool> plain_equal(const RuntimeValue& l, const RuntimeValue& r) {
  const ValueKind lk = l.kind();
  const ValueKind rk = r.kind();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) return l.as_integer() == r.as_integer();
  double x = 0, y = 0;
  if (plain_number(l, x) && plain_number(r, y)) return std::fabs(x - y) < kEqualityTolerance;
  if (lk != rk) return std::nullopt;
  switch (lk) {
    case ValueKind::Text: return l.as_text() == r.as_text();
    case ValueKind::Bool: return l.as_bool() == r.as_bool();
    case ValueKind::Date: return l.as_date() == r.as_date();
    case ValueKind::Null: return true;
    default: return std::nullopt;
  }
}

// compare_values for the kinds that take no coercion and cannot fail.
std::optional<Ordering> plain_order(const RuntimeValue& l, const RuntimeValue& r) {
  const ValueKind lk = l.kind();
  const ValueKind rk = r.kind();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) {
    const int64_t a = l.as_integer(), b = r.as_integer();
    return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
  }
  double a = 0, b = 0;
  if (plain_number(l, a) && plain_number(r, b)) {
    if (a < b) return Ordering::Less;
    if (a == b) return Ordering::Equal;
    if (a > b) return Ordering::Greater;
    return std::nullopt;  // NaN: the general comparison says how it fails
  }
  if (lk == ValueKind::Text && rk == ValueKind::Text) {
    const int c = l.as_text().compare(r.as_text());
    return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
  }
  return std::nullopt;
}

Result<bool> truth_of(const RuntimeValue& value) {
  if (const auto* b = std::get_if<bool>(&value.v)) return *b;
  if (const auto* x = std::get_if<double>(&value.v)) return std::fabs(*x) >= kTruthThreshold;
  return coerce_to_boolean(value);
}

bool ends_with_dot(std::string_view name) { return !name.empty() && name.back() == '.'; }

bool plain_text_type(const arrow_c::ArrayData& array) {
  return array.type->id == arrow_c::TypeId::Utf8 || array.type->id == arrow_c::TypeId::LargeUtf8;
}

// Row `row` of a text array whose offsets the decoder accepts, into `into`
// (whose text buffer is reused) or as the missing value.
const RuntimeValue* read_text(const arrow_c::ArrayData& array, int64_t row, RuntimeValue& into) {
  const int64_t i = array.offset + row;
  const uint8_t* validity = array.validity();
  if (validity != nullptr && !arrow_c::bit_is_set(validity, i)) return &null_value();
  const std::string_view element = arrow_c::string_element(array, i);
  std::string* text = std::get_if<std::string>(&into.v);
  if (text == nullptr) text = &into.v.emplace<std::string>();
  text->assign(element);
  return &into;
}

// --- the frame ---------------------------------------------------------------

enum class VarState : uint8_t { Unbound = 0, Source, Placeholder, Written };

// A variable as one source's layout binds it.
struct LayoutBinding {
  VarState base = VarState::Unbound;  // Source, Placeholder (an owned column) or Unbound
  bool nested = false;
  uint64_t slot = 0;
  std::string logical_name;
};

struct Variable {
  std::string key;  // the normalised name
  bool read = false;      // the program reads it (or RETAIN or BY does)
  bool written = false;   // the program writes it
  bool needs_column = false;  // some source cell of it is read (program or output)
  // The current source's binding.
  VarState base = VarState::Unbound;
  VarState state = VarState::Unbound;
  bool nested = false;
  uint64_t slot = 0;
  const std::string* logical_name = nullptr;
  // The current batch's column: plain UTF-8 text is read from the Arrow
  // buffers as rows need it (a text per row made once would cost more than
  // the step); every other scalar column through its decoded form.
  const DecodedColumn* column = nullptr;
  const arrow_c::ArrayData* text = nullptr;
  // For an output column: the current batch's input array and how the
  // output reads its cells (Decode: through the decoder).
  bool output = false;
  const arrow_c::ArrayRef* array = nullptr;
  SourceReadCache::Kind direct = SourceReadCache::Kind::Decode;
  RuntimeValue value;    // Written
  RuntimeValue scratch;  // a source cell built by value
  // The text array and row whose element `scratch` holds (read_source).
  const arrow_c::ArrayData* scratch_text = nullptr;
  int64_t scratch_row = -1;
  bool carried = false;  // RETAIN: see restore_retained
};

enum class NodeOp : uint8_t { Literal, Variable, Automatic, Not, Negate, Binary, Call, Deferred };

// What a node gives as a plain number (see FrameRunner::number).
enum class NumberForm : uint8_t { Number, Missing, Other };

struct Node {
  NodeOp op = NodeOp::Literal;
  BinaryOperator binary = BinaryOperator::Add;
  bool simple_operand = false;  // Negate: the operand is a literal or a name
  // Reading the node twice gives the same value and nothing else: no call
  // (a builtin may fail or, like lag(), remember), nothing deferred. Such a
  // node may be tried as plain numbers first and evaluated in full after.
  bool pure = false;
  bool arithmetic = false;  // Binary: + - * / ** mod
  bool comparison = false;  // Binary: == != > >= < <=
  NumberForm literal_form = NumberForm::Other;  // Literal
  double literal_number = 0;
  uint32_t a = kNone;           // child, variable or automatic
  uint32_t b = kNone;
  std::vector<uint32_t> arguments;
  const RuntimeValue* literal = nullptr;
  const std::string* text = nullptr;  // Call: the name; Deferred: the message
  std::optional<ResolvedBuiltin> builtin;  // Call: the builtin the name calls
  RuntimeValue fallback;  // Variable: the value of a name the source does not bind
  RuntimeValue result;
  std::vector<const RuntimeValue*> argument_values;  // lent to the builtin
  // A pure arithmetic node: its number() as a flat tape (see NumberStep);
  // a pure comparison: its operands' number() and the comparison.
  // FrameStep::tape[tape_begin, tape_end); empty when it has none.
  uint32_t tape_begin = 0, tape_end = 0;
  // How run_tape() runs the tape: two leaves and an operator (or a
  // comparison) read in place; an arithmetic chain of a leaf, then (leaf,
  // operator) pairs, through an accumulator; anything else on a stack.
  enum class TapeShape : uint8_t { Stack, TwoLeaves, Chain };
  TapeShape shape = TapeShape::Stack;
  bool entry = false;  // a statement's expression (not part of another)
  uint32_t batched = kNone;  // its entry in FrameStep::batched
};

// An int64 or float64 column of the current batch, read in place.
struct NumericColumn {
  enum class Kind : uint8_t { None, Int64, Float64 };
  Kind kind = Kind::None;
  const uint8_t* validity = nullptr;
  const void* values = nullptr;
  int64_t offset = 0;

  // `column`'s buffers when it is int64 or float64; None for other forms.
  static NumericColumn of(const DecodedColumn* column) {
    NumericColumn numeric;
    if (column == nullptr || (column->form != CellForm::Int64 && column->form != CellForm::Float64)) return numeric;
    numeric.kind = column->form == CellForm::Int64 ? Kind::Int64 : Kind::Float64;
    numeric.validity = column->validity;
    numeric.values = column->values;
    numeric.offset = column->offset;
    return numeric;
  }
  // Row `row` of the batch (the offset added here).
  bool present(int64_t row) const { return validity == nullptr || arrow_c::bit_is_set(validity, offset + row); }
  int64_t integer(int64_t row) const {
    int64_t x;
    std::memcpy(&x, static_cast<const char*>(values) + (offset + row) * sizeof(int64_t), sizeof x);
    return x;
  }
  double number(int64_t row) const {
    double x;
    std::memcpy(&x, static_cast<const char*>(values) + (offset + row) * sizeof(double), sizeof x);
    return x;
  }
  // Whether rows `i` and `j` hold equal values by plain_equal's rule: 1
  // or 0, or -1 when one side is missing (the general comparison decides).
  int same(int64_t i, int64_t j) const {
    const bool here = present(i);
    if (here != present(j)) return -1;
    if (!here) return 1;
    if (kind == Kind::Int64) return integer(i) == integer(j);
    return std::fabs(number(i) - number(j)) < kEqualityTolerance;
  }
};

// One step of a node's number() laid out flat, operands before operators,
// so that a whole arithmetic expression runs as one loop over a stack of
// floats instead of a call per node.
struct NumberStep {
  enum class Code : uint8_t { Constant, Variable, Automatic, Negate, Binary, Compare };
  Code code = Code::Constant;
  BinaryOperator binary = BinaryOperator::Add;
  NumberForm form = NumberForm::Other;  // Constant: its form; Variable: when the source does not bind it
  uint32_t index = 0;                   // Variable, Automatic
  double number = 0;                    // Constant
  // Variable: a name the program never writes, bound to an int64 or
  // float64 column, is read from the current batch's buffers (set as each
  // batch begins); None: read through the variable.
  NumericColumn column;
};

// One output target as an OUTPUT statement (or the implicit output) names it.
struct TargetPlan {
  std::string failure;  // emitting fails with this text when not empty
  OutputCollector* collector = nullptr;
  std::optional<int64_t> firstobs, obs;
  int64_t* counter = nullptr;  // FIRSTOBS= / OBS= count the rows that reach them
};

// A target's columns for one source: the variable each shows (kNone: a
// column this source does not have, always missing) and its cell list.
struct TargetColumns {
  std::vector<uint32_t> variables;
  std::vector<OutputColumn*> columns;  // the collector's, in column order
};

struct Layout {
  const LoadedSource* source = nullptr;
  LogicalRowView view;
  std::vector<LayoutBinding> bindings;  // per variable
  std::vector<TargetColumns> targets;   // per target plan
  uint32_t own_in_var = kNone;          // automatic
};

struct OutputStatement {
  std::vector<uint32_t> plans;
};

// The statements as the frame loop runs them: blocks of operations with
// their IF chains, DO blocks and loops matched once, before the first row.
struct Op;
using Block = std::vector<Op>;

// How a condition is tested without a call where its shape allows: a
// FIRST./LAST. (or other automatic) flag read as it is, or two leaves
// compared in place (FrameStep::tape[compare], three steps).
struct QuickTest {
  uint32_t automatic = kNone;
  uint32_t compare = kNone;
};

struct Branch {
  uint32_t condition = kNone;  // kNone: the ELSE branch
  QuickTest quick;
  Block body;
};

struct Op {
  enum class Kind : uint8_t { Assign, Sum, Output, Delete, Stop, Chain, Subset, Loop };
  Kind kind = Kind::Assign;
  bool wrap = false;  // Assign: a failure names the statement (not for inline actions)
  const RuntimeStatement* statement = nullptr;  // Assign: for its snippet
  const payload::Assign* assign = nullptr;
  const payload::Sum* sum = nullptr;
  const payload::Output* output = nullptr;
  const payload::Do* loop = nullptr;
  uint32_t condition = kNone;  // Subset
  QuickTest quick;             // Subset
  uint32_t target = kNone, root = kNone;  // Assign: the variable and the value's node
  // Assign: a value of two leaves and an operator, read row by row, as the
  // tape steps FrameStep::tape[two_leaves ..] (kNone: another value), so
  // that the row does not look at the node.
  uint32_t two_leaves = kNone;
  std::vector<Branch> branches;  // Chain, in order (an ELSE last)
  Block body;                    // Loop
};

enum class Flow : uint8_t { Next, Deleted, Stopped, Failed };

}  // namespace

struct FrameStep {
  std::vector<Variable> variables;
  std::unordered_map<std::string, uint32_t> variable_index;
  std::vector<RuntimeValue> automatics;
  std::unordered_map<std::string, uint32_t> automatic_index;
  std::vector<Node> nodes;
  std::vector<NumberStep> tape;
  // An entry node whose tape reads nothing but constants and columns the
  // program never writes gives the same value for a row whenever the row
  // asks: where every such column of the batch is int64 or float64, the
  // tape runs over a chunk of rows at once, a loop per step, and each row
  // then reads its value.
  static constexpr int64_t kChunkRows = 256;
  struct Batched {
    uint32_t node = kNone;
    size_t depth = 0;      // the tape's deepest stack
    bool active = false;   // in this batch
    int64_t start = 0, end = 0;  // the chunk's rows of the batch
    std::vector<double> values;
    std::vector<uint8_t> forms;  // NumberForm
  };
  std::vector<Batched> batched;
  std::vector<double> chunk_values;  // the stack, kChunkRows per level
  std::vector<uint8_t> chunk_forms;
  std::vector<TargetPlan> plans;
  std::unordered_map<std::string, uint32_t> plan_index;  // by the name emit is given
  std::vector<OutputStatement> outputs;
  std::vector<Layout> layouts;
  Block program;
  uint32_t implicit_plan = kNone;

  // Automatic variables written on every row, in the general loop's order.
  uint32_t auto_n = kNone, auto_error = kNone;
  std::vector<uint32_t> in_var_autos;  // scan.in_vars, each false first
  uint32_t indsname_auto = kNone, end_auto = kNone;
  struct ByFlags {
    uint32_t variable = kNone;
    std::string name;
    uint32_t first_lower = kNone, first_upper = kNone, last_lower = kNone, last_upper = kNone;
    RuntimeValue other;  // the neighbouring row's value, built by value
    // Whether rows known_row and known_row + 1 hold equal values, when a
    // comparison that cannot fail and reads both ways alike found it.
    uint64_t known_row = UINT64_MAX;
    bool known_same = false;
    // The current batch's int64 or float64 column, compared in place
    // (None: another form).
    NumericColumn column;
  };
  std::vector<ByFlags> by;
  // RETAIN: per listed name (duplicates kept) its variable and saved entry.
  std::vector<uint32_t> retain_variables;
  std::vector<uint32_t> retain_entries;
  std::vector<std::optional<RuntimeValue>> retained;
  // SUM accumulators by target key.
  std::unordered_map<std::string, uint32_t> sum_index;
  std::vector<std::optional<double>> sums;
  std::vector<uint32_t> sum_of_variable;  // the accumulator of each SUM target
  std::vector<uint32_t> written_variables;  // the variables a row may write
  bool uniform_rows = false;  // every row does the same: see copy_whole_batches
  // Every automatic variable has a name of its own, so the ones whose value
  // holds for a whole source are set once per source (see
  // set_source_automatics); two roles under one name keep the per-row
  // order of writes.
  bool source_constant_automatics = false;

  // The implicit output's columns that pass an unchanged source column on
  // (per column of the current layout, set as each batch begins) take the
  // batch's emitted rows at once when the batch ends (flush_deferred):
  // range by range, a run of the input array grows without a call per row
  // and column. Only where no other plan fills the same collector, so that
  // every column still gets its rows in order.
  bool defer_allowed = false;
  bool any_deferred = false;
  std::vector<uint8_t> deferred;
  std::vector<uint32_t> immediate;     // the other columns
  std::vector<int64_t> deferred_rows;  // rows of the batch emitted
  std::vector<ElementRange> deferred_ranges;

  // The row being run.
  const Layout* layout = nullptr;
  const SourceView* source_view = nullptr;
  uint64_t row = 0;
  size_t batch = 0;
  uint64_t batch_end = 0;  // one past the batch's last row
  int64_t row_in_batch = 0;
  bool eligible = true;
};

void FrameStepDeleter::operator()(FrameStep* step) const { delete step; }

namespace {

// --- compiling ---------------------------------------------------------------

struct Compiler {
  FrameStep& step;
  const RowLoopInput& input;
  ExecutionState& state;

  void refuse() { step.eligible = false; }

  uint32_t automatic(const std::string& name) {
    const NameKey key(name);
    if (key.empty()) {
      refuse();
      return kNone;
    }
    auto [it, added] = step.automatic_index.emplace(key.str(), static_cast<uint32_t>(step.automatics.size()));
    if (added) step.automatics.emplace_back();
    return it->second;
  }

  bool is_automatic_key(std::string_view key) const { return step.automatic_index.count(std::string(key)) != 0; }

  uint32_t variable(std::string_view key) {
    auto [it, added] = step.variable_index.emplace(std::string(key), static_cast<uint32_t>(step.variables.size()));
    if (added) step.variables.emplace_back().key = std::string(key);
    return it->second;
  }

  // A name the program writes: bound in every source, never an automatic.
  uint32_t written_variable(const std::string& name) {
    const NameKey key(name);
    if (key.empty() || is_automatic_key(key.view())) {
      refuse();
      return kNone;
    }
    const uint32_t index = variable(key.view());
    step.variables[index].written = true;
    return index;
  }

  void classify(Node& node) {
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
      case NodeOp::Automatic: node.pure = true; break;
      case NodeOp::Not:
      case NodeOp::Negate: node.pure = step.nodes[node.a].pure; break;
      case NodeOp::Binary:
        node.pure = step.nodes[node.a].pure && step.nodes[node.b].pure;
        switch (node.binary) {
          case BinaryOperator::Add:
          case BinaryOperator::Subtract:
          case BinaryOperator::Multiply:
          case BinaryOperator::Divide:
          case BinaryOperator::Power:
          case BinaryOperator::Modulo: node.arithmetic = true; break;
          case BinaryOperator::And:
          case BinaryOperator::Or: break;
          default: node.comparison = true; break;
        }
        break;
      case NodeOp::Call:
      case NodeOp::Deferred: break;
    }
  }

  uint32_t add_node(Node node) {
    step.nodes.push_back(std::move(node));
    const uint32_t index = static_cast<uint32_t>(step.nodes.size() - 1);
    Node& added = step.nodes[index];
    if (added.pure && (added.arithmetic || added.comparison)) {
      added.tape_begin = static_cast<uint32_t>(step.tape.size());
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
      auto leaf = [&](uint32_t i) { return step.tape[i].code <= NumberStep::Code::Automatic; };
      if (laid.tape_end - laid.tape_begin == 3 && leaf(laid.tape_begin) && leaf(laid.tape_begin + 1)) {
        laid.shape = Node::TapeShape::TwoLeaves;
      } else if (laid.arithmetic) {
        bool chain = leaf(laid.tape_begin);
        for (uint32_t i = laid.tape_begin + 1; chain && i < laid.tape_end; i += 2) {
          chain = i + 1 < laid.tape_end && leaf(i) && step.tape[i + 1].code == NumberStep::Code::Binary;
        }
        if (chain) laid.shape = Node::TapeShape::Chain;
      }
    }
    return index;
  }

  // Appends node `index`'s number() to the tape: what a leaf reads, then
  // the operators in the order number() applies them. A node that number()
  // does not compute (a comparison, a call...) gives Other.
  void lay_out(uint32_t index) {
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
      case NodeOp::Negate:
        lay_out(node.a);
        s.code = NumberStep::Code::Negate;
        break;
      case NodeOp::Binary:
        if (!node.arithmetic) {
          s.code = NumberStep::Code::Constant;  // Other
          break;
        }
        lay_out(node.a);
        lay_out(node.b);
        s.code = NumberStep::Code::Binary;
        s.binary = node.binary;
        break;
      default:
        s.code = NumberStep::Code::Constant;  // Other
        break;
    }
    step.tape.push_back(s);
  }

  uint32_t expression(const Expression& e, size_t depth) {
    if (!step.eligible) return kNone;
    if (depth > kMaxExpressionDepth) {
      refuse();
      return kNone;
    }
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
          refuse();
          return kNone;
        }
        if (auto found = step.automatic_index.find(key.str()); found != step.automatic_index.end()) {
          node.op = NodeOp::Automatic;
          node.a = found->second;
          break;
        }
        node.op = NodeOp::Variable;
        node.a = variable(key.view());
        step.variables[node.a].read = true;
        if (ends_with_dot(name)) node.fallback = RuntimeValue::text(name);
        break;
      }
      case ExpressionKind::ArrayElement: refuse(); return kNone;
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
        const LoweredFunctionName lowered(call.name);
        // dim() and vname() read arrays, lead() and shift() other rows of
        // the view, and apply() hands values to Python: the general loop's.
        for (const char* dynamic : {"dim", "vname", "apply", "lead", "shift"}) {
          if (lowered.equals(dynamic)) {
            refuse();
            return kNone;
          }
        }
        node.op = NodeOp::Call;
        node.text = &call.name;
        node.builtin.emplace(call.name);
        for (const ExpressionPtr& argument : call.arguments) node.arguments.push_back(expression(*argument, depth + 1));
        node.argument_values.resize(call.arguments.size());
        break;
      }
    }
    if (!step.eligible) return kNone;
    classify(node);
    return add_node(std::move(node));
  }

  void runtime_expression(const RuntimeExpression& e) {
    if (!e.expression) {
      refuse();
      return;
    }
    e.frame_node = expression(*e.expression, 0);
    if (e.frame_node != kNone) step.nodes[e.frame_node].entry = true;
  }

  QuickTest quick_test(uint32_t condition) const {
    QuickTest quick;
    if (condition == kNone) return quick;
    const Node& node = step.nodes[condition];
    if (node.op == NodeOp::Automatic) quick.automatic = node.a;
    if (node.comparison && node.shape == Node::TapeShape::TwoLeaves && node.batched == kNone)
      quick.compare = node.tape_begin;
    return quick;
  }

  void set_quick_tests(Block& block) {
    for (Op& op : block) {
      if (op.kind == Op::Kind::Subset) op.quick = quick_test(op.condition);
      if (op.kind == Op::Kind::Assign) {
        const Node& node = step.nodes[op.root];
        if (node.arithmetic && node.shape == Node::TapeShape::TwoLeaves && node.batched == kNone)
          op.two_leaves = node.tape_begin;
      }
      for (Branch& branch : op.branches) {
        branch.quick = quick_test(branch.condition);
        set_quick_tests(branch.body);
      }
      set_quick_tests(op.body);
    }
  }

  // The entry nodes whose tapes may run a chunk of rows at once.
  void batch_tapes() {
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
          case NumberStep::Code::Automatic: other = true; break;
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

  uint32_t plan_for(std::optional<std::string_view> given) {
    std::string name;
    if (given) {
      name = std::string(*given);
    } else if (input.context.default_target) {
      name = *input.context.default_target;
    } else {
      TargetPlan plan;
      plan.failure = "No default output target is declared";
      step.plans.push_back(std::move(plan));
      return static_cast<uint32_t>(step.plans.size() - 1);
    }
    if (auto found = step.plan_index.find(name); found != step.plan_index.end()) return found->second;
    TargetPlan plan;
    const StepContext& context = input.context;
    const std::string resolved = resolve_output_target_name(name, context.output_targets);
    const bool declared =
        std::find(context.output_targets.begin(), context.output_targets.end(), resolved) != context.output_targets.end();
    const std::string lower = context.target_options.empty() ? std::string() : unicode::to_lower(resolved);
    const RuntimeDatasetOptions& options = options_of_target(context.target_options, lower);
    auto option_failure = [&](std::string_view message) {
      return "Invalid dataset option for output '" + lower + "': " + std::string(message);
    };
    if (!declared) {
      plan.failure = "Output target is not declared: " + name;
    } else if (options.firstobs && *options.firstobs < 1) {
      plan.failure = option_failure("dataset option FIRSTOBS= must be positive");
    } else if (options.obs && *options.obs < 0) {
      plan.failure = option_failure("dataset option OBS= must be non-negative");
    } else if (options.where_expr) {
      refuse();  // a target WHERE= evaluates on the projected view
    } else {
      auto collector = context.collectors->find(resolved);
      if (options.firstobs || options.obs) {
        plan.counter = &state.output_counters["output:" + lower];
        plan.firstobs = options.firstobs;
        plan.obs = options.obs;
      }
      if (collector == context.collectors->end()) {
        plan.failure = "output target is not declared: " + resolved;
      } else {
        plan.collector = &collector->second;
      }
    }
    step.plans.push_back(std::move(plan));
    const uint32_t index = static_cast<uint32_t>(step.plans.size() - 1);
    step.plan_index.emplace(name, index);
    return index;
  }

  void output(const payload::Output& output) {
    OutputStatement compiled;
    if (output.targets.empty()) {
      compiled.plans.push_back(plan_for(std::nullopt));
    } else {
      std::vector<std::string> handled;
      for (const RuntimeDatasetReference& reference : output.targets) {
        std::string name = unicode::to_upper(unicode::trim_white_space(reference.name));
        if (unicode::char_count(name) >= 5 && name.compare(0, 5, "WORK.") == 0) name.erase(0, 5);
        if (std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
        compiled.plans.push_back(plan_for(name));
        handled.push_back(std::move(name));
      }
    }
    step.outputs.push_back(std::move(compiled));
    output.frame_output = static_cast<uint32_t>(step.outputs.size() - 1);
  }

  void action(const std::optional<RuntimeInlineAction>& action) {
    if (const RuntimeStatement* inline_action = inline_statement(action)) statement(*inline_action);
  }

  void name_target(const RuntimeAssignmentTarget& target) {
    const auto* name = std::get_if<RuntimeNameTarget>(&target);
    if (name == nullptr) {
      refuse();
      return;
    }
    name->frame_variable = written_variable(name->name);
  }

  void statement(const RuntimeStatement& s) {
    if (!step.eligible) return;
    if (const auto* assign = payload_as<payload::Assign>(s)) {
      name_target(assign->target);
      runtime_expression(assign->value);
    } else if (const auto* sum = payload_as<payload::Sum>(s)) {
      name_target(sum->target);
      runtime_expression(sum->increment);
      if (const auto* name = std::get_if<RuntimeNameTarget>(&sum->target); name != nullptr && step.eligible) {
        // SUM reads its target; the total goes on by the target's key.
        step.variables[name->frame_variable].read = true;
        const NameKey key(name->name);
        if (step.sum_index.emplace(key.str(), static_cast<uint32_t>(step.sums.size())).second) step.sums.emplace_back();
        step.sum_of_variable.resize(step.variables.size(), kNone);
        step.sum_of_variable[name->frame_variable] = step.sum_index[key.str()];
      }
    } else if (const auto* out = payload_as<payload::Output>(s)) {
      output(*out);
    } else if (const auto* branch = payload_as<payload::If>(s)) {
      runtime_expression(branch->condition);
      action(branch->then_action);
    } else if (const auto* other = payload_as<payload::Else>(s)) {
      action(other->action);
    } else if (const auto* loop = payload_as<payload::Do>(s)) {
      if (loop->loop_var) loop->frame_loop_variable = written_variable(*loop->loop_var);
      if (loop->start) runtime_expression(*loop->start);
      if (loop->end) runtime_expression(*loop->end);
    } else if (payload_as<payload::Array>(s) != nullptr) {
      refuse();  // array elements are names found while the rows run
    }
  }

  void automatics() {
    step.auto_n = automatic("_N_");
    step.auto_error = automatic("_ERROR_");
    for (const std::string& in_var : input.scan.in_vars) step.in_var_autos.push_back(automatic(in_var));
    if (input.scan.indsname_var) step.indsname_auto = automatic(*input.scan.indsname_var);
    if (input.scan.end_var) step.end_auto = automatic(*input.scan.end_var);
    for (const std::string& name : input.scan.by_names) {
      FrameStep::ByFlags flags;
      flags.name = name;
      flags.first_lower = automatic("first." + name);
      flags.first_upper = automatic("FIRST." + name);
      flags.last_lower = automatic("last." + name);
      flags.last_upper = automatic("LAST." + name);
      step.by.push_back(std::move(flags));
    }
  }

  void retain_and_by() {
    std::unordered_map<std::string, uint32_t> entries;
    for (const std::string& name : input.scan.retain_names) {
      const uint32_t index = written_variable(name);
      if (index == kNone) return;
      step.variables[index].read = true;
      step.retain_variables.push_back(index);
      auto [it, added] = entries.emplace(name, static_cast<uint32_t>(step.retained.size()));
      if (added) step.retained.emplace_back();
      step.retain_entries.push_back(it->second);
    }
    for (FrameStep::ByFlags& flags : step.by) {
      const NameKey key(flags.name);
      if (key.empty() || is_automatic_key(key.view())) return refuse();
      flags.variable = variable(key.view());
      Variable& by = step.variables[flags.variable];
      // A BY variable that the step writes or retains would be compared
      // with its written value on this row: the general loop's case.
      if (by.written) return refuse();
      by.read = true;
    }
  }

  // Binds every variable in `source`'s view and maps the targets' columns.
  void layout(const LoadedSource& source) {
    Result<LogicalRowView> built = build_source_view(state, source, input.assigned_names);
    if (!built.ok()) return refuse();
    Layout& layout = step.layouts.emplace_back();
    layout.source = &source;
    layout.view = std::move(built).value();
    const LogicalRowView& view = layout.view;
    for (const ColumnBinding& binding : view.bindings) {
      const NameKey key(binding.logical_name);
      if (key.empty()) return refuse();
      variable(key.view());
    }
    const std::string lower_name = unicode::to_lower(source.name);
    if (auto found = input.scan.in_var_by_dataset.find(lower_name); found != input.scan.in_var_by_dataset.end())
      layout.own_in_var = automatic(found->second);

    // Output columns first: they may add variables.
    for (const TargetPlan& plan : step.plans) {
      TargetColumns& columns = layout.targets.emplace_back();
      if (plan.collector == nullptr) continue;
      LogicalRowView projected = view;
      std::vector<size_t> origins(view.bindings.size());
      for (size_t i = 0; i < origins.size(); ++i) origins[i] = i;
      const StepContext& context = input.context;
      auto step_projection =
          apply_output_projection(projected, context.keep_names, context.drop_names, context.rename_map, &origins);
      if (!step_projection.ok()) return refuse();
      const std::string* target_name = nullptr;
      for (const auto& [name, collector] : *context.collectors)
        if (&collector == plan.collector) target_name = &name;
      if (target_name == nullptr) return refuse();
      const RuntimeDatasetOptions& options = options_of_target(
          context.target_options, context.target_options.empty() ? std::string() : unicode::to_lower(*target_name));
      auto target_projection =
          apply_output_projection(projected, options.keep_vars, options.drop_vars, options.rename_map, &origins);
      if (!target_projection.ok()) return refuse();
      for (const std::string& column : plan.collector->column_order) {
        const NameKey key(column);
        if (key.empty() || is_automatic_key(key.view())) return refuse();
        auto cells = plan.collector->column_cells.find(column);
        if (cells == plan.collector->column_cells.end()) return refuse();
        columns.columns.push_back(&cells->second);
        auto bound = projected.name_index.find(key.view());
        if (bound == projected.name_index.end()) {
          columns.variables.push_back(kNone);
          continue;
        }
        const NameKey origin_key(view.bindings[origins[bound->second]].logical_name);
        const uint32_t index = variable(origin_key.view());
        columns.variables.push_back(index);
      }
    }

    layout.bindings.resize(step.variables.size());
    for (size_t v = 0; v < step.variables.size(); ++v) {
      LayoutBinding& binding = layout.bindings[v];
      auto bound = view.name_index.find(step.variables[v].key);
      if (bound == view.name_index.end()) continue;
      const ColumnBinding& column = view.bindings[bound->second];
      binding.logical_name = column.logical_name;
      if (const auto* from = std::get_if<SourceBinding>(&column.kind)) {
        binding.base = VarState::Source;
        binding.slot = from->slot;
        const auto& field = view.fields[bound->second];
        binding.nested = field && field->type && arrow_c::is_nested_source_kind(field->type->id);
        if (from->source_id != source.cursor->source_id) return refuse();
      } else {
        binding.base = VarState::Placeholder;
      }
    }
  }

  // What the loop reads of each source must decode; a column that fails
  // fails at the row that first reads it, which is the general loop's to
  // report.
  void check_layouts() {
    for (Layout& layout : step.layouts) {
      layout.bindings.resize(step.variables.size());
      for (const TargetColumns& columns : layout.targets)
        for (uint32_t v : columns.variables)
          if (v != kNone) step.variables[v].needs_column = step.variables[v].output = true;
    }
    for (Variable& v : step.variables) v.needs_column = v.needs_column || v.read;
    // A collector that keeps every column in generic cells (the road the
    // typed columns are compared with) reads no source cell directly: the
    // general loop's.
    for (const TargetPlan& plan : step.plans)
      if (plan.collector != nullptr && plan.collector->generic_columns) return refuse();
    for (Layout& layout : step.layouts) {
      SourceView& view = *layout.source->cursor->view;
      for (size_t v = 0; v < step.variables.size(); ++v) {
        const Variable& variable = step.variables[v];
        const LayoutBinding& binding = layout.bindings[v];
        if (variable.written && binding.base == VarState::Unbound) return refuse();
        if (binding.base != VarState::Source) continue;
        if (binding.nested) {
          if (variable.read || variable.written) return refuse();
          continue;
        }
        if (!variable.needs_column) continue;
        if (binding.slot >= view.column_names.size()) return refuse();
        for (size_t b = 0; b < view.batches.size(); ++b) {
          if (binding.slot >= view.batches[b].columns.size()) return refuse();
          const arrow_c::ArrayData& array = *view.batches[b].columns[binding.slot];
          const SourceReadCache::Kind direct = direct_read_kind(array);
          if (plain_text_type(array)) {
            // Read from the buffers, by the program or the output alike.
            if (direct == SourceReadCache::Kind::Decode) return refuse();
          } else if (variable.read || direct == SourceReadCache::Kind::Decode) {
            // The program reads it, or the output reads it through the decoder.
            if (!decoded_column_at(view, b, binding.slot).ok()) return refuse();
          }
        }
      }
    }
  }

  // --- the statements' structure ---

  // Blocks nest by recursion when they run; the general loop fails a
  // program nested deeper than it allows, which is its message to give.
  static constexpr size_t kMaxBlockDepth = 200;
  size_t block_depth = 0;

  void assign_slots(Op& op) {
    const auto* target = std::get_if<RuntimeNameTarget>(&op.assign->target);
    if (target == nullptr || target->frame_variable == kNone) return refuse();
    op.target = target->frame_variable;
    op.root = op.assign->value.frame_node;
  }

  std::optional<size_t> matching_end(size_t open, size_t end) {
    const std::vector<RuntimeStatement>& statements = input.program.statements;
    const std::vector<size_t>& ends = input.context.block_ends;
    size_t found = ends.size() == statements.size() ? ends[open] : kUnknownBlockEnd;
    if (found == kUnknownBlockEnd) found = scan_matching_end(statements, open);
    if (found >= end) return std::nullopt;
    return found;
  }

  static bool full_loop(const payload::Do& loop) { return loop.loop_var && loop.start && loop.end; }
  static bool no_loop(const payload::Do& loop) { return !loop.loop_var && !loop.start && !loop.end; }

  bool compiled(const RuntimeExpression& e) { return e.frame_node != kNone; }

  Block range(size_t start, size_t end) {
    Block block;
    if (++block_depth > kMaxBlockDepth) refuse();
    const std::vector<RuntimeStatement>& statements = input.program.statements;
    size_t i = start;
    while (step.eligible && i < end) {
      const RuntimeStatement& s = statements[i];
      Op op;
      switch (s.payload.index()) {
        case 3: {  // Assign
          op.kind = Op::Kind::Assign;
          op.wrap = true;
          op.statement = &s;
          op.assign = &std::get<payload::Assign>(s.payload);
          if (!compiled(op.assign->value)) refuse();
          assign_slots(op);
          block.push_back(std::move(op));
          ++i;
          break;
        }
        case 4:  // Sum
          op.kind = Op::Kind::Sum;
          op.sum = &std::get<payload::Sum>(s.payload);
          block.push_back(std::move(op));
          ++i;
          break;
        case 8:  // Output
          op.kind = Op::Kind::Output;
          op.output = &std::get<payload::Output>(s.payload);
          block.push_back(std::move(op));
          ++i;
          break;
        case 9:  // If
          i = chain(i, end, block);
          break;
        case 11: {  // Do: a loop at this level; a plain block only after THEN or ELSE
          const auto& loop = std::get<payload::Do>(s.payload);
          std::optional<size_t> matching = matching_end(i, end);
          if (!matching || !full_loop(loop)) {
            refuse();
            break;
          }
          op.kind = Op::Kind::Loop;
          op.loop = &loop;
          op.body = range(i + 1, *matching);
          block.push_back(std::move(op));
          i = *matching + 1;
          break;
        }
        case 13:  // Delete
          op.kind = Op::Kind::Delete;
          block.push_back(std::move(op));
          ++i;
          break;
        case 14:  // Stop
          op.kind = Op::Kind::Stop;
          block.push_back(std::move(op));
          ++i;
          break;
        case 10:  // an ELSE outside a chain
        case 12:  // Array
        case 15:  // an END that closes nothing
        case 18:  // Deferred
          refuse();
          break;
        default:  // statements that configure the step do nothing here
          ++i;
          break;
      }
    }
    --block_depth;
    return block;
  }

  // The inline action of THEN or ELSE as a block of one operation.
  Block inline_block(const std::optional<RuntimeInlineAction>& action) {
    Block block;
    if (!action) return block;
    const RuntimeStatement* held = inline_statement(action);
    if (held == nullptr) {  // a deferred action
      refuse();
      return block;
    }
    const RuntimeStatement& s = *held;
    Op op;
    if (const auto* assign = payload_as<payload::Assign>(s)) {
      op.kind = Op::Kind::Assign;
      op.statement = &s;
      op.assign = assign;
      if (!compiled(assign->value)) refuse();
      assign_slots(op);
    } else if (const auto* sum = payload_as<payload::Sum>(s)) {
      op.kind = Op::Kind::Sum;
      op.sum = sum;
    } else if (const auto* output = payload_as<payload::Output>(s)) {
      op.kind = Op::Kind::Output;
      op.output = output;
    } else if (payload_as<payload::Delete>(s) != nullptr) {
      op.kind = Op::Kind::Delete;
    } else if (payload_as<payload::Stop>(s) != nullptr) {
      op.kind = Op::Kind::Stop;
    } else {
      refuse();
      return block;
    }
    block.push_back(std::move(op));
    return block;
  }

  // The block a THEN DO or ELSE DO runs: statements up to the END, or an
  // iterative loop over them.
  Block do_block(const std::optional<RuntimeInlineAction>& action, size_t body_start, size_t body_end) {
    if (!action) return range(body_start, body_end);
    const RuntimeStatement* held = inline_statement(action);
    if (held == nullptr) {  // a deferred action
      refuse();
      return {};
    }
    const RuntimeStatement& s = *held;
    if (s.kind != "DO") return range(body_start, body_end);
    const auto* loop = payload_as<payload::Do>(s);
    if (loop == nullptr) {
      refuse();
      return {};
    }
    if (no_loop(*loop)) return range(body_start, body_end);
    if (!full_loop(*loop)) {
      refuse();
      return {};
    }
    Block block;
    Op op;
    op.kind = Op::Kind::Loop;
    op.loop = loop;
    op.body = range(body_start, body_end);
    block.push_back(std::move(op));
    return block;
  }

  // One IF or ELSE IF branch's body; returns the position after it.
  size_t branch_body(size_t i, size_t end, const payload::If& branch, Block& body) {
    if (!branch.is_then_do) {
      body = inline_block(branch.then_action);
      return i + 1;
    }
    std::optional<size_t> matching = matching_end(i, end);
    if (!matching) {
      refuse();
      return end;
    }
    body = do_block(branch.then_action, i + 1, *matching);
    return *matching + 1;
  }

  // An IF at `i` with the ELSE IF and ELSE statements that follow it.
  size_t chain(size_t i, size_t end, Block& block) {
    const std::vector<RuntimeStatement>& statements = input.program.statements;
    const auto& head = std::get<payload::If>(statements[i].payload);
    if (!compiled(head.condition)) {
      refuse();
      return end;
    }
    Op op;
    if (head.is_subset && !head.then_action && !head.is_then_do) {
      op.kind = Op::Kind::Subset;
      op.condition = head.condition.frame_node;
      block.push_back(std::move(op));
      return i + 1;
    }
    op.kind = Op::Kind::Chain;
    Branch& first = op.branches.emplace_back();
    first.condition = head.condition.frame_node;
    size_t j = branch_body(i, end, head, first.body);
    while (step.eligible && j < end) {
      const RuntimeStatement& s = statements[j];
      if (s.kind == "ELSE IF") {
        const auto* branch = payload_as<payload::If>(s);
        if (branch == nullptr || !compiled(branch->condition)) {
          refuse();
          break;
        }
        Branch& next = op.branches.emplace_back();
        next.condition = branch->condition.frame_node;
        j = branch_body(j, end, *branch, next.body);
        continue;
      }
      if (s.kind == "ELSE") {
        const auto* other = payload_as<payload::Else>(s);
        if (other == nullptr) {
          refuse();
          break;
        }
        Branch& last = op.branches.emplace_back();
        if (!other->action) {
          j = j + 1;
        } else if (is_inline_do(other->action)) {
          std::optional<size_t> matching = matching_end(j, end);
          if (!matching) {
            refuse();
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
      break;
    }
    block.push_back(std::move(op));
    return j;
  }

  void compile() {
    automatics();
    if (!step.eligible) return;
    for (const RuntimeStatement& s : input.program.statements) statement(s);
    if (step.eligible) step.program = range(0, input.program.statements.size());
    if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where))
      runtime_expression(*where->condition);
    if (!input.program.suppress_implicit_output) step.implicit_plan = plan_for(std::nullopt);
    retain_and_by();
    if (!step.eligible) return;
    for (const LoadedSource& source : input.sources) {
      layout(source);
      if (!step.eligible) return;
    }
    check_layouts();
    if (!step.eligible) return;
    batch_tapes();
    set_quick_tests(step.program);
    for (uint32_t v = 0; v < step.variables.size(); ++v)
      if (step.variables[v].written) step.written_variables.push_back(v);
    {
      std::vector<int> roles(step.automatics.size(), 0);
      auto role = [&](uint32_t index) {
        if (index != kNone) ++roles[index];
      };
      role(step.auto_n);
      role(step.auto_error);
      for (uint32_t in_var : step.in_var_autos) role(in_var);
      role(step.indsname_auto);
      role(step.end_auto);
      for (const FrameStep::ByFlags& flags : step.by) {
        role(flags.first_lower);
        if (flags.first_upper != flags.first_lower) role(flags.first_upper);
        role(flags.last_lower);
        if (flags.last_upper != flags.last_lower) role(flags.last_upper);
      }
      step.source_constant_automatics = std::all_of(roles.begin(), roles.end(), [](int n) { return n <= 1; });
    }
    step.uniform_rows = step.program.empty() && std::holds_alternative<std::monostate>(input.scan.step_where) &&
                        step.by.empty() && step.retain_variables.empty() && step.implicit_plan != kNone &&
                        step.plans[step.implicit_plan].failure.empty() &&
                        step.plans[step.implicit_plan].counter == nullptr &&
                        step.plans[step.implicit_plan].collector != nullptr;
    if (step.implicit_plan != kNone && step.plans[step.implicit_plan].collector != nullptr) {
      step.defer_allowed = true;
      for (uint32_t p = 0; p < step.plans.size(); ++p)
        if (p != step.implicit_plan && step.plans[p].collector == step.plans[step.implicit_plan].collector)
          step.defer_allowed = false;
    }
    for (FrameStep::ByFlags& flags : step.by)
      for (const Layout& layout : step.layouts)
        if (layout.bindings[flags.variable].base != VarState::Source) return refuse();
  }
};

// --- running -----------------------------------------------------------------

Err<LoopFailure> value_error(std::string message) {
  return Err<LoopFailure>{LoopFailure(LoopValueError{std::move(message)})};
}
Err<LoopFailure> diagnostic(std::string code, std::string location, std::string message) {
  return Err<LoopFailure>{LoopFailure(LoopDiagnostic{std::move(code), std::move(location), std::move(message)})};
}

struct FrameRunner {
  FrameStep& step;
  const RowLoopInput& input;
  ExecutionState& state;
  uint64_t row_counter = 0;
  uint64_t total_rows = 0;
  // The user's interrupt, looked for between rows (the loop runs without
  // the interpreter lock).
  InterruptPoll interrupts;

  // --- reads ---

  const RuntimeValue* read_source(Variable& v) {
    if (v.text != nullptr) {
      // A text read again in the same row is the one already copied.
      if (v.text == v.scratch_text && step.row_in_batch == v.scratch_row) return &v.scratch;
      const RuntimeValue* value = read_text(*v.text, step.row_in_batch, v.scratch);
      if (value == &v.scratch) {
        v.scratch_text = v.text;
        v.scratch_row = step.row_in_batch;
      }
      return value;
    }
    v.scratch_text = nullptr;
    return read_column_row(*v.column, step.row_in_batch, v.scratch);
  }

  // Row `row` of a decoded column: numbers read here, every other form as
  // the decode cache reads it.
  static const RuntimeValue* read_column_row(const DecodedColumn& column, int64_t row, RuntimeValue& scratch) {
    switch (column.form) {
      case CellForm::Float64:
      case CellForm::Int64: {
        const int64_t i = column.offset + row;
        if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return &null_value();
        if (column.form == CellForm::Float64) {
          double x;
          std::memcpy(&x, static_cast<const char*>(column.values) + i * sizeof(double), sizeof x);
          store_number(scratch, x);
        } else {
          int64_t x;
          std::memcpy(&x, static_cast<const char*>(column.values) + i * sizeof(int64_t), sizeof x);
          if (auto* held = std::get_if<int64_t>(&scratch.v)) {
            *held = x;
          } else {
            scratch.v.emplace<int64_t>(x);
          }
        }
        return &scratch;
      }
      case CellForm::Materialized: return &column.materialized[static_cast<size_t>(row)];
      default: break;
    }
    const RuntimeValue* borrowed = nullptr;
    read_decoded_cell(column, row, borrowed, scratch);
    return borrowed != nullptr ? borrowed : &scratch;
  }

  const RuntimeValue* read(Variable& v) {
    switch (v.state) {
      case VarState::Written: return &v.value;
      case VarState::Source: return read_source(v);
      case VarState::Placeholder:
      case VarState::Unbound: break;
    }
    return &null_value();
  }

  // The source value of `v` on another row of the current source.
  const RuntimeValue* read_source_at(Variable& v, uint64_t row, RuntimeValue& scratch) {
    const SourceView& view = *step.source_view;
    size_t batch = step.batch;
    const uint64_t start = view.batch_starts[batch];
    const uint64_t end = batch + 1 < view.batch_starts.size() ? view.batch_starts[batch + 1] : view.row_count;
    if (row < start || row >= end) {
      auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), row);
      batch = static_cast<size_t>(after - view.batch_starts.begin()) - 1;
    }
    const arrow_c::ArrayData& array = *view.batches[batch].columns[v.slot];
    if (plain_text_type(array))
      return read_text(array, static_cast<int64_t>(row - view.batch_starts[batch]), scratch);
    const DecodedColumn* column = batch == step.batch ? v.column : view.decode_caches[batch][v.slot].column.get();
    return read_column_row(*column, static_cast<int64_t>(row - view.batch_starts[batch]), scratch);
  }

  // --- expressions ---

  // The failure text of the last evaluate() that gave null.
  std::string error;

  const RuntimeValue* failed(std::string message) {
    error = std::move(message);
    return nullptr;
  }
  template <typename T>
  const RuntimeValue* failed(Result<T>& result) {
    return failed(std::move(result).error());
  }

  // A pure node as a plain number: Number (in `out`) when it is a float or
  // an integer that converts exactly, Missing, or Other for anything else
  // (texts, dates, booleans, comparisons...), which evaluate() then works
  // out in full. Arithmetic on plain numbers has no failure and no message,
  // so computing it here gives exactly what evaluate() would.
  NumberForm number(uint32_t index, double& out) {
    const Node& node = step.nodes[index];
    if (node.arithmetic && node.tape_end != node.tape_begin) return run_tape(node, out);
    switch (node.op) {
      case NodeOp::Literal:
      case NodeOp::Variable:
      case NodeOp::Automatic: return leaf_number(node, out);
      case NodeOp::Negate: {
        const NumberForm form = number(node.a, out);
        out = -out;
        return form;
      }
      case NodeOp::Binary: {
        if (!node.arithmetic) return NumberForm::Other;
        double x = 0, y = 0;
        const NumberForm left = operand_number(node.a, x);
        if (left == NumberForm::Other) return NumberForm::Other;
        const NumberForm right = operand_number(node.b, y);
        if (right == NumberForm::Other) return NumberForm::Other;
        if (left == NumberForm::Missing || right == NumberForm::Missing) return NumberForm::Missing;
        out = arithmetic(node.binary, x, y);
        return NumberForm::Number;
      }
      default: return NumberForm::Other;
    }
  }

  // number() with the leaves read in place, as operand() does.
  NumberForm operand_number(uint32_t index, double& out) {
    const Node& node = step.nodes[index];
    if (node.op == NodeOp::Literal || node.op == NodeOp::Variable || node.op == NodeOp::Automatic)
      return leaf_number(node, out);
    return number(index, out);
  }

  // A pure arithmetic node's tape run: number() of the node, the leaves
  // read as leaf_number() reads them. Other from any leaf is the answer
  // whatever the rest gives; a missing operand makes every operator above
  // it missing.
  // A constant or a name on the tape, as leaf_number() reads it.
  [[gnu::always_inline]] NumberForm tape_leaf(const NumberStep& s, double& out) {
    if (s.column.kind != NumericColumn::Kind::None) {
      const int64_t row = step.row_in_batch;
      if (!s.column.present(row)) return NumberForm::Missing;
      if (s.column.kind == NumericColumn::Kind::Float64) {
        out = s.column.number(row);
        return NumberForm::Number;
      }
      const int64_t x = s.column.integer(row);
      if (x < -kExactIntegerLimit || x > kExactIntegerLimit) return NumberForm::Other;
      out = static_cast<double>(x);
      return NumberForm::Number;
    }
    switch (s.code) {
      case NumberStep::Code::Constant: out = s.number; return s.form;
      case NumberStep::Code::Variable: return variable_number(step.variables[s.index], s.form, out);
      default: {
        const RuntimeValue& value = step.automatics[s.index];
        if (plain_number(value, out)) return NumberForm::Number;
        return value.is_null() ? NumberForm::Missing : NumberForm::Other;
      }
    }
  }

  // Two leaves and an operator, the commonest shape, without a stack; a
  // comparison gives 0 or 1, or Other when it needs the full evaluation.
  [[gnu::always_inline]] NumberForm two_leaves(const NumberStep* s, double& out) {
    double x = 0, y = 0;
    const NumberForm left = tape_leaf(s[0], x);
    if (left == NumberForm::Other) return NumberForm::Other;
    const NumberForm right = tape_leaf(s[1], y);
    if (right == NumberForm::Other) return NumberForm::Other;
    if (s[2].code == NumberStep::Code::Compare) {
      if (left != NumberForm::Number || right != NumberForm::Number) return NumberForm::Other;
      const int truth = compare_plain(s[2].binary, x, y);
      if (truth < 0) return NumberForm::Other;
      out = truth;
      return NumberForm::Number;
    }
    if (left == NumberForm::Missing || right == NumberForm::Missing) return NumberForm::Missing;
    out = arithmetic(s[2].binary, x, y);
    return NumberForm::Number;
  }

  NumberForm run_tape(const Node& node, double& out) {
    if (node.batched != kNone) {
      FrameStep::Batched& batched = step.batched[node.batched];
      if (batched.active) {
        if (step.row_in_batch < batched.start || step.row_in_batch >= batched.end) fill_chunk(batched);
        const size_t i = static_cast<size_t>(step.row_in_batch - batched.start);
        out = batched.values[i];
        return static_cast<NumberForm>(batched.forms[i]);
      }
    }
    const NumberStep* s = step.tape.data() + node.tape_begin;
    if (node.shape == Node::TapeShape::TwoLeaves) return two_leaves(s, out);
    if (node.shape == Node::TapeShape::Chain) {
      // ((l0 op l1) op l2) ...: an accumulator instead of a stack.
      const NumberStep* const end = step.tape.data() + node.tape_end;
      double acc = 0;
      NumberForm form = tape_leaf(*s, acc);
      if (form == NumberForm::Other) return NumberForm::Other;
      bool missing = form == NumberForm::Missing;
      for (s += 1; s != end; s += 2) {
        double y = 0;
        form = tape_leaf(s[0], y);
        if (form == NumberForm::Other) return NumberForm::Other;
        if (form == NumberForm::Missing) missing = true;
        if (!missing) acc = arithmetic(s[1].binary, acc, y);
      }
      if (missing) return NumberForm::Missing;
      out = acc;
      return NumberForm::Number;
    }
    return run_long_tape(node, out);
  }

  [[gnu::noinline]] NumberForm run_long_tape(const Node& node, double& out) {
    double stack[kMaxExpressionDepth + 2];
    bool missing[kMaxExpressionDepth + 2];
    size_t top = 0;
    const NumberStep* s = step.tape.data() + node.tape_begin;
    const NumberStep* const end = step.tape.data() + node.tape_end;
    for (; s != end; ++s) {
      switch (s->code) {
        case NumberStep::Code::Constant:
          if (s->form == NumberForm::Other) return NumberForm::Other;
          stack[top] = s->number;
          missing[top++] = s->form == NumberForm::Missing;
          break;
        case NumberStep::Code::Variable: {
          const NumberForm form = variable_number(step.variables[s->index], s->form, stack[top]);
          if (form == NumberForm::Other) return NumberForm::Other;
          missing[top++] = form == NumberForm::Missing;
          break;
        }
        case NumberStep::Code::Automatic: {
          const RuntimeValue& value = step.automatics[s->index];
          if (plain_number(value, stack[top])) {
            missing[top++] = false;
          } else if (value.is_null()) {
            missing[top++] = true;
          } else {
            return NumberForm::Other;
          }
          break;
        }
        case NumberStep::Code::Negate: stack[top - 1] = -stack[top - 1]; break;
        case NumberStep::Code::Binary:
          --top;
          if (missing[top]) {
            missing[top - 1] = true;
          } else if (!missing[top - 1]) {
            stack[top - 1] = arithmetic(s->binary, stack[top - 1], stack[top]);
          }
          break;
        case NumberStep::Code::Compare: {
          // Last on a comparison's tape: 0 or 1 in `out`, or Other when
          // the comparison needs the full evaluation.
          if (missing[0] || missing[1]) return NumberForm::Other;
          const int truth = compare_plain(s->binary, stack[0], stack[1]);
          if (truth < 0) return NumberForm::Other;
          out = truth;
          return NumberForm::Number;
        }
      }
    }
    out = stack[0];
    return missing[0] ? NumberForm::Missing : NumberForm::Number;
  }

  NumberForm leaf_number(const Node& node, double& out) {
    if (node.op == NodeOp::Literal) {
      out = node.literal_number;
      return node.literal_form;
    }
    if (node.op == NodeOp::Automatic) {
      const RuntimeValue& value = step.automatics[node.a];
      if (plain_number(value, out)) return NumberForm::Number;
      return value.is_null() ? NumberForm::Missing : NumberForm::Other;
    }
    return variable_number(step.variables[node.a], node.fallback.is_null() ? NumberForm::Missing : NumberForm::Other,
                           out);
  }

  // A name's value as a plain number; `unbound`: the form of a name the
  // source does not bind.
  [[gnu::always_inline]] NumberForm variable_number(Variable& v, NumberForm unbound, double& out) {
    switch (v.state) {
      case VarState::Source: {
        if (v.text != nullptr) return NumberForm::Other;
        const DecodedColumn& column = *v.column;
        const int64_t i = column.offset + step.row_in_batch;
        if (column.form == CellForm::Float64) {
          if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return NumberForm::Missing;
          std::memcpy(&out, static_cast<const char*>(column.values) + i * sizeof(double), sizeof out);
          return NumberForm::Number;
        }
        if (column.form == CellForm::Int64) {
          if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return NumberForm::Missing;
          int64_t x;
          std::memcpy(&x, static_cast<const char*>(column.values) + i * sizeof(int64_t), sizeof x);
          if (x < -kExactIntegerLimit || x > kExactIntegerLimit) return NumberForm::Other;
          out = static_cast<double>(x);
          return NumberForm::Number;
        }
        return NumberForm::Other;
      }
      case VarState::Written:
        if (plain_number(v.value, out)) return NumberForm::Number;
        return v.value.is_null() ? NumberForm::Missing : NumberForm::Other;
      case VarState::Placeholder: return NumberForm::Missing;
      case VarState::Unbound: return unbound;
    }
    return NumberForm::Other;
  }

  // A pure comparison of plain numbers: 0 or 1, or -1 when it needs the
  // full evaluation (other kinds, missing values, NaN).
  int compare_numbers(const Node& node) {
    double x = 0, y = 0;
    if (node.tape_end != node.tape_begin) {
      // Two leaves read in place, without run_tape()'s call.
      const NumberForm form = node.shape == Node::TapeShape::TwoLeaves && node.batched == kNone
                                  ? two_leaves(step.tape.data() + node.tape_begin, x)
                                  : run_tape(node, x);
      return form == NumberForm::Number ? static_cast<int>(x) : -1;
    }
    if (operand_number(node.a, x) != NumberForm::Number || operand_number(node.b, y) != NumberForm::Number) return -1;
    return compare_plain(node.binary, x, y);
  }

  [[gnu::always_inline]] static int compare_plain(BinaryOperator op, double x, double y) {
    switch (op) {
      case BinaryOperator::Equal: return std::fabs(x - y) < kEqualityTolerance;
      case BinaryOperator::NotEqual: return !(std::fabs(x - y) < kEqualityTolerance);
      default: break;
    }
    if (std::isnan(x) || std::isnan(y)) return -1;
    switch (op) {
      case BinaryOperator::Greater: return x > y;
      case BinaryOperator::GreaterEqual: return x >= y;
      case BinaryOperator::Less: return x < y;
      default: return x <= y;
    }
  }

  // A name node's value: a name this source does not bind gives the node's
  // fallback (missing, or the name itself for a format name).
  const RuntimeValue* variable_value(const Node& node) {
    Variable& v = step.variables[node.a];
    if (v.state == VarState::Unbound) return &node.fallback;
    return read(v);
  }

  // evaluate() with the leaves (names and literals, most operands) read
  // here, so that each operand site branches on its own kind of node.
  const RuntimeValue* operand(uint32_t index) {
    Node& node = step.nodes[index];
    if (node.op == NodeOp::Variable) return variable_value(node);
    if (node.op == NodeOp::Literal) return node.literal;
    return evaluate(index);
  }

  // The value of node `index`, or null after a failure (see `error`).
  const RuntimeValue* evaluate(uint32_t index) {
    Node& node = step.nodes[index];
    switch (node.op) {
      case NodeOp::Literal: return node.literal;
      case NodeOp::Variable: return variable_value(node);
      case NodeOp::Automatic: return &step.automatics[node.a];
      case NodeOp::Binary: {
        if (node.pure) {
          if (node.arithmetic) {
            double x = 0;
            const NumberForm form = number(index, x);
            if (form == NumberForm::Number) {
              store_number(node.result, x);
              return &node.result;
            }
            if (form == NumberForm::Missing) return &null_value();
          } else if (node.comparison) {
            const int truth = compare_numbers(node);
            if (truth >= 0) {
              store_bool(node.result, truth == 1);
              return &node.result;
            }
          }
        }
        const RuntimeValue* l = operand(node.a);
        if (l == nullptr) return nullptr;
        const RuntimeValue* r = operand(node.b);
        if (r == nullptr) return nullptr;
        return apply_binary(node, *l, *r);
      }
      case NodeOp::Not: {
        const RuntimeValue* value = operand(node.a);
        if (value == nullptr) return nullptr;
        Result<bool> truth = truth_of(*value);
        if (!truth.ok()) return failed(truth);
        store_bool(node.result, !truth.value());
        return &node.result;
      }
      case NodeOp::Negate: {
        const RuntimeValue* value = operand(node.a);
        if (value == nullptr) return nullptr;
        if (value->is_null()) return &null_value();
        double x = 0;
        if (!plain_number(*value, x)) {
          Result<double> converted =
              coerce_to_number(*value, node.simple_operand ? kNumericExpression : kNumericCoercion);
          if (!converted.ok()) return failed(converted);
          x = converted.value();
        }
        store_number(node.result, -x);
        return &node.result;
      }
      case NodeOp::Call: {
        for (size_t i = 0; i < node.arguments.size(); ++i) {
          const RuntimeValue* argument = operand(node.arguments[i]);
          if (argument == nullptr) return nullptr;
          node.argument_values[i] = argument;
        }
        Result<RuntimeValue> value =
            (*node.builtin)(BuiltinArgs(std::span<const RuntimeValue* const>(node.argument_values)), {}, state);
        if (!value.ok()) return failed(value);
        node.result = std::move(value).value();
        return &node.result;
      }
      case NodeOp::Deferred: return failed(*node.text);
    }
    return failed("unknown expression node");
  }

  // A binary operator on evaluated operands: the plain numeric and text
  // cases in place, the rest by the evaluator's rules.
  const RuntimeValue* apply_binary(Node& node, const RuntimeValue& l, const RuntimeValue& r) {
    const BinaryOperator op = node.binary;
    switch (op) {
      case BinaryOperator::Add:
      case BinaryOperator::Subtract:
      case BinaryOperator::Multiply:
      case BinaryOperator::Divide:
      case BinaryOperator::Power:
      case BinaryOperator::Modulo: {
        if (l.is_null() || r.is_null()) return &null_value();
        double x = 0, y = 0;
        if (!plain_number(l, x) || !plain_number(r, y)) break;
        store_number(node.result, arithmetic(op, x, y));
        return &node.result;
      }
      case BinaryOperator::And:
      case BinaryOperator::Or: {
        Result<bool> truth = truth_of(l);
        if (!truth.ok()) return failed(truth);
        if (op == BinaryOperator::And ? !truth.value() : truth.value()) {
          store_bool(node.result, truth.value());
          return &node.result;
        }
        Result<bool> right_truth = truth_of(r);
        if (!right_truth.ok()) return failed(right_truth);
        store_bool(node.result, right_truth.value());
        return &node.result;
      }
      case BinaryOperator::Equal:
      case BinaryOperator::NotEqual: {
        std::optional<bool> equal = plain_equal(l, r);
        if (!equal) break;
        store_bool(node.result, op == BinaryOperator::Equal ? *equal : !*equal);
        return &node.result;
      }
      case BinaryOperator::GreaterEqual:
      case BinaryOperator::LessEqual:
      case BinaryOperator::Greater:
      case BinaryOperator::Less: {
        std::optional<Ordering> ordering = plain_order(l, r);
        if (!ordering) break;
        store_bool(node.result, ordering_satisfies(op, *ordering));
        return &node.result;
      }
    }
    Result<RuntimeValue> value = apply_binary_to_values(l, op, r);
    if (!value.ok()) return failed(value);
    node.result = std::move(value).value();
    return &node.result;
  }

  // Writes the value an expression gave to a variable, taking it over when
  // it is the expression's own result.
  void write(uint32_t variable, uint32_t root, const RuntimeValue* value) {
    Variable& v = step.variables[variable];
    RuntimeValue& result = step.nodes[root].result;
    if (value == &result && result.kind() == ValueKind::Text) {
      v.value = std::move(result);
    } else if (value != &v.value) {
      copy_value(v.value, *value);
    }
    v.state = VarState::Written;
  }

  void write_number(uint32_t variable, double x) {
    Variable& v = step.variables[variable];
    store_number(v.value, x);
    v.state = VarState::Written;
  }

  // --- output ---

  Status emit(uint32_t plan_index) {
    TargetPlan& plan = step.plans[plan_index];
    if (plan.counter != nullptr) {
      if (*plan.counter < INT64_MAX) ++*plan.counter;
      if (!in_output_window(*plan.counter, plan.firstobs, plan.obs)) return ok_status();
    }
    if (!plan.failure.empty()) return fail(plan.failure);
    OutputCollector& collector = *plan.collector;
    const TargetColumns& columns = step.layout->targets[plan_index];
    const bool deferring = step.any_deferred && plan_index == step.implicit_plan;
    try {
      if (deferring) step.deferred_rows.push_back(step.row_in_batch);
      const size_t count = deferring ? step.immediate.size() : columns.variables.size();
      for (size_t k = 0; k < count; ++k) {
        const size_t i = deferring ? step.immediate[k] : k;
        const uint32_t index = columns.variables[i];
        OutputColumn& column = *columns.columns[i];
        if (index == kNone) {
          column.append_null();
          continue;
        }
        Variable& v = step.variables[index];
        switch (v.state) {
          case VarState::Written:
            if (const auto* x = std::get_if<double>(&v.value.v)) {
              column.append_number(*x);
            } else if (const auto* i = std::get_if<int64_t>(&v.value.v)) {
              column.append_integer(*i);
            } else {
              column.append(v.value);
            }
            break;
          case VarState::Placeholder: column.append(null_value()); break;
          case VarState::Unbound: column.append_null(); break;
          case VarState::Source: {
            const SourceCursor& cursor = *step.layout->source->cursor;
            if (v.nested) {
              TV_TRY_STATUS(append_nested(column, v, cursor));
              break;
            }
            // An unchanged source column is copied from its input array
            // where its element type allows, as the general loop's output
            // does (append_source_directly).
            if (v.direct != SourceReadCache::Kind::Decode) {
              const int64_t element = (*v.array)->offset + step.row_in_batch;
              if (!column.extend_run(*v.array, element, v.direct)) column.append_element(**v.array, element, v.direct);
              break;
            }
            TV_ASSIGN_OR_RETURN(const RuntimeValue* value, decoded_source(v, cursor));
            column.append(*value);
            break;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      return fail("out of memory while collecting output rows");
    } catch (const std::length_error&) {
      return fail("out of memory while collecting output rows");
    }
    ++collector.row_count;
    if (deferring && step.deferred_rows.size() >= kDeferredRows) {
      // A bounded wait: the rows kept cost memory, and a column that went
      // into cells on the way is appended directly from then on.
      TV_TRY_STATUS(flush_deferred());
      choose_deferred();
    }
    return ok_status();
  }

  // The deferred columns' cells of the rows emitted in this batch, appended
  // as emit() appends each (a run grown, else the element), all the ranges
  // of consecutive rows of a column in one call: into the column's last run
  // where it takes them, else gathered into its buffers.
  Status flush_deferred() {
    if (step.deferred_rows.empty()) return ok_status();
    const TargetColumns& columns = step.layout->targets[step.implicit_plan];
    const std::vector<int64_t>& rows = step.deferred_rows;
    try {
      // The emitted rows as ranges of consecutive rows: [first row, count].
      std::vector<ElementRange>& ranges = step.deferred_ranges;
      ranges.clear();
      for (size_t k = 0; k < rows.size();) {
        size_t j = k + 1;
        while (j < rows.size() && rows[j] == rows[j - 1] + 1) ++j;
        ranges.push_back(ElementRange{rows[k], static_cast<int64_t>(j - k)});
        k = j;
      }
      for (size_t i = 0; i < columns.variables.size(); ++i) {
        if (!step.deferred[i]) continue;
        const Variable& v = step.variables[columns.variables[i]];
        OutputColumn& column = *columns.columns[i];
        column.append_element_ranges(*v.array, ranges, v.direct);
      }
    } catch (const std::bad_alloc&) {
      step.deferred_rows.clear();
      return fail("out of memory while collecting output rows");
    } catch (const std::length_error&) {
      step.deferred_rows.clear();
      return fail("out of memory while collecting output rows");
    }
    step.deferred_rows.clear();
    return ok_status();
  }

  // Which of the implicit output's columns this batch defers.
  void choose_deferred() {
    step.any_deferred = false;
    if (!step.defer_allowed) return;
    const TargetColumns& columns = step.layout->targets[step.implicit_plan];
    step.deferred.assign(columns.variables.size(), 0);
    step.immediate.clear();
    for (size_t i = 0; i < columns.variables.size(); ++i) {
      // A column kept in cells gains nothing from waiting; the others take
      // a range of rows at once, into a run or copied.
      const Variable* v = columns.variables[i] == kNone ? nullptr : &step.variables[columns.variables[i]];
      if (v == nullptr || v->written || v->base != VarState::Source || v->nested || v->array == nullptr ||
          v->direct == SourceReadCache::Kind::Decode || columns.columns[i]->generic()) {
        step.immediate.push_back(static_cast<uint32_t>(i));
        continue;
      }
      step.deferred[i] = 1;
      step.any_deferred = true;
    }
  }

  // Whether every column the implicit output takes from this source is a
  // scalar source column or one it never has.
  bool uniform_layout(const Layout& layout) const {
    for (uint32_t index : layout.targets[step.implicit_plan].variables)
      if (index != kNone && layout.bindings[index].nested) return false;
    return true;
  }

  // A step whose every row does the same (no statement, no WHERE, no BY,
  // RETAIN or SUM, every row to the default target): whole batches go to
  // the output at once, their source columns as runs of the input arrays
  // where the columns keep them.
  Status copy_whole_batches(const Layout& layout, bool& interrupted) {
    const TargetPlan& plan = step.plans[step.implicit_plan];
    OutputCollector& collector = *plan.collector;
    const TargetColumns& columns = layout.targets[step.implicit_plan];
    const SourceCursor& cursor = *layout.source->cursor;
    const SourceView& view = *step.source_view;
    try {
      for (size_t batch = 0; batch < view.batches.size(); ++batch) {
        const uint64_t first = view.batch_starts[batch];
        const uint64_t end = batch + 1 < view.batch_starts.size() ? view.batch_starts[batch + 1] : view.row_count;
        if (interrupts.poll(end - first)) {
          interrupted = true;
          return ok_status();
        }
        enter_batch(batch);
        for (size_t i = 0; i < columns.variables.size(); ++i) {
          const uint32_t index = columns.variables[i];
          OutputColumn& column = *columns.columns[i];
          if (index == kNone || layout.bindings[index].base != VarState::Source) {
            // A column this source does not have, or an owned column nothing
            // writes: missing on every row.
            for (uint64_t row = first; row < end; ++row) column.append(null_value());
            continue;
          }
          Variable& v = step.variables[index];
          if (append_source_rows_to(collector, column, cursor, v.slot, first, end - first)) continue;
          for (uint64_t row = first; row < end; ++row) {
            step.row = row;
            step.row_in_batch = static_cast<int64_t>(row - first);
            TV_ASSIGN_OR_RETURN(const RuntimeValue* value, decoded_source(v, cursor));
            column.append(*value);
          }
        }
        collector.row_count += end - first;
      }
    } catch (const std::bad_alloc&) {
      return fail("out of memory while collecting output rows");
    } catch (const std::length_error&) {
      return fail("out of memory while collecting output rows");
    }
    return ok_status();
  }

  Status append_nested(OutputColumn& column, const Variable& v, const SourceCursor& cursor) {
    Result<SourceCell> made = create_source_cell(cursor.registry, *cursor.source_id, step.row, v.slot);
    if (!made.ok()) {
      return fail(display_row_view_error(RowViewError{
          InvalidSourceBindingError{*v.logical_name, *cursor.source_id, v.slot, std::move(made).error()}}));
    }
    column.append_source_cell(made.value());
    return ok_status();
  }

  // A source cell as the decoder reads it.
  Result<const RuntimeValue*> decoded_source(Variable& v, const SourceCursor& cursor) {
    if (v.column == nullptr && v.text == nullptr) {
      // Only the output reads the column, directly, and the column could
      // not take the cell: the decoder reads it as the general loop would.
      Result<const DecodedColumn*> decoded = decoded_column_at(*cursor.view, step.batch, v.slot);
      if (!decoded.ok()) {
        return fail(display_row_view_error(RowViewError{
            InvalidSourceBindingError{*v.logical_name, *cursor.source_id, v.slot, std::move(decoded).error()}}));
      }
      v.column = decoded.value();
    }
    return read_source(v);
  }

  // --- rows ---

  void enter_batch(size_t batch) {
    const SourceView& view = *step.source_view;
    step.batch = batch;
    for (Variable& v : step.variables) {
      if (v.base == VarState::Source && !v.nested && v.needs_column) {
        const arrow_c::ArrayData& array = *view.batches[batch].columns[v.slot];
        if (plain_text_type(array)) {
          v.text = &array;
          v.column = nullptr;
        } else {
          v.text = nullptr;
          v.column = view.decode_caches[batch][v.slot].column.get();
        }
        if (v.output) {
          v.array = &view.batches[batch].columns[v.slot];
          v.direct = direct_read_kind(array);
        }
      }
    }
    for (NumberStep& s : step.tape) {
      if (s.code != NumberStep::Code::Variable) continue;
      const Variable& v = step.variables[s.index];
      const bool fixed = !v.written && v.base == VarState::Source && !v.nested && v.text == nullptr;
      s.column = fixed ? NumericColumn::of(v.column) : NumericColumn();
    }
    for (FrameStep::ByFlags& flags : step.by) {
      const Variable& v = step.variables[flags.variable];
      flags.column = v.text == nullptr ? NumericColumn::of(v.column) : NumericColumn();
    }
    for (FrameStep::Batched& batched : step.batched) {
      const Node& node = step.nodes[batched.node];
      batched.active = true;
      batched.start = batched.end = 0;
      for (uint32_t i = node.tape_begin; i < node.tape_end; ++i) {
        const NumberStep& s = step.tape[i];
        if (s.code == NumberStep::Code::Variable && s.column.kind == NumericColumn::Kind::None) batched.active = false;
      }
    }
  }

  // Runs `batched`'s tape over the rows of the batch from the current one,
  // each step over the whole chunk, with run_tape's rules row by row: a
  // name or constant gives Number, Missing or Other; an operator takes the
  // larger form of its operands (Other over Missing over Number) and
  // computes the numbers; a comparison of two numbers gives 0 or 1.
  [[gnu::noinline]] void fill_chunk(FrameStep::Batched& batched) {
    constexpr int64_t kRows = FrameStep::kChunkRows;
    const Node& node = step.nodes[batched.node];
    const int64_t first = step.row_in_batch;
    const int64_t n = std::min<int64_t>(kRows, static_cast<int64_t>(step.batch_end - step.row));
    double* const values = step.chunk_values.data();
    uint8_t* const forms = step.chunk_forms.data();
    size_t top = 0;
    for (uint32_t t = node.tape_begin; t < node.tape_end; ++t) {
      const NumberStep& s = step.tape[t];
      double* v = values + top * kRows;
      uint8_t* f = forms + top * kRows;
      switch (s.code) {
        case NumberStep::Code::Constant:
          std::fill(v, v + n, s.number);
          std::fill(f, f + n, static_cast<uint8_t>(s.form));
          ++top;
          break;
        case NumberStep::Code::Variable: {
          const NumericColumn& column = s.column;
          const int64_t base = column.offset + first;
          if (column.kind == NumericColumn::Kind::Float64) {
            std::memcpy(v, static_cast<const double*>(column.values) + base, static_cast<size_t>(n) * sizeof(double));
            std::fill(f, f + n, static_cast<uint8_t>(NumberForm::Number));
          } else {
            const int64_t* integers = static_cast<const int64_t*>(column.values) + base;
            for (int64_t i = 0; i < n; ++i) {
              const int64_t x = integers[i];
              v[i] = static_cast<double>(x);
              f[i] = static_cast<uint8_t>(x < -kExactIntegerLimit || x > kExactIntegerLimit ? NumberForm::Other
                                                                                           : NumberForm::Number);
            }
          }
          if (column.validity != nullptr) {
            for (int64_t i = 0; i < n; ++i)
              if (!arrow_c::bit_is_set(column.validity, base + i)) f[i] = static_cast<uint8_t>(NumberForm::Missing);
          }
          ++top;
          break;
        }
        case NumberStep::Code::Automatic: break;  // never on a batched tape
        case NumberStep::Code::Negate:
          v -= kRows;
          for (int64_t i = 0; i < n; ++i) v[i] = -v[i];
          break;
        case NumberStep::Code::Binary: {
          --top;
          double* l = values + (top - 1) * kRows;
          const double* r = values + top * kRows;
          uint8_t* lf = forms + (top - 1) * kRows;
          const uint8_t* rf = forms + top * kRows;
          for (int64_t i = 0; i < n; ++i) lf[i] = std::max(lf[i], rf[i]);
          switch (s.binary) {
            case BinaryOperator::Add: for (int64_t i = 0; i < n; ++i) l[i] = l[i] + r[i]; break;
            case BinaryOperator::Subtract: for (int64_t i = 0; i < n; ++i) l[i] = l[i] - r[i]; break;
            case BinaryOperator::Multiply: for (int64_t i = 0; i < n; ++i) l[i] = l[i] * r[i]; break;
            case BinaryOperator::Divide: for (int64_t i = 0; i < n; ++i) l[i] = l[i] / r[i]; break;
            default:
              for (int64_t i = 0; i < n; ++i)
                if (lf[i] == static_cast<uint8_t>(NumberForm::Number)) l[i] = arithmetic(s.binary, l[i], r[i]);
              break;
          }
          break;
        }
        case NumberStep::Code::Compare:
          for (int64_t i = 0; i < n; ++i) {
            int truth = -1;
            if (forms[i] == static_cast<uint8_t>(NumberForm::Number) &&
                forms[kRows + i] == static_cast<uint8_t>(NumberForm::Number))
              truth = compare_plain(s.binary, values[i], values[kRows + i]);
            if (truth < 0) {
              forms[i] = static_cast<uint8_t>(NumberForm::Other);
            } else {
              values[i] = truth;
            }
          }
          top = 1;
          break;
      }
    }
    std::memcpy(batched.values.data(), values, static_cast<size_t>(n) * sizeof(double));
    std::memcpy(batched.forms.data(), forms, static_cast<size_t>(n));
    batched.start = first;
    batched.end = first + n;
  }

  // A retained name that no source column binds and that ended the last
  // row written keeps its value where it is ("carried"), instead of a copy
  // saved and a copy restored per row; its saved entries catch up when the
  // source ends (flush_carried).
  Status restore_retained() {
    for (size_t i = 0; i < step.retain_variables.size(); ++i) {
      Variable& v = step.variables[step.retain_variables[i]];
      if (v.carried) {
        v.state = VarState::Written;
        continue;
      }
      if (!read(v)->is_null()) continue;
      const std::optional<RuntimeValue>& saved = step.retained[step.retain_entries[i]];
      if (!saved) continue;
      copy_value(v.value, *saved);
      v.state = VarState::Written;
    }
    return ok_status();
  }

  void save_retained() {
    for (size_t i = 0; i < step.retain_variables.size(); ++i) {
      Variable& v = step.variables[step.retain_variables[i]];
      if (v.base != VarState::Source && v.state == VarState::Written) {
        v.carried = true;
        continue;
      }
      v.carried = false;
      std::optional<RuntimeValue>& saved = step.retained[step.retain_entries[i]];
      const RuntimeValue* value = read(v);
      if (saved) {
        copy_value(*saved, *value);
      } else {
        saved.emplace(*value);
      }
    }
  }

  void flush_carried() {
    for (size_t i = 0; i < step.retain_variables.size(); ++i) {
      Variable& v = step.variables[step.retain_variables[i]];
      if (!v.carried) continue;
      std::optional<RuntimeValue>& saved = step.retained[step.retain_entries[i]];
      if (saved) {
        copy_value(*saved, v.value);
      } else {
        saved.emplace(v.value);
      }
    }
    for (uint32_t index : step.retain_variables) step.variables[index].carried = false;
  }

  Result<bool> same_as_row(FrameStep::ByFlags& flags, const RuntimeValue& here, uint64_t other_row) {
    Variable& v = step.variables[flags.variable];
    const RuntimeValue* there = read_source_at(v, other_row, flags.other);
    if (std::optional<bool> equal = plain_equal(here, *there)) return *equal;
    return values_equal(here, *there, kByContext);
  }

  // Whether rows `i` and `j` of the current batch hold equal values, read
  // straight from an int64 or float64 column with plain_equal's rule: 1 or
  // 0, or -1 when the values need the general comparison (other forms, one
  // side missing).
  static int same_in_batch(const Variable& v, int64_t i, int64_t j) {
    if (v.text != nullptr) return -1;
    const NumericColumn column = NumericColumn::of(v.column);
    if (column.kind == NumericColumn::Kind::None) return -1;
    return column.same(i, j);
  }

  // The common row of a step with one BY variable: inside a batch, its
  // neighbour before compared already, the one after compared in place
  // with same_in_batch's rule. False (nothing set) for any other row.
  [[gnu::always_inline]] bool set_by_flags_in_batch(uint64_t row) {
    if (step.by.size() != 1) return false;
    FrameStep::ByFlags& flags = step.by[0];
    if (flags.column.kind == NumericColumn::Kind::None || row == 0 || flags.known_row != row - 1 ||
        row + 1 >= step.batch_end)
      return false;
    const int compared = flags.column.same(step.row_in_batch, step.row_in_batch + 1);
    if (compared < 0) return false;
    const bool same = compared == 1;
    const bool first = !flags.known_same;
    flags.known_row = row;
    flags.known_same = same;
    store_bool(step.automatics[flags.first_lower], first);
    if (flags.first_upper != flags.first_lower) store_bool(step.automatics[flags.first_upper], first);
    store_bool(step.automatics[flags.last_lower], !same);
    if (flags.last_upper != flags.last_lower) store_bool(step.automatics[flags.last_upper], !same);
    return true;
  }

  Status set_by_flags(uint64_t row, uint64_t row_count) {
    for (FrameStep::ByFlags& flags : step.by) {
      Variable& v = step.variables[flags.variable];
      bool first = true;
      bool last = true;
      if (row > 0) {
        if (flags.known_row == row - 1) {
          first = !flags.known_same;
        } else {
          TV_ASSIGN_OR_RETURN(bool same, same_as_row(flags, *read_source(v), row - 1));
          first = !same;
        }
      }
      if (row + 1 < row_count) {
        if (row + 1 < step.batch_end) {
          if (const int same = same_in_batch(v, step.row_in_batch, step.row_in_batch + 1); same >= 0) {
            last = same == 0;
            flags.known_row = row;
            flags.known_same = same == 1;
            goto flagged;
          }
        }
        const RuntimeValue* here = read_source(v);
        const RuntimeValue* there = read_source_at(v, row + 1, flags.other);
        if (std::optional<bool> equal = plain_equal(*here, *there)) {
          last = !*equal;
          flags.known_row = row;
          flags.known_same = *equal;
        } else {
          TV_ASSIGN_OR_RETURN(bool same, values_equal(*here, *there, kByContext));
          last = !same;
        }
      }
    flagged:
      store_bool(step.automatics[flags.first_lower], first);
      if (flags.first_upper != flags.first_lower) store_bool(step.automatics[flags.first_upper], first);
      store_bool(step.automatics[flags.last_lower], last);
      if (flags.last_upper != flags.last_lower) store_bool(step.automatics[flags.last_upper], last);
    }
    return ok_status();
  }

  // The automatic variables whose values stay the same for every row of a
  // source: _ERROR_ (set only as a failure ends the loop), the IN= flags
  // and INDSNAME=.
  void set_source_automatics(const Layout& layout) {
    store_number(step.automatics[step.auto_error], 0.0);
    for (uint32_t in_var : step.in_var_autos) store_bool(step.automatics[in_var], false);
    if (layout.own_in_var != kNone) store_bool(step.automatics[layout.own_in_var], true);
    if (step.indsname_auto != kNone) {
      RuntimeValue& indsname = step.automatics[step.indsname_auto];
      const std::string& name = layout.source->name;
      if (auto* text = std::get_if<std::string>(&indsname.v)) {
        if (*text != name) *text = name;
      } else {
        indsname = RuntimeValue::text(name);
      }
    }
  }

  Result<bool, LoopFailure> run_source(const Layout& layout) {
    flush_carried();
    step.layout = &layout;
    const LoadedSource& source = *layout.source;
    step.source_view = source.cursor->view.get();
    for (size_t i = 0; i < step.variables.size(); ++i) {
      Variable& v = step.variables[i];
      const LayoutBinding& binding = layout.bindings[i];
      v.base = binding.base;
      v.state = binding.base;
      v.nested = binding.nested;
      v.slot = binding.slot;
      v.logical_name = &binding.logical_name;
      v.column = nullptr;
      v.text = nullptr;
      v.array = nullptr;
      v.direct = SourceReadCache::Kind::Decode;
    }
    const SourceView& view = *step.source_view;
    const uint64_t row_count = source.cursor->row_count;
    for (FrameStep::ByFlags& flags : step.by) flags.known_row = UINT64_MAX;
    if (step.source_constant_automatics) set_source_automatics(layout);
    if (step.uniform_rows && uniform_layout(layout)) {
      bool interrupted = false;
      Status copied = copy_whole_batches(layout, interrupted);
      if (interrupted) return Err<LoopFailure>{LoopFailure(LoopInterrupted{})};
      if (!copied.ok())
        return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                          "Vorn output projection failed: " + copied.error());
      row_counter += row_count;
      return false;
    }
    size_t next_batch = 0;
    uint64_t batch_end = 0;
    bool stopped = false;
    for (uint64_t row = 0; row < row_count; ++row) {
      if (interrupts.poll()) return Err<LoopFailure>{LoopFailure(LoopInterrupted{})};
      if (row >= batch_end) {
        if (Status flushed = flush_deferred(); !flushed.ok())
          return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                            "Vorn output projection failed: " + flushed.error());
        enter_batch(next_batch);
        choose_deferred();
        batch_end = next_batch + 1 < view.batch_starts.size() ? view.batch_starts[next_batch + 1] : row_count;
        step.batch_end = batch_end;
        ++next_batch;
      }
      step.row = row;
      step.row_in_batch = static_cast<int64_t>(row - view.batch_starts[step.batch]);
      state.current_row = row;
      ++row_counter;
      for (uint32_t written : step.written_variables) step.variables[written].state = step.variables[written].base;
      store_number(step.automatics[step.auto_n], static_cast<double>(static_cast<int64_t>(row_counter)));
      if (!step.source_constant_automatics) set_source_automatics(layout);
      if (step.end_auto != kNone)
        store_bool(step.automatics[step.end_auto], total_rows != 0 && row_counter == total_rows);
      if (Status restored = restore_retained(); !restored.ok()) return value_error(std::move(restored).error());
      if (!step.by.empty() && !set_by_flags_in_batch(row)) {
        if (Status flagged = set_by_flags(row, row_count); !flagged.ok())
          return value_error(std::move(flagged).error());
      }

      if (const auto* deferred = std::get_if<RuntimeDeferred>(&input.scan.step_where)) {
        auto [code, message] =
            expression_error_diagnostic(deferred->display_text, deferred->native_cause, deferred->where_syntax_summary);
        return diagnostic(std::move(code), "where", std::move(message));
      }
      if (const auto* where = std::get_if<StepWhereEvaluated>(&input.scan.step_where)) {
        const RuntimeExpression& condition = *where->condition;
        const RuntimeValue* value = evaluate(condition.frame_node);
        Result<bool> keep = value != nullptr ? truth_of(*value) : Result<bool>(fail(std::move(error)));
        if (!keep.ok()) {
          auto [code, message] = expression_error_diagnostic(
              statement_snippet(condition, *where->statement), keep.error(),
              condition.typed_deferred ? condition.deferred_where_syntax_summary : std::string());
          return diagnostic(std::move(code), "where", std::move(message));
        }
        if (!keep.value()) continue;
      }

      const Flow flow = run(step.program);
      if (flow == Flow::Failed) {
        return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement",
                          "Vorn statement execution failed: " + error);
      }
      save_retained();
      if (flow != Flow::Deleted && !input.program.suppress_implicit_output) {
        if (Status emitted = emit(step.implicit_plan); !emitted.ok())
          return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                            "Vorn output projection failed: " + emitted.error());
      }
      if (flow == Flow::Stopped) {
        stopped = true;
        break;
      }
    }
    if (Status flushed = flush_deferred(); !flushed.ok())
      return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                        "Vorn output projection failed: " + flushed.error());
    return stopped;
  }

  // --- statements ---

  Flow failure(std::string message) {
    error = std::move(message);
    return Flow::Failed;
  }

  // What evaluate() gives a pure arithmetic value, stored straight away;
  // false (nothing written) when it is not a plain number or missing.
  [[gnu::always_inline]] bool assign_number(const Op& op) {
    double x = 0;
    NumberForm form;
    if (op.two_leaves != kNone) {
      form = two_leaves(step.tape.data() + op.two_leaves, x);
    } else {
      const Node& node = step.nodes[op.root];
      if (!node.arithmetic || node.tape_end == node.tape_begin) return false;
      form = run_tape(node, x);
    }
    if (form == NumberForm::Other) return false;
    if (form == NumberForm::Number) {
      write_number(op.target, x);
    } else {
      write(op.target, op.root, &null_value());
    }
    return true;
  }

  Flow assign(const Op& op) {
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

  Flow sum(const payload::Sum& sum) {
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
    const RuntimeValue& value = *read(v);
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
    const double total = increment + base;
    accumulator = total;
    write_number(target.frame_variable, total);
    return Flow::Next;
  }

  Flow output(const payload::Output& output) {
    for (uint32_t plan : step.outputs[output.frame_output].plans) {
      Status emitted = emit(plan);
      if (!emitted.ok()) return failure(std::move(emitted).error());
    }
    return Flow::Next;
  }

  // condition(), without the call where `quick` allows.
  [[gnu::always_inline]] int quick_condition(uint32_t node, const QuickTest& quick) {
    if (quick.automatic != kNone) {
      if (const auto* b = std::get_if<bool>(&step.automatics[quick.automatic].v)) return *b ? 1 : 0;
    } else if (quick.compare != kNone) {
      double truth = 0;
      if (two_leaves(step.tape.data() + quick.compare, truth) == NumberForm::Number) return static_cast<int>(truth);
    }
    return condition(node);
  }

  // -1 after a failure, else 0 or 1.
  int condition(uint32_t node) {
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

  bool loop_bound(const RuntimeExpression& bound, double& out) {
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

  Flow loop(const Op& op) {
    const payload::Do& loop = *op.loop;
    double start = 0, end = 0;
    if (!loop_bound(*loop.start, start) || !loop_bound(*loop.end, end)) return Flow::Failed;
    const int64_t first = saturating_truncate(start);
    const int64_t last = saturating_truncate(end);
    if (last < first) return Flow::Next;
    for (int64_t n = first;; ++n) {
      write_number(loop.frame_loop_variable, static_cast<double>(n));
      const Flow flow = run(op.body);
      if (flow != Flow::Next) return flow;
      if (n == last) break;  // also ends a loop whose bound is the largest integer
    }
    return Flow::Next;
  }

  Flow run(const Block& block) {
    for (const Op& op : block) {
      Flow flow = Flow::Next;
      switch (op.kind) {
        case Op::Kind::Assign:
          if (!assign_number(op)) flow = assign(op);
          break;
        case Op::Kind::Sum: flow = sum(*op.sum); break;
        case Op::Kind::Output: flow = output(*op.output); break;
        case Op::Kind::Delete: return Flow::Deleted;
        case Op::Kind::Stop: return Flow::Stopped;
        case Op::Kind::Subset: {
          const int keep = quick_condition(op.condition, op.quick);
          if (keep < 0) return Flow::Failed;
          if (keep == 0) return Flow::Deleted;
          break;
        }
        case Op::Kind::Chain:
          for (const Branch& branch : op.branches) {
            if (branch.condition != kNone) {
              const int taken = quick_condition(branch.condition, branch.quick);
              if (taken < 0) return Flow::Failed;
              if (taken == 0) continue;
            }
            flow = run(branch.body);
            break;
          }
          break;
        case Op::Kind::Loop: flow = loop(op); break;
      }
      if (flow != Flow::Next) return flow;
    }
    return Flow::Next;
  }
};

}  // namespace

FrameStepPtr compile_frame_step(const RowLoopInput& input, ExecutionState& state) {
  FrameStepPtr step(new FrameStep());
  Compiler compiler{*step, input, state};
  compiler.compile();
  if (!step->eligible) return nullptr;
  return step;
}

Result<void, LoopFailure> run_frame_loop(FrameStep& step, const RowLoopInput& input, ExecutionState& state) {
  FrameRunner runner{step, input, state, 0, 0, InterruptPoll(), {}};
  if (input.scan.end_var) {
    for (const LoadedSource& source : input.sources) runner.total_rows += source.cursor->row_count;
  }
  for (const Layout& layout : step.layouts) {
    Result<bool, LoopFailure> stopped = runner.run_source(layout);
    if (!stopped.ok()) return Err<LoopFailure>{std::move(stopped).error()};
    if (stopped.value()) break;
  }
  return Result<void, LoopFailure>();
}

}  // namespace tarnvel
