/*
 * Runs one execute_block call from its payload dict to its result dict. The program text is parsed
 * and lowered, and its statements and the execution plan are checked. Each SET input stream is
 * imported as a cursor and registered in a registry that the cursors then share. The output
 * collectors, execution state and step context are built from the plan, the catalogs and the
 * statement scan. The row loop then runs with the interpreter lock released, and the collectors
 * are exported as the result's output streams. CallResult carries the outcome: a diagnostic ends
 * the call with a result dict holding only it, while a ValueError or a taken Python exception is
 * raised only when CallResult, the first local, is destroyed.
 */
#include "runtime/execute_block.h"

#include <chrono>
#include <optional>

#include "expressions/catalog_reader.h"
#include "output/handoff_plan.h"
#include "output/output_collector.h"
#include "output/row_collection.h"
#include "output/table_export.h"
#include "pyref/interpreter_lock.h"
#include "pyref/python_text.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"
#include "runtime/diagnostics.h"
#include "runtime/execution_state.h"
#include "runtime/lowering.h"
#include "runtime/payload_reading.h"
#include "runtime/plan_contract.h"
#include "runtime/row_loop.h"
#include "runtime/statement_executor.h"
#include "runtime/step_context.h"
#include "runtime/step_setup.h"
#include "typed_ast/parse_payload.h"
#include "unicode/unicode_text.h"

namespace tarnvel {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point from, Clock::time_point to) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Splits the count into whole seconds and leftover nanoseconds before converting to double:
  // 1,500,000,000 ns gives 1 and 500,000,000, and so 1500.0 ms.
  const int64_t seconds = elapsed / 1'000'000'000;
  const int64_t nanos = elapsed % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1000000000.0) * 1000.0;
}

// The result dict and its diagnostics list; a diagnostic ends the call.
//
// It also holds the exception a failing call ends with. An input's release
// callback may run Python code (a producer written with ctypes or cffi), and
// Python code must not run with an exception pending, so the exception is
// only set once every other local of the call, and with them the imported
// inputs, is gone: the CallResult is the call's first local, so it goes last.
class CallResult {
 public:
  CallResult() = default;
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  ~CallResult() {
    // A taken Python exception wins over a ValueError message; release() hands its reference over
    // to PyErr_SetRaisedException.
    if (raised_) {
      PyErr_SetRaisedException(raised_.release());
    } else if (value_error_) {
      raise_with_message(PyExc_ValueError, *value_error_);
    }
  }

  // Ends the call with a ValueError, raised on the way out.
  PyRef value_error(std::string message) {
    value_error_ = std::move(message);
    // Returning a null PyRef lets the caller return this directly as the call's null result.
    return {};
  }

  // Ends the call with the Python exception now pending, taken aside until
  // the way out.
  PyRef python_error() {
    raised_ = PyRef::steal(PyErr_GetRaisedException());
    return {};
  }

  // Must succeed before diagnose() or succeed() is used; on failure the allocation error stays
  // pending and the caller returns null.
  bool init() {
    result_ = PyRef::steal(PyDict_New());
    diagnostics_ = PyRef::steal(PyList_New(0));
    return result_ && diagnostics_;
  }

  // Returns the result dict holding only this diagnostic (null on a Python error).
  PyRef diagnose(std::string_view code, std::string_view location, std::string_view message) {
    PyRef diagnostic = make_diagnostic(code, location, message);
    // A failure to build or append the diagnostic is taken aside as a Python exception, so the
    // call ends with that exception instead of a result.
    if (!diagnostic || PyList_Append(diagnostics_.get(), diagnostic.get()) < 0) return python_error();
    if (PyDict_SetItemString(result_.get(), "diagnostics", diagnostics_.get()) < 0) return python_error();
    // Moving result_ out leaves it null, so only one diagnose() or succeed() can give a result per
    // CallResult.
    return std::move(result_);
  }

  PyRef ast_failure(std::string_view detail) {
    return diagnose("PARSE_VORN_AST_DESERIALIZE_FAILED", "ast",
                    "Vorn native parser/runtime failed to deserialize AST payload: " + std::string(detail));
  }

  PyRef succeed(double import_ms, double row_ms, double export_ms, PyRef output_streams) {
    PyRef metrics = PyRef::steal(PyDict_New());
    if (!metrics) return python_error();
    // Each phase time goes in as a float under its own key of phase_metrics.
    for (auto [key, value] : {std::pair{"input_import_ms", import_ms}, std::pair{"row_execution_ms", row_ms},
                              std::pair{"output_export_ms", export_ms}}) {
      PyRef number = PyRef::steal(PyFloat_FromDouble(value));
      if (!number || PyDict_SetItemString(metrics.get(), key, number.get()) < 0) return python_error();
    }
    // The diagnostics list is set even when it is empty, so a successful result carries it too.
    if (PyDict_SetItemString(result_.get(), "phase_metrics", metrics.get()) < 0 ||
        PyDict_SetItemString(result_.get(), "output_streams", output_streams.get()) < 0 ||
        PyDict_SetItemString(result_.get(), "diagnostics", diagnostics_.get()) < 0)
      return python_error();
    return std::move(result_);
  }

