// SourceId: the 0-based position of a registered input source, and
// SourceCell: a reference to one cell of a nested input column (list,
// fixed-size list, large list, struct) that stays in the source data and is
// resolved only when output tables are built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnvel {

struct ExecutionRegistry;  // row_cursor/execution_registry.h

struct SourceId {
  uint64_t value = 0;
  friend bool operator==(const SourceId&, const SourceId&) = default;
  friend auto operator<=>(const SourceId&, const SourceId&) = default;
};

// "SourceId(n)", the form every message uses.
inline std::string source_id_text(SourceId id) { return "SourceId(" + std::to_string(id.value) + ")"; }

struct SourceCell {
  std::weak_ptr<ExecutionRegistry> registry;  // non-owning
  SourceId source_id;
  uint64_t row = 0;   // global row within the source
  uint64_t slot = 0;  // column position within the source
};

}  // namespace tarnvel

template <>
struct std::hash<tarnvel::SourceId> {
  size_t operator()(const tarnvel::SourceId& id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
