/*
 * Keeps a call's input cursors in a vector whose positions are their SourceIds, records at most
 * one prepared MERGE source, and turns registry errors into text. Lookups check the id against the
 * vector size and return a pointer to the registry's own shared_ptr.
 */
#include "row_cursor/execution_registry.h"

#include "row_cursor/source_cursor.h"

namespace tarnvel {

std::string display_source_registry_error(const SourceRegistryError& error) {
  // Every other variant is the already-registered MERGE error.
  if (const auto* invalid = std::get_if<InvalidSourceIdError>(&error.error))
    return "invalid source id: " + source_id_text(invalid->id);
  return "prepared MERGE source is already registered";
}

SourceId register_source(ExecutionRegistry& registry, std::shared_ptr<SourceCursor> cursor) {
  // The id is the size before the push, so each entry's id equals its index.
  const SourceId id{registry.sources.size()};
  registry.sources.push_back(RegisteredSource{std::move(cursor), id});
  return id;
}

Result<SourceId, SourceRegistryError> register_prepared_merge_source(ExecutionRegistry& registry,
                                                                     std::shared_ptr<SourceCursor> cursor) {
  // The check comes before registering, so a refused cursor is never added and its share is
  // dropped when this returns.
  if (registry.prepared_merge_source) return make_error(SourceRegistryError{PreparedMergeAlreadyRegisteredError{}});
  const SourceId id = register_source(registry, std::move(cursor));
  registry.prepared_merge_source = id;
  return id;
}

Result<const std::shared_ptr<SourceCursor>*, SourceRegistryError> lookup_source(const ExecutionRegistry& registry,
                                                                                SourceId id) {
  // Ids are only ever appended, so any id below the size is valid.
  if (id.value >= registry.sources.size()) return make_error(SourceRegistryError{InvalidSourceIdError{id}});
  return &registry.sources[id.value].cursor;
}

}  // namespace tarnvel
