// Kernels of the chunk path that have a vector form beside a plain one:
// both must leave the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/chunks/run/run.h"

namespace tarnvel::frame::chunk {
namespace {

// A repeated target's snapshot bytes of one run: each row's byte at its
// place, every other byte (the other runs', and whatever lies after the
// last row) untouched, for every stride, run and row count about the
// sixteen rows the vector form takes at once.
TEST(SpreadBytes, EachRowsByteLandsAtItsPlaceAndNothingElseChanges) {
  std::mt19937 random(41);
  for (size_t stride = 1; stride <= 20; ++stride) {
    for (const int64_t n : {0, 1, 15, 16, 17, 18, 31, 32, 33, 34, 100, 2048}) {
      for (size_t run = 0; run < stride; ++run) {
        std::vector<uint8_t> from(static_cast<size_t>(n));
        for (uint8_t& byte : from) byte = static_cast<uint8_t>(random());
        // The run's lane and 64 bytes after it, all filled.
        std::vector<uint8_t> lane(static_cast<size_t>(n) * stride + 64);
        for (uint8_t& byte : lane) byte = static_cast<uint8_t>(random());
        std::vector<uint8_t> expected = lane;
        for (int64_t i = 0; i < n; ++i) expected[static_cast<size_t>(i) * stride + run] = from[static_cast<size_t>(i)];
        spread_bytes(from.data(), lane.data() + run, stride, n);
        ASSERT_EQ(lane, expected) << "stride " << stride << ", rows " << n << ", run " << run;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvel::frame::chunk
