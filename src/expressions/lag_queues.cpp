#include "expressions/lag_queues.h"

#include <new>
#include <string>
#include <utility>

#include "support/internal_failure.h"

namespace tarnvel {

namespace {

Err<std::string> cannot_grow(uint64_t distance) {
  return fail("lag queue of distance " + std::to_string(distance) + " cannot grow: out of memory");
}

Result<bool> push_taken(LagQueue& queue, uint64_t distance, RuntimeValue&& value, RuntimeValue& oldest) {
  if (distance == 0) internal_failure("lag queue distance must be at least 1");
  if (queue.slots.size() < distance) {
    // Still filling: the values sit in push order and none is old enough.
    // A queue grows by one value per call, so only a very long input with
    // a very large distance can exhaust memory here.
    try {
      queue.slots.push_back(std::move(value));
    } catch (const std::bad_alloc&) {
      return cannot_grow(distance);
    }
    return false;
  }
  RuntimeValue& slot = queue.slots[queue.oldest];
  oldest = std::move(slot);
  slot = std::move(value);
  queue.oldest = queue.oldest + 1 == queue.slots.size() ? 0 : queue.oldest + 1;
  return true;
}

}  // namespace

LagQueue* find_lag_queue(LagQueues& queues, uint64_t distance) {
  if (distance == 0) internal_failure("lag queue distance must be at least 1");
  try {
    return &queues.queues[distance];
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Result<bool> push_lag_value_into(LagQueue& queue, uint64_t distance, const RuntimeValue& value, RuntimeValue& oldest) {
  return push_taken(queue, distance, RuntimeValue(value), oldest);
}

Result<std::optional<RuntimeValue>> push_lag_value(LagQueues& queues, uint64_t distance, RuntimeValue value) {
  LagQueue* queue = find_lag_queue(queues, distance);
  if (queue == nullptr) return cannot_grow(distance);
  RuntimeValue oldest;
  TV_ASSIGN_OR_RETURN(const bool out, push_taken(*queue, distance, std::move(value), oldest));
  if (out) return std::optional<RuntimeValue>(std::move(oldest));
  return std::optional<RuntimeValue>();
}

}  // namespace tarnvel
