// The recursive mutex behind the checked locks, on a recursive POSIX mutex, which reports an
// unlock by a thread that does not hold it instead of corrupting the lock.
#include "platform/mutex.h"

namespace platform {

bool RecursiveMutex::Lock() { return pthread_mutex_lock(&mutex_) == 0; }

bool RecursiveMutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

bool RecursiveMutex::Unlock() { return pthread_mutex_unlock(&mutex_) == 0; }

}  // namespace platform
