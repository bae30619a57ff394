#include "pyref/interpreter_lock.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tarnvel {

namespace {

// This thread's innermost released region, while no retaken scope is open
// inside it (a retaken scope hides it, so that regions opened from Python
// code it runs really release).
thread_local InterpreterLockReleased* t_region = nullptr;
// This thread's innermost call.
thread_local CallInterruption* t_call = nullptr;

// Whether Python's signal handlers can run on this thread: CPython runs them
// only on the thread that initialised it, which is the process's main thread
// for every ordinary program. Where that cannot be told, every thread
// checks (a check on any other thread finds nothing).
bool runs_signal_handlers() noexcept {
#if defined(__linux__)
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
#else
  return true;
#endif
}

}  // namespace

InterpreterLockReleased::InterpreterLockReleased() noexcept : outer_(t_region) {
  if (outer_ != nullptr) {
    outer_->release_parked(true);
    return;
  }
  thread_state_ = PyEval_SaveThread();
  released_ = true;
  t_region = this;
}

InterpreterLockReleased::~InterpreterLockReleased() {
  if (thread_state_ == nullptr) return;
  if (released_) PyEval_RestoreThread(thread_state_);
  t_region = outer_;
}

void InterpreterLockReleased::release_parked(bool even_if_used) noexcept {
  if (thread_state_ != nullptr && !released_ && (even_if_used || !used_)) {
    PyEval_SaveThread();
    released_ = true;
  }
  used_ = false;
}

InterpreterLockRetaken::InterpreterLockRetaken() noexcept : region_(t_region) {
  if (region_ == nullptr) return;
  if (region_->released_) {
    PyEval_RestoreThread(region_->thread_state_);
    region_->released_ = false;
  }
  region_->used_ = true;
  t_region = nullptr;
}

InterpreterLockRetaken::~InterpreterLockRetaken() {
  // The lock stays with this thread (parked) until a poll or the region's
  // end gives it back.
  if (region_ != nullptr) t_region = region_;
}

bool interpreter_lock_released_here() noexcept { return t_region != nullptr && t_region->released_; }

CallInterruption::CallInterruption() : outer_(t_call), checks_signals_(runs_signal_handlers()) { t_call = this; }

CallInterruption::~CallInterruption() { t_call = outer_; }

CallInterruption* CallInterruption::current() noexcept { return t_call; }

void CallInterruption::keep(PyRef exception) {
  if (!exception) return;
  interrupted_ = true;
  if (!exception_) exception_ = std::move(exception);
}

void CallInterruption::notice_exception(PyObject* exception) {
  if (t_call == nullptr || exception == nullptr) return;
  if (PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt)) t_call->keep(PyRef::borrow(exception));
}

bool CallInterruption::raise_kept() {
  if (!exception_) return false;
  PyErr_SetRaisedException(exception_.release());
  return true;
}

InterruptPoll::InterruptPoll() noexcept
    : call_(CallInterruption::current()),
      last_clock_read_(std::chrono::steady_clock::now()),
      next_signal_check_(last_clock_read_ + kSignalCheckInterval) {}

bool InterruptPoll::slow_poll(bool force) noexcept {
  if (call_ == nullptr) {
    countdown_ = kMaxRowsPerClockRead;
    return false;
  }
  if (call_->interrupted_) {
    countdown_ = 0;
    return true;
  }
  // Rows may take nanoseconds or milliseconds each: the stretch between two
  // clock reads is steered towards kClockReadInterval.
  const auto now = std::chrono::steady_clock::now();
  const auto stretch = now - last_clock_read_;
  last_clock_read_ = now;
  if (stretch > 2 * kClockReadInterval) {
    rows_per_clock_read_ = std::max<uint64_t>(1, rows_per_clock_read_ / 4);
  } else if (stretch < kClockReadInterval / 2) {
    rows_per_clock_read_ = std::min(kMaxRowsPerClockRead, rows_per_clock_read_ * 2);
  }
  countdown_ = rows_per_clock_read_;

  InterpreterLockReleased* region = t_region;
  if (region != nullptr) region->release_parked(false);
  const bool due = now >= next_signal_check_;
  if (!force && !due) return false;
  next_signal_check_ = now + kSignalCheckInterval;
  if (due && region == nullptr) {
    // The loop holds the lock as its own: a thread that waits for it runs
    // now, as between two of the interpreter's instructions (at this pace
    // only, however often the loop checks at once).
    PyEval_RestoreThread(PyEval_SaveThread());
  }
  if (!call_->checks_signals_) return false;

  const bool was_released = region != nullptr && region->released_;
  const bool was_used = region != nullptr && region->used_;
  {
    InterpreterLockRetaken held;
    if (PyErr_CheckSignals() < 0) call_->keep(PyRef::steal(PyErr_GetRaisedException()));
  }
  // Taking the lock for the check is not a use that should keep it parked.
  if (was_released) {
    region->release_parked(true);
  } else if (region != nullptr) {
    region->used_ = was_used;
  }
  if (!call_->interrupted_) return false;
  countdown_ = 0;
  return true;
}

}  // namespace tarnvel
