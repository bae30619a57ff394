// The runner's per-row driver: run_frame_loop() over the sources, each
// source's rows (batches entered, automatic variables set, RETAIN restored
// and saved, BY flags, the step WHERE, the statements, the implicit
// output), and RETAIN's values carried between rows. Turns failures into
// the loop's diagnostics and errors; the message texts are the general
// loop's.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/diagnostics.h"
#include "runtime/frame/frame_loop.h"
#include "runtime/frame/runner.h"
#include "runtime/statement_executor.h"
#include "source_view/source_view.h"
#include "support/internal_failure.h"

namespace tarnvel::frame {

namespace {

// The loop's failures, kept out of the row loop's code.
[[gnu::cold, gnu::noinline]] Err<LoopFailure> value_error(std::string message) {
  return Err<LoopFailure>{LoopFailure(LoopValueError{std::move(message)})};
}
[[gnu::cold, gnu::noinline]] Err<LoopFailure> diagnostic(std::string code, std::string location,
                                                         std::string message) {
  return Err<LoopFailure>{LoopFailure(LoopDiagnostic{std::move(code), std::move(location), std::move(message)})};
}

}  // namespace

// A retained name that no source column binds and that ended the last
// row written keeps its value where it is ("carried"), instead of a copy
// saved and a copy restored per row; its saved entries catch up when the
// source ends (flush_carried).
inline Status FrameRunner::restore_retained() {
  for (size_t i = 0; i < step.retain_variables.size(); ++i) {
    Variable& v = step.variables[step.retain_variables[i]];
    if (v.carried) {
      v.state = VarState::Written;
      continue;
    }
    // A nested cell is not missing: kept (a column that fails to decode
    // failed as its batch began: see enter_batch).
    if (!read_retained(v)->is_null()) continue;
    const std::optional<RuntimeValue>& saved = step.retained[step.retain_entries[i]];
    if (!saved) continue;
    copy_value(v.value, *saved);
    v.state = VarState::Written;
  }
  return ok_status();
}

inline bool FrameRunner::save_retained() {
  for (size_t i = 0; i < step.retain_variables.size(); ++i) {
    Variable& v = step.variables[step.retain_variables[i]];
    if (v.carries && v.state == VarState::Written) {
      v.carried = true;
      continue;
    }
    v.carried = false;
    std::optional<RuntimeValue>& saved = step.retained[step.retain_entries[i]];
    const RuntimeValue* value = read_retained(v);
    if (value == &kUnreadableCell) {
      error = retain_failure(i);
      return false;
    }
    if (saved) {
      copy_value(*saved, *value);
    } else {
      saved.emplace(*value);
    }
  }
  return true;
}

inline void FrameRunner::flush_carried() {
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

// The automatic variables whose values stay the same for every row of a
// source: _ERROR_ (set only as a failure ends the loop), the IN= flags
// and INDSNAME=.
inline void FrameRunner::set_source_automatics(const Layout& layout) {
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

[[gnu::always_inline]] inline Result<bool, LoopFailure> FrameRunner::run_source(const Layout& layout) {
  flush_carried();
  step.layout = &layout;
  const LoadedSource& source = *layout.source;
  step.source_view = source.cursor->view.get();
  for (size_t i = 0; i < step.variables.size(); ++i) {
    Variable& v = step.variables[i];
    const LayoutBinding& binding = layout.bindings[i];
    // A nested column's cells are never scalars: its reads fail or keep
    // the cell (the exact road).
    v.base = binding.nested ? VarState::Failing : binding.base;
    v.state = v.base;
    v.nested = binding.nested;
    v.carries = binding.base != VarState::Source;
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
      if (!enter_batch(next_batch)) return value_error(std::move(error));
      choose_deferred();
      batch_end = next_batch + 1 < view.batch_starts.size() ? view.batch_starts[next_batch + 1] : row_count;
      step.batch_end = batch_end;
      ++next_batch;
      enter_chunk_batch();
    }
    if (chunks.batch.active) {
      Result<uint64_t> done = run_chunks(row);
      if (!done.ok()) {
        if (chunk_failure_in_statement)
          return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "statement",
                            "Vorn statement execution failed: " + done.error());
        return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                          "Vorn output projection failed: " + done.error());
      }
      if (done.value() > row) {
        if (interrupts.poll(done.value() - row)) return Err<LoopFailure>{LoopFailure(LoopInterrupted{})};
        row = done.value() - 1;
        continue;
      }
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
    if (!save_retained()) return value_error(std::move(error));
    if (flow != Flow::Deleted && !input.program.suppress_implicit_output) {
      if (Status emitted = emit(step.implicit_plan); !emitted.ok())
        return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                          "Vorn output projection failed: " + emitted.error());
    }
    if (flow == Flow::Stopped) {
      stopped = true;
      break;
    }
    // The rows a chunk's output failed on, run again, fail here too.
    if (replay_end != 0 && row + 1 >= replay_end)
      internal_failure("a row that failed to reach its output in a chunk reached it row by row");
  }
  if (Status flushed = flush_deferred(); !flushed.ok())
    return diagnostic("RUNTIME_EXPRESSION_EVALUATION_ERROR", "output",
                      "Vorn output projection failed: " + flushed.error());
  return stopped;
}

}  // namespace tarnvel::frame

namespace tarnvel {

Result<void, LoopFailure> run_frame_loop(FrameStep& step, const RowLoopInput& input, ExecutionState& state) {
  frame::FrameRunner runner{step, input, state, 0, 0, InterruptPoll(), {}};
  if (step.chunk_plan != nullptr) {
    runner.chunks.plan = step.chunk_plan.get();
    runner.chunks.scratch.emplace(*step.chunk_plan, step.by.size());
    runner.chunks.reserved.resize(step.chunk_plan->targets.size());
  }
  // lead() and shift() read through the step's layouts (enter_batch_calls)
  // while the loop runs only.
  struct OtherRowsReset {
    ExecutionState& state;
    ~OtherRowsReset() { state.other_rows = nullptr; }
  } other_rows_reset{state};
  if (input.scan.end_var) {
    for (const LoadedSource& source : input.sources) runner.total_rows += source.cursor->row_count;
  }
  for (const frame::Layout& layout : step.layouts) {
    if (!layout.failure.empty()) return Err<LoopFailure>{LoopFailure(LoopValueError{layout.failure})};
    if (step.row_failure && layout.source->cursor->row_count > 0) {
      // Setting the row's automatic variables or restoring RETAIN fails on
      // the first row.
      if (runner.interrupts.poll()) return Err<LoopFailure>{LoopFailure(LoopInterrupted{})};
      return Err<LoopFailure>{LoopFailure(LoopValueError{runner.first_row_failure(layout)})};
    }
    Result<bool, LoopFailure> stopped = runner.run_source(layout);
    if (!stopped.ok()) return Err<LoopFailure>{std::move(stopped).error()};
    if (stopped.value()) break;
  }
  return Result<void, LoopFailure>();
}

}  // namespace tarnvel
