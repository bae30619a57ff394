// The host's callables for apply(), by exact name. Values are strong
// references held for the call; they are checked for callability only when
// apply() uses them.
#pragma once

#include <string>
#include <unordered_map>

#include "pyref/py_ref.h"

namespace tarnvel {

struct ApplyRegistry {
  std::unordered_map<std::string, PyRef> callables;
};

}  // namespace tarnvel
