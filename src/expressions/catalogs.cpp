#include "expressions/catalogs.h"

#include "expressions/compare.h"
#include "runtime/execution_state.h"

namespace tarnvel {

UserFormatLookup lookup_user_format(const ExecutionState& state, const std::string& name, bool character,
                                    const RuntimeValue& value) {
  const FormatCatalog& group = character ? state.character_formats : state.numeric_formats;
  const auto found = group.formats.find(name);
  if (found == group.formats.end()) return {};
  for (const FormatEntry& entry : found->second) {
    if (value_eq(entry.key, value)) return {CatalogLookupOutcome::Match, &entry.label};
  }
  return {CatalogLookupOutcome::NoMatch, nullptr};
}

UserInformatLookup lookup_user_informat(const ExecutionState& state, const std::string& name,
                                        const RuntimeValue& value) {
  const auto found = state.informats.informats.find(name);
  if (found == state.informats.informats.end()) return {};
  for (const InformatEntry& entry : found->second) {
    if (value_eq(entry.key, value)) return {CatalogLookupOutcome::Match, entry.number};
  }
  return {CatalogLookupOutcome::NoMatch, 0.0};
}

}  // namespace tarnvel
