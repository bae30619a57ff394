/*
 * Gathers, in one pass over a program's top-level statements, what the row loop needs: SET
 * datasets and their options, IN= variables, the step WHERE, KEEP/DROP/RETAIN/BY lists, the RENAME
 * map and output target options. The other functions work from that scan: they list the names kept
 * out of output columns, look up a target's options with an empty fallback, and check that no SET
 * input option besides IN= is left. A separate walk collects the names the statements assign,
 * including those inside inline THEN and ELSE actions.
 */
#include "runtime/step_setup.h"

#include <algorithm>

#include "unicode/unicode_text.h"

namespace tarnvel {

std::optional<std::pair<size_t, std::string>> first_skipped_statement(const RuntimeProgram& program) {
  for (size_t i = 0; i < program.statements.size(); ++i) {
    const RuntimeStatement& statement = program.statements[i];
    // The position counts from 1, so a skipped third statement gives {3, its kind}.
    if (std::holds_alternative<payload::Skipped>(statement.payload)) return std::pair{i + 1, statement.kind};
  }
  return std::nullopt;
}

// The option pointers in the scan point into the program, so the program must outlive the scan.
StepScan scan_statements(const RuntimeProgram& program) {
  StepScan scan;
  // Keys in ascending byte order, so a later key that lower-cases alike wins.
  for (const auto& [name, options] : program.effective_output_options)
    scan.target_options[unicode::to_lower(name)] = &options;

  // Statements are read in order, so a later WHERE or RENAME replaces an earlier one, and
  // IN-DSNAME and END variables come from the last SET seen.
  for (const RuntimeStatement& statement : program.statements) {
    if (const auto* source = std::get_if<payload::Source>(&statement.payload)) {
      if (statement.kind != "SET") continue;
      for (const RuntimeDatasetReference& reference : source->refs) {
        scan.set_datasets.push_back(reference.name);
        const std::string key = unicode::to_lower(reference.name);
        // The same dataset named twice, in any case, keeps the options of its last reference.
        scan.set_options[key] = &reference.options;
        if (reference.options.in_var) {
          scan.in_var_by_dataset[key] = *reference.options.in_var;
          scan.in_vars.push_back(*reference.options.in_var);
        }
      }
      scan.indsname_var = source->indsname_var;
      scan.end_var = source->end_var;
    } else if (const auto* where = std::get_if<payload::Where>(&statement.payload)) {
      // Only a WHERE whose condition was evaluated is kept with pointers; a deferred WHERE is
      // stored whole below.
      if (statement.kind == "WHERE") scan.step_where = StepWhereEvaluated{&statement, &where->condition};
    } else if (const auto* deferred = std::get_if<RuntimeDeferred>(&statement.payload)) {
      if (statement.kind == "WHERE") scan.step_where = *deferred;
    } else if (const auto* list = std::get_if<payload::NameList>(&statement.payload)) {
      std::vector<std::string>* into = nullptr;
      if (statement.kind == "KEEP") into = &scan.keep_names;
      if (statement.kind == "DROP") into = &scan.drop_names;
      if (statement.kind == "RETAIN") into = &scan.retain_names;
      if (statement.kind == "BY") into = &scan.by_names;
      if (into != nullptr)
        for (const RuntimeNameEntry& entry : list->names) into->push_back(entry.name);
    } else if (const auto* rename = std::get_if<payload::Rename>(&statement.payload)) {
      if (statement.kind == "RENAME") scan.rename_map = rename->rename_map;
    }
  }
  // Sorting and then removing adjacent duplicates lists an IN= variable once even when several
  // datasets name it.
  std::sort(scan.in_vars.begin(), scan.in_vars.end());
  scan.in_vars.erase(std::unique(scan.in_vars.begin(), scan.in_vars.end()), scan.in_vars.end());
  return scan;
}

std::unordered_set<std::string> excluded_output_names(const StepScan& scan) {
  std::unordered_set<std::string> names(scan.in_vars.begin(), scan.in_vars.end());
  if (scan.indsname_var) names.insert(*scan.indsname_var);
  if (scan.end_var) names.insert(*scan.end_var);
  // Both spellings of each prefix are excluded, with the BY name as written, so BY id excludes
  // first.id, FIRST.id, last.id and LAST.id.
  for (const std::string& by : scan.by_names) {
    names.insert("first." + by);
    names.insert("FIRST." + by);
    names.insert("last." + by);
    names.insert("LAST." + by);
  }
  return names;
}

const RuntimeDatasetOptions& options_of_target(
    const std::unordered_map<std::string, const RuntimeDatasetOptions*>& target_options, const std::string& lower_name) {
  // Static, so the reference returned for an unknown target stays valid after the call.
  static const RuntimeDatasetOptions kNoOptions;
  auto found = target_options.find(lower_name);
  return found == target_options.end() ? kNoOptions : *found->second;
}

namespace {

// Keeps names in first-seen order; a later name that upper-cases alike is dropped, so the first
// spelling wins, trimmed of white space.
struct NameCollector {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen_upper;

