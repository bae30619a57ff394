// Runs the C++ unit tests inside an embedded interpreter, so that code which
// builds or reads Python objects can be tested without a host process.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  const int status = RUN_ALL_TESTS();
  Py_FinalizeEx();
  return status;
}
