#include "arrow_c/deferred_release.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace tarnvel::arrow_c {

namespace {

thread_local ReleaseDeferral* t_deferral = nullptr;

// Fewer kept arrays than this (those the objects hold counted) are released
// where the deferral closes: starting a thread would cost more than
// releasing them.
constexpr size_t kReleasedInPlace = 64;

using Kept = ReleaseDeferral::Kept;

// The objects first: what they own of the arrays is released with them.
void release_all(Kept& kept) noexcept {
  for (const ReleaseDeferral::Object& object : kept.objects) object.destroy(object.object);
  kept.objects.clear();
  kept.objects_arrays = 0;
  for (ArrowArray& array : kept.arrays) {
    if (array.release != nullptr) array.release(&array);
  }
  kept.arrays.clear();
}

// The arrays waiting for the releasing thread, and whether it runs.
struct Releaser {
  Releaser() {
    // fork() while another thread holds the lock would leave the child's
    // copy locked for good: the forking thread takes it first. The child
    // has no releasing thread: it starts from a fresh lock, condition and
    // queue (what waited is left to the parent; the child's copies of it
    // are never released).
    pthread_atfork([] { instance().mutex.lock(); }, [] { instance().mutex.unlock(); },
                   [] {
                     Releaser& shared = instance();
                     new (&shared.mutex) std::mutex();
                     new (&shared.idle) std::condition_variable();
                     new (&shared.waiting) std::vector<Kept>();
                     shared.running = false;
                   });
  }

  static Releaser& instance() {
    // Never destroyed: the thread may still be finishing while the process
    // exits.
    static Releaser* const shared = new Releaser();
    return *shared;
  }

  std::mutex mutex;
  std::condition_variable idle;
  std::vector<Kept> waiting;
  bool running = false;
};

void release_waiting() noexcept {
  Releaser& shared = Releaser::instance();
  std::unique_lock lock(shared.mutex);
  while (!shared.waiting.empty()) {
    Kept kept = std::move(shared.waiting.back());
    shared.waiting.pop_back();
    lock.unlock();
    release_all(kept);
    kept = {};
    lock.lock();
  }
  shared.running = false;
  shared.idle.notify_all();
}

// False when what was kept could not be handed over (it is still the
// caller's).
bool hand_over(Kept& kept) noexcept {
  try {
    Releaser& shared = Releaser::instance();
    std::lock_guard lock(shared.mutex);
    shared.waiting.push_back(std::move(kept));
    if (!shared.running) {
      try {
        std::thread(release_waiting).detach();
      } catch (...) {
        kept = std::move(shared.waiting.back());
        shared.waiting.pop_back();
        return false;
      }
      shared.running = true;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

ReleaseDeferral::ReleaseDeferral(Condition defer, const void* context) noexcept
    : outer_(t_deferral), defer_(defer), context_(context) {
  t_deferral = this;
}

ReleaseDeferral::~ReleaseDeferral() {
  t_deferral = outer_;
  if (kept_.objects.empty() && kept_.arrays.empty()) return;
  if (kept_.arrays.size() + kept_.objects_arrays < kReleasedInPlace || !hand_over(kept_)) release_all(kept_);
}

ReleaseDeferral* ReleaseDeferral::deferring() noexcept {
  ReleaseDeferral* deferral = t_deferral;
  return deferral != nullptr && deferral->defer_(deferral->context_) ? deferral : nullptr;
}

bool ReleaseDeferral::keep(ArrowArray& array) noexcept {
  ReleaseDeferral* deferral = deferring();
  if (deferral == nullptr) return false;
  try {
    deferral->kept_.arrays.push_back(array);
  } catch (const std::bad_alloc&) {
    return false;
  }
  array.release = nullptr;
  return true;
}

bool ReleaseDeferral::keep(void* object, Destroy destroy, size_t arrays) noexcept {
  ReleaseDeferral* deferral = deferring();
  if (deferral == nullptr) return false;
  try {
    deferral->kept_.objects.push_back(Object{object, destroy});
    deferral->kept_.objects_arrays += arrays;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void wait_for_deferred_releases() noexcept {
  try {
    Releaser& shared = Releaser::instance();
    std::unique_lock lock(shared.mutex);
    shared.idle.wait(lock, [&] { return !shared.running; });
  } catch (...) {
    // No releaser could be made: nothing was handed to one.
  }
}

}  // namespace tarnvel::arrow_c
