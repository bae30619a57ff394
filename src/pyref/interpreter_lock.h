// Letting other Python threads run while a call works natively, and noticing
// the user's interrupt (Ctrl-C) while it does.
//
// The interpreter lock: a long native phase runs inside an
// InterpreterLockReleased region; every piece of code inside it that touches
// a Python object (a call, a conversion, a PyRef copy or destructor, an
// error-indicator check) first opens an InterpreterLockRetaken scope. Both
// are cheap enough to open per row and may nest in any order:
//
//   {
//     InterpreterLockReleased released;     // other threads may run now
//     for (row...) {
//       if (poll.poll()) break;            // see InterruptPoll
//       ... native work ...
//       { InterpreterLockRetaken held; ... Python ... }
//     }
//   }                                       // the lock is held again here
//
// A retaken lock is kept ("parked") when its scope ends: code that calls into
// Python on every row then does not hand the lock back and forth per row
// (which, with another busy Python thread, would cost a thread switch each
// time). InterruptPoll gives a parked lock back once about two clock reads
// (a few milliseconds) went by without taking it; the region gives it back
// at its end in any case.
//
// Interrupts: a call opens one CallInterruption (with the lock held) for its
// whole length. It keeps the exception that should end the call:
// - what a Python signal handler raised while InterruptPoll ran the handlers
//   (KeyboardInterrupt for Ctrl-C, or whatever a user's handler raises);
// - a KeyboardInterrupt that escaped any Python code the call ran (an apply()
//   callable, pyarrow during the export), noticed when python_exception_text
//   describes it; such an exception would otherwise only become error text.
// The module's execute_block entry opens it and, once the call's body has
// returned and released everything it held (input batches, collected
// outputs; their release may run Python code, which must not find an
// exception set), raises the kept exception in place of the call's result,
// diagnostics included. Code inside the call that sees an interrupt just
// stops and returns, setting no exception.
//
// Loops poll once per row (or once per batch, passing its row count):
//
//   InterruptPoll poll;                     // binds to the thread's call
//   for (...) { if (poll.poll()) return /* interrupted: unwind, no exception */; }
//
// poll() is a counter decrement on most rows. About every kClockReadInterval
// it reads a monotonic clock (the number of rows in between adapts to how
// long rows take, up to kMaxRowsPerClockRead), gives a parked lock back, and
// every kSignalCheckInterval it takes the lock and runs the interpreter's
// pending signal handlers. Only the thread that runs Python's signal
// handlers (the process's main thread) checks; elsewhere the check could
// never see a signal and would only wait for the lock. A loop that polls
// holding the lock outside every released region (one that builds Python
// objects) lets it go for a moment at the same pace, so that a thread
// waiting for it runs. Once it has reported an interrupt, every later
// poll() reports it too.
//
// All of it is per thread: calls on different threads share nothing here.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

#include "pyref/py_ref.h"

namespace tarnvel {

// Lets the interpreter lock go for the scope. Must be opened with the lock
// held (attached, on a free-threaded build). Opened inside another released
// region (without a retaken scope in between) it gives a parked lock back
// and otherwise does nothing.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() noexcept;
  ~InterpreterLockReleased();
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  friend class InterpreterLockRetaken;
  friend class InterruptPoll;
  friend bool interpreter_lock_released_here() noexcept;
  // Gives the lock back if it is parked and nothing took it since the last
  // call (or `even_if_used`).
  void release_parked(bool even_if_used) noexcept;

  InterpreterLockReleased* outer_ = nullptr;  // the thread's region before this one
  PyThreadState* thread_state_ = nullptr;     // null when this region is a no-op
  bool released_ = false;                     // the lock is let go right now
  bool used_ = false;                         // a retaken scope ran since the last release_parked
};

// Holds the interpreter lock for the scope, taking it back when this thread
// is inside an InterpreterLockReleased region; elsewhere it does nothing (the
// lock is already held). Released regions opened inside it really release.
class InterpreterLockRetaken {
 public:
  InterpreterLockRetaken() noexcept;
  ~InterpreterLockRetaken();
  InterpreterLockRetaken(const InterpreterLockRetaken&) = delete;
  InterpreterLockRetaken& operator=(const InterpreterLockRetaken&) = delete;

 private:
  InterpreterLockReleased* region_;
};

// Whether this thread is inside a released region whose lock is let go now.
bool interpreter_lock_released_here() noexcept;

// The interruption of one call. Open and close with the lock held, on the
// call's thread, around everything the call does; calls nest (a call made
// from an apply() callable has its own).
class CallInterruption {
 public:
  CallInterruption();
  ~CallInterruption();
  CallInterruption(const CallInterruption&) = delete;
  CallInterruption& operator=(const CallInterruption&) = delete;

  // The innermost call of this thread, or null outside every call.
  static CallInterruption* current() noexcept;

  // Lock held: keeps `exception` as what ends the call, unless one is kept.
  void keep(PyRef exception);
  // Lock held: if this thread is inside a call and `exception` is a
  // KeyboardInterrupt, keeps a reference to it. Leaves the error indicator
  // and `exception` alone.
  static void notice_exception(PyObject* exception);

  bool interrupted() const noexcept { return interrupted_; }
  // Lock held: makes the kept exception the current one (replacing any
  // other) and returns true; false when nothing was kept.
  bool raise_kept();

 private:
  friend class InterruptPoll;
  CallInterruption* outer_;
  PyRef exception_;
  bool interrupted_ = false;
  bool checks_signals_;
};

// See the header comment. Construct on the loop's thread; poll() works with
// the lock held or released. Outside every call it never reports anything.
class InterruptPoll {
 public:
  static constexpr uint64_t kMaxRowsPerClockRead = 65536;
  static constexpr std::chrono::microseconds kClockReadInterval{1000};
  static constexpr std::chrono::milliseconds kSignalCheckInterval{10};

  InterruptPoll() noexcept;

  // True when the call has been interrupted: stop, release what the loop
  // holds and return; the call raises the kept exception.
  bool poll(uint64_t rows = 1) noexcept {
    if (rows < countdown_) {
      countdown_ -= rows;
      return false;
    }
    return slow_poll(false);
  }
  // Checks for signals now, whatever the counters say (between phases).
  bool check_now() noexcept { return slow_poll(true); }

 private:
  bool slow_poll(bool force) noexcept;

  CallInterruption* call_;
  uint64_t rows_per_clock_read_ = 1;
  uint64_t countdown_ = rows_per_clock_read_;
  std::chrono::steady_clock::time_point last_clock_read_;
  std::chrono::steady_clock::time_point next_signal_check_;
};

}  // namespace tarnvel
