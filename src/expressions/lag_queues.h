// Queues of past values used by lag() and shift(), one per lag distance.
// They live for the whole call: never cleared between rows or sources.
//
// Each queue is a ring buffer that grows to its distance and then recycles
// its oldest slot, so a push costs O(1) whatever the distance.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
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

// push_lag_value_into() of `value`, a number, an integer or a boolean, where
// it needs no copy of a value: a full queue whose next slot holds a value
// of the same kind, which goes in and out in place. False, changing
// nothing, for any other push.
template <typename T>
inline bool push_lag_in_place(LagQueue& queue, uint64_t distance, T value, RuntimeValue& oldest) {
  if (queue.slots.size() != distance) return false;
  T* held = std::get_if<T>(&queue.slots[queue.oldest].v);
  if (held == nullptr) return false;
  if (T* out = std::get_if<T>(&oldest.v)) {
    *out = *held;
  } else {
    oldest.v.template emplace<T>(*held);
  }
  *held = value;
  queue.oldest = queue.oldest + 1 == queue.slots.size() ? 0 : queue.oldest + 1;
  return true;
}

inline bool push_lag_scalar(LagQueue& queue, uint64_t distance, const RuntimeValue& value, RuntimeValue& oldest) {
  if (const auto* x = std::get_if<double>(&value.v)) return push_lag_in_place(queue, distance, *x, oldest);
  if (const auto* i = std::get_if<int64_t>(&value.v)) return push_lag_in_place(queue, distance, *i, oldest);
  if (const auto* b = std::get_if<bool>(&value.v)) return push_lag_in_place(queue, distance, *b, oldest);
  return false;
}

// push_lag_value on a queue already found: a copy of `value` goes in, and
// the value that comes out (true) is moved into `oldest`, which otherwise
// is left alone (false). The same failure, changing nothing.
Result<bool> push_lag_value_into(LagQueue& queue, uint64_t distance, const RuntimeValue& value, RuntimeValue& oldest);

}  // namespace tarnvel
