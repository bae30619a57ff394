// Builtin function dispatch: the called name, lower-cased with the full
// Unicode mapping, picks one of the builtins; the argument count is checked
// before any argument is converted.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "expressions/functions/builtin_args.h"

namespace tarnvel {

// `labels` holds one text per argument after the first for apply(), and is
// empty for every other call. Unknown names fail with "unsupported function: {}".
Result<RuntimeValue> dispatch_builtin_function(std::string_view name, BuiltinArgs args,
                                               std::span<const std::string> labels, ExecutionState& state);

// A text builtin's other form, for callers that collect many results in
// one buffer: the text the builtin gives appended to `out` (what `out`
// held before stays as it is), byte for byte what the builtin gives, and
// the builtin's failure, with its text, where it fails (`out` then as it
// was). Called with the argument count checked, as the body is.
using TextAppender = Status (*)(BuiltinArgs args, std::string& out);

// One builtin of the library: its lower-cased name, the argument counts it
// takes (checked before the call, failing with `arity_message`) and its
// body; for a builtin that always gives a text, its appending form.
struct BuiltinEntry {
  using Body = BuiltinResult (*)(BuiltinArgs args, std::span<const std::string> labels, ExecutionState& state);
  std::string_view name;
  size_t fewest_arguments;
  size_t most_arguments;
  const char* arity_message;
  Body body;
  TextAppender append = nullptr;
};

// A called name matched once, before any row runs, so that each call goes
// straight to the builtin. A call gives exactly what
// dispatch_builtin_function() gives for the same name and arguments: the
// same arity errors, and "unsupported function: {}" for an unknown name.
class ResolvedBuiltin {
 public:
  explicit ResolvedBuiltin(std::string_view name);

  Result<RuntimeValue> operator()(BuiltinArgs args, std::span<const std::string> labels,
                                  ExecutionState& state) const {
    if (entry_ == nullptr) return unknown();
    const size_t count = args.size();
    if (count < entry_->fewest_arguments || count > entry_->most_arguments) return fail(entry_->arity_message);
    return entry_->body(args, labels, state);
  }

  // Whether the name is one of the builtins.
  bool known() const { return entry_ != nullptr; }
  // The builtin's appending form, or null where it has none (see
  // TextAppender); the argument count is the caller's to check, with
  // arity_fits().
  TextAppender appender() const { return entry_ != nullptr ? entry_->append : nullptr; }
  // The builtin's lower-cased name ("" for an unknown name).
  std::string_view name() const { return entry_ != nullptr ? entry_->name : std::string_view(); }
  bool arity_fits(size_t count) const {
    return entry_ != nullptr && count >= entry_->fewest_arguments && count <= entry_->most_arguments;
  }

 private:
  Result<RuntimeValue> unknown() const;

  const BuiltinEntry* entry_;
  std::string name_;  // kept only for the unknown name's error
};

// The builtin a name (in any case) calls, or nullptr when there is none.
const BuiltinEntry* find_builtin(std::string_view name);

}  // namespace tarnvel
