// Threads on POSIX threads. The new thread lowers its own priority before it runs the routine,
// so the starter learns the outcome and the thread's id before Start returns.
#include "platform/thread.h"

#include "platform/tempfile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace platform {

struct Thread::State {
  ThreadRoutine routine = nullptr;
  void* parameter = nullptr;
  ThreadPriority priority = ThreadPriority::kNormal;
  std::atomic<bool> stop{false};

  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;    // the thread has its priority (or failed to get it)
  int startError = 0;    // errno of a failed priority change; the routine then does not run
  uint32_t tid = 0;
  bool done = false;     // the routine has returned
  uint32_t exitCode = 0;
  bool forced = false;
  uint32_t forcedCode = 0;

  // Touched only by the handle's side.
  pthread_t native{};
  bool joinable = false;
};

namespace {

thread_local Thread::State* tCurrent = nullptr;

int ApplyPriority(pthread_t thread, ThreadPriority priority) {
  sched_param param{};
  param.sched_priority = 0;
  const int policy = priority == ThreadPriority::kIdle ? SCHED_IDLE : SCHED_OTHER;
  return pthread_setschedparam(thread, policy, &param);
}

void* Trampoline(void* arg) {
  std::shared_ptr<Thread::State> state;
  {
    std::unique_ptr<std::shared_ptr<Thread::State>> holder(static_cast<std::shared_ptr<Thread::State>*>(arg));
    state = std::move(*holder);
  }
  int err = 0;
  if (state->priority == ThreadPriority::kIdle) err = ApplyPriority(pthread_self(), ThreadPriority::kIdle);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->tid = static_cast<uint32_t>(gettid());  // the kernel id, as CurrentThreadId gives it
    state->startError = err;
    state->ready = true;
  }
  state->changed.notify_all();
  if (err) return nullptr;
  tCurrent = state.get();
  const uint32_t code = state->routine(state->parameter);
  tCurrent = nullptr;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->exitCode = state->forced ? state->forcedCode : code;
    state->done = true;
  }
  state->changed.notify_all();
  return nullptr;
}

}  // namespace

bool ThreadStopRequested() { return tCurrent && tCurrent->stop.load(); }

Thread::Thread() = default;

Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Thread old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (!state_ || !state_->joinable) return;
  bool done;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    done = state_->done;
  }
  // An ended thread is reaped at once; a running one is left to end on its own.
  if (done) pthread_join(state_->native, nullptr);
  else pthread_detach(state_->native);
}

bool Thread::Start(ThreadRoutine routine, void* parameter, ThreadPriority priority) {
  if (state_ || !routine) {
    errno = EINVAL;
    return false;
  }
  auto state = std::make_shared<State>();
  state->routine = routine;
  state->parameter = parameter;
  state->priority = priority;
  auto holder = std::make_unique<std::shared_ptr<State>>(state);
  int err;
  {
    // The new thread inherits the held signals and keeps them held for good: a SIGTERM, SIGHUP or
    // SIGINT of the process then always reaches a thread that holds the removals it arms back
    // while it makes a file (TerminationSignalsHeld), never a worker that would run the handler
    // between the file's making and its arming.
    TerminationSignalsHeld held;
    err = pthread_create(&state->native, nullptr, Trampoline, holder.get());
  }
  if (err) {
    errno = err;
    return false;
  }
  holder.release();  // the new thread owns it now
  int startError;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return state->ready; });
    startError = state->startError;
  }
  if (startError) {
    pthread_join(state->native, nullptr);
    errno = startError;
    return false;
  }
  state->joinable = true;
  state_ = std::move(state);
  return true;
}

bool Thread::SetPriority(ThreadPriority priority) {
  if (!state_ || !state_->joinable) {
    errno = ESRCH;
    return false;
  }
  const int err = ApplyPriority(state_->native, priority);
  if (err) errno = err;
  return err == 0;
}

uint32_t Thread::id() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tid;
}

bool Thread::started() const { return state_ != nullptr; }

bool Thread::running() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->done;
}

bool Thread::GetExitCode(uint32_t* code) const {
  if (!state_ || !code) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->done) return false;
  *code = state_->exitCode;
  return true;
}

bool Thread::Wait(uint32_t ms) {
  if (!state_) return false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->done; }))
      return false;
  }
  if (state_->joinable) {
    pthread_join(state_->native, nullptr);
    state_->joinable = false;
  }
  return true;
}

bool Thread::RequestStop(uint32_t exitCode) {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->done) {
    state_->forced = true;
    state_->forcedCode = exitCode;
  }
  state_->stop.store(true);
  return true;
}

}  // namespace platform
