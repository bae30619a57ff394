// A condition one part of the engine relies on another to have seen to
// (what a compiler decided, what a binding holds), stated where it is
// relied on. In a build without NDEBUG (the sanitizer build of
// tools/test.sh is one) a condition that does not hold ends the call with
// InternalFailure, naming it and its place; a release build never
// evaluates it.
#pragma once

#include <string>

#include "support/internal_failure.h"

#ifdef NDEBUG
#define TV_DEBUG_CHECK(condition, what) static_cast<void>(sizeof(!(condition)))
#else
#define TV_DEBUG_CHECK(condition, what)                                                                 \
  ((condition) ? static_cast<void>(0)                                                                   \
               : ::tarnvel::internal_failure(std::string("debug check failed: ") + (what) + " (" +     \
                                             __FILE__ + ":" + std::to_string(__LINE__) + ")"))
#endif
