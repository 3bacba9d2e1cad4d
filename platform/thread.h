// Threads for the writer loops: started with a routine and a parameter, optionally at idle
// priority (SCHED_IDLE: the thread runs only when nothing else wants the processor), watched
// through a handle that knows the thread's exit code and can wait for its end with a timeout.
//
// A forced end is not available: Linux has no safe way to kill one thread of a process (the
// thread may hold the heap's lock or any other). RequestStop therefore only asks: it sets a flag
// that the routine may poll with ThreadStopRequested, fixes the exit code that the handle will
// report, and leaves the thread running until its routine returns. Dropping the handle detaches
// the thread. A routine that never polls runs until the process ends.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

using ThreadRoutine = uint32_t (*)(void* parameter);

enum class ThreadPriority {
  kNormal,  // inherited from the starting thread
  kIdle,    // SCHED_IDLE
};

// True when a RequestStop was made for the calling thread (false on a thread not started here).
bool ThreadStopRequested();

class Thread {
 public:
  Thread();
  ~Thread();  // detaches a running thread; it goes on and cleans up after itself
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts routine(parameter) at once on a new thread with the default stack size. False (errno
  // set) when the thread cannot be made or this handle already has one.
  bool Start(ThreadRoutine routine, void* parameter, ThreadPriority priority = ThreadPriority::kNormal);

  // Changes the running thread's priority. False (errno) when there is no thread, it has ended
  // and been waited for, or the system refuses.
  bool SetPriority(ThreadPriority priority);

  // Kernel id of the started thread, 0 before it has started.
  uint32_t id() const;

  bool started() const;

  // True while the routine has not returned.
  bool running() const;

  // The routine's result (or the code given to RequestStop) once it has returned; false while
  // it runs or when there is no thread.
  bool GetExitCode(uint32_t* code) const;

  // Waits at most ms milliseconds for the routine to return. True when it has returned (at once
  // when it had already); false on timeout or without a thread.
  bool Wait(uint32_t ms);

  // The stand-in for a forced end, see above: flags the thread, sets the exit code reported after
  // it ends. True when there is a thread (running or not).
  bool RequestStop(uint32_t exitCode = 0);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
