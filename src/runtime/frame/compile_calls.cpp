// The compiler's calls that reach beyond the row: lead() and shift() of a
// name given as a literal become OtherRow nodes (FrameStep::other_rows),
// bound once per source to the column they read; lag() and shift() of a
// value with a literal offset find their queue once, and apply() gets its
// argument labels and, for a literal name, its registry entry
// (FrameStep::calls). Whatever a call's literal arguments make it fail or
// read otherwise stays a plain call of the builtin, which says what it
// does. Writes the nodes' op and site, FrameStep's other_rows and calls;
// reads the layouts' views and the apply registry. May be called from
// expression() (call_site) and compile() (bind_calls) only.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrow_c/data_type.h"
#include "expressions/conversions.h"
#include "expressions/evaluator.h"
#include "expressions/functions/shift_builtins.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/name_key.h"
#include "runtime/frame/compiler.h"
#include "source_view/source_view.h"

namespace tarnvel::frame {

namespace {

// Offsets beyond this reach no row of any source; such calls stay plain
// calls, whose lookup takes any offset without overflow. Within it, the
// runner adds offsets to row numbers and negates them freely.
constexpr int64_t kLargestOffset = int64_t{1} << 40;

// Compared without std::llabs, which has no value for INT64_MIN (where an
// offset of -2^63 or below saturates).
bool within_largest_offset(int64_t offset) { return offset >= -kLargestOffset && offset <= kLargestOffset; }

}  // namespace

// The literal value of argument `i` of a call node: null when the argument
// is left out, and `literal` false when it is not a literal.
const RuntimeValue* Compiler::literal_argument(const Node& node, size_t i, bool& literal) const {
  if (i >= node.arguments.size()) return nullptr;
  const Node& argument = step.nodes[node.arguments[i]];
  if (argument.op != NodeOp::Literal) {
    literal = false;
    return nullptr;
  }
  return argument.literal;
}

void Compiler::call_site(Node& node, const CallExpr& call, std::string_view lowered) {
  const size_t count = node.arguments.size();
  const bool lead = lowered == "lead", shift = lowered == "shift", lag = lowered == "lag";
  if ((lead || shift || lag) && count >= 1 && count <= 3) {
    bool first_literal = true, offset_literal = true, fallback_literal = true;
    const RuntimeValue* first = literal_argument(node, 0, first_literal);
    const RuntimeValue* offset = literal_argument(node, 1, offset_literal);
    literal_argument(node, 2, fallback_literal);
    if ((lead || shift) && first_literal && offset_literal && fallback_literal) {
      const std::optional<OtherRowRead> read = lead ? lead_read(*first, offset) : shift_read(*first, offset);
      if (read && within_largest_offset(read->offset)) {
        OtherRowSite& site = step.other_rows.emplace_back();
        site.name = read->name;
        site.offset = read->offset;
        if (count == 3) site.fallback = node.arguments[2];
        node.op = NodeOp::OtherRow;
        node.a = static_cast<uint32_t>(step.other_rows.size() - 1);
        return;
      }
    }
    // A value queued: lag() always, shift() when its first argument is not
    // a text (a literal text was taken above; any other argument may be a
    // text on some rows, which the call then looks up instead).
    if ((lag || shift) && offset_literal && !(shift && first_literal && first->kind() == ValueKind::Text)) {
      const std::optional<uint64_t> distance = lag ? lag_distance(offset) : shift_queue_distance(offset);
      if (distance) {
        CallSite& site = step.calls.emplace_back();
        site.kind = lag ? CallSite::Kind::Lag : CallSite::Kind::ShiftQueue;
        site.distance = *distance;
        node.op = NodeOp::SiteCall;
        node.a = static_cast<uint32_t>(step.calls.size() - 1);
        // lag() of a leaf, which reads without failing, with a literal
        // default: a lag leaf, read on tapes.
        const Node& value = step.nodes[node.arguments[0]];
        node.lagged = lag && fallback_literal &&
                      (value.op == NodeOp::Literal || value.op == NodeOp::Variable || value.op == NodeOp::Automatic);
        if (node.lagged && value.op == NodeOp::Variable) site.argument_variable = value.a;
      }
    }
    return;
  }
  if (lowered == "apply" && count >= 1) {
    CallSite& site = step.calls.emplace_back();
    site.kind = CallSite::Kind::Apply;
    for (size_t i = 1; i < count; ++i) site.labels.push_back(apply_argument_label(*call.arguments[i]));
    bool literal = true;
    const RuntimeValue* name = literal_argument(node, 0, literal);
    if (literal) {
      Result<std::string> text = value_to_text(*name);
      if (text.ok()) {
        // The registry stays as it is for the whole call.
        const auto found = state.apply_registry.callables.find(text.value());
        if (found != state.apply_registry.callables.end()) {
          site.name = std::move(text).value();
          site.callable = &found->second;
        }
      }
    }
    node.op = NodeOp::SiteCall;
    node.a = static_cast<uint32_t>(step.calls.size() - 1);
  }
}

// Whether every row of `layout`'s source passes the checks a snapshot of
// its view on that row makes (check_row_for_snapshot, and those of reading
// a source cell), so that a lookup may go straight to the batches: one
// cursor, the registry's, with the view's rows; every source binding's slot
// held by every batch.
bool Compiler::plain_snapshots(const Layout& layout) const {
  const LogicalRowView& view = layout.view;
  if (view.cursors.size() != 1) return false;
  const SourceCursor& cursor = *layout.source->cursor;
  const auto& [id, held] = *view.cursors.begin();
  if (held.get() != &cursor || !cursor.source_id || *cursor.source_id != id || !cursor.view) return false;
  if (!view.registry || id.value >= view.registry->sources.size() ||
      view.registry->sources[id.value].cursor.get() != &cursor)
    return false;
  const SourceView& source = *cursor.view;
  if (cursor.row_count != source.row_count || source.batch_starts.size() != source.batches.size()) return false;
  for (const ColumnBinding& binding : view.bindings) {
    const auto* from = std::get_if<SourceBinding>(&binding.kind);
    if (from == nullptr) continue;
    if (from->source_id != id || from->slot >= source.column_names.size() || from->slot >= cursor.column_names.size())
      return false;
    for (const arrow_c::RecordBatch& batch : source.batches)
      if (from->slot >= batch.columns.size()) return false;
  }
  return true;
}

// Once every node is made: each call site's node and result, and how each
// other-row site's name reads in each layout: the default when the source
// has no rows to reach or no such column, the column when it is a plain
// source column of a plain layout, the builtin otherwise (a name the step
// declares, an empty name, a nested column...).
void Compiler::bind_calls() {
  for (uint32_t index = 0; index < step.nodes.size(); ++index) {
    Node& node = step.nodes[index];
    if (node.op != NodeOp::SiteCall) continue;
    step.calls[node.a].node = index;
    step.calls[node.a].result = &node.result;
  }
  if (step.other_rows.empty()) return;
  std::vector<bool> plain(step.layouts.size());
  for (size_t l = 0; l < step.layouts.size(); ++l) plain[l] = plain_snapshots(step.layouts[l]);
  for (OtherRowSite& site : step.other_rows) {
    site.layout_reads.assign(step.layouts.size(), OtherRowSite::Read::Builtin);
    site.layout_slots.assign(step.layouts.size(), 0);
    const NameKey key(site.name);
    for (size_t l = 0; l < step.layouts.size(); ++l) {
      const LogicalRowView& view = step.layouts[l].view;
      if (view.cursors.empty()) {
        site.layout_reads[l] = OtherRowSite::Read::Fallback;  // no row to reach
        continue;
      }
      if (!plain[l] || key.empty()) continue;
      auto bound = view.name_index.find(key.view());
      if (bound == view.name_index.end()) {
        site.layout_reads[l] = OtherRowSite::Read::Fallback;
        continue;
      }
      const auto* from = std::get_if<SourceBinding>(&view.bindings[bound->second].kind);
      if (from == nullptr) continue;  // declared by the step: the lookup fails
      const auto& field = view.fields[bound->second];
      if (field && field->type && arrow_c::is_nested_source_kind(field->type->id)) continue;
      site.layout_reads[l] = OtherRowSite::Read::Column;
      site.layout_slots[l] = from->slot;
    }
  }
}

}  // namespace tarnvel::frame
