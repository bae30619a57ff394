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
//   run_chunks.cpp       straight-line statements a chunk of rows at a time.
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

#include "pyref/interpreter_lock.h"
#include "row_cursor/source_cursor.h"
#include "runtime/execution_state.h"
#include "runtime/frame/frame_step.h"
#include "runtime/frame/values.h"
#include "runtime/row_loop.h"
#include "source_view/column_decode.h"
#include "support/result.h"

namespace tarnvel {
namespace [[gnu::visibility("hidden")]] frame {  // see frame_step.h

enum class Flow : uint8_t { Next, Deleted, Stopped, Failed };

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
  [[gnu::always_inline]] inline NumberForm tape_leaf(const NumberStep& s, double& out);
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
  [[gnu::always_inline]] inline bool assign_number(const Op& op);
  [[gnu::always_inline]] inline int quick_condition(uint32_t node, const QuickTest& quick);
  inline Flow failure(std::string message);
  inline Flow assign(const Op& op);
  inline Flow sum(const payload::Sum& sum);
  inline Flow output(const payload::Output& output);
  int condition(uint32_t node);
  inline bool loop_bound(const RuntimeExpression& bound, double& out);
  inline Flow loop(const Op& op);
  Flow run(const Block& block);

  // --- the per-row driver (run_rows.cpp) ---
  inline Status restore_retained();
  inline void save_retained();
  inline void flush_carried();
  inline void set_source_automatics(const Layout& layout);
  // Inlined into run_frame_loop(), which then keeps the row's state in registers.
  [[gnu::always_inline]] inline Result<bool, LoopFailure> run_source(const Layout& layout);

  // --- batches, other rows of a source, BY flags (run_batches.cpp; the one-variable flags inline, below) ---
  [[gnu::always_inline]] inline bool set_by_flags_in_batch(uint64_t row);
  void enter_batch(size_t batch);
  inline const RuntimeValue* read_source_at(Variable& v, uint64_t row, RuntimeValue& scratch);
  inline Result<bool> same_as_row(FrameStep::ByFlags& flags, const RuntimeValue& here, uint64_t other_row);
  static inline int same_in_batch(const Variable& v, int64_t i, int64_t j);
  Status set_by_flags(uint64_t row, uint64_t row_count);

  // --- straight-line statements a chunk at a time (run_chunks.cpp) ---
  // Whether the batch just entered runs them; then, from `row` on, the
  // rows that need no per-row work: the first row not done (the batch's
  // end, or a row the per-row path must run).
  void enter_chunk_batch();
  Result<uint64_t> run_chunks(uint64_t row);

  // --- output (run_output.cpp) ---
  Status emit(uint32_t plan_index);
  Status flush_deferred();
  void choose_deferred();
  bool uniform_layout(const Layout& layout) const;
  Status copy_whole_batches(const Layout& layout, bool& interrupted);
  inline Status append_nested(OutputColumn& column, const Variable& v, const SourceCursor& cursor);
  inline Result<const RuntimeValue*> decoded_source(Variable& v, const SourceCursor& cursor);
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

inline const RuntimeValue* FrameRunner::read(Variable& v) {
  switch (v.state) {
    case VarState::Written: return &v.value;
    case VarState::Source: return read_source(v);
    case VarState::Placeholder:
    case VarState::Unbound: break;
  }
  return &null_value();
}

// A constant or a name on the tape, as leaf_number() reads it.
[[gnu::always_inline]] inline NumberForm FrameRunner::tape_leaf(const NumberStep& s, double& out) {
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
[[gnu::always_inline]] inline NumberForm FrameRunner::two_leaves(const NumberStep* s, double& out) {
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
[[gnu::always_inline]] inline bool FrameRunner::assign_number(const Op& op) {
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

// condition(), without the call where `quick` allows.
[[gnu::always_inline]] inline int FrameRunner::quick_condition(uint32_t node, const QuickTest& quick) {
  if (quick.automatic != kNone) {
    if (const auto* b = std::get_if<bool>(&step.automatics[quick.automatic].v)) return *b ? 1 : 0;
  } else if (quick.compare != kNone) {
    double truth = 0;
    if (two_leaves(step.tape.data() + quick.compare, truth) == NumberForm::Number) return static_cast<int>(truth);
  }
  return condition(node);
}

}  // namespace frame
}  // namespace tarnvel
