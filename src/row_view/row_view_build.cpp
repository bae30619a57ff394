// Building a logical row view over registered sources.
#include "arrow_c/data_type.h"
#include "row_cursor/execution_registry.h"
#include "row_cursor/source_cursor.h"
#include "row_view/row_view_ops.h"

namespace tarnvel {

namespace {

// Wraps a message as InvalidSourceBinding, naming the binding's logical name, source id and slot.
RowViewError source_binding_error(const ColumnBinding& binding, const SourceBinding& source, std::string message) {
  return RowViewError{InvalidSourceBindingError{binding.logical_name, source.source_id, source.slot, std::move(message)}};
}

}  // namespace

Result<LogicalRowView, RowViewError> new_logical_row_view(const std::shared_ptr<ExecutionRegistry>& registry,
                                                          const std::vector<ColumnBinding>& bindings) {
  // The name index is built first, so a bad or colliding name fails before any cursor is touched.
  TV_ASSIGN_OR_RETURN(auto index, build_logical_name_index(bindings));
  LogicalRowView view;
  view.name_index = std::move(index);
  view.registry = registry;
  view.bindings = bindings;
  // Views built here remember name resolutions and per-binding readers.
  view.resolutions.enable();
  view.fields.reserve(bindings.size());
  // `fields` stays parallel to `bindings`: Owned bindings get an empty entry, Source bindings
  // their cursor's schema field.
  for (const ColumnBinding& binding : bindings) {
    const auto* source = std::get_if<SourceBinding>(&binding.kind);
    if (source == nullptr) {
      view.fields.emplace_back();
      continue;
    }
    // Each source id is bound once. Later bindings of the same source reuse the cursor already in
    // `cursors`.
    auto found = view.cursors.find(source->source_id);
    SourceCursor* cursor = found != view.cursors.end() ? found->second.get() : nullptr;
    if (cursor == nullptr) {
      if (!registry || source->source_id.value >= registry->sources.size())
        return make_error(
            source_binding_error(binding, *source, "invalid source id: " + source_id_text(source->source_id)));
      const std::shared_ptr<SourceCursor>& registered = registry->sources[source->source_id.value].cursor;
      // Gives the registered cursor its id and attaches the registry handle, reporting any failure
      // against this binding.
      if (auto assigned = assign_cursor_source_id(*registered, source->source_id); !assigned.ok())
        return make_error(source_binding_error(binding, *source, std::move(assigned).error()));
      if (auto attached = attach_registry_handle(*registered, registry); !attached.ok())
        return make_error(source_binding_error(binding, *source, std::move(attached).error()));
      view.cursors.emplace(source->source_id, registered);
      cursor = registered.get();
    }
    const auto& fields = cursor->view->schema->fields;
    // The slot indexes the cursor's schema fields and must lie within them.
    if (source->slot >= fields.size())
      return make_error(source_binding_error(binding, *source, "source field is not available"));
    view.fields.push_back(fields[source->slot]);
  }
  return view;
}

Result<LogicalRowView> build_cursor_row_view(const std::shared_ptr<ExecutionRegistry>& registry,
                                             const std::shared_ptr<SourceCursor>& cursor) {
  // Bindings need the cursor's source id, so an unregistered cursor is refused up front.
  if (!cursor->source_id) return fail("source cursor is not registered in an execution registry");
  std::vector<ColumnBinding> bindings;
  bindings.reserve(cursor->column_names.size());
  // Slot N is bound to column N, under the cursor's own column name.
  for (size_t slot = 0; slot < cursor->column_names.size(); ++slot)
    bindings.push_back(ColumnBinding{cursor->column_names[slot], SourceBinding{*cursor->source_id, slot}});
  auto view = new_logical_row_view(registry, bindings);
  if (!view.ok()) return fail(display_row_view_error(view.error()));
  return std::move(view).value();
}

}  // namespace tarnvel
