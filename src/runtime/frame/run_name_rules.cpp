// The runner's side of the rules for blank names and names that shadow
// automatic variables (see compile_name_rules.cpp): writes to blank names,
// which fail once their value is computed; the FIRST./LAST. flags of a BY
// name read from an automatic variable, compared with the neighbouring
// rows' source values; RETAIN of a name whose key is a FIRST./LAST. flag's,
// restored as the flags are set, and the flags' copies it saves; the first
// row's failure of a blank automatic or RETAIN name. Writes the
// FIRST./LAST. automatics, the variables RETAIN restores and the copies,
// and `error`; may touch nothing else.
#include <algorithm>
#include <optional>
#include <string>

#include "expressions/compare.h"
#include "expressions/conversions.h"
#include "output/column_append.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_error.h"
#include "runtime/frame/runner.h"
#include "runtime/statement_executor.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

// What the first row of `layout`'s source fails with when step.row_failure
// is set. A blank RETAIN name fails as RETAIN looks it up, in RETAIN's
// order: a retained column listed before it that does not decode in the
// first batch fails first, as its lookup does.
std::string FrameRunner::first_row_failure(const Layout& layout) {
  if (step.row_failure_retain_at != kNone) {
    const SourceCursor& cursor = *layout.source->cursor;
    SourceView& view = *cursor.view;
    for (size_t i = 0; i < step.retain_variables.size() && step.retain_positions[i] < step.row_failure_retain_at;
         ++i) {
      const LayoutBinding& binding = layout.bindings[step.retain_variables[i]];
      if (binding.base != VarState::Source || binding.nested) continue;
      const arrow_c::ArrayData& array = *view.batches[0].columns[binding.slot];
      if (plain_text_type(array) && direct_read_kind_at(view, 0, binding.slot) != SourceReadCache::Kind::Decode)
        continue;
      Result<const DecodedColumn*> decoded = decoded_column_at(view, 0, binding.slot);
      if (!decoded.ok())
        return display_row_view_error(RowViewError{
            InvalidSourceBindingError{binding.logical_name, *cursor.source_id, binding.slot, std::move(decoded).error()}});
    }
  }
  return *step.row_failure;
}

// A flag's copy for RETAIN; or a write to a blank name: the value is
// computed first (its failure is the statement's), a SUM statement's
// increment converted, then the write fails.
Flow FrameRunner::special(const Op& op) {
  if (op.message == nullptr) {
    write(op.target, op.root, evaluate(op.root));
    return Flow::Next;
  }
  if (op.sum != nullptr) {
    const auto& target = std::get<RuntimeNameTarget>(op.sum->target);
    const RuntimeValue* increment = evaluate(op.sum->increment.frame_node);
    if (increment == nullptr) return Flow::Failed;
    double x = 0;
    if (!increment->is_null() && !plain_number(*increment, x)) {
      Result<double> converted = coerce_to_number(*increment, kNumericCoercion);
      if (!converted.ok()) {
        error = "SUM statement target '" + target.name + "' requires a numeric increment: " + converted.error();
        return Flow::Failed;
      }
    }
  } else if (op.assign != nullptr) {
    if (evaluate(op.root) == nullptr) {
      if (op.wrap)
        error = "assignment expression failed: '" + statement_snippet(op.assign->value, *op.statement) + "': " + error;
      return Flow::Failed;
    }
  }
  error = *op.message;
  return Flow::Failed;
}

// The flags of a BY name whose value on this row is an automatic
// variable's: the neighbouring rows have no automatic values, so the
// comparison is with their source value, or with nothing where the source
// has no such column (never the same, since the automatic has a value).
// A nested cell there fails the comparison, and so does a column that does
// not decode in that row's batch, as the lookup of that row fails.
Status FrameRunner::set_shadowed_by_flags(FrameStep::ByFlags& flags, uint64_t row, uint64_t row_count) {
  const RuntimeValue& here = step.automatics[flags.here_automatic];
  Variable& v = step.variables[flags.variable];
  const LayoutBinding& binding = step.layout->bindings[flags.variable];
  auto same_as = [&](uint64_t other) -> Result<bool> {
    if (binding.base == VarState::Placeholder)
      return fail(display_row_view_error(RowViewError{OwnedValueMissingError{*v.logical_name, v.key}}));
    if (binding.base != VarState::Source) return false;
    if (binding.nested) return fail(by_cell_failure(v, flags.name, other));
    SourceView& view = *step.layout->source->cursor->view;
    size_t batch = step.batch;
    if (other < view.batch_starts[batch] || other >= step.batch_end) {
      auto after = std::upper_bound(view.batch_starts.begin(), view.batch_starts.end(), other);
      batch = static_cast<size_t>(after - view.batch_starts.begin()) - 1;
    }
    const RuntimeValue* there = nullptr;
    if (batch == step.batch && v.base == VarState::Source) {
      there = source_value_at(v, other, flags.other);
    } else {
      // Another batch, or this one's column does not decode.
      const int64_t at = static_cast<int64_t>(other - view.batch_starts[batch]);
      const arrow_c::ArrayData& array = *view.batches[batch].columns[v.slot];
      if (plain_text_type(array) && direct_read_kind_at(view, batch, v.slot) != SourceReadCache::Kind::Decode) {
        there = read_text(array, at, flags.other);
      } else {
        Result<const DecodedColumn*> decoded = decoded_column_at(view, batch, v.slot);
        if (!decoded.ok()) return fail(decode_failure(v, batch));
        there = read_column_row(*decoded.value(), at, flags.other);
      }
    }
    if (std::optional<bool> equal = plain_equal(here, *there)) return *equal;
    return values_equal(here, *there, kByContext);
  };
  bool first = true;
  bool last = true;
  if (row > 0) {
    TV_ASSIGN_OR_RETURN(bool same, same_as(row - 1));
    first = !same;
  }
  if (row + 1 < row_count) {
    TV_ASSIGN_OR_RETURN(bool same, same_as(row + 1));
    last = !same;
  }
  store_bool(step.automatics[flags.first_lower], first);
  if (flags.first_upper != flags.first_lower) store_bool(step.automatics[flags.first_upper], first);
  store_bool(step.automatics[flags.last_lower], last);
  if (flags.last_upper != flags.last_lower) store_bool(step.automatics[flags.last_upper], last);
  return ok_status();
}

// RETAIN of names whose key is a FIRST./LAST. flag's, as the row sets its
// BY flags (after the other RETAIN names, before the flags): a name missing
// at this point takes the value saved, which its mirror holds once RETAIN
// has restored it.
void FrameRunner::shadowed_retains() {
  for (const FrameStep::ShadowedRetain& retain : step.shadowed_retains) {
    Variable& v = step.variables[retain.variable];
    const Variable& saved = step.variables[retain.mirror];
    if (saved.state != VarState::Written || !read(v)->is_null()) continue;
    copy_value(v.value, saved.value);
    v.state = VarState::Written;
  }
}

}  // namespace tarnvel::frame
