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
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow_c/array_data.h"
#include "arrow_c/buffer_reader.h"
#include "expressions/expression.h"
#include "expressions/functions/dispatch.h"
#include "expressions/lag_queues.h"
#include "expressions/value.h"
#include "expressions/where_expression.h"
#include "output/output_collector.h"
#include "output/output_column.h"
#include "row_view/logical_row_view.h"
#include "runtime/chunks/plan.h"
#include "runtime/frame/frame_loop.h"
#include "runtime/row_loop.h"
#include "runtime/runtime_program.h"
#include "source_view/column_decode.h"

namespace tarnvel {
class PyRef;

// Hidden, with FrameStep: only this module calls into the frame loop, and
// calls between its files stay direct calls.
namespace [[gnu::visibility("hidden")]] frame {

constexpr uint32_t kNone = RuntimeExpression::kNotCompiled;
// The deepest stack of a tape (run_long_tape keeps it on the machine
// stack); a node whose tape would go deeper is evaluated node by node.
constexpr size_t kMaxTapeDepth = 64;
constexpr double kEqualityTolerance = 2.220446049250313e-16;  // as values_equal
constexpr double kTruthThreshold = 2.220446049250313e-16;     // as coerce_to_boolean
constexpr int64_t kExactIntegerLimit = int64_t{1} << 53;
// The most emitted rows a batch keeps for its deferred output columns.
constexpr size_t kDeferredRows = 4096;

// --- the frame ---------------------------------------------------------------

// Failing: bound to a source column whose cells this batch cannot give as
// scalars (a nested column, or one that failed to decode): its readers
// take the exact road of run_exact_reads.cpp.
enum class VarState : uint8_t { Unbound = 0, Source, Placeholder, Written, Failing };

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
  // Its column fails to decode in some batch: looking the name up fails
  // there (a nested cell is found, and fails only as it is used). Kept
  // here, in the padding before `slot`.
  bool undecodable = false;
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
  // RETAIN: no source column binds it in the current source, so a value
  // written at the end of a row may stay in place (see save_retained).
  bool carries = false;
  // Some source binds it nested, or its column fails to decode in some
  // batch: the nodes that read it are Checked (compile_exact.cpp).
  bool checked = false;
  // A target's WHERE= reads it (a column of some target's projected view).
  bool filtered = false;
  // The automatic variable of the same key, whose value every read of the
  // name gives (kNone: none); what is written stays in `value`, for the
  // outputs that show the name under another name.
  uint32_t shadow = kNone;
};

// Checked: a name read, or a NOT, unary minus or binary operator on names
// and literals, one of which needs the general evaluator's exact rules
// (nested cells, columns that fail to decode, the dot rule), or a binary
// operator whose right operand's name is looked up before its left operand
// is evaluated (`right_first`); `checked_op` is the op it stands for.
// Concat: a concatenation chain of N parts (`arguments`). Both run in run_exact_reads.cpp. SiteCall: a call of
// lag(), shift() of a value or apply() with its site (see CallSite);
// OtherRow: lead() or shift() of a name given as a literal (see
// OtherRowSite). Element, ArrayCall, Dim and Vname are the array nodes
// (compile_arrays.cpp): an element read, a one-argument call that reads an
// element while an array of its name is defined (else it calls the
// builtin), dim() and vname(); each names its FrameStep::elements entry in
// `element`.
enum class NodeOp : uint8_t {
  Literal, Variable, Automatic, Not, Negate, Binary, Call, Deferred, Checked, Concat, SiteCall, OtherRow,
  Element, ArrayCall, Dim, Vname
};

// What a node gives as a plain number (see FrameRunner::number).
enum class NumberForm : uint8_t { Number, Missing, Other };

struct Node {
  NodeOp op = NodeOp::Literal;
  NodeOp checked_op = NodeOp::Literal;  // Checked: the op it stands for
  BinaryOperator binary = BinaryOperator::Add;
  bool simple_operand = false;  // Negate: the operand is a literal or a name
  // Reading the node twice gives the same value and nothing else: no call
  // (a builtin may fail or, like lag(), remember), nothing deferred. Such a
  // node may be tried as plain numbers first and evaluated in full after.
  bool pure = false;
  // Pure but for lag() calls of a leaf (lag leaves, see CallSite::pending):
  // a lag leaf, or an arithmetic node or negation of pure nodes and lag
  // leaves (at least one), whose tape only a statement's own evaluation
  // runs (assign_number()).
  bool lagged = false;
  bool arithmetic = false;  // Binary: + - * / ** mod
  bool comparison = false;  // Binary: == != > >= < <=
  bool blank_name = false;  // Deferred: a blank name read (its lookup fails)
  // Checked Binary: the right operand is a name whose lookup may fail and
  // the left one is not a name or literal (see Compiler::check_reads).
  bool right_first = false;
  NumberForm literal_form = NumberForm::Other;  // Literal
  double literal_number = 0;
  // Child, variable or automatic; SiteCall: its entry in FrameStep::calls;
  // OtherRow: its entry in FrameStep::other_rows.
  uint32_t a = kNone;
  uint32_t b = kNone;
  std::vector<uint32_t> arguments;
  const RuntimeValue* literal = nullptr;
  // Call, Concat: the name; Deferred: the message; Variable, Checked: the
  // name as written.
  const std::string* text = nullptr;
  std::optional<ResolvedBuiltin> builtin;  // Call, SiteCall, OtherRow: the builtin the name calls
  RuntimeValue fallback;  // Variable: the value of a name the source does not bind
  RuntimeValue result;
  std::vector<const RuntimeValue*> argument_values;  // lent to the builtin
  // A pure (or lagged) arithmetic node: its number() as a flat tape (see
  // NumberStep); a pure comparison: its operands' number() and the
  // comparison. FrameStep::tape[tape_begin, tape_end); empty when it has none.
  uint32_t tape_begin = 0, tape_end = 0;
  // The tape lay_out() writes for this node is deeper than the long tape's
  // stack: so is that of every node that lays this one out, which then
  // skips laying it (a deep expression would otherwise be laid out again
  // for each of its nodes, each time in vain).
  bool too_deep = false;
  // How run_tape() runs the tape: two leaves and an operator (or a
  // comparison) read in place; an arithmetic chain of a leaf, then (leaf,
  // operator) pairs, through an accumulator; anything else on a stack
  // (Lagged: a tape with lag leaves).
  enum class TapeShape : uint8_t { Stack, TwoLeaves, Chain, Lagged };
  TapeShape shape = TapeShape::Stack;
  bool entry = false;  // a statement's expression (not part of another)
  uint32_t batched = kNone;  // its entry in FrameStep::batched
  uint32_t element = kNone;  // an array node's FrameStep::elements entry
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
  int64_t integer(int64_t row) const { return arrow_c::load<int64_t>(values, offset + row); }
  double number(int64_t row) const { return arrow_c::load<double>(values, offset + row); }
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
  // The leaves first (Constant .. Lag), then the operators. The two-leaf
  // and chain shapes read Constant .. Element (see is_leaf and tape_leaf);
  // Element reads an array element or dim() through
  // FrameStep::elements[index]; OtherRow and Lag leaves take the long and
  // lagged tapes.
  enum class Code : uint8_t { Constant, Variable, Automatic, Element, OtherRow, Lag, Negate, Binary, Compare };
  // The leaves tape_leaf() reads (in place, or an element through the
  // arrays): a kind added here must be read there.
  static constexpr bool is_leaf(Code code) {
    switch (code) {
      case Code::Constant:
      case Code::Variable:
      case Code::Automatic:
      case Code::Element: return true;
      case Code::OtherRow:
      case Code::Lag:
      case Code::Negate:
      case Code::Binary:
      case Code::Compare: break;
    }
    return false;
  }
  Code code = Code::Constant;
  BinaryOperator binary = BinaryOperator::Add;
  NumberForm form = NumberForm::Other;  // Constant: its form; Variable: when the source does not bind it
  uint32_t index = 0;                   // Variable, Automatic; OtherRow, Lag: the site
  double number = 0;                    // Constant
  // Variable: a name the program never writes, bound to an int64 or
  // float64 column, is read from the current batch's buffers (set as each
  // batch begins); None: read through the variable. Lag: the same of the
  // lag leaf's argument.
  NumericColumn column;
};

// lead() and shift() of a name given as a literal text, with a literal
// offset and default (FrameStep::other_rows): the name is bound once per
// source and its column read from the batches, as a snapshot of the row
// view on that row would read it. Where that reading is not plain (a name
// the step declares, a nested column, a column failing to decode, a source
// whose layout is not plain), the node's own builtin call reads it through
// the general lookup (ExecutionState::other_rows).
struct OtherRowSite {
  enum class Read : uint8_t { Fallback, Column, Builtin };
  std::string name;           // as the lookup takes it
  int64_t offset = 0;         // rows from the current one
  uint32_t fallback = kNone;  // the literal node of the default; kNone: missing
  // Per layout: how the name reads and, for Column, the source's slot.
  std::vector<Read> layout_reads;
  std::vector<uint64_t> layout_slots;
  // The current source: how the name reads, and the rows a lookup may
  // reach (the smallest row count of the view's cursors).
  Read read = Read::Builtin;
  uint64_t slot = 0;
  uint64_t rows = 0;
  // The current batch (Column): its first row and row count, and the column
  // as the frame reads it: plain text from the buffers, any other form
  // decoded (both null: through the builtin), int64 and float64 in place.
  uint64_t batch_start = 0;
  int64_t batch_rows = 0;
  const arrow_c::ArrayData* text = nullptr;
  const DecodedColumn* column = nullptr;
  NumericColumn numbers;
  // The last other batch a row was read from (past the current batch's
  // edge), found again without a search while rows read it.
  size_t other_batch = SIZE_MAX;
  uint64_t other_start = 0;
  int64_t other_rows = 0;
  const arrow_c::ArrayData* other_text = nullptr;
  const DecodedColumn* other_column = nullptr;
};

// lag() and shift() of a value with a literal offset, and apply(): what a
// call would look up on every row, found once (FrameStep::calls).
struct CallSite {
  enum class Kind : uint8_t { Lag, ShiftQueue, Apply };
  Kind kind = Kind::Lag;
  // A lag leaf (a lag() of a literal, a name or an automatic variable, with
  // a literal default or none, which reads and pushes without failing but
  // for memory) that a lagged tape pushed and then gave up (Other): its result
  // waits in the node for the evaluation in full that follows, which takes
  // it instead of pushing again.
  bool pending = false;
  uint32_t node = kNone;              // the call's node
  uint32_t argument_variable = kNone;  // a lag leaf's argument, when a name
  RuntimeValue* result = nullptr;     // the node's result (set once the nodes are all made)
  uint64_t distance = 0;        // Lag, ShiftQueue: the queue's distance
  LagQueue* queue = nullptr;    // found at the first call
  std::vector<std::string> labels;  // Apply: how messages name the arguments after the first
  // Apply: the name a literal first argument gives and its registry entry
  // (null: read per call, by the builtin).
  std::string name;
  const PyRef* callable = nullptr;
};

// One output target as an OUTPUT statement (or the implicit output) names it.
struct TargetPlan {
  std::string failure;  // emitting fails with this text when not empty
  OutputCollector* collector = nullptr;
  std::optional<int64_t> firstobs, obs;
  int64_t* counter = nullptr;  // FIRSTOBS= / OBS= count the rows that reach them
  const RuntimeDatasetOptions* options = nullptr;  // the target's dataset options
  // WHERE= (compiled per source, TargetColumns::where): its failures read
  // "Invalid dataset option for output '...': " and the cause.
  const WhereExpression* where = nullptr;
  std::string option_failure;
  // Emitting needs more than appending (a counter, a failure, WHERE=, a
  // source whose columns are special): check_emit() first, or, when WHERE=
  // is all there is (`where_only`), target_where() in place.
  bool checked = false;
  bool where_only = false;
};

// One node of a target's WHERE= compiled for one source
// (FrameStep::where_nodes): a comparison of a column with the literal, a
// missing-value test, and, or, not. The column is a variable of the frame,
// an automatic variable, or a failure known before the first row.
struct WhereNode {
  enum class Kind : uint8_t { Compare, Null, And, Or, Not };
  Kind kind = Kind::Compare;
  bool negated = false;  // Null
  // Compare: a variable's plain number against a numeric literal, read in
  // place (compare_plain with `binary`), the general rules after.
  bool quick = false;
  BinaryOperator binary = BinaryOperator::Equal;
  double number = 0;
  const WhereComparison* comparison = nullptr;
  uint32_t variable = kNone, automatic = kNone;
  const std::string* failure = nullptr;  // reading the column fails with this
  const std::string* column = nullptr;   // as written
  const std::string* shown = nullptr;    // its name in the target's view (failing reads name it)
  std::vector<uint32_t> operands;        // And, Or, Not
};

// A target column shown otherwise than from a variable (see
// TargetColumns::specials).
struct ColumnSpecial {
  uint32_t automatic = kNone;  // an automatic variable's value
  std::string fails_now;       // reading the column fails (a blank name)
  std::string fails_at_end;    // the row fails once every column is read (no cell list)
};

// A target's columns for one source: the variable each shows (kNone: a
// column this source does not have, always missing) and its cell list.
struct TargetColumns {
  std::vector<uint32_t> variables;
  // Per column, its name in the target's view (after RENAME and RENAME=):
  // what a failing read of the column names. Empty for a column that shows
  // no variable.
  std::vector<std::string> names;
  std::vector<OutputColumn*> columns;  // the collector's, in column order
  uint32_t where = kNone;              // the WHERE= root in FrameStep::where_nodes
  // Emitted by emit_cells(), not in place: columns that show an automatic
  // variable, fail, or have no cell list (`specials`, per column), a
  // collector that keeps generic cells, a projection that failed.
  bool special = false;
  bool generic = false;
  std::vector<ColumnSpecial> specials;  // empty, or one per column
  std::string failure;                  // the target's projection failed
};

struct Layout {
  const LoadedSource* source = nullptr;
  LogicalRowView view;
  std::vector<LayoutBinding> bindings;  // per variable
  std::vector<TargetColumns> targets;   // per target plan
  uint32_t own_in_var = kNone;          // automatic
  // The source's row view could not be built: the loop fails with this
  // ValueError when the source's turn comes.
  std::string failure;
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
  // missing() of one leaf (FrameStep::tape[missing], one step): a plain
  // number is not missing, a missing value is, anything else takes the call.
  uint32_t missing = kNone;
};

struct Branch {
  uint32_t condition = kNone;  // kNone: the ELSE branch
  QuickTest quick;
  Block body;
  // An ExactChain's branch (run_exact_statements.cpp): what it is, and
  // the failure (FrameStep::failures) it gives when reached (a THEN DO or
  // ELSE DO without its END) or when reached untaken (a deferred ELSE IF
  // or ELSE).
  enum class Role : uint8_t { If, DeferredElseIf, Else, DeferredElse };
  Role role = Role::If;
  uint32_t failure = kNone;
};

struct Op {
  // Fail: ends the row with FrameStep::failures[failure] (a deferred
  // statement or action, a malformed block); ExactChain: a chain with
  // deferred branches or a missing END (run_exact_statements.cpp).
  // Special (FrameRunner::special): a write to a blank name, which fails
  // once its value is computed (`message`), or the copy of a FIRST./LAST.
  // flag that RETAIN of the flag's name saves (`target` = node `root`).
  // AssignElement: `target` is the element's FrameStep::elements entry (the
  // other fields as Assign's); Array: `target` is the array's
  // FrameStep::arrays entry and `root` the definition the statement makes
  // current.
  enum class Kind : uint8_t {
    Assign, Sum, Output, Delete, Stop, Chain, Subset, Loop, Fail, ExactChain, Special, AssignElement, Array
  };
  Kind kind = Kind::Assign;
  bool wrap = false;  // Assign: a failure names the statement (not for inline actions)
  uint32_t failure = kNone;  // Fail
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
  // Special, and a Loop whose variable is blank: the failure of the write.
  const std::string* message = nullptr;
  // Loop: the body reads array elements, and runs with its quick tests and
  // two-leaf assignments allowed to read them inline (loop_elements()).
  bool elements = false;
  // Loop: bounds that are numbers as written, truncated once.
  bool constant_bounds = false;
  // Loop: its ChunkPlan::loops entry, where the step runs in chunks (in
  // the padding after the flags: the row loop walks arrays of operations).
  uint32_t chunk_loop = kNone;
  int64_t first = 0, last = 0;
};
static_assert(sizeof(Op) <= 160, "the row loop walks arrays of operations: a larger Op slows every step");


// --- arrays --------------------------------------------------------------------

// An ARRAY statement's element: the frame variable its name binds, the
// automatic variable that a name of that key reads instead, or a name
// that trims to nothing (which fails when read or written).
struct ArraySlot {
  enum class Kind : uint8_t { Variable, Automatic, EmptyName };
  Kind kind = Kind::Variable;
  uint32_t index = kNone;             // the variable or the automatic
  const std::string* name = nullptr;  // as the statement lists it (vname())
  Variable* variable = nullptr;       // Variable: FrameStep::variables[index], once they are all known
};

// One ARRAY statement's definition of its array.
struct ArrayDefinition {
  uint32_t array = kNone;  // FrameStep::arrays entry
  std::vector<ArraySlot> slots;
};

// An array name exactly as written (names of arrays are matched with their
// case), and which definition of it is current: none until an ARRAY
// statement of that name runs; a later one replaces it, and it stays for
// the later rows and sources.
struct ArrayName {
  std::string name;
  std::vector<uint32_t> definitions;  // every ARRAY statement of the name
  // The current definition, its slots, their count and the count plus one
  // as a float (the bound of the indexes that pick a slot) (runtime).
  uint32_t current = kNone;
  const ArraySlot* slots = nullptr;
  size_t size = 0;
  double bound = 0;
};

// A reference to an array: an element read or target, a call that may read
// an element, dim() or vname().
struct ElementRef {
  uint32_t array = kNone;      // FrameStep::arrays entry
  uint32_t subscript = kNone;  // the index's node (kNone for dim())
  // Once the frame's variables are all known: the array's entry, and the
  // index's variable when it is a name the source may bind (read without
  // `index`'s dispatch).
  ArrayName* name = nullptr;
  Variable* index_variable = nullptr;
  // A subscript that is a literal, a name or an automatic variable, as a
  // tape leaf reads it (Code::Element leaves and element targets read it
  // as a plain number first); `leaf` false: evaluated in full.
  bool leaf = false;
  NumberStep index;
  bool dim = false;          // dim(): the current definition's size
  bool call_form = false;    // vname() of a call: an element only while the array is defined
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
  std::vector<frame::OtherRowSite> other_rows;
  std::vector<frame::CallSite> calls;
  const frame::Layout* calls_layout = nullptr;  // the layout other_rows are bound to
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
  // Arrays: every name an ARRAY statement or a reference uses, each ARRAY
  // statement's definition, and each reference (see ElementRef).
  std::vector<frame::ArrayName> arrays;
  std::vector<frame::ArrayDefinition> array_definitions;
  std::vector<frame::ElementRef> elements;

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
    // The automatic variable this row's value is read from, when the name
    // is one already set when the flags are (see set_shadowed_by_flags).
    uint32_t here_automatic = frame::kNone;
    std::string failure;  // a blank name: reading it fails
  };
  std::vector<ByFlags> by;
  // Some BY variable is written or retained, unbound or owned in some
  // source, nested, or fails to decode: the flags are set by the general
  // loop's lookups (set_by_flags_exact).
  bool by_exact = false;
  // The texts of Fail operations and failing branches.
  std::vector<std::string> failures;
  // RETAIN: per listed name (duplicates kept) its variable and saved entry
  // (and its place in the list: retain_positions, below).
  std::vector<uint32_t> retain_variables;
  std::vector<uint32_t> retain_entries;
  std::vector<std::optional<RuntimeValue>> retained;
  // RETAIN of a name whose key is a FIRST./LAST. flag's: saved from the
  // flag, through a variable of no name (`mirror`, retained like any other
  // name) that the program's first operation sets to the flag; restored
  // from it as the flags are set (they come after RETAIN).
  struct ShadowedRetain {
    uint32_t variable = frame::kNone, mirror = frame::kNone, automatic = frame::kNone;
  };
  std::vector<ShadowedRetain> shadowed_retains;
  // SUM accumulators by target key.
  std::unordered_map<std::string, uint32_t> sum_index;
  std::vector<std::optional<double>> sums;
  std::vector<uint32_t> sum_of_variable;  // the accumulator of each SUM target
  std::vector<uint32_t> written_variables;  // the variables a row may write
  // Targets' WHERE= per source (TargetColumns::where).
  std::vector<frame::WhereNode> where_nodes;
  // Texts that nodes and operations point to (messages known before the
  // first row), at addresses that stay.
  std::deque<std::string> texts;
  // The ValueError every source's first row raises (a blank IN=, END= or
  // INDSNAME= variable, a blank RETAIN name), as the general loop's row
  // automatics and RETAIN raise it.
  std::optional<std::string> row_failure;
  // When row_failure is a blank RETAIN name's: its place in RETAIN's list.
  // A retained column before it that fails to decode fails first.
  uint32_t row_failure_retain_at = frame::kNone;
  // Where the cells of a target column without a cell list go, in the row
  // that then fails.
  OutputColumn sink;
  // Straight-line statements a chunk at a time: the plan the compiler made
  // (src/runtime/chunks/plan.h), const once made; null where the step runs
  // row by row.
  std::unique_ptr<const frame::chunk::ChunkPlan> chunk_plan;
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
  const frame::Layout* layout = nullptr;
  const SourceView* source_view = nullptr;
  uint64_t row = 0;
  size_t batch = 0;
  uint64_t batch_end = 0;  // one past the batch's last row
  int64_t row_in_batch = 0;

  // RETAIN: per entry of retain_variables, the place of its name in RETAIN's
  // list, which names it in messages (the names whose keys are automatic
  // variables set before RETAIN have no entry). Last, so that the fields
  // every row reads stay where they were.
  std::vector<uint32_t> retain_positions;
};

}  // namespace tarnvel
