// Queues of past values used by lag() and shift(), one per lag distance.
// They live for the whole call: never cleared between rows or sources.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>

#include "expressions/value.h"

namespace tarnvel {

struct LagQueues {
  // distance -> values, oldest first; a queue holds at most `distance` values.
  std::unordered_map<uint64_t, std::deque<RuntimeValue>> queues;
};

}  // namespace tarnvel
