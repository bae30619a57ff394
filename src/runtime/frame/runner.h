// The frame loop's runner: runs a compiled FrameStep over the rows of
// every source. FrameRunner's member functions are defined by role:
//   run_expressions.cpp  evaluate(), binary operators, operands;
//   run_tapes.cpp        number(), the tapes' shapes, long tapes, chunk
//                        kernels, comparisons of plain numbers;
//   run_statements.cpp   run() and the statements: assignments, SUM,
//                        OUTPUT, conditions, loops;
//   run_rows.cpp         the per-row driver: each source's rows, automatic
//                        variables, RETAIN, and run_frame_loop();
//   run_batches.cpp      entering a batch, other rows of a source, BY flags;
//   run_output.cpp       emit(), deferred columns and their flush, whole
//                        batches copied, nested cells;
//   run_exact_reads.cpp  the exact road's reads: Checked and Concat nodes,
//                        the failures of nested cells and of columns that
//                        fail to decode, BY by the general loop's lookups;
//   run_exact_statements.cpp  failing operations and exact IF chains.
//   run_calls.cpp        lead() and shift() of other rows, lag queues,
//                        lagged tapes, apply().
//   run_targets.cpp      targets' WHERE=, and rows emitted the general way
//                        (emit_cells) to targets with automatic, blank or
//                        missing columns or generic cells;
//   run_name_rules.cpp   writes to blank names, RETAIN and BY of names that
//                        shadow automatic variables, the first row's
//                        failure of a blank name;
//   run_arrays.cpp       array nodes, element targets, ARRAY statements
//                        (the element leaves inline in runner_arrays.h).
// Straight-line statements a chunk of rows at a time are the chunk
// engine's (src/runtime/chunks/, whose engine.h maps its files): it binds
// each batch (enter_chunk_batch(), in its run/bind_batch.cpp) and runs the
// rows it can (run_chunks(), in its run/driver.cpp), leaving the others to
// run_source(), which runs them here.
// What every row runs through (reads of the current row, tape leaves, two
// leaves and an operator, a batched tape's row, writes, the flags of one BY
// variable, numeric assignments and quick conditions) is defined inline
// below, so that the role files' row loops keep it inline: a call per row
// there would cost more than the work. A member declared `inline` in the
// struct is defined in its role file and called only there (the compiler
// may then inline it into its callers); one called from another file is
// declared without `inline`.
// The runner writes the FrameStep's per-row state, the variables and
// automatics, and the output collectors; it reads the lowered program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pyref/interpreter_lock.h"
#include "row_cursor/source_cursor.h"
#include "runtime/chunks/engine.h"
#include "runtime/execution_state.h"
#include "runtime/frame/frame_step.h"
#include "runtime/frame/values.h"
#include "runtime/row_loop.h"
#include "source_view/column_decode.h"
#include "support/result.h"

namespace tarnvel {
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

enum class Flow : uint8_t { Next, Deleted, Stopped, Failed };

// The failure of an output row that memory ran out for.
inline constexpr const char* kCollectionOutOfMemory = "out of memory while collecting output rows";
// The failure of a row whose loop the user interrupted (never shown: the
// call raises the interrupt instead).
inline constexpr const char* kInterruptedText = "interrupted";

struct FrameRunner {
  FrameStep& step;
  const RowLoopInput& input;
  ExecutionState& state;
  uint64_t row_counter = 0;
  uint64_t total_rows = 0;
  // The user's interrupt, looked for between rows (the loop runs without
  // the interpreter lock).
  InterruptPoll interrupts;
  // The failure text of the last evaluate() that gave null.
  std::string error;

  // --- reads of the current row (inline, below) ---
  inline const RuntimeValue* read_source(Variable& v);
  static inline const RuntimeValue* read_column_row(const DecodedColumn& column, int64_t row, RuntimeValue& scratch);
  inline const RuntimeValue* read(Variable& v);
  inline const RuntimeValue* read_retained(Variable& v);

