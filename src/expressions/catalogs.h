// The user format and informat catalogs sent by the host, and the lookups
// put() and input() make in them. Names are kept exactly as the payload
// spells them; entry order is the payload's order.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "expressions/value.h"

namespace tarnvel {

struct FormatEntry {
  RuntimeValue key;
  std::string label;
};

// One group (numeric or character) of user formats.
struct FormatCatalog {
  std::unordered_map<std::string, std::vector<FormatEntry>> formats;
};

struct InformatEntry {
  RuntimeValue key;
  double number = 0.0;
};

struct InformatCatalog {
  std::unordered_map<std::string, std::vector<InformatEntry>> informats;
};

// A lookup has three outcomes: an entry matched, the name is known but no
// entry matched, or the name is unknown (the builtins decide then).
enum class CatalogLookupOutcome : uint8_t { Match = 0, NoMatch, NameAbsent };

struct UserFormatLookup {
  CatalogLookupOutcome outcome = CatalogLookupOutcome::NameAbsent;
  const std::string* label = nullptr;  // borrowed from the catalog on Match
};

struct UserInformatLookup {
  CatalogLookupOutcome outcome = CatalogLookupOutcome::NameAbsent;
  double number = 0.0;  // on Match
};

struct ExecutionState;  // runtime/execution_state.h

// One probe by the exact name in the state's catalogs (the character or the
// numeric group of formats), then the first entry whose key is strictly
// equal (value_eq: same variant and payload) to `value`.
UserFormatLookup lookup_user_format(const ExecutionState& state, const std::string& name, bool character,
                                    const RuntimeValue& value);
UserInformatLookup lookup_user_informat(const ExecutionState& state, const std::string& name,
                                        const RuntimeValue& value);

}  // namespace tarnvel
