// Forks of a program whose threads use the library.
//
// fork() copies only the thread that calls it: a lock that another thread
// held at that moment stays held in the child for ever, with nobody to
// release it, and the data it guards may be half changed. So every lock of
// the library that lives in the process's own memory has a ForkGuard: the
// fork handlers take every guarded lock before the fork (a fork waits for
// the calls under way in other threads to leave them) and release them after
// it, in the parent and in the child. The condition variables waited on with
// a lock are made anew in the child, where none of their waiters lives on.
//
// The handlers take the locks without waiting while holding one (each round
// tries them all, and lets all go again when one is busy), so no order of
// locks is imposed and no fork deadlocks against a thread that takes two
// locks in any order. A fork from a thread that holds a guarded lock itself
// would wait for ever: no code of the library forks.
//
// A fork waits only for threads of this process: no guarded lock is held
// while something another process may hold is waited for (a lock file, a
// lock in memory shared with other processes), and no such lock is guarded.
#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

class ForkGuard {
 public:
  // How the fork handlers take and release a lock that is not a std::mutex.
  struct Lock {
    bool (*try_take)(void* lock);           // takes it without waiting; false when it is busy
    void (*release_in_parent)(void* lock);  // after the fork, in the parent
    void (*release_in_child)(void* lock);   // after the fork, in the child
  };

  // Guards mutex; `waited` (may be null) is made anew in the child.
  explicit ForkGuard(std::mutex& mutex, std::condition_variable* waited = nullptr);
  ForkGuard(void* lock, const Lock& how);
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

 private:
  friend struct ForkGuards;
  void* lock_;
  Lock how_;
  std::condition_variable* waited_ = nullptr;
  ForkGuard* prev_ = nullptr;
  ForkGuard* next_ = nullptr;
};

}  // namespace platform
