// The compiler's names and layouts: the automatic variables, the frame's
// variables (every name the program, RETAIN, BY or an output reads or
// writes), RETAIN entries and BY variables, each source's layout (its
// bindings; the targets' columns are compile_targets.cpp's) and the decode
// checks, which mark the variables whose reads must be checked. Writes
// FrameStep's variables, automatics, retain and by lists and layouts;
// blank names and names that shadow automatic variables get their rules
// from compile_name_rules.cpp.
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
#include "support/internal_failure.h"
#include "unicode/unicode_text.h"

namespace tarnvel::frame {

uint32_t Compiler::automatic(const std::string& name) {
  const NameKey key(name);
  if (key.empty()) return blank_automatic();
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

// A name the program writes. One whose key is an automatic variable's is
// written like any other (reads of the name give the automatic value); a
// blank one is blank_variable(), whose writes fail.
uint32_t Compiler::written_variable(const std::string& name) {
  const NameKey key(name);
  if (key.empty()) return blank_variable();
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
  const std::vector<std::string>& names = input.scan.retain_names;
  for (uint32_t position = 0; position < names.size(); ++position) {
    const std::string& name = names[position];
    const NameKey key(name);
    if (key.empty()) {
      // Restoring it fails on the first row, after the automatic variables
      // and the names before it.
      if (!step.row_failure) {
        step.row_failure = blank_name_message(name);
        step.row_failure_retain_at = position;
      }
      continue;
    }
    const uint32_t index = written_variable(name);
    step.variables[index].read = true;
    auto [it, added] = entries.emplace(name, static_cast<uint32_t>(step.retained.size()));
    if (added) step.retained.emplace_back();
    if (is_automatic_key(key.view())) {
      shadowed_retain(index, it->second, key.view(), position);
      continue;
    }
    step.retain_variables.push_back(index);
    step.retain_entries.push_back(it->second);
    step.retain_positions.push_back(position);
  }
  for (size_t i = 0; i < step.by.size(); ++i) {
    FrameStep::ByFlags& flags = step.by[i];
    const NameKey key(flags.name);
    if (key.empty()) {
      flags.failure = blank_name_message(flags.name);
      flags.variable = blank_variable();
      continue;
    }
    flags.variable = variable(key.view());
    Variable& by = step.variables[flags.variable];
    // A BY variable that the step writes or retains is compared with its
    // value on this row, which RETAIN may have restored, against the
    // source's on the next: set_by_flags_exact.
    if (by.written) step.by_exact = true;
    by.read = true;
    shadowed_by(i);
  }
}

// Binds every variable in `source`'s view and maps the targets' columns.
void Compiler::layout(const LoadedSource& source) {
  Result<LogicalRowView> built = build_source_view(state, source, input.assigned_names);
  Layout& layout = step.layouts.emplace_back();
  layout.source = &source;
  if (!built.ok()) {
    // The general loop fails as this source starts, after the rows before.
    layout.failure = std::move(built).error();
    return;
  }
  layout.view = std::move(built).value();
  const LogicalRowView& view = layout.view;
  for (const ColumnBinding& binding : view.bindings) {
    const NameKey key(binding.logical_name);
    if (key.empty()) internal_failure("a row view bound a blank name");  // its name index refuses them
    variable(key.view());
  }
  const std::string lower_name = unicode::to_lower(source.name);
  if (auto found = input.scan.in_var_by_dataset.find(lower_name); found != input.scan.in_var_by_dataset.end())
    layout.own_in_var = automatic(found->second);

  // Output columns first: they may add variables.
  target_columns(layout);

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
      // The view was built from this source's cursor: every binding is its.
      if (from->source_id != source.cursor->source_id) internal_failure("a source's view bound another source");
    } else {
      binding.base = VarState::Placeholder;
    }
  }
}

// Which variables the program reads through the exact road: nested
// columns, and columns that fail to decode in some batch.
void Compiler::check_layouts() {
  for (Layout& layout : step.layouts) {
    layout.bindings.resize(step.variables.size());
    for (const TargetColumns& columns : layout.targets)
      for (uint32_t v : columns.variables)
        if (v != kNone) step.variables[v].needs_column = step.variables[v].output = true;
  }
  for (Variable& v : step.variables) v.needs_column = v.needs_column || v.read || v.filtered;
  for (Layout& layout : step.layouts) {
    SourceView& view = *layout.source->cursor->view;
    for (size_t v = 0; v < step.variables.size(); ++v) {
      const Variable& variable = step.variables[v];
      const LayoutBinding& binding = layout.bindings[v];
      // Every name the program writes is declared in each source's view
      // (the loop's assigned names are the names its statements write);
      // only a blank one, which no view can hold, is unbound.
      if (variable.written && binding.base == VarState::Unbound && !variable.key.empty() && layout.failure.empty())
        internal_failure("the written name '" + variable.key + "' is not declared in the view of source '" +
                         layout.source->name + "'");
      if (binding.base != VarState::Source) continue;
      if (binding.nested) {
        // Its cells fail as scalars where the program reads them.
        step.variables[v].checked = true;
        continue;
      }
      if (!variable.needs_column) continue;
      if (binding.slot >= view.column_names.size()) internal_failure("a source binding's slot is beyond its columns");
      for (size_t b = 0; b < view.batches.size(); ++b) {
        if (binding.slot >= view.batches[b].columns.size())
          internal_failure("a source binding's slot is beyond its batch's columns");
        // What the program or a target's WHERE= reads is decoded (a text
        // from the buffers where they are sound); a column that fails fails
        // where a row first reads it in that batch (enter_batch). The output
        // alone decodes as rows are emitted.
        if (!variable.read && !variable.filtered) continue;
        const arrow_c::ArrayData& array = *view.batches[b].columns[binding.slot];
        if (plain_text_type(array) && direct_read_kind_at(view, b, binding.slot) != SourceReadCache::Kind::Decode)
          continue;
        if (!decoded_column_at(view, b, binding.slot).ok())
          step.variables[v].checked = step.variables[v].undecodable = true;
      }
    }
  }
}

}  // namespace tarnvel::frame
