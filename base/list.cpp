// The growable list of the base services: the item array grows by a doubling step, text items are
// owned copies, and a failed allocation leaves the list exactly as it was.
#include "base/list.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "platform/ascii_fold.h"

namespace {

constexpr int kFirstStep = 16;
constexpr int kMaxStep = 8192;

const char* AsText(intptr_t item) { return reinterpret_cast<const char*>(item); }

// Enlarges the item array by one step; the list is untouched when that fails.
bool Grow(List* list) {
  if (list->capacity > INT_MAX - list->step) return false;
  const int capacity = list->capacity + list->step;
  std::unique_ptr<intptr_t[]> items(new (std::nothrow) intptr_t[capacity]);
  if (!items) return false;
  if (list->count) std::copy(list->items, list->items + list->count, items.get());
  delete[] list->items;
  list->items = items.release();
  list->capacity = capacity;
  list->step = std::min(list->step * 2, kMaxStep);
  return true;
}

}  // namespace

void ListInit(List* list, int mode, int flags) {
  if (!list) return;
  *list = List{};
  list->mode = mode;
  list->flags = flags;
  list->step = kFirstStep;
}

void ListFree(List* list) {
  if (!list) return;
  if (list->mode == LIST_MODE_STRINGS)
    for (int i = 0; i < list->count; ++i) delete[] reinterpret_cast<char*>(list->items[i]);
  delete[] list->items;
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->step = kFirstStep;
}

int ListAdd(List* list, intptr_t item) {
  if (!list || item == 0) return 0;
  if ((list->flags & LIST_UNIQUE) && ListContains(list, item)) return 0;

  std::unique_ptr<char[]> copy;
  if (list->mode == LIST_MODE_STRINGS) {
    const size_t size = std::strlen(AsText(item)) + 1;
    copy.reset(new (std::nothrow) char[size]);
    if (!copy) return 0;
    std::memcpy(copy.get(), AsText(item), size);
    item = reinterpret_cast<intptr_t>(copy.get());
  }
  // A list that a caller zeroed without ListInit has step 0; it grows like a fresh one.
  if (list->step <= 0) list->step = kFirstStep;
  if (list->count + 1 > list->capacity && !Grow(list)) return 0;

  list->items[list->count++] = item;
  copy.release();
  return 1;
}

int ListCount(const List* list) { return list ? list->count : 0; }

int ListMode(const List* list) { return list ? list->mode : -1; }

intptr_t ListGet(const List* list, int index) {
  if (!list || index < 0 || index >= list->count) return 0;
  return list->items[index];
}

int ListContains(const List* list, intptr_t item) {
  if (!list || item == 0) return 0;
  const intptr_t* begin = list->items;
  const intptr_t* end = begin + list->count;
  switch (list->mode) {
    case LIST_MODE_VALUES:
      return std::find(begin, end, item) != end;
    case LIST_MODE_STRINGS: {
      const char* text = AsText(item);
      const bool nocase = list->flags & LIST_NOCASE;
      return std::any_of(begin, end, [&](intptr_t stored) {
        return nocase ? platform::EqualFoldAZ(AsText(stored), text) : std::strcmp(AsText(stored), text) == 0;
      });
    }
    default:
      return 0;
  }
}
