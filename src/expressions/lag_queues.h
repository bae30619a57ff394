// Queues of past values used by lag() and shift(), one per lag distance.
// They live for the whole call: never cleared between rows or sources.
//
// Each queue is a ring buffer that grows to its distance and then recycles
// its oldest slot, so a push costs O(1) whatever the distance.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "expressions/value.h"
#include "support/result.h"

namespace tarnvel {

struct LagQueue {
  // Filled in push order until it holds `distance` values; from then on
  // `oldest` is the slot that the next push hands out and overwrites.
  std::vector<RuntimeValue> slots;
  size_t oldest = 0;
};

struct LagQueues {
  // distance -> values, oldest first; a queue holds at most `distance` values.
  // A queue stays where it is once made (a caller may keep a pointer to it
  // for the whole call).
  std::unordered_map<uint64_t, LagQueue> queues;
};

// Appends `value` to the queue of `distance` (>= 1), created when absent.
// When the queue then holds more than `distance` values, its oldest value is
// removed and returned; otherwise nothing is returned. Fails, changing
// nothing, only when memory for a longer queue cannot be had.
Result<std::optional<RuntimeValue>> push_lag_value(LagQueues& queues, uint64_t distance, RuntimeValue value);

// The queue of `distance` (>= 1), created when absent; null when memory for
// it cannot be had (push_lag_value then gives the failure).
LagQueue* find_lag_queue(LagQueues& queues, uint64_t distance);

// push_lag_value on a queue already found: a copy of `value` goes in, and
// the value that comes out (true) is moved into `oldest`, which otherwise
// is left alone (false). The same failure, changing nothing.
Result<bool> push_lag_value_into(LagQueue& queue, uint64_t distance, const RuntimeValue& value, RuntimeValue& oldest);

}  // namespace tarnvel
