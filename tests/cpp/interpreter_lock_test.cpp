// Letting the interpreter lock go, taking it back, and polling for signals,
// inside the embedded interpreter (whose main thread holds the lock).
#include "pyref/interpreter_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace tarnvel {
namespace {

bool lock_held() { return PyGILState_Check() == 1; }

// Runs Python code on a thread of its own and waits for it: possible only
// while this thread does not hold the lock.
bool other_thread_ran_python() {
  std::atomic<bool> ran{false};
  std::thread other([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    PyRef value = PyRef::steal(PyLong_FromLong(41));
    PyRef sum = value ? PyRef::steal(PyNumber_Add(value.get(), value.get())) : PyRef();
    ran = sum && PyLong_AsLong(sum.get()) == 82;
    sum.reset();
    value.reset();
    PyGILState_Release(state);
  });
  other.join();
  return ran;
}

TEST(InterpreterLock, ReleasedRegionLetsOtherThreadsRunAndTakesTheLockBack) {
  ASSERT_TRUE(lock_held());
  {
    InterpreterLockReleased released;
    EXPECT_FALSE(lock_held());
    EXPECT_TRUE(interpreter_lock_released_here());
    EXPECT_TRUE(other_thread_ran_python());
  }
  EXPECT_TRUE(lock_held());
  EXPECT_FALSE(interpreter_lock_released_here());
}

TEST(InterpreterLock, RetakenOutsideARegionChangesNothing) {
  {
    InterpreterLockRetaken held;
    EXPECT_TRUE(lock_held());
  }
  EXPECT_TRUE(lock_held());
}

TEST(InterpreterLock, RetakenLockStaysParkedUntilTheRegionEnds) {
  {
    InterpreterLockReleased released;
    {
      InterpreterLockRetaken held;
      EXPECT_TRUE(lock_held());
      PyRef list = PyRef::steal(PyList_New(3));
      EXPECT_TRUE(list);
    }
    // Kept, so that the next Python touch costs nothing.
    EXPECT_TRUE(lock_held());
    EXPECT_FALSE(interpreter_lock_released_here());
    {
      InterpreterLockRetaken again;
      EXPECT_TRUE(lock_held());
    }
  }
  EXPECT_TRUE(lock_held());
}

TEST(InterpreterLock, RegionInsideRetakenReallyReleases) {
  // The shape of an apply() callable that calls execute_block again.
  InterpreterLockReleased outer;
  {
    InterpreterLockRetaken held;
    ASSERT_TRUE(lock_held());
    {
      InterpreterLockReleased inner;
      EXPECT_FALSE(lock_held());
      EXPECT_TRUE(other_thread_ran_python());
      {
        InterpreterLockRetaken inner_held;
        EXPECT_TRUE(lock_held());
      }
    }
    EXPECT_TRUE(lock_held());
  }
}

TEST(InterpreterLock, RegionInsideRegionGivesAParkedLockBack) {
  InterpreterLockReleased outer;
  { InterpreterLockRetaken held; }
  ASSERT_TRUE(lock_held());
  {
    InterpreterLockReleased inner;
    EXPECT_FALSE(lock_held());
  }
  EXPECT_FALSE(lock_held());
}

TEST(InterpreterLock, ExceptionUnwindingOutOfARegionRestoresTheLock) {
  try {
    InterpreterLockReleased released;
    InterpreterLockRetaken held;
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock_held());
  EXPECT_FALSE(interpreter_lock_released_here());
}

TEST(InterruptPoll, GivesAParkedLockBackAfterAQuietStretch) {
  CallInterruption call;
  InterpreterLockReleased released;
  InterruptPoll poll;
  { InterpreterLockRetaken held; }
  // The stretch in which the lock was taken keeps it parked...
  EXPECT_FALSE(poll.poll(InterruptPoll::kMaxRowsPerClockRead));
  EXPECT_TRUE(lock_held());
  // ...the next quiet one gives it back.
  EXPECT_FALSE(poll.poll(InterruptPoll::kMaxRowsPerClockRead));
  EXPECT_FALSE(lock_held());
  EXPECT_TRUE(interpreter_lock_released_here());
}

// A Python handler for SIGUSR1 that raises, installed for one test.
class SignalHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PyRun_SimpleString("import signal\n"
                                 "class Alarm(Exception): pass\n"
                                 "def _raise_alarm(signum, frame): raise Alarm('alarm')\n"
                                 "_previous_usr1 = signal.signal(signal.SIGUSR1, _raise_alarm)\n"),
              0);
  }
  void TearDown() override {
    PyErr_CheckSignals();
    PyErr_Clear();
    ASSERT_EQ(PyRun_SimpleString("signal.signal(signal.SIGUSR1, _previous_usr1)\n"), 0);
  }
  static bool kept_is_alarm(CallInterruption& call) {
    PyRef alarm_type = PyRef::steal(PyRun_String("Alarm", Py_eval_input, main_dict(), main_dict()));
    if (!alarm_type || !call.raise_kept()) return false;
    const bool matches = PyErr_ExceptionMatches(alarm_type.get());
    PyErr_Clear();
    return matches;
  }
  static PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }
};

