// Internal invariant failures. The engine reports every expected error as a
// value; a broken invariant is the one thing that unwinds, and only as far as
// the module boundary, which turns it into the module's BaseException-derived
// InternalFailure exception.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnvel {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void internal_failure(const std::string& message) { throw InternalFailure(message); }

}  // namespace tarnvel
