// Releasing imported arrays on a thread of the engine's own.
//
// A call the user interrupts must give control back at once, but releasing
// the producers' arrays it imported takes a while when there are many of
// them (tens of thousands of small record batches: a tenth of a second and
// more, mostly in the producers' own release callbacks). While a
// ReleaseDeferral is open on a thread and its condition holds, every
// imported array that thread lets go (ImportedArrayOwner) is kept instead of
// released, and so is every object handed to keep() (an imported source
// with its batches and decoded columns, which holds nothing of Python's);
// when the deferral closes, what it kept goes to a releasing thread, which
// destroys the objects and releases the arrays in the background. What
// holds only a few arrays is released in place, before the call returns.
//
// A producer's release callback may run on any thread: the producers that
// need Python for it take the interpreter lock themselves (the engine
// already calls them without it). wait_for_deferred_releases() must run
// before the interpreter finalizes (the module registers it with atexit),
// so that no release callback runs into a finalizing interpreter.
#pragma once

#include <cstddef>
#include <vector>

#include "arrow_c/abi.h"

namespace tarnvel::arrow_c {

class ReleaseDeferral {
 public:
  using Condition = bool (*)(const void* context) noexcept;

  // From now on, on this thread, an imported array let go is kept whenever
  // `defer(context)` answers true. Deferrals nest: the innermost decides.
  ReleaseDeferral(Condition defer, const void* context) noexcept;
  // Hands what was kept to the releasing thread (or releases it here).
  ~ReleaseDeferral();
  ReleaseDeferral(const ReleaseDeferral&) = delete;
  ReleaseDeferral& operator=(const ReleaseDeferral&) = delete;

  // Takes *array over (marking it released) when this thread's innermost
  // deferral defers now; false leaves it to the caller to release.
  static bool keep(ArrowArray& array) noexcept;
  // Takes `object` over, to be passed to `destroy` on the releasing thread,
  // when this thread's innermost deferral defers now; false leaves it to
  // the caller. The object and what it owns must be safe to destroy on
  // another thread without the interpreter lock. `arrays`: about how many
  // imported arrays it holds.
  using Destroy = void (*)(void* object) noexcept;
  static bool keep(void* object, Destroy destroy, size_t arrays) noexcept;

  struct Object {
    void* object;
    Destroy destroy;
  };
  struct Kept {
    std::vector<Object> objects;
    std::vector<ArrowArray> arrays;
    size_t objects_arrays = 0;  // what the objects hold
  };

 private:
  static ReleaseDeferral* deferring() noexcept;

  ReleaseDeferral* outer_;
  Condition defer_;
  const void* context_;
  Kept kept_;
};

// Blocks until every array handed to the releasing thread is released.
// Call it without the interpreter lock: a release callback may need it.
void wait_for_deferred_releases() noexcept;

}  // namespace tarnvel::arrow_c
