// The one form of process-wide objects that are never destroyed: state that other threads (the
// log's writer thread, a lock's owner map) or exit handlers may still use while the process runs
// its exit handlers. The object lives in static storage, is built on first use (thread-safe, as a
// function-local static is) and has no destructor that could run at exit.
//
//   LogState& State() {
//     static platform::Immortal<LogState> state;
//     return *state;
//   }
#pragma once

#include <new>
#include <utility>

namespace platform {

template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  // No destructor of T ever runs.
  ~Immortal() = default;

  T& operator*() { return *Get(); }
  T* operator->() { return Get(); }
  T* Get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
