// The user format and informat catalogs sent by the host, and the lookups
// put() and input() make in them. Names are kept exactly as the payload
// spells them; entry order is the payload's order.
#pragma once

#include <string>
#include <unordered_map>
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

struct ExecutionState;  // runtime/execution_state.h

// One probe by the exact name in the state's catalogs (the character or the
// numeric group of formats): the name's entries, in the payload's order, or
// null where the group has no such name (the builtins decide then). A
// value's entry is the first whose key is strictly equal to it (value_eq:
// same variant and payload); a name without one gives the value's text
// (put()) or a missing value (input()).
const std::vector<FormatEntry>* user_format_entries(const ExecutionState& state, const std::string& name,
                                                    bool character);
const std::vector<InformatEntry>* user_informat_entries(const ExecutionState& state, const std::string& name);

}  // namespace tarnvel
