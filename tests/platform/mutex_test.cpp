#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

namespace {

// A lock in static storage must work before constructors run and after destructors would.
constinit platform::RecursiveMutex gStaticMutex;
static_assert(std::is_trivially_destructible_v<platform::RecursiveMutex>);

bool TryFromOtherThread(platform::RecursiveMutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.TryLock();
    if (got) m.Unlock();
  }).join();
  return got;
}

TEST(RecursiveMutex, OwnerReentersAndLeavesOncePerEntry) {
  platform::RecursiveMutex m;
  ASSERT_TRUE(m.Lock());
  EXPECT_TRUE(m.TryLock());  // the owner enters again without waiting
  EXPECT_FALSE(TryFromOtherThread(m));
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(TryFromOtherThread(m));  // one entry is still held
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(TryFromOtherThread(m));
}

TEST(RecursiveMutex, UnlockByAnotherThreadChangesNothing) {
  platform::RecursiveMutex& m = gStaticMutex;
  ASSERT_TRUE(m.TryLock());
  bool unlocked = true;
  std::thread([&] { unlocked = m.Unlock(); }).join();
  EXPECT_FALSE(unlocked);
  EXPECT_FALSE(TryFromOtherThread(m));
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());  // not held any more
  EXPECT_TRUE(TryFromOtherThread(m));
}

TEST(RecursiveMutex, LockWaitsForTheOwner) {
  platform::RecursiveMutex m;
  int shared = 0;
  ASSERT_TRUE(m.Lock());
  std::thread waiter([&] {
    m.Lock();
    shared = 2;  // only after the owner has left
    m.Unlock();
  });
  shared = 1;
  EXPECT_TRUE(m.Unlock());
  waiter.join();
  EXPECT_EQ(shared, 2);
}

}  // namespace
