// lag(), lead() and shift(): values of earlier and later rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

struct LagQueue;

BuiltinResult builtin_lag(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_lead(BuiltinArgs args, ExecutionState& state);
BuiltinResult builtin_shift(BuiltinArgs args, ExecutionState& state);

// What a call reads when its arguments are known before the rows run, so
// that a caller can find the queue or the column once; `offset` is the
// second argument (null when left out). Nothing when such a call fails or
// reads in the other way: the builtin itself then says what it does.

// lag(value, offset) and shift(value, offset) of a value that is not a
// text: the distance of the queue they use.
std::optional<uint64_t> lag_distance(const RuntimeValue* offset);
std::optional<uint64_t> shift_queue_distance(const RuntimeValue* offset);

// lead(name, offset) and shift(name, offset) of a text: the column's name as
// the lookup takes it and the rows from the current one.
struct OtherRowRead {
  std::string name;
  int64_t offset = 0;
};
std::optional<OtherRowRead> lead_read(const RuntimeValue& name, const RuntimeValue* offset);
std::optional<OtherRowRead> shift_read(const RuntimeValue& name, const RuntimeValue* offset);

// The queue step of lag() and of shift() of a value, on the queue of
// `distance` found beforehand: `value` goes in, and the value that comes out,
// or a copy of `fallback` until one does, goes into `out`.
Status push_lag_into(LagQueue& queue, uint64_t distance, const RuntimeValue& value, const RuntimeValue& fallback,
                     RuntimeValue& out);

}  // namespace tarnvel
