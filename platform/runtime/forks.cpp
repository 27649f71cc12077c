#include "platform/runtime/forks.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <new>

namespace platform {

// The guarded locks of the process, in a list of their own guards, and the
// fork handlers over them. Made at the first use and never destroyed: guards
// of static objects leave the list while the process ends.
struct ForkGuards {
  std::mutex mutex;  // guards the list; held from the prepare handler to the others
  ForkGuard* first = nullptr;

  static ForkGuards& get() {
    static ForkGuards* const all = [] {
      auto* made = new ForkGuards;
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *all;
  }

  void add(ForkGuard* g) {
    std::lock_guard lock(mutex);
    g->next_ = first;
    if (first != nullptr) first->prev_ = g;
    first = g;
  }

  void remove(ForkGuard* g) {
    std::lock_guard lock(mutex);
    if (g->prev_ != nullptr) g->prev_->next_ = g->next_;
    if (g->next_ != nullptr) g->next_->prev_ = g->prev_;
    if (first == g) first = g->next_;
    g->prev_ = g->next_ = nullptr;
  }

  // Every guarded lock, or none: a round that finds one busy lets go of what
  // it took (and of the list, so that guards can come and go) and tries
  // again after a pause. Nothing is waited for while anything is held.
  static void prepare() {
    ForkGuards& all = get();
    long pause_ns = 0;
    for (;;) {
      all.mutex.lock();
      ForkGuard* busy = nullptr;
      for (ForkGuard* g = all.first; g != nullptr; g = g->next_) {
        if (!g->how_.try_take(g->lock_)) {
          busy = g;
          break;
        }
      }
      if (busy == nullptr) return;  // everything held until the fork is done
      for (ForkGuard* g = all.first; g != busy; g = g->next_) g->how_.release_in_parent(g->lock_);
      all.mutex.unlock();
      if (pause_ns == 0) {
        sched_yield();
        pause_ns = 1'000;
      } else {
        timespec t{0, pause_ns};
        nanosleep(&t, nullptr);
        if (pause_ns < 1'000'000) pause_ns *= 2;
      }
    }
  }

  static void parent() {
    ForkGuards& all = get();
    for (ForkGuard* g = all.first; g != nullptr; g = g->next_) g->how_.release_in_parent(g->lock_);
    all.mutex.unlock();
  }

  static void child() {
    ForkGuards& all = get();
    for (ForkGuard* g = all.first; g != nullptr; g = g->next_) {
      g->how_.release_in_child(g->lock_);
      // Its waiters were threads of the parent: a wait state left from them
      // could hold up a notification here.
      if (g->waited_ != nullptr) new (g->waited_) std::condition_variable;
    }
    all.mutex.unlock();
  }
};

namespace {

bool take_mutex(void* m) { return static_cast<std::mutex*>(m)->try_lock(); }
void release_mutex(void* m) { static_cast<std::mutex*>(m)->unlock(); }

constexpr ForkGuard::Lock kStdMutex{&take_mutex, &release_mutex, &release_mutex};

}  // namespace

ForkGuard::ForkGuard(std::mutex& mutex, std::condition_variable* waited)
    : lock_(&mutex), how_(kStdMutex), waited_(waited) {
  ForkGuards::get().add(this);
}

ForkGuard::ForkGuard(void* lock, const Lock& how) : lock_(lock), how_(how) { ForkGuards::get().add(this); }

ForkGuard::~ForkGuard() { ForkGuards::get().remove(this); }

}  // namespace platform
