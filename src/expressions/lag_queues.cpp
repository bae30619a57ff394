#include "expressions/lag_queues.h"

#include <new>
#include <string>
#include <utility>

#include "support/internal_failure.h"

namespace tarnvel {

Result<std::optional<RuntimeValue>> push_lag_value(LagQueues& queues, uint64_t distance, RuntimeValue value) {
  if (distance == 0) internal_failure("lag queue distance must be at least 1");
  try {
    LagQueue& queue = queues.queues[distance];
    if (queue.slots.size() < distance) {
      // Still filling: the values sit in push order and none is old enough.
      // A queue grows by one value per call, so only a very long input with
      // a very large distance can exhaust memory here.
      queue.slots.push_back(std::move(value));
      return std::optional<RuntimeValue>();
    }
    RuntimeValue out = std::exchange(queue.slots[queue.oldest], std::move(value));
    queue.oldest = queue.oldest + 1 == queue.slots.size() ? 0 : queue.oldest + 1;
    return std::optional<RuntimeValue>(std::move(out));
  } catch (const std::bad_alloc&) {
    return fail("lag queue of distance " + std::to_string(distance) + " cannot grow: out of memory");
  }
}

}  // namespace tarnvel
