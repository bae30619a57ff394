/*
 * Implements lag(), lead() and shift(), plus helpers that report which queue distance or other-row
 * read a call would use. Calls with a negative offset on a value, meaning lag() and shift() of a
 * non-text, go through per-distance queues in state.lag_queues. Each such call pushes its value
 * and gets back the value pushed `distance` calls earlier, or the fallback while the queue is
 * still filling. Calls that name a column, meaning lead() and shift() of a text, read that column
 * from another row of a logical row view. The exported helpers return nullopt wherever the
 * matching builtin would fail or would take the other path.
 */
#include "expressions/functions/shift_builtins.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "expressions/functions/builtin_arguments.h"
#include "expressions/lag_queues.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"
#include "runtime/execution_state.h"

namespace tarnvel {
namespace {

namespace args_of = builtin_arguments;

// Returned by reference as the fallback when no third argument is given, so it must outlive every
// call.
const RuntimeValue kMissing;

// -offset, for an offset below 0, without overflow for the most negative one.
uint64_t queue_distance(int64_t offset) { return static_cast<uint64_t>(-(offset + 1)) + 1; }

// lag() and shift() of a value: the value handed in by the queue-mode call
// of the same distance that came `-offset` calls before.
BuiltinResult shift_queue(ExecutionState& state, RuntimeValue value, int64_t offset, const RuntimeValue& fallback) {
  // Reached only by shift() of a non-text value. An offset of 0 returns the value itself without
  // touching any queue.
  if (offset > 0) return fail("shift() with positive offset requires variable name text argument");
  if (offset == 0) return value;
  TV_ASSIGN_OR_RETURN(std::optional<RuntimeValue> oldest,
                      push_lag_value(state.lag_queues, queue_distance(offset), std::move(value)));
  // The queue hands nothing back until it holds `distance` values.
  if (oldest) return std::move(*oldest);
  return fallback;
}

std::string complex_access_message(std::string_view name, const SourceCell& cell) {
  std::string message = "complex access is unsupported for column '";
  message.append(name);
  message += "' during shift(): ";
  message += nested_cell_error(cell, "shift()");
  return message;
}

// Cursors that are null are skipped. The result is nullopt when no cursor is present, which makes
// every lookup return the fallback.
std::optional<uint64_t> smallest_cursor_row_count(const LogicalRowView& view) {
  std::optional<uint64_t> rows;
  for (const auto& [id, cursor] : view.cursors) {
    if (cursor && (!rows || cursor->row_count < *rows)) rows = cursor->row_count;
  }
  return rows;
}

// lead() and shift() of a name: the input column `name` on the row `offset`
// rows away from the current one.
BuiltinResult shift_lookup(ExecutionState& state, std::string_view name, int64_t offset,
                           const RuntimeValue& fallback) {
  // other_rows takes precedence over the current row view.
  const LogicalRowView* source = state.other_rows;
  if (source == nullptr && state.row_view) source = &*state.row_view;
  if (source == nullptr) return fail("logical row view is required for shift() variable lookup");
  const LogicalRowView& view = *source;

  // The 128-bit sum cannot overflow for any offset. For example, row 2 with offset -5 gives -3,
  // which yields the fallback.
  const __int128 target = static_cast<__int128>(state.current_row) + offset;
  if (target < 0) return fallback;
  const std::optional<uint64_t> rows = smallest_cursor_row_count(view);
  // The row must exist in every cursor. With cursors of 10 and 8 rows, row 8 already yields the
  // fallback.
  if (!rows || target >= static_cast<__int128>(*rows)) return fallback;
  const auto row = static_cast<uint64_t>(target);

  // The view as a snapshot on that row would answer: the same bindings, the
  // source values of that row, no written and no automatic values.
  if (auto checked = check_row_for_snapshot(view, row); !checked.ok())
    return fail(display_row_view_error(checked.error()));
  ColumnValueRef ref;
  auto found = lookup_logical_value_at_row(view, name, row, ref);
  if (!found.ok()) return fail(display_row_view_error(found.error()));
  // A name the view does not know yields the fallback, not an error.
  if (!found.value()) return fallback;

  switch (ref.kind) {
    case ColumnValueRef::Kind::SourceScalar:
      return ref.source_scalar();
    case ColumnValueRef::Kind::SourceCell:
      return fail(complex_access_message(name, *ref.cell));
    case ColumnValueRef::Kind::Owned:
    case ColumnValueRef::Kind::Automatic:
      // Owned and automatic values are both read from the stored value below.
      break;
  }
  // The stored value holds either a scalar or a nested cell; only the scalar can be returned.
  if (const auto* scalar = std::get_if<RuntimeValue>(&ref.stored->value)) return *scalar;
  return fail(complex_access_message(name, std::get<SourceCell>(ref.stored->value)));
}

Result<int64_t> offset_argument(const RuntimeValue* offset) {
  // A missing offset argument means 1.
  if (offset == nullptr) return int64_t{1};
  return args_of::whole_number_argument(*offset);
}

Result<int64_t> offset_argument(BuiltinArgs args) { return offset_argument(args.size() >= 2 ? &args[1] : nullptr); }

const RuntimeValue& default_argument(BuiltinArgs args) { return args.size() >= 3 ? args[2] : kMissing; }

}  // namespace

BuiltinResult builtin_lag(BuiltinArgs args, ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(const int64_t n, offset_argument(args));
  // The offset is negated here, so shift_queue sees -n and queues at distance n.
  if (n < 1) return fail("lag() offset must be >= 1");
  return shift_queue(state, args[0], -n, default_argument(args));
}

BuiltinResult builtin_lead(BuiltinArgs args, ExecutionState& state) {
  std::string storage;
  TV_ASSIGN_OR_RETURN(const std::string_view name, args_of::text(args[0], storage));
  TV_ASSIGN_OR_RETURN(const int64_t n, offset_argument(args));
  if (n < 1) return fail("lead() offset must be >= 1");
  return shift_lookup(state, name, n, default_argument(args));
}

BuiltinResult builtin_shift(BuiltinArgs args, ExecutionState& state) {
  TV_ASSIGN_OR_RETURN(const int64_t k, offset_argument(args));
  // A Text names a variable (looked up either way); anything else is queued.
  if (args[0].kind() == ValueKind::Text) return shift_lookup(state, args[0].as_text(), k, default_argument(args));
  return shift_queue(state, args[0], k, default_argument(args));
}

std::optional<uint64_t> lag_distance(const RuntimeValue* offset) {
  Result<int64_t> n = offset_argument(offset);
  // Applies the same rule that builtin_lag enforces.
  if (!n.ok() || n.value() < 1) return std::nullopt;
  return static_cast<uint64_t>(n.value());
}

std::optional<uint64_t> shift_queue_distance(const RuntimeValue* offset) {
  Result<int64_t> k = offset_argument(offset);
  // Only negative offsets reach the queue, because shift_queue returns 0 unchanged and rejects
  // positive offsets.
  if (!k.ok() || k.value() >= 0) return std::nullopt;
  return queue_distance(k.value());
}

std::optional<OtherRowRead> lead_read(const RuntimeValue& name, const RuntimeValue* offset) {
  std::string storage;
  // Converts the name through args_of::text, the same way builtin_lead does, so both accept the
  // same arguments.
  Result<std::string_view> text = args_of::text(name, storage);
  if (!text.ok()) return std::nullopt;
  Result<int64_t> n = offset_argument(offset);
  if (!n.ok() || n.value() < 1) return std::nullopt;
  return OtherRowRead{std::string(text.value()), n.value()};
}

std::optional<OtherRowRead> shift_read(const RuntimeValue& name, const RuntimeValue* offset) {
  Result<int64_t> k = offset_argument(offset);
  // Requires the Text kind, matching the branch builtin_shift takes for a lookup.
  if (!k.ok() || name.kind() != ValueKind::Text) return std::nullopt;
  return OtherRowRead{name.as_text(), k.value()};
}

Status push_lag_into(LagQueue& queue, uint64_t distance, const RuntimeValue& value, const RuntimeValue& fallback,
                     RuntimeValue& out) {
  TV_ASSIGN_OR_RETURN(const bool came_out, push_lag_value_into(queue, distance, value, out));
  // While the queue is still filling, `out` receives the fallback.
  if (!came_out) out = fallback;
  return ok_status();
}

}  // namespace tarnvel
