// The user format and informat catalogs sent by the host. Names are kept
// exactly as the payload spells them; entry order is the payload's order.
#pragma once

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

}  // namespace tarnvel
