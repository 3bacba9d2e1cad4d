// The list: growth steps, refused items, unique and case-insensitive entries, owned copies, and
// allocation failures that leave the list as it was.
#include "base/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

// The list allocates through the nothrow array form of operator new. This replacement lets a test
// make the n-th such allocation fail; unarmed (the default) it behaves like the standard one.
namespace {
// The counter drops on each nothrow array allocation. Once it reaches 0, that allocation and every
// later one fail until it is reset to -1.
int g_allocationsBeforeFailure = -1;  // -1: never fail
}

// This replaces the global nothrow operator new[] for the whole test program, not only for the
// list.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_allocationsBeforeFailure == 0) return nullptr;
  if (g_allocationsBeforeFailure > 0) --g_allocationsBeforeFailure;
  try {
    // The call forwards to the throwing form and turns any exception into null, as the nothrow
    // form requires.
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

intptr_t T(const char* text) { return reinterpret_cast<intptr_t>(text); }
// The item is read back as a C string, which only makes sense in strings mode.
std::string TextAt(const List& list, int i) { return reinterpret_cast<const char*>(ListGet(&list, i)); }

class ListTest : public ::testing::Test {
 protected:
  // The counter is reset before ListFree so that freeing runs unhindered and no test leaks its
  // items.
  void TearDown() override {
    g_allocationsBeforeFailure = -1;
    ListFree(&list_);
  }
  List list_{};
};

TEST_F(ListTest, NewListHoldsNothingAndAllocatesNothing) {
  // Garbage fields show that ListInit overwrites them rather than freeing or keeping them.
  list_.items = reinterpret_cast<intptr_t*>(&list_);  // garbage that ListInit must clear
  list_.count = 5;
  ListInit(&list_, LIST_MODE_STRINGS, LIST_UNIQUE);
  EXPECT_EQ(list_.mode, LIST_MODE_STRINGS);
  EXPECT_EQ(list_.flags, LIST_UNIQUE);
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(list_.capacity, 0);
  EXPECT_EQ(list_.step, 16);
  EXPECT_EQ(list_.items, nullptr);
  EXPECT_EQ(ListGet(&list_, 0), 0);
  EXPECT_EQ(ListCount(&list_), 0);
  EXPECT_EQ(ListMode(&list_), LIST_MODE_STRINGS);
}

TEST_F(ListTest, GrowsByADoublingStepCappedAt8192) {
  ListInit(&list_, LIST_MODE_VALUES, 0);
  // Capacity after each growth, and the step that the next growth will add.
  const std::vector<std::pair<int, int>> expected = {
      {16, 32},     {48, 64},     {112, 128},   {240, 256},   {496, 512},   {1008, 1024},
      {2032, 2048}, {4080, 4096}, {8176, 8192}, {16368, 8192}, {24560, 8192}, {32752, 8192}};
  std::vector<std::pair<int, int>> seen;
  // Counting to 24561 passes the capacity of 24560, so the growth to 32752 is also seen. For
  // example, 16 + 32 = 48 and the step doubles to 64; from 8176 on, the step stays at 8192.
  for (intptr_t v = 1; v <= 24561; ++v) {
    const int before = list_.capacity;
    ASSERT_EQ(ListAdd(&list_, v), 1) << v;
    if (list_.capacity != before) {
      // Growth happens only on the add that finds every slot taken.
      EXPECT_EQ(list_.count, before + 1) << "grows only when the array is full";
      seen.emplace_back(list_.capacity, list_.step);
    }
  }
  EXPECT_EQ(seen, expected);
  for (int i = 0; i < list_.count; ++i) ASSERT_EQ(ListGet(&list_, i), i + 1) << "order kept";
}

TEST_F(ListTest, RefusesZeroNullAndAnswersForNullLists) {
  ListInit(&list_, LIST_MODE_VALUES, 0);
  // 0 is refused because ListGet uses 0 to mean "no item".
  EXPECT_EQ(ListAdd(&list_, 0), 0);
  EXPECT_EQ(ListCount(&list_), 0);
  EXPECT_EQ(ListContains(&list_, 0), 0);
  ListInit(&list_, LIST_MODE_STRINGS, 0);
  EXPECT_EQ(ListAdd(&list_, T(nullptr)), 0);
  EXPECT_EQ(list_.items, nullptr);

  EXPECT_EQ(ListAdd(nullptr, 5), 0);
  EXPECT_EQ(ListCount(nullptr), 0);
  // A null list reports mode -1, which no real list has.
  EXPECT_EQ(ListMode(nullptr), -1);
  EXPECT_EQ(ListGet(nullptr, 0), 0);
  EXPECT_EQ(ListContains(nullptr, 5), 0);
  ListInit(nullptr, 0, 0);
  ListFree(nullptr);
}

TEST_F(ListTest, GetAnswersZeroOutsideTheItems) {
  ListInit(&list_, LIST_MODE_VALUES, 0);
  ASSERT_EQ(ListAdd(&list_, -7), 1);  // any non-zero value is an item, negative ones too
  ASSERT_EQ(ListAdd(&list_, 42), 1);
  EXPECT_EQ(ListGet(&list_, 0), -7);
  EXPECT_EQ(ListGet(&list_, 1), 42);
  EXPECT_EQ(ListGet(&list_, 2), 0);
  EXPECT_EQ(ListGet(&list_, -1), 0);
}

struct UniqueCase {
  int mode, flags;
  const char* first;
  const char* second;
  int addsSecond;
};

class ListUniqueTest : public ListTest, public ::testing::WithParamInterface<UniqueCase> {};

TEST_P(ListUniqueTest, RefusesOnlyWhatTheListAlreadyHolds) {
  const UniqueCase& c = GetParam();
  ListInit(&list_, c.mode, c.flags);
  ASSERT_EQ(ListAdd(&list_, T(c.first)), 1);
  EXPECT_EQ(ListAdd(&list_, T(c.second)), c.addsSecond);
  EXPECT_EQ(ListCount(&list_), 1 + c.addsSecond);
  // After a refused duplicate, the list still contains the text.
  EXPECT_EQ(ListContains(&list_, T(c.second)), 1) << "present either way";
}

// Values mode compares the pointers themselves, so the same text at two addresses is two values.
const char kSame[] = "same";
const char kSameCopy[] = "same";

INSTANTIATE_TEST_SUITE_P(
    Flags, ListUniqueTest,
    ::testing::Values(UniqueCase{LIST_MODE_STRINGS, LIST_UNIQUE, "Text", "Text", 0},
                      UniqueCase{LIST_MODE_STRINGS, LIST_UNIQUE, "Text", "tEXT", 1},
                      UniqueCase{LIST_MODE_STRINGS, LIST_UNIQUE | LIST_NOCASE, "Text", "tEXT", 0},
                      UniqueCase{LIST_MODE_STRINGS, LIST_UNIQUE | LIST_NOCASE, "Text", "Texts", 1},
                      // Only A-Z fold: the Latin-1 capital stays distinct from its small letter.
                      UniqueCase{LIST_MODE_STRINGS, LIST_UNIQUE | LIST_NOCASE, "\xC4rger", "\xE4rger", 1},
                      UniqueCase{LIST_MODE_STRINGS, 0, "Text", "Text", 1},
                      UniqueCase{LIST_MODE_STRINGS, LIST_NOCASE, "Text", "TEXT", 1},
                      UniqueCase{LIST_MODE_VALUES, LIST_UNIQUE, kSame, kSame, 0},
                      UniqueCase{LIST_MODE_VALUES, LIST_UNIQUE | LIST_NOCASE, kSame, kSame, 0},
                      UniqueCase{LIST_MODE_VALUES, LIST_UNIQUE | LIST_NOCASE, kSame, kSameCopy, 1},
                      UniqueCase{LIST_MODE_VALUES, 0, kSame, kSame, 1}));

TEST_F(ListTest, ContainsFindsTextsByContentAndValuesByIdentity) {
  ListInit(&list_, LIST_MODE_STRINGS, LIST_NOCASE);
  ASSERT_EQ(ListAdd(&list_, T("Alpha")), 1);
  ASSERT_EQ(ListAdd(&list_, T("")), 1);  // an empty text is not NULL
  EXPECT_EQ(ListContains(&list_, T("ALPHA")), 1);
  EXPECT_EQ(ListContains(&list_, T("")), 1);
  // A prefix and a longer text both miss, so whole texts are compared.
  EXPECT_EQ(ListContains(&list_, T("Alph")), 0);
  EXPECT_EQ(ListContains(&list_, T("Alphab")), 0);

  List values{};
  ListInit(&values, LIST_MODE_VALUES, LIST_NOCASE);
  ASSERT_EQ(ListAdd(&values, T(kSame)), 1);
  EXPECT_EQ(ListContains(&values, T(kSame)), 1);
  EXPECT_EQ(ListContains(&values, T(kSameCopy)), 0);
  ListFree(&values);

  List odd{};
  // Mode 7 is unknown: the add is taken, but ListContains never finds anything.
  ListInit(&odd, 7, 0);
  ASSERT_EQ(ListAdd(&odd, 3), 1);
  EXPECT_EQ(ListContains(&odd, 3), 0) << "an unknown mode contains nothing";
  ListFree(&odd);
}

TEST_F(ListTest, KeepsItsOwnCopiesOfTexts) {
  ListInit(&list_, LIST_MODE_STRINGS, 0);
  char text[] = "original";
  ASSERT_EQ(ListAdd(&list_, T(text)), 1);
  std::strcpy(text, "changed");
  EXPECT_EQ(TextAt(list_, 0), "original");
  // The stored pointer differs from the caller's, which shows the item is a separate copy.
  EXPECT_NE(ListGet(&list_, 0), T(text));
  {
    // The string is destroyed at the end of the block, yet the copy in the list survives.
    std::string scoped = "gone soon";
    ASSERT_EQ(ListAdd(&list_, T(scoped.c_str())), 1);
  }
  EXPECT_EQ(TextAt(list_, 1), "gone soon");
}

TEST_F(ListTest, FreeKeepsModeAndFlagsAndTheListTakesItemsAgain) {
  ListInit(&list_, LIST_MODE_STRINGS, LIST_UNIQUE | LIST_NOCASE);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ListAdd(&list_, T(std::to_string(i).c_str())), 1);
  // ListFree releases the storage and restores step 16, but keeps the mode and flags.
  ListFree(&list_);
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(list_.capacity, 0);
  EXPECT_EQ(list_.step, 16);
  EXPECT_EQ(list_.items, nullptr);
  EXPECT_EQ(list_.mode, LIST_MODE_STRINGS);
  EXPECT_EQ(list_.flags, LIST_UNIQUE | LIST_NOCASE);
  ASSERT_EQ(ListAdd(&list_, T("abc")), 1);
  EXPECT_EQ(ListAdd(&list_, T("ABC")), 0) << "flags still apply";
  // The first add after freeing grows the list to 16 again.
  EXPECT_EQ(list_.capacity, 16);
}

