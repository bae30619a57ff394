// The compiler's output targets per source: each target's view of the
// source's row (the step's KEEP/DROP/RENAME, then the target's own KEEP=/
// DROP=/RENAME=, as the general loop's output projects it), its columns
// mapped to what they show, and its WHERE= compiled against that view.
// A column shows the variable its projected binding came from, an
// automatic variable when its projected name is one's (automatic values
// come first in every lookup by name), a missing value when the view has
// no such column; a blank column name fails as the lookup fails, a column
// without a cell list fails the row as the append does, a collector that
// keeps generic cells takes every cell the general way (emit_cells).
// Writes the layouts' TargetColumns, FrameStep's WHERE= nodes and texts,
// and the variables' `filtered` flag; may touch nothing else.
#include <numeric>
#include <string>
#include <vector>

#include "arrow_c/data_type.h"
#include "output/row_collection.h"
#include "row_view/name_key.h"
#include "row_view/row_view_ops.h"
#include "runtime/frame/compiler.h"
#include "runtime/frame/values.h"
#include "runtime/step_setup.h"

namespace tarnvel::frame {

namespace {

BinaryOperator comparison_operator(WhereComparisonOperator op) {
  switch (op) {
    case WhereComparisonOperator::Eq:
    case WhereComparisonOperator::EqEq: return BinaryOperator::Equal;
    case WhereComparisonOperator::NotEq: return BinaryOperator::NotEqual;
    case WhereComparisonOperator::Greater: return BinaryOperator::Greater;
    case WhereComparisonOperator::GreaterEq: return BinaryOperator::GreaterEqual;
    case WhereComparisonOperator::Less: return BinaryOperator::Less;
    case WhereComparisonOperator::LessEq: break;
  }
  return BinaryOperator::LessEqual;
}

}  // namespace

void Compiler::target_columns(Layout& layout) {
  const LogicalRowView& view = layout.view;
  const StepContext& context = input.context;
  for (TargetPlan& plan : step.plans) {
    TargetColumns& columns = layout.targets.emplace_back();
    if (plan.collector == nullptr && plan.where == nullptr) continue;
    // The row as the target sees it, each projected binding with the
    // binding of `view` it came from.
    LogicalRowView projected = view;
    std::vector<size_t> origins(view.bindings.size());
    std::iota(origins.begin(), origins.end(), size_t{0});
    std::string failure;
    auto step_projection =
        apply_output_projection(projected, context.keep_names, context.drop_names, context.rename_map, &origins);
    if (!step_projection.ok()) {
      failure = display_row_view_error(step_projection.error());
    } else {
      auto target_projection = apply_output_projection(projected, plan.options->keep_vars, plan.options->drop_vars,
                                                       plan.options->rename_map, &origins);
      if (!target_projection.ok()) failure = display_row_view_error(target_projection.error());
    }
    if (plan.where != nullptr) columns.where = where_node(*plan.where, projected, origins, view, failure);
    if (plan.collector == nullptr) continue;
    OutputCollector& collector = *plan.collector;
    columns.generic = collector.generic_columns;
    columns.special = columns.generic;
    if (!failure.empty()) {
      // The row fails as its projection does, once it gets past WHERE=,
      // FIRSTOBS= and OBS=.
      columns.special = true;
      columns.failure = std::move(failure);
      plan.checked = true;
      plan.where_only = false;
      continue;
    }
    std::vector<ColumnSpecial> specials(collector.column_order.size());
    bool any_special = false;
    for (size_t i = 0; i < collector.column_order.size(); ++i) {
      const std::string& column = collector.column_order[i];
      const NameKey key(column);
      ColumnSpecial& special = specials[i];
      auto cells = collector.column_cells.find(column);
      columns.columns.push_back(cells == collector.column_cells.end() ? &step.sink : &cells->second);
      columns.variables.push_back(kNone);
      columns.names.emplace_back();
      if (key.empty()) {
        special.fails_now = blank_name_message(column);
      } else if (cells == collector.column_cells.end()) {
        special.fails_at_end = "missing output column buffer for '" + column + "'";
      } else if (auto automatic = step.automatic_index.find(key.str()); automatic != step.automatic_index.end()) {
        special.automatic = automatic->second;
      } else {
        auto bound = projected.name_index.find(key.view());
        if (bound != projected.name_index.end()) {
          const NameKey origin_key(view.bindings[origins[bound->second]].logical_name);
          columns.variables.back() = variable(origin_key.view());
          columns.names.back() = projected.bindings[bound->second].logical_name;
        }
        continue;
      }
      any_special = true;
    }
    if (any_special) {
      columns.special = true;
      columns.specials = std::move(specials);
    }
    if (columns.special) {
      plan.checked = true;
      plan.where_only = false;
    }
  }
}

// `where` as nodes of FrameStep::where_nodes, its columns resolved in the
// target's projected view of this source; returns the root. A projection
// that failed makes the whole condition fail with its message.
uint32_t Compiler::where_node(const WhereExpression& where, const LogicalRowView& projected,
                              const std::vector<size_t>& origins, const LogicalRowView& view,
                              const std::string& failure) {
  WhereNode node;
  if (!failure.empty()) {
    node.kind = WhereNode::Kind::Null;
    node.failure = text(failure);
  } else if (const auto* comparison = std::get_if<WhereComparison>(&where.node)) {
    node.kind = WhereNode::Kind::Compare;
    node.comparison = comparison;
    node.binary = comparison_operator(comparison->op);
    const bool nested = where_column(node, comparison->column, projected, origins, view);
    node.quick = node.variable != kNone && !nested && plain_number(comparison->value, node.number);
  } else if (const auto* null_test = std::get_if<WhereNull>(&where.node)) {
    node.kind = WhereNode::Kind::Null;
    node.negated = null_test->negated;
    where_column(node, null_test->column, projected, origins, view);
  } else if (const auto* logical = std::get_if<WhereLogical>(&where.node)) {
    node.kind = logical->op == WhereLogicalOperator::And ? WhereNode::Kind::And : WhereNode::Kind::Or;
    for (const WhereExpression& operand : logical->operands)
      node.operands.push_back(where_node(operand, projected, origins, view, failure));
  } else {
    const auto& negation = std::get<WhereNot>(where.node);
    node.kind = WhereNode::Kind::Not;
    if (negation.operand) node.operands.push_back(where_node(*negation.operand, projected, origins, view, failure));
  }
  step.where_nodes.push_back(std::move(node));
  return static_cast<uint32_t>(step.where_nodes.size() - 1);
}

// What a WHERE= column reads, by the lookup's precedence: a blank name
// fails, an automatic variable's key gives its value, a name the target's
// view does not have is not visible, any other the variable its binding
// came from. True when that binding is a nested source column.
bool Compiler::where_column(WhereNode& node, const std::string& column, const LogicalRowView& projected,
                            const std::vector<size_t>& origins, const LogicalRowView& view) {
  node.column = &column;
  const NameKey key(column);
  if (key.empty()) {
    node.failure = text(blank_name_message(column));
    return false;
  }
  if (auto automatic = step.automatic_index.find(key.str()); automatic != step.automatic_index.end()) {
    node.automatic = automatic->second;
    return false;
  }
  auto bound = projected.name_index.find(key.view());
  if (bound == projected.name_index.end()) {
    node.failure = text(not_visible_in_where(column));
    return false;
  }
  const size_t origin = origins[bound->second];
  const NameKey origin_key(view.bindings[origin].logical_name);
  node.variable = variable(origin_key.view());
  node.shown = text(projected.bindings[bound->second].logical_name);
  step.variables[node.variable].filtered = true;
  const auto& field = view.fields[origin];
  return field && field->type && arrow_c::is_nested_source_kind(field->type->id);
}

}  // namespace tarnvel::frame