  // --- expression evaluation (run_expressions.cpp) ---
  inline const RuntimeValue* failed(std::string message);
  template <typename T>
  inline const RuntimeValue* failed(Result<T>& result);
  inline const RuntimeValue* variable_value(const Node& node);
  inline const RuntimeValue* operand(uint32_t index);
  const RuntimeValue* evaluate(uint32_t index);
  inline const RuntimeValue* apply_binary(Node& node, const RuntimeValue& l, const RuntimeValue& r);
  // Writes (inline, below).
  inline void write(uint32_t variable, uint32_t root, const RuntimeValue* value);
  inline void write_number(uint32_t variable, double x);

  // --- tapes and chunk kernels (run_tapes.cpp; the leaves and run_tape inline, below) ---
  // kElements: the tape may hold array elements (Code::Element), read by a
  // call; the tapes read inline in run() hold none (see set_quick_tests).
  // kElementCall: an element is read by element_leaf(), after the other
  // kinds (lagged tapes); else, without kElements, it gives Other.
  template <bool kElements = false, bool kElementCall = false>
  [[gnu::always_inline]] inline NumberForm tape_leaf(const NumberStep& s, double& out);
  template <bool kElements = false>
  [[gnu::always_inline]] inline NumberForm two_leaves(const NumberStep* s, double& out);
  [[gnu::always_inline]] inline NumberForm run_tape(const Node& node, double& out);
  [[gnu::always_inline]] inline NumberForm variable_number(Variable& v, NumberForm unbound, double& out);
  NumberForm run_row_tape(const Node& node, double& out);
  NumberForm number(uint32_t index, double& out);
  inline NumberForm operand_number(uint32_t index, double& out);
  [[gnu::noinline]] NumberForm run_long_tape(const Node& node, double& out);
  inline NumberForm leaf_number(const Node& node, double& out);
  int compare_numbers(const Node& node);
  [[gnu::noinline]] void fill_chunk(FrameStep::Batched& batched);

  // --- statements (run_statements.cpp; assign_number and quick_condition inline, below) ---
  // kElements: as tape_leaf's; run_elements() runs the bodies of loops that
  // read array elements (Op::elements), whose two-leaf tests and
  // assignments may read them.
  template <bool kElements = false>
  [[gnu::always_inline]] inline bool assign_number(const Op& op);
  template <bool kElements = false>
  [[gnu::always_inline]] inline int quick_condition(uint32_t node, const QuickTest& quick);
  inline Flow failure(std::string message);
  inline Flow assign(const Op& op);
  inline Flow sum(const payload::Sum& sum);
  inline Flow output(const payload::Output& output);
  int condition(uint32_t node);
  inline bool loop_bound(const RuntimeExpression& bound, double& out);
  inline Flow loop(const Op& op);
  template <bool kElements>
  [[gnu::always_inline]] inline Flow run_ops(const Block& block);
  Flow run(const Block& block);
  Flow run_elements(const Block& block);
  template <bool kElements>
  [[gnu::always_inline]] inline Flow loop_ops(const Op& op);
  Flow loop_elements(const Op& op);
  [[gnu::noinline]] Flow run_outlined(const Op& op);

  // --- the exact road (run_exact_reads.cpp, run_exact_statements.cpp) ---
  const RuntimeValue* checked(uint32_t index);
  const RuntimeValue* concat(uint32_t index);
  std::string nested_failure(const Variable& v, uint64_t row, std::string_view context);
  std::string decode_failure(const Variable& v, size_t batch);
  std::string decode_failure(const Variable& v, size_t batch, const std::string& name);
  std::string unreadable(const Variable& v, std::string_view name, std::string_view context);
  std::string retain_failure(size_t i);
  std::string sum_failure(const Variable& v, const std::string& target);
  std::string by_cell_failure(const Variable& v, std::string_view name, uint64_t row);
  Status set_by_flags_exact(uint64_t row, uint64_t row_count);
  Flow fail_with(uint32_t failure);
  Flow exact_chain(const Op& op);
  Flow run_exact(const Op& op);

