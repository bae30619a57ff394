// The compiler's names and layouts: the automatic variables, the frame's
// variables (every name the program, RETAIN, BY or an output reads or
// writes), RETAIN entries and BY variables, each source's layout (its
// bindings and the targets' columns mapped to variables) and the checks
// that what the loop reads of each source decodes. Writes FrameStep's
// variables, automatics, retain and by lists and layouts; refuses the step
// for names or sources the general loop must handle.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow_c/data_type.h"
#include "output/column_append.h"
#include "output/row_collection.h"
#include "row_cursor/source_cursor.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/frame/compiler.h"
#include "runtime/frame/values.h"
#include "runtime/step_setup.h"
#include "source_view/column_decode.h"
#include "source_view/source_view.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame {

uint32_t Compiler::automatic(const std::string& name) {
  const NameKey key(name);
  if (key.empty()) {
    refuse();
    return kNone;
  }
  auto [it, added] = step.automatic_index.emplace(key.str(), static_cast<uint32_t>(step.automatics.size()));
  if (added) step.automatics.emplace_back();
  return it->second;
}

bool Compiler::is_automatic_key(std::string_view key) const {
  return step.automatic_index.count(std::string(key)) != 0;
}

uint32_t Compiler::variable(std::string_view key) {
  auto [it, added] = step.variable_index.emplace(std::string(key), static_cast<uint32_t>(step.variables.size()));
  if (added) step.variables.emplace_back().key = std::string(key);
  return it->second;
}

// A name the program writes: bound in every source, never an automatic.
uint32_t Compiler::written_variable(const std::string& name) {
  const NameKey key(name);
  if (key.empty() || is_automatic_key(key.view())) {
    refuse();
    return kNone;
  }
  const uint32_t index = variable(key.view());
  step.variables[index].written = true;
  return index;
}

void Compiler::automatics() {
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

void Compiler::retain_and_by() {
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
void Compiler::layout(const LoadedSource& source) {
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
void Compiler::check_layouts() {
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
        auto known = step.direct_kinds.find(&array);
        if (known == step.direct_kinds.end()) known = step.direct_kinds.emplace(&array, direct_read_kind(array)).first;
        const SourceReadCache::Kind direct = known->second;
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

}  // namespace tarnvel::frame