  void add(std::string_view raw) {
    std::string_view trimmed = unicode::trim_white_space(raw);
    if (trimmed.empty()) return;
    // An empty or all-white-space name is skipped before the duplicate check.
    if (!seen_upper.insert(unicode::to_upper(trimmed)).second) return;
    names.emplace_back(trimmed);
  }

  void visit_action(const std::optional<RuntimeInlineAction>& action) {
    if (!action) return;
    // A deferred inline action holds no statement and adds no names.
    if (const auto* statement = std::get_if<std::unique_ptr<RuntimeStatement>>(&action->action))
      visit(**statement);
  }

  void visit(const RuntimeStatement& statement) {
    // Only plain name targets count; any other assignment target yields no name.
    const auto target_name = [](const RuntimeAssignmentTarget& target) -> const std::string* {
      if (const auto* name = std::get_if<RuntimeNameTarget>(&target)) return &name->name;
      return nullptr;
    };
    if (const auto* assign = std::get_if<payload::Assign>(&statement.payload)) {
      if (const std::string* name = target_name(assign->target)) add(*name);
    } else if (const auto* sum = std::get_if<payload::Sum>(&statement.payload)) {
      if (const std::string* name = target_name(sum->target)) add(*name);
    } else if (const auto* list = std::get_if<payload::NameList>(&statement.payload)) {
      if (statement.kind == "RETAIN")
        for (const RuntimeNameEntry& entry : list->names) add(entry.name);
    } else if (const auto* loop = std::get_if<payload::Do>(&statement.payload)) {
      if (loop->loop_var) add(*loop->loop_var);
    } else if (const auto* array = std::get_if<payload::Array>(&statement.payload)) {
      if (statement.kind == "ARRAY")
        for (const std::string& variable : array->variables) add(variable);
    } else if (const auto* branch = std::get_if<payload::If>(&statement.payload)) {
      visit_action(branch->then_action);
    } else if (const auto* other = std::get_if<payload::Else>(&statement.payload)) {
      visit_action(other->action);
    }
  }
};

}  // namespace

// Only the statements in the list and their inline actions are visited.
std::vector<std::string> collect_assigned_names(const std::vector<RuntimeStatement>& statements) {
  NameCollector collector;
  for (const RuntimeStatement& statement : statements) collector.visit(statement);
  return std::move(collector.names);
}

// Sources that no SET reference loaded are skipped; the first loaded one still holding FIRSTOBS,
// OBS, WHERE, KEEP, DROP or RENAME options gives false.
bool check_input_options_consumed(const std::vector<std::string>& source_names, const StepScan& scan) {
  for (const std::string& name : source_names) {
    auto found = scan.set_options.find(unicode::to_lower(name));
    if (found == scan.set_options.end()) continue;
    const RuntimeDatasetOptions& options = *found->second;
    if (options.firstobs || options.obs || options.where_expr || !options.keep_vars.empty() ||
        !options.drop_vars.empty() || !options.rename_map.empty())
      return false;
  }
  return true;
}

}  // namespace tarnvel