  // --- the per-row driver (run_rows.cpp) ---
  [[gnu::always_inline]] inline Status restore_retained();
  [[gnu::always_inline]] inline bool save_retained();  // false: `error` says why
  inline void flush_carried();
  inline void set_source_automatics(const Layout& layout);
  // Inlined into run_frame_loop(), which then keeps the row's state in registers.
  [[gnu::always_inline]] inline Result<bool, LoopFailure> run_source(const Layout& layout);

  // --- batches, other rows of a source, BY flags (run_batches.cpp; the one-variable flags inline, below) ---
  [[gnu::always_inline]] inline bool set_by_flags_in_batch(uint64_t row);
  bool enter_batch(size_t batch);  // false: `error` says why
  inline const RuntimeValue* read_source_at(Variable& v, uint64_t row, RuntimeValue& scratch);
  const RuntimeValue* source_value_at(Variable& v, uint64_t row, RuntimeValue& scratch);
  inline Result<bool> same_as_row(FrameStep::ByFlags& flags, const RuntimeValue& here, uint64_t other_row);
  static inline int same_in_batch(const Variable& v, int64_t i, int64_t j);
  Status set_by_flags(uint64_t row, uint64_t row_count);

  // --- lead(), shift(), lag() and apply() (run_calls.cpp; the other-row leaf inline, below) ---
  [[gnu::always_inline]] inline NumberForm other_row_number(const OtherRowSite& site, double& out);
  const RuntimeValue* call_site(Node& node);
  const RuntimeValue* other_row(Node& node);
  inline const RuntimeValue* call_argument(uint32_t index);
  inline const RuntimeValue* call_builtin(Node& node);
  inline const RuntimeValue* other_row_at(Node& node, OtherRowSite& site, uint64_t row);
  void enter_source_calls(const Layout& layout);
  void enter_batch_calls(size_t batch);
  void fill_other_row_chunk(const OtherRowSite& site, int64_t first, int64_t n, double* values, uint8_t* forms);
  [[gnu::always_inline]] inline NumberForm lag_leaf(const NumberStep& s, double& out, bool& pushed);
  [[gnu::always_inline]] inline NumberForm lagged_leaf(const NumberStep& s, double& out, bool& pushed);
  [[gnu::noinline]] NumberForm lagged_gave_up(const NumberStep* begin, const NumberStep* last, bool pushed);
  [[gnu::noinline]] NumberForm run_lagged_tape(const Node& node, double& out);
  [[gnu::noinline]] NumberForm run_lagged_stack(const NumberStep* begin, const NumberStep* end, double& out);
  // --- arrays (run_arrays.cpp; the leaves inline in runner_arrays.h) ---
  [[gnu::always_inline]] inline NumberForm subscript_number(const NumberStep& s, double& out);
  [[gnu::always_inline]] inline const ArraySlot* slot_at(const ArrayName& array, double subscript);
  [[gnu::always_inline]] inline NumberForm element_number(const ElementRef& ref, double& out);
  [[gnu::noinline]] void define_array(const Op& op);
  [[gnu::noinline]] NumberForm element_leaf(const NumberStep& s, double& out);
  [[gnu::noinline]] int missing_leaf(uint32_t tape);
  [[gnu::always_inline]] inline bool assign_constant_element(const Op& op);
  const ArraySlot* element_slot(const ElementRef& ref);
  const RuntimeValue* slot_value(const ArraySlot& slot);
  const RuntimeValue* array_value(Node& node);
  Flow assign_element(const Op& op);
  // --- straight-line statements a chunk at a time (src/runtime/chunks/run/) ---
  // Whether the batch just entered runs them (chunks.batch.active); then,
  // from `row` on, the rows that need no per-row work: the first row not
  // done (the batch's end, or a row the per-row path must run).
  // A failure it returns is an OUTPUT statement's where
  // `chunk_failure_in_statement`, else the implicit output's.
  void enter_chunk_batch();
  Result<uint64_t> run_chunks(uint64_t row);
  bool chunk_failure_in_statement = false;
  // Rows a chunk's output failed on are run again row by row, up to (not
  // including) this row of the source, so that the step fails where the
  // per-row path fails first (the outputs, by then holding some of those
  // rows twice, are never handed out); 0: none.
  uint64_t replay_end = 0;
  // The chunk engine's state: the step's plan, the batch's binding, the
  // chunk's scratch (made as the loop begins, where the step has a plan).
  chunk::ChunkEngine chunks{};

