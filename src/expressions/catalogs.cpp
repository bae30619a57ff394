/*
 * Resolves the user format and informat names used by put() and input() against the execution
 * state. Format lookups pick the character or numeric group, and informat lookups use the single
 * informat map.
 */
#include "expressions/catalogs.h"

#include "runtime/execution_state.h"

namespace tarnvel {

const std::vector<FormatEntry>* user_format_entries(const ExecutionState& state, const std::string& name,
                                                    bool character) {
  // A miss returns null rather than an empty vector, so callers can tell an absent name from a
  // name that has no entries.
  const FormatCatalog& group = character ? state.character_formats : state.numeric_formats;
  const auto found = group.formats.find(name);
  return found == group.formats.end() ? nullptr : &found->second;
}

const std::vector<InformatEntry>* user_informat_entries(const ExecutionState& state, const std::string& name) {
  const auto found = state.informats.informats.find(name);
  return found == state.informats.informats.end() ? nullptr : &found->second;
}

}  // namespace tarnvel
