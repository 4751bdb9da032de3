// A reader-writer lock with a poison flag.
//
// The flag is set when an operation unwinds while holding the lock for
// writing: the protected state may then be half-changed, so every later
// holder must refuse to use it. Waiters block; there is no timeout.
#pragma once

#include <atomic>
#include <shared_mutex>

namespace lumora {

class PoisonRwLock {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Only meaningful while the caller holds the lock exclusively.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace lumora
