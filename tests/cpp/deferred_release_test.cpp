/*
 * Tests ReleaseDeferral. While the innermost deferral's condition holds, keep() takes arrays and
 * objects that the caller would otherwise release. When the deferral closes, a few kept arrays are
 * released in place, while many, or an object given a count of 1000, go to a separate releasing
 * thread. wait_for_deferred_releases waits for that thread. The global Releases counters record
 * each release and the thread of the last, so each test starts with reset().
 */
#include "arrow_c/deferred_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnvel::arrow_c {
namespace {

// Counts the releases of the arrays made here, and the thread of the last.
struct Releases {
  std::atomic<int> count{0};
  std::atomic<int> objects{0};
  std::thread::id last_thread;
};
Releases g_releases;

void count_release(ArrowArray* array) {
  g_releases.last_thread = std::this_thread::get_id();
  g_releases.count.fetch_add(1);
  // Clearing release marks the array released, which let_go checks after every array.
  array->release = nullptr;
}

ArrowArray counted_array() {
  ArrowArray array{};
  array.release = count_release;
  return array;
}

bool always(const void*) noexcept { return true; }
bool never(const void*) noexcept { return false; }

void reset() {
  // Waits for deferred releases from earlier tests before zeroing, so none can land in this test's
  // counts.
  arrow_c::wait_for_deferred_releases();
  g_releases.count = 0;
  g_releases.objects = 0;
  g_releases.last_thread = {};
}

// Keeps `n` arrays under the current deferral the way an imported array's
// owner does: released here unless kept.
void let_go(int n) {
  for (int i = 0; i < n; ++i) {
    ArrowArray array = counted_array();
    // keep() returns false when no deferral takes the array, and then the caller releases it at
    // once.
    if (!ReleaseDeferral::keep(array)) array.release(&array);
    EXPECT_EQ(array.release, nullptr);
  }
}

TEST(ReleaseDeferral, ReleasesAtOnceWhileItsConditionDoesNotHold) {
  reset();
  ReleaseDeferral deferral(never, nullptr);
  let_go(3);
  EXPECT_EQ(g_releases.count, 3);
}

TEST(ReleaseDeferral, ReleasesAFewKeptArraysInPlaceAsItCloses) {
  reset();
  {
    ReleaseDeferral deferral(always, nullptr);
    let_go(3);
    EXPECT_EQ(g_releases.count, 0);
  }
  EXPECT_EQ(g_releases.count, 3);
  EXPECT_EQ(g_releases.last_thread, std::this_thread::get_id());
}

TEST(ReleaseDeferral, LeavesManyToTheReleasingThreadObjectsIncluded) {
  reset();
  {
    ReleaseDeferral deferral(always, nullptr);
    let_go(100);
    // The deleter frees the vector and counts it. The last argument is 1 here, and the object goes
    // to the releasing thread along with the 100 arrays.
    auto* object = new std::vector<int>(10);
    EXPECT_TRUE(ReleaseDeferral::keep(
        object,
        [](void* kept) noexcept {
          delete static_cast<std::vector<int>*>(kept);
          g_releases.objects.fetch_add(1);
        },
        1));
  }
  arrow_c::wait_for_deferred_releases();
  EXPECT_EQ(g_releases.count, 100);
  EXPECT_EQ(g_releases.objects, 1);
  EXPECT_NE(g_releases.last_thread, std::this_thread::get_id());
}

TEST(ReleaseDeferral, AnObjectHoldingManyArraysGoesToTheReleasingThread) {
  reset();
  std::thread::id destroyed_on;
  {
    ReleaseDeferral deferral(always, nullptr);
    // The deleter lambda captures nothing, so it reaches the local thread id through a static
    // pointer.
    static std::thread::id* where;
    where = &destroyed_on;
    EXPECT_TRUE(ReleaseDeferral::keep(
        nullptr, [](void*) noexcept { *where = std::this_thread::get_id(); }, 1000));
  }
  arrow_c::wait_for_deferred_releases();
  EXPECT_NE(destroyed_on, std::thread::id());
  EXPECT_NE(destroyed_on, std::this_thread::get_id());
}

TEST(ReleaseDeferral, TheInnermostDeferralDecides) {
  reset();
  ReleaseDeferral outer(always, nullptr);
  {
    // Inside inner, arrays are released at once. After inner closes, outer keeps the next array,
    // so the count stays at 2.
    ReleaseDeferral inner(never, nullptr);
    let_go(2);
    EXPECT_EQ(g_releases.count, 2);
  }
  let_go(1);
  EXPECT_EQ(g_releases.count, 2);
}

}  // namespace
}  // namespace tarnvel::arrow_c
