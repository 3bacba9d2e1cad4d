/*
 * Tests platform::Thread by starting thread bodies that record what they see from inside (their
 * scheduling policy, kernel thread id and blocked signals) into atomics shared with the test. The
 * test then compares these records with what Start, Wait, GetExitCode, SetPriority, RequestStop
 * and id() report. Bodies spin on a release flag, so the test decides when they end.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

using platform::Thread;
using platform::ThreadPriority;

// Both sides touch these fields without a lock, hence atomics; -1 and 0 mean nothing has been
// recorded yet.
struct Seen {
  std::atomic<bool> release{false};
  std::atomic<int> policyBySched{-1};
  std::atomic<int> policyByPthread{-1};
  std::atomic<uint32_t> tid{0};
};

// A second view of the policy next to sched_getscheduler; -1 when the call fails.
int PthreadPolicy() {
  int policy = -1;
  sched_param param{};
  return pthread_getschedparam(pthread_self(), &policy, &param) == 0 ? policy : -1;
}

// Notes the thread's own view of its scheduling, then waits for the test to let it go.
uint32_t NoteAndWait(void* p) {
  auto* seen = static_cast<Seen*>(p);
  seen->policyBySched = sched_getscheduler(0);
  seen->policyByPthread = PthreadPolicy();
  // Written after both policies, so a nonzero tid tells the test the first readings are done.
  seen->tid = static_cast<uint32_t>(gettid());
  while (!seen->release) usleep(1000);
  // Read again after the wait, so a change made from outside while the body waited shows up in the
  // final values.
  seen->policyBySched = sched_getscheduler(0);
  seen->policyByPthread = PthreadPolicy();
  return 42;
}

// A started thread holds SIGTERM, SIGHUP and SIGINT back, so that they reach the main thread;
// the starter keeps its own signal mask.
uint32_t NoteHeldSignals(void* p) {
  sigset_t held;
  // A null new set with SIG_BLOCK only reads the mask; each sigismember hit adds 1, so 3 means all
  // three are held.
  pthread_sigmask(SIG_BLOCK, nullptr, &held);
  *static_cast<int*>(p) = sigismember(&held, SIGTERM) + sigismember(&held, SIGHUP) +
                          sigismember(&held, SIGINT);
  return 0;
}

TEST(Thread, AStartedThreadHoldsTheTerminationSignalsBack) {
  int held = -1;
  Thread t;
  ASSERT_TRUE(t.Start(NoteHeldSignals, &held, ThreadPriority::kNormal));
  ASSERT_TRUE(t.Wait(60000));
  EXPECT_EQ(held, 3);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

TEST(Thread, StartsAtIdlePriority) {
  Seen seen;
  Thread t;
  ASSERT_TRUE(t.Start(NoteAndWait, &seen, ThreadPriority::kIdle));
  seen.release = true;
  ASSERT_TRUE(t.Wait(60000));
  EXPECT_EQ(seen.policyBySched, SCHED_IDLE);
  EXPECT_EQ(seen.policyByPthread, SCHED_IDLE);
  EXPECT_EQ(seen.tid, t.id());
  EXPECT_NE(t.id(), static_cast<uint32_t>(gettid()));
  uint32_t code = 0;
  ASSERT_TRUE(t.GetExitCode(&code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // the starter keeps its own
}

TEST(Thread, PriorityChangedFromOutside) {
  Seen seen;
  Thread t;
  ASSERT_TRUE(t.Start(NoteAndWait, &seen));
  while (seen.tid == 0) usleep(1000);
  EXPECT_EQ(seen.policyBySched, SCHED_OTHER);
  // Passing id() as a pid queries that one thread, so id() must be the kernel thread id.
  EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(t.id())), SCHED_OTHER);
  ASSERT_TRUE(t.SetPriority(ThreadPriority::kIdle));
  EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(t.id())), SCHED_IDLE);
  seen.release = true;
  ASSERT_TRUE(t.Wait(60000));
  EXPECT_EQ(seen.policyBySched, SCHED_IDLE);
  EXPECT_EQ(seen.policyByPthread, SCHED_IDLE);
  EXPECT_FALSE(t.SetPriority(ThreadPriority::kNormal));  // ended and waited for
}

TEST(Thread, WaitTimesOutWhileRunningAndSucceedsAfterwards) {
  Seen seen;
  Thread t;
  ASSERT_TRUE(t.Start(NoteAndWait, &seen));
  // Both waits fail because the body is held on the release flag.
  EXPECT_FALSE(t.Wait(0));
  EXPECT_FALSE(t.Wait(20));
  EXPECT_TRUE(t.running());
  uint32_t code = 7;
  EXPECT_FALSE(t.GetExitCode(&code));
  seen.release = true;
  EXPECT_TRUE(t.Wait(60000));
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.Wait(0));  // an ended thread: at once, again
}

TEST(Thread, EmptyHandle) {
  Thread t;
  // A default Thread owns nothing: each call fails, id() is 0 and a null body is rejected.
  EXPECT_FALSE(t.started());
  EXPECT_FALSE(t.Wait(0));
  EXPECT_FALSE(t.RequestStop());
  EXPECT_EQ(t.id(), 0u);
  EXPECT_FALSE(t.Start(nullptr, nullptr));
}

uint32_t PollsForStop(void*) {
  while (!platform::ThreadStopRequested()) usleep(1000);
  return 99;
}

TEST(Thread, RequestStopEndsACooperativeThreadWithTheGivenCode) {
  EXPECT_FALSE(platform::ThreadStopRequested());
  Thread t;
  ASSERT_TRUE(t.Start(PollsForStop, nullptr, ThreadPriority::kIdle));
  EXPECT_FALSE(t.Wait(10));
  ASSERT_TRUE(t.RequestStop(0));
  ASSERT_TRUE(t.Wait(60000));
  uint32_t code = 1;
  ASSERT_TRUE(t.GetExitCode(&code));
  EXPECT_EQ(code, 0u);
  // The test thread's own query stays false after asking another thread to stop.
  EXPECT_FALSE(platform::ThreadStopRequested());
}

uint32_t SignalsDone(void* p) {
  auto* seen = static_cast<Seen*>(p);
  while (!seen->release) usleep(1000);
  // Writing 1 into tid serves as a done flag here.
  seen->tid = 1;
  return 0;
}

TEST(Thread, DroppedHandleLeavesTheThreadRunning) {
  Seen seen;
  {
    Thread t;
    ASSERT_TRUE(t.Start(SignalsDone, &seen));
    Thread moved(std::move(t));
    EXPECT_FALSE(t.started());
    EXPECT_TRUE(moved.started());
  }
  // Both handles are gone while the body still waits; had destruction waited for the thread, this
  // test would hang.
  seen.release = true;
  while (seen.tid == 0) usleep(1000);
  SUCCEED();
}

}  // namespace