  // --- output (run_output.cpp) ---
  Status emit(uint32_t plan_index);
  Status flush_deferred();
  void choose_deferred();
  bool uniform_layout(const Layout& layout) const;
  Status copy_whole_batches(const Layout& layout, bool& interrupted);
  Status append_nested(OutputColumn& column, const Variable& v, const SourceCursor& cursor, const std::string& name);
  Result<const RuntimeValue*> decoded_source(Variable& v, const SourceCursor& cursor, const std::string& name);

  // --- targets' WHERE= and rows emitted cell by cell (run_targets.cpp; target_where inline, below) ---
  [[gnu::always_inline]] inline int target_where(uint32_t root);
  Status check_emit(uint32_t plan_index, bool& append);
  int where_tree(uint32_t at);
  inline const RuntimeValue* where_value(const WhereNode& node);
  Status emit_cells(uint32_t plan_index);

  // --- blank and shadowing names (run_name_rules.cpp) ---
  Flow special(const Op& op);
  std::string first_row_failure(const Layout& layout);
  Status set_shadowed_by_flags(FrameStep::ByFlags& flags, uint64_t row, uint64_t row_count);
  void shadowed_retains();
};

// --- the hot path, inline ------------------------------------------------------

inline const RuntimeValue* FrameRunner::read_source(Variable& v) {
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
inline const RuntimeValue* FrameRunner::read_column_row(const DecodedColumn& column, int64_t row,
                                                        RuntimeValue& scratch) {
  switch (column.form) {
    case CellForm::Float64:
    case CellForm::Int64: {
      const int64_t i = column.offset + row;
      if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return &null_value();
      if (column.form == CellForm::Float64) {
        store_number(scratch, arrow_c::load<double>(column.values, i));
      } else {
        const auto x = arrow_c::load<int64_t>(column.values, i);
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

inline const RuntimeValue* FrameRunner::read(Variable& v) {
  switch (v.state) {
    case VarState::Written: return &v.value;
    case VarState::Source: return read_source(v);
    case VarState::Placeholder:
    case VarState::Unbound:
    case VarState::Failing: break;  // Failing: its readers look at it first
  }
  return &null_value();
}

// What read() gives a Failing variable as RETAIN sees it: not missing (a
// nested cell is a value to keep), known by its address when it is saved.
inline const RuntimeValue kUnreadableCell = RuntimeValue::boolean(false);

// read() for RETAIN: a Failing variable reads as kUnreadableCell.
inline const RuntimeValue* FrameRunner::read_retained(Variable& v) {
  switch (v.state) {
    case VarState::Written: return &v.value;
    case VarState::Source: return read_source(v);
    case VarState::Placeholder:
    case VarState::Unbound: break;
    case VarState::Failing: return &kUnreadableCell;
  }
  return &null_value();
}

// A constant or a name on the tape, as leaf_number() reads it.
template <bool kElements, bool kElementCall>
[[gnu::always_inline]] inline NumberForm FrameRunner::tape_leaf(const NumberStep& s, double& out) {
  if constexpr (kElements) {
    // In a loop over elements: the element first, and a written variable
    // (a running total) before the dispatch.
    if (s.code == NumberStep::Code::Element) return element_number(step.elements[s.index], out);
    if (s.code == NumberStep::Code::Variable) {
      Variable& v = step.variables[s.index];
      if (v.state == VarState::Written && plain_number(v.value, out)) return NumberForm::Number;
    }
  }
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
  // The kinds of NumberStep::is_leaf tested in turn (a switch costs every
  // leaf more here), an element last. Any other kind (lead(), shift() and
  // lag() leaves, which take the long and lagged tapes) gives Other, which
  // sends the node to the evaluation in full.
  if (s.code == NumberStep::Code::Constant) {
    out = s.number;
    return s.form;
  }
  if (s.code == NumberStep::Code::Variable) return variable_number(step.variables[s.index], s.form, out);
  if (s.code != NumberStep::Code::Automatic) [[unlikely]] {
    if (!kElementCall || s.code != NumberStep::Code::Element) return NumberForm::Other;
    // Through a value of its own: `out` handed to the call would keep the
    // caller's operands out of registers.
    double element = 0;
    const NumberForm form = element_leaf(s, element);
    out = element;
    return form;
  }
  const RuntimeValue& value = step.automatics[s.index];
  if (plain_number(value, out)) return NumberForm::Number;
  return value.is_null() ? NumberForm::Missing : NumberForm::Other;
}

// lead() or shift() of a literal name on a tape (never one of two leaves or
// a chain: only the long tape and the chunks read it, so that the leaves
// above stay as small as they are): the column's value on the
// row `offset` rows away when that row is in the current batch and the
// column is int64 or float64, read as variable_number() reads a column;
// Other for anything else, which evaluate() then reads in full.
[[gnu::always_inline]] inline NumberForm FrameRunner::other_row_number(const OtherRowSite& site, double& out) {
  const int64_t row = step.row_in_batch + site.offset;
  const NumericColumn& column = site.numbers;
  if (column.kind == NumericColumn::Kind::None || row < 0 || row >= site.batch_rows) return NumberForm::Other;
  if (!column.present(row)) return NumberForm::Missing;
  if (column.kind == NumericColumn::Kind::Float64) {
    out = column.number(row);
    return NumberForm::Number;
  }
  const int64_t x = column.integer(row);
  if (x < -kExactIntegerLimit || x > kExactIntegerLimit) return NumberForm::Other;
  out = static_cast<double>(x);
  return NumberForm::Number;
}

// Two leaves and an operator, the commonest shape, without a stack; a
// comparison gives 0 or 1, or Other when it needs the full evaluation.
template <bool kElements>
[[gnu::always_inline]] inline NumberForm FrameRunner::two_leaves(const NumberStep* s, double& out) {
  double x = 0, y = 0;
  const NumberForm left = tape_leaf<kElements>(s[0], x);
  if (left == NumberForm::Other) return NumberForm::Other;
  const NumberForm right = tape_leaf<kElements>(s[1], y);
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

// A pure arithmetic node's tape run: number() of the node, the leaves
// read as leaf_number() reads them. Other from any leaf is the answer
// whatever the rest gives; a missing operand makes every operator above
// it missing. A batched tape's row is read here, from its chunk; the
// other tapes run in run_row_tape() (run_tapes.cpp), a call: inline, their
// shapes would crowd the registers of run()'s loop over the operations.
[[gnu::always_inline]] inline NumberForm FrameRunner::run_tape(const Node& node, double& out) {
  if (node.batched != kNone) {
    FrameStep::Batched& batched = step.batched[node.batched];
    if (batched.active) {
      if (step.row_in_batch < batched.start || step.row_in_batch >= batched.end) fill_chunk(batched);
      const size_t i = static_cast<size_t>(step.row_in_batch - batched.start);
      out = batched.values[i];
      return static_cast<NumberForm>(batched.forms[i]);
    }
  }
  return run_row_tape(node, out);
}

// A name's value as a plain number; `unbound`: the form of a name the
// source does not bind.
[[gnu::always_inline]] inline NumberForm FrameRunner::variable_number(Variable& v, NumberForm unbound, double& out) {
  switch (v.state) {
    case VarState::Source: {
      if (v.text != nullptr) return NumberForm::Other;
      const DecodedColumn& column = *v.column;
      const int64_t i = column.offset + step.row_in_batch;
      if (column.form == CellForm::Float64) {
        if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return NumberForm::Missing;
        out = arrow_c::load<double>(column.values, i);
        return NumberForm::Number;
      }
      if (column.form == CellForm::Int64) {
        if (column.validity != nullptr && !arrow_c::bit_is_set(column.validity, i)) return NumberForm::Missing;
        const auto x = arrow_c::load<int64_t>(column.values, i);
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
    case VarState::Failing: break;  // the exact road's to read
  }
  return NumberForm::Other;
}

// Writes the value an expression gave to a variable, taking it over when
// it is the expression's own result.
inline void FrameRunner::write(uint32_t variable, uint32_t root, const RuntimeValue* value) {
  Variable& v = step.variables[variable];
  RuntimeValue& result = step.nodes[root].result;
  if (value == &result && result.kind() == ValueKind::Text) {
    v.value = std::move(result);
  } else if (value != &v.value) {
    copy_value(v.value, *value);
  }
  v.state = VarState::Written;
}

inline void FrameRunner::write_number(uint32_t variable, double x) {
  Variable& v = step.variables[variable];
  store_number(v.value, x);
  v.state = VarState::Written;
}

// The common row of a step with one BY variable: inside a batch, its
// neighbour before compared already, the one after compared in place
// with same_in_batch's rule. False (nothing set) for any other row.
[[gnu::always_inline]] inline bool FrameRunner::set_by_flags_in_batch(uint64_t row) {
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

// What evaluate() gives a pure arithmetic value, stored straight away;
// false (nothing written) when it is not a plain number or missing.
template <bool kElements>
[[gnu::always_inline]] inline bool FrameRunner::assign_number(const Op& op) {
  double x = 0;
  NumberForm form;
  if (op.two_leaves != kNone) {
    form = two_leaves<kElements>(step.tape.data() + op.two_leaves, x);
  } else {
    const Node& node = step.nodes[op.root];
    if (!node.arithmetic || node.tape_end == node.tape_begin) {
      if (node.op != NodeOp::Literal) return false;
      // A constant (total = 0;), stored as it is.
      Variable& v = step.variables[op.target];
      copy_value(v.value, *node.literal);
      v.state = VarState::Written;
      return true;
    }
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

// Whether the row passes a target's WHERE= (compiled for the current
// source, `root`): 1 or 0, or -1 after a failure (`error`). A variable's
// plain number against a numeric literal is compared in place (a missing
// value compares as 0, as compare_values and values_equal convert it);
// anything else, NaN included, takes the general rules in where_tree().
[[gnu::always_inline]] inline int FrameRunner::target_where(uint32_t root) {
  const WhereNode& node = step.where_nodes[root];
  if (node.quick) {
    double x = 0;
    const NumberForm form = variable_number(step.variables[node.variable], NumberForm::Other, x);
    if (form != NumberForm::Other) {
      const int truth = compare_plain(node.binary, form == NumberForm::Number ? x : 0.0, node.number);
      if (truth >= 0) return truth;
    }
  }
  return where_tree(root);
}

// condition(), without the call where `quick` allows.
template <bool kElements>
[[gnu::always_inline]] inline int FrameRunner::quick_condition(uint32_t node, const QuickTest& quick) {
  if constexpr (kElements) {
    // In a loop over elements, missing() of an element is the common test.
    if (quick.missing != kNone) {
      double x = 0;
      const NumberForm form = tape_leaf<true>(step.tape[quick.missing], x);
      if (form != NumberForm::Other) return form == NumberForm::Missing ? 1 : 0;
      return condition(node);
    }
  }
  if (quick.automatic != kNone) {
    if (const auto* b = std::get_if<bool>(&step.automatics[quick.automatic].v)) return *b ? 1 : 0;
  } else if (quick.compare != kNone) {
    double truth = 0;
    if (two_leaves<kElements>(step.tape.data() + quick.compare, truth) == NumberForm::Number)
      return static_cast<int>(truth);
  } else if (quick.missing != kNone) {
    const int missing = missing_leaf(quick.missing);
    if (missing >= 0) return missing;
  }
  return condition(node);
}

}  // namespace frame
}  // namespace tarnvel

#include "runtime/frame/runner_arrays.h"