 private:
  PyRef result_;
  PyRef diagnostics_;
  PyRef raised_;
  std::optional<std::string> value_error_;
};

// Ends an interrupted call. The exception its CallInterruption keeps is
// raised by the caller once everything the call holds has been released
// (releasing inputs may run Python code, which must not find it set).
PyRef end_interrupted() { return {}; }

}  // namespace

PyRef run_execute_block(PyObject* payload) {
  // Phase 1: the result, the diagnostics list and the clock.
  CallResult call;
  // A failed allocation returns null with the interpreter's error left pending; CallResult then
  // has nothing to raise.
  if (!call.init()) return {};
  const Clock::time_point t0 = Clock::now();

  // Phase 2: the program text.
  auto program_item = dict_lookup(payload, "native_program_json");
  // A failed lookup ends the call with null and no diagnostic; a missing key gives an AST
  // deserialize diagnostic instead.
  if (!program_item.ok()) return {};
  if (!program_item.value()) return call.ast_failure("payload.native_program_json is required");
  Result<std::string> program_text = py_str_to_utf8(program_item.value()->get());
  if (!program_text.ok()) return call.ast_failure("payload.native_program_json must be a string: " + program_text.error());

  // Phase 3: reading, validation and lowering.
  Result<TypedAstPayload> typed = parse_typed_payload(program_text.value());
  if (!typed.ok()) return call.ast_failure(typed.error());
  // Parsing errors and lowering errors both report as AST deserialize failures at location "ast".
  Result<RuntimeProgram> lowered = lower_program(typed.value());
  if (!lowered.ok()) return call.ast_failure(lowered.error());
  const RuntimeProgram& program = lowered.value();

  // Phase 4: statements the engine does not run.
  if (auto skipped = first_skipped_statement(program)) {
    // The location carries the first element of the skipped pair after "statement:", and the
    // message carries its kind text.
    return call.diagnose("RUNTIME_VORN_STATEMENT_UNSUPPORTED", "statement:" + std::to_string(skipped->first),
                         "Vorn native runtime does not support statement kind: " + skipped->second);
  }

  // Phases 5 and 6: the statement scan.
  const StepScan scan = scan_statements(program);
  // A program with no SET dataset is refused before the preparation kind, the plan or the input
  // streams are read.
  if (scan.set_datasets.empty()) {
    return call.diagnose("RUNTIME_SET_DATASET_NOT_FOUND", "statement:set",
                         "SET statement requires at least one input dataset.");
  }
  const std::unordered_set<std::string> excluded = excluded_output_names(scan);

  // Phase 7: the preparation kind.
  PyResult<PreparationKind> kind_result = read_preparation_kind(payload);
  if (!kind_result.ok()) return {};
  const PreparationKind kind = kind_result.value();

  // Phase 8: the execution plan and its row-loop contract.
  auto plan_item = dict_lookup(payload, "execution_plan");
  if (!plan_item.ok()) return {};
  PyRef execution_plan = plan_item.value() ? std::move(*plan_item.value()) : PyRef();
  std::vector<std::string> slot_order;
  // The row-loop contract is checked only when a plan is given and the preparation is not a
  // prepared MERGE; otherwise slot_order stays empty for the source checks below.
  if (kind != PreparationKind::PreparedMerge && execution_plan) {
    Result<PlanVerdict> verdict = check_row_loop_plan(execution_plan.get());
    // A plan the checker cannot read is a ValueError rather than a diagnostic.
    if (!verdict.ok()) return call.value_error(verdict.error());
    // An unsupported reason from the plan becomes the diagnostic code itself.
    if (auto* reason = std::get_if<PlanUnsupportedReason>(&verdict.value())) {
      return call.diagnose(reason->reason, "row_loop_plan",
                           "Execution plan indicates row-loop unsupported condition for native runtime.");
    }
    if (std::holds_alternative<PlanContractRejected>(verdict.value())) {
      return call.diagnose("ROW_LOOP_UNSUPPORTED_PLAN", "row_loop_plan",
                           "Native runtime requires the strategy-aware arrow_row_loop/targeted_output_handoff "
                           "contract.");
    }
    slot_order = std::move(std::get<PlanContractAccepted>(verdict.value()).source_slot_order);
  }

  // Phase 9: the input streams.
  auto streams_item = dict_lookup(payload, "input_streams");
  if (!streams_item.ok()) return {};
  if (!streams_item.value()) return call.value_error("payload.input_streams is required");
  PyRef input_streams = std::move(*streams_item.value());
  if (!PyDict_Check(input_streams.get())) return call.value_error("payload.input_streams must be a dict");

  // Phases 10 and 11: the apply registry and the user catalogs.
  PyResult<ApplyRegistry> apply_registry = read_apply_registry(payload);
  if (!apply_registry.ok()) return {};
  PyResult<CatalogObjects> catalog_objects = split_catalog_payload(payload);
  if (!catalog_objects.ok()) return {};
  std::optional<FormatCatalog> numeric_formats = read_format_catalog(catalog_objects.value().numeric.get());
  if (!numeric_formats) return {};
  std::optional<FormatCatalog> character_formats = read_format_catalog(catalog_objects.value().character.get());
  if (!character_formats) return {};
  std::optional<InformatCatalog> informats = read_informat_catalog(catalog_objects.value().informats.get());
  if (!informats) return {};

  // Phase 12: the sources.
  const size_t required = kind == PreparationKind::PreparedSet ? 1 : scan.set_datasets.size();
  for (size_t i = 0; i < required; ++i) {
    const std::string& name = scan.set_datasets[i];
    PyRef key = make_py_str(name);
    if (!key) return {};
    const int present = PyDict_Contains(input_streams.get(), key.get());
    if (present < 0) return {};
    if (present == 0) {
      return call.diagnose("RUNTIME_SET_INPUT_STREAM_MISSING", "dataset:" + name,
                           "Vorn native runtime requires an input stream for SET source '" + name + "'.");
    }
  }
  std::vector<LoadedSource> loaded;
  for (const std::string& name : scan.set_datasets) {
    Result<std::shared_ptr<SourceCursor>> imported = import_input_stream(input_streams.get(), name);
    if (!imported.ok()) {
      return call.diagnose("RUNTIME_VORN_BRIDGE_ARROW_EXPORT_FAILED", "dataset:" + name,
                           "Vorn native runtime failed to read input rows: " + imported.error());
    }
    // A null cursor adds no source; each other cursor has its slot order checked against the
    // plan's before it is kept.
    if (!imported.value()) continue;
    Status order = check_source_slot_order(*imported.value(), slot_order);
    if (!order.ok()) {
      return call.diagnose("ROW_LOOP_UNSUPPORTED_PLAN", "dataset:" + name,
                           "Vorn row cursor failed source slot order validation: " + order.error());
    }
    loaded.push_back(LoadedSource{name, std::move(imported).value()});
  }
  // Only two or more loaded sources are refused here; no loaded source passes this check.
  if (kind == PreparationKind::PreparedMerge && loaded.size() >= 2) {
    return call.diagnose("RUNTIME_PREPARED_MERGE_MULTIPLE_SOURCES", "statement:set",
                         "Prepared MERGE requires exactly one loaded SET source carrier.");
  }
  ExecutionRegistry local_registry;
  std::vector<LoadedSource> sources;
  for (const LoadedSource& source : loaded) {
    const std::string location = "dataset:" + source.name;
    SourceId id;
    if (kind == PreparationKind::PreparedMerge) {
      // Prepared MERGE registration can fail with a registry error, while plain registration is
      // taken as given.
      auto registered = register_prepared_merge_source(local_registry, source.cursor);
      if (!registered.ok()) {
        return call.diagnose("RUNTIME_SOURCE_REGISTRY_ERROR", location,
                             "Vorn source registry rejected prepared MERGE: " +
                                 display_source_registry_error(registered.error()));
      }
      id = registered.value();
    } else {
      id = register_source(local_registry, source.cursor);
    }
    // Each cursor is given its id before its registry entry is looked up; sources keeps the cursor
    // that the lookup returns.
    if (Status assigned = assign_cursor_source_id(*source.cursor, id); !assigned.ok()) {
      return call.diagnose("RUNTIME_SOURCE_REGISTRY_ERROR", location,
                           "Vorn source registry could not assign source id: " + assigned.error());
    }
    auto entry = lookup_source(local_registry, id);
    if (!entry.ok()) {
      return call.diagnose("RUNTIME_SOURCE_REGISTRY_ERROR", location,
                           "Vorn source registry lookup failed: " + display_source_registry_error(entry.error()));
    }
    sources.push_back(LoadedSource{source.name, *entry.value()});
  }
  // loaded is no longer needed once sources holds the registered cursors.
  loaded.clear();
  // The registry is moved into shared ownership only after every source is registered, and the
  // handles attached next point at this shared copy, not at the moved-from local.
  auto registry = std::make_shared<ExecutionRegistry>(std::move(local_registry));
  for (const LoadedSource& source : sources) {
    if (Status attached = attach_registry_handle(*source.cursor, registry); !attached.ok()) {
      return call.diagnose("RUNTIME_SOURCE_REGISTRY_ERROR", "dataset:" + source.name,
                           "Vorn source registry handle assignment failed: " + attached.error());
    }
  }

  // Phase 13: the output collectors.
  Result<OutputCollectors> collectors_result =
      read_output_handoff_plan(execution_plan.get(), program.output_targets, registry);
  if (!collectors_result.ok()) {
    return call.diagnose("ROW_LOOP_UNSUPPORTED_PLAN", "output_handoff_plan",
                         "Vorn output handoff plan resolution failed: " + collectors_result.error());
  }
  OutputCollectors collectors = std::move(collectors_result).value();

  // Phase 14: the execution state.
  ExecutionState state;
  state.registry = registry;
  state.apply_registry = std::move(apply_registry).value();
  state.numeric_formats = std::move(*numeric_formats);
  state.character_formats = std::move(*character_formats);
  state.informats = std::move(*informats);

  // Phase 15: assigned names and unapplied input options.
  const std::vector<std::string> assigned_names = collect_assigned_names(program.statements);
  std::vector<std::string> source_names;
  for (const LoadedSource& source : sources) source_names.push_back(source.name);
  // The run is refused when the scan shows input dataset options left unconsumed for the loaded
  // sources.
  if (!check_input_options_consumed(source_names, scan)) {
    return call.diagnose("RUNTIME_PREPARED_INPUT_OPTION_REMAINING", "statement:set",
                         "Input dataset options must be consumed by Arrow preparation before native row execution.");
  }

  StepContext context;
  context.default_target = program.default_target;
  context.output_targets = program.output_targets;
  context.target_options = scan.target_options;
  context.keep_names = scan.keep_names;
  context.drop_names = scan.drop_names;
  context.rename_map = scan.rename_map;
  context.collectors = &collectors;
  context.excluded_output_names = excluded;
  context.block_ends = matching_block_ends(program.statements);

  // Phase 16: the pre-pass declares every column any source can show.
  for (const LoadedSource& source : sources) {
    Result<LogicalRowView> view = build_source_view(state, source, assigned_names);
    if (!view.ok()) return call.value_error(view.error());
    for (const std::string& target : program.output_targets) {
      // Target options are looked up by the lower-cased target name, while the target itself is
      // passed to the collectors as written.
      const RuntimeDatasetOptions& options = options_of_target(scan.target_options, unicode::to_lower(target));
      Status declared = declare_target_columns(collectors, target, view.value(), scan.keep_names, scan.drop_names,
                                               scan.rename_map, options.keep_vars, options.drop_vars,
                                               options.rename_map, excluded);
      if (!declared.ok()) return call.value_error(declared.error());
    }
  }

  // Phase 17.
  const Clock::time_point t1 = Clock::now();
  // import_ms spans everything from the start of the call, including parsing and the plan checks,
  // up to the row loop.
  const double import_ms = elapsed_ms(t0, t1);

  // Phase 18: the row loop, without the interpreter lock (apply() takes it
  // back for its calls).
  Result<void, LoopFailure> looped = [&] {
    // The lock is released only for the lambda's body and is held again before the loop's result
    // is inspected, because the failure paths build Python objects.
    InterpreterLockReleased released;
    return run_row_loop(RowLoopInput{program, scan, context, sources, assigned_names}, state);
  }();
  if (!looped.ok()) {
    // An interruption returns null with no diagnostic; the other failures are either a diagnostic
    // or, when neither of those, a ValueError message.
    if (std::holds_alternative<LoopInterrupted>(looped.error())) return end_interrupted();
    if (const auto* diagnostic = std::get_if<LoopDiagnostic>(&looped.error()))
      return call.diagnose(diagnostic->code, diagnostic->location, diagnostic->message);
    return call.value_error(std::get<LoopValueError>(looped.error()).message);
  }
  // An interrupt that arrives after the loop has finished still ends the call before the export.
  if (InterruptPoll().check_now()) return end_interrupted();

  // Phase 19: the export.
  const Clock::time_point t2 = Clock::now();
  const double row_ms = elapsed_ms(t1, t2);
  // The export consumes the collectors; a Python error it left pending is taken aside, and other
  // failures become a diagnostic.
  Result<PyRef> exported = export_output_tables(std::move(collectors));
  if (!exported.ok()) {
    if (PyErr_Occurred()) return call.python_error();
    return call.diagnose("RUNTIME_VORN_NATIVE_EXECUTION_FAILED", "output_streams",
                         "Vorn native runtime failed to export output streams: " + exported.error());
  }
  const double export_ms = elapsed_ms(t2, Clock::now());
  // Checked again so that an interrupt during the export is not lost behind a successful result.
  if (InterruptPoll().check_now()) return end_interrupted();

  // Phase 20.
  return call.succeed(import_ms, row_ms, export_ms, std::move(exported).value());
}

}  // namespace tarnvel
