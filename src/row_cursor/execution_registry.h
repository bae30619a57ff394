// ExecutionRegistry: the input sources of one call in registration order,
// each under its SourceId (its position), and which of them is the prepared
// MERGE source.
//
// Ownership: the registry holds one share of every registered cursor. Once
// the sources are registered it lives in a shared_ptr held by the execution
// state, the row views and the output collectors; cursors and SourceCells
// hold only weak_ptrs back to it, so no ownership cycle exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "row_cursor/source_id.h"
#include "support/result.h"

namespace tarnvel {

struct SourceCursor;

struct RegisteredSource {
  std::shared_ptr<SourceCursor> cursor;
  SourceId id;
};

struct ExecutionRegistry {
  std::vector<RegisteredSource> sources;  // sources[i].id == SourceId(i)
  std::optional<SourceId> prepared_merge_source;
};

struct InvalidSourceIdError {
  SourceId id;
};
struct PreparedMergeAlreadyRegisteredError {};

struct SourceRegistryError {
  std::variant<InvalidSourceIdError, PreparedMergeAlreadyRegisteredError> error;
};

// "invalid source id: SourceId(n)" or "prepared MERGE source is already registered".
std::string display_source_registry_error(const SourceRegistryError& error);

SourceId register_source(ExecutionRegistry& registry, std::shared_ptr<SourceCursor> cursor);
// Refused (the share is dropped) when a prepared MERGE source is recorded.
Result<SourceId, SourceRegistryError> register_prepared_merge_source(ExecutionRegistry& registry,
                                                                     std::shared_ptr<SourceCursor> cursor);

// The cursor registered under `id` (borrowed from the registry).
Result<const std::shared_ptr<SourceCursor>*, SourceRegistryError> lookup_source(const ExecutionRegistry& registry,
                                                                                SourceId id);

}  // namespace tarnvel