TEST_F(ListTest, AFailedTextCopyLeavesTheListAsItWas) {
  ListInit(&list_, LIST_MODE_STRINGS, 0);
  ASSERT_EQ(ListAdd(&list_, T("first")), 1);
  const List before = list_;
  // A count of 0 makes the very next allocation, the text copy, fail.
  g_allocationsBeforeFailure = 0;
  EXPECT_EQ(ListAdd(&list_, T("second")), 0);
  g_allocationsBeforeFailure = -1;
  // The whole struct is compared byte by byte, so no field may have changed.
  EXPECT_EQ(std::memcmp(&before, &list_, sizeof list_), 0);
  ASSERT_EQ(ListAdd(&list_, T("second")), 1);
  EXPECT_EQ(TextAt(list_, 1), "second");
}

TEST_F(ListTest, AFailedGrowthLeavesTheListAsItWas) {
  for (const int mode : {LIST_MODE_VALUES, LIST_MODE_STRINGS}) {
    ListFree(&list_);
    ListInit(&list_, mode, 0);
    // Sixteen adds fill the first capacity, so the 17th needs a growth.
    for (int i = 1; i <= 16; ++i) ASSERT_EQ(ListAdd(&list_, T(std::to_string(i).c_str())), 1);
    const List before = list_;
    // A text list first copies the text (allowed), then fails to grow the array.
    g_allocationsBeforeFailure = mode == LIST_MODE_STRINGS ? 1 : 0;
    EXPECT_EQ(ListAdd(&list_, T("17")), 0) << mode;
    g_allocationsBeforeFailure = -1;
    EXPECT_EQ(std::memcmp(&before, &list_, sizeof list_), 0) << mode;
    ASSERT_EQ(ListAdd(&list_, T("17")), 1);
    // The retry grows the list from 16 to 16 + 32 = 48.
    EXPECT_EQ(list_.capacity, 48);
    EXPECT_EQ(ListCount(&list_), 17);
  }
}

TEST_F(ListTest, AZeroedListWithoutInitStillGrows) {
  // A list placed in zeroed memory reads as a value list; its step of 0 must not stall growth.
  ASSERT_EQ(ListAdd(&list_, 9), 1);
  // The first add grows a zeroed list to 16, as if ListInit had set the step.
  EXPECT_EQ(list_.capacity, 16);
  EXPECT_EQ(ListGet(&list_, 0), 9);
}

}  // namespace
