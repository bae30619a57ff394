// The frame loop's data model: the step compiled once before the first row.
// Variables and their per-source bindings, expression nodes, tape steps and
// the numeric column readers they use, target plans and each source's
// target columns, layouts, the operations, blocks and branches of the
// statements, and FrameStep itself with the state of the row being run.
// The compiler (compile*.cpp) fills it; the runner (run*.cpp) reads it and
// keeps its per-row and per-batch fields. Types only: no behaviour beyond
// reading a numeric column in place.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow_c/array_data.h"
#include "expressions/expression.h"
#include "expressions/functions/dispatch.h"
#include "expressions/value.h"
#include "output/output_collector.h"
#include "output/output_column.h"
#include "row_view/logical_row_view.h"
#include "runtime/frame/chunk_program.h"
#include "runtime/frame/frame_loop.h"
#include "runtime/row_loop.h"
#include "runtime/runtime_program.h"
#include "source_view/column_decode.h"

namespace tarnvel {
// Hidden, with FrameStep: only this module calls into the frame loop, and
// calls between its files stay direct calls.
namespace [[gnu::visibility("hidden")]] frame {

constexpr uint32_t kNone = RuntimeExpression::kNotCompiled;
// Expressions nest deeper than this only in generated programs (a long
// concatenation, say); the general evaluator walks those without recursion.
constexpr size_t kMaxExpressionDepth = 64;
constexpr double kEqualityTolerance = 2.220446049250313e-16;  // as values_equal
constexpr double kTruthThreshold = 2.220446049250313e-16;     // as coerce_to_boolean
constexpr int64_t kExactIntegerLimit = int64_t{1} << 53;
// The most emitted rows a batch keeps for its deferred output columns.
constexpr size_t kDeferredRows = 4096;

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

}  // namespace frame
}  // namespace tarnvel

namespace tarnvel {

struct [[gnu::visibility("hidden")]] FrameStep {
  std::vector<frame::Variable> variables;
  std::unordered_map<std::string, uint32_t> variable_index;
  std::vector<RuntimeValue> automatics;
  std::unordered_map<std::string, uint32_t> automatic_index;
  std::vector<frame::Node> nodes;
  std::vector<frame::NumberStep> tape;
  // An entry node whose tape reads nothing but constants and columns the
  // program never writes gives the same value for a row whenever the row
  // asks: where every such column of the batch is int64 or float64, the
  // tape runs over a chunk of rows at once, a loop per step, and each row
  // then reads its value.
  static constexpr int64_t kChunkRows = 256;
  struct Batched {
    uint32_t node = frame::kNone;
    size_t depth = 0;      // the tape's deepest stack
    bool active = false;   // in this batch
    int64_t start = 0, end = 0;  // the chunk's rows of the batch
    std::vector<double> values;
    std::vector<uint8_t> forms;  // NumberForm
  };
  std::vector<Batched> batched;
  std::vector<double> chunk_values;  // the stack, kChunkRows per level
  std::vector<uint8_t> chunk_forms;
  std::vector<frame::TargetPlan> plans;
  std::unordered_map<std::string, uint32_t> plan_index;  // by the name emit is given
  std::vector<frame::OutputStatement> outputs;
  std::vector<frame::Layout> layouts;
  frame::Block program;
  uint32_t implicit_plan = frame::kNone;

  // Automatic variables written on every row, in the general loop's order.
  uint32_t auto_n = frame::kNone, auto_error = frame::kNone;
  std::vector<uint32_t> in_var_autos;  // scan.in_vars, each false first
  uint32_t indsname_auto = frame::kNone, end_auto = frame::kNone;
  struct ByFlags {
    uint32_t variable = frame::kNone;
    std::string name;
    uint32_t first_lower = frame::kNone, first_upper = frame::kNone;
    uint32_t last_lower = frame::kNone, last_upper = frame::kNone;
    RuntimeValue other;  // the neighbouring row's value, built by value
    // Whether rows known_row and known_row + 1 hold equal values, when a
    // comparison that cannot fail and reads both ways alike found it.
    uint64_t known_row = UINT64_MAX;
    bool known_same = false;
    // The current batch's int64 or float64 column, compared in place
    // (None: another form).
    frame::NumericColumn column;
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
  frame::ChunkProgram chunks;  // straight-line statements a chunk at a time (chunk_program.h)
  // How the output reads each input array the compiler looked at
  // (direct_read_kind, which checks every offset of a text array), so that
  // entering a batch does not check them again.
  std::unordered_map<const arrow_c::ArrayData*, SourceReadCache::Kind> direct_kinds;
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
  std::vector<std::pair<int64_t, int64_t>> deferred_ranges;

  // The row being run.
  const frame::Layout* layout = nullptr;
  const SourceView* source_view = nullptr;
  uint64_t row = 0;
  size_t batch = 0;
  uint64_t batch_end = 0;  // one past the batch's last row
  int64_t row_in_batch = 0;
  bool eligible = true;
};

}  // namespace tarnvel
