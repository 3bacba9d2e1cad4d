// A recursive mutex for the checked locks: the thread that holds it may enter it again, and it
// is left once per entry. Its address is its identity (the lock owner map is keyed by it), so it
// can be neither copied nor moved.
#pragma once

#include <pthread.h>

namespace platform {

class RecursiveMutex {
 public:
  // Constant-initialised and trivially destroyed: a static mutex is usable before any constructor
  // runs and stays usable while other threads still run during exit.
  constexpr RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // Blocks until the calling thread holds the mutex (at once when it holds it already).
  // False only when the system refuses (too many nested entries).
  bool Lock();

  // Takes the mutex without waiting: true when the calling thread now holds it (also when it
  // held it already), false when another thread holds it.
  bool TryLock();

  // Leaves one entry of the calling thread. False (and nothing changes) when the calling thread
  // does not hold the mutex.
  bool Unlock();

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace platform