TEST_F(SignalHandlerTest, APendingSignalStopsThePollWithTheHandlersException) {
  CallInterruption call;
  {
    InterpreterLockReleased released;
    InterruptPoll poll;
    EXPECT_FALSE(poll.check_now());
    {
      InterpreterLockRetaken held;
      ASSERT_EQ(PyErr_SetInterruptEx(SIGUSR1), 0);
    }
    // At the latest when the interval has passed; check_now does not wait.
    EXPECT_TRUE(poll.check_now());
    EXPECT_TRUE(call.interrupted());
    // Once interrupted, every later poll says so.
    EXPECT_TRUE(poll.poll());
    EXPECT_TRUE(poll.poll());
  }
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_TRUE(kept_is_alarm(call));
}

TEST_F(SignalHandlerTest, RowPollsCheckSignalsWithinTheInterval) {
  CallInterruption call;
  InterpreterLockReleased released;
  InterruptPoll poll;
  {
    InterpreterLockRetaken held;
    ASSERT_EQ(PyErr_SetInterruptEx(SIGUSR1), 0);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool interrupted = false;
  while (!interrupted && std::chrono::steady_clock::now() < give_up) interrupted = poll.poll();
  EXPECT_TRUE(interrupted);
}

TEST_F(SignalHandlerTest, OutsideACallNothingIsPolled) {
  InterruptPoll poll;
  ASSERT_EQ(PyErr_SetInterruptEx(SIGUSR1), 0);
  EXPECT_FALSE(poll.check_now());
  EXPECT_EQ(CallInterruption::current(), nullptr);
  // The signal is still pending for the interpreter to handle.
  EXPECT_EQ(PyErr_CheckSignals(), -1);
  PyErr_Clear();
}

TEST(CallInterruption, KeepsNoticedKeyboardInterruptsOnly) {
  CallInterruption call;
  PyRef value_error = PyRef::steal(PyObject_CallNoArgs(PyExc_ValueError));
  CallInterruption::notice_exception(value_error.get());
  EXPECT_FALSE(call.interrupted());

  PyRef interrupt = PyRef::steal(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
  CallInterruption::notice_exception(interrupt.get());
  EXPECT_TRUE(call.interrupted());
  EXPECT_FALSE(PyErr_Occurred());

  // The first interrupt kept is the one raised.
  PyRef second = PyRef::steal(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
  CallInterruption::notice_exception(second.get());
  ASSERT_TRUE(call.raise_kept());
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  EXPECT_EQ(raised.get(), interrupt.get());
  EXPECT_FALSE(call.raise_kept());
}

TEST(CallInterruption, CallsNestAndOnlyTheInnermostKeeps) {
  EXPECT_EQ(CallInterruption::current(), nullptr);
  CallInterruption outer;
  {
    CallInterruption inner;
    EXPECT_EQ(CallInterruption::current(), &inner);
    PyRef interrupt = PyRef::steal(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    CallInterruption::notice_exception(interrupt.get());
    EXPECT_TRUE(inner.interrupted());
    EXPECT_FALSE(outer.interrupted());
  }
  EXPECT_EQ(CallInterruption::current(), &outer);
  // Without a call nothing is kept.
}

}  // namespace
}  // namespace tarnvel
