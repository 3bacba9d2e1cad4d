// List: the growable sequence of the base services. It holds either pointer-sized values, stored
// unchanged, or texts, of which it keeps its own copies.
#pragma once

#include <cstdint>

enum { LIST_MODE_VALUES = 0, LIST_MODE_STRINGS = 1 };
enum { LIST_UNIQUE = 1, LIST_NOCASE = 2 };

// The caller owns the structure and places it where it likes; the item array and, in
// LIST_MODE_STRINGS, the text copies belong to the list and are released by ListFree.
struct List {
  int mode;         // LIST_MODE_VALUES or LIST_MODE_STRINGS
  int flags;        // LIST_UNIQUE, LIST_NOCASE
  int count;        // items stored
  int capacity;     // entries the item array has room for
  int step;         // entries the next growth adds: 16, doubled after each growth up to 8192
  intptr_t* items;  // NULL until the first item is added
};

// Clears every field, then sets mode, flags and step 16. Allocates nothing; NULL is ignored.
void ListInit(List* list, int mode, int flags);

// Frees the text copies (LIST_MODE_STRINGS) and the item array; count and capacity become 0 and
// step 16. Mode and flags stay, so the list takes new items at once. NULL is ignored.
void ListFree(List* list);

// Adds item (a value, or in LIST_MODE_STRINGS a const char* cast to intptr_t, of which the list
// stores a copy). Returns 1 when added; 0 for a NULL list, a 0/NULL item, an item already present
// in a LIST_UNIQUE list, or when memory runs out (the list is then as it was).
int ListAdd(List* list, intptr_t item);

// Number of items; 0 for NULL.
int ListCount(const List* list);

// The list's mode; -1 for NULL.
int ListMode(const List* list);

// The item at index (from 0); 0 for an index outside the items or a NULL list. A text returned is
// the list's own copy, valid until ListFree.
intptr_t ListGet(const List* list, int index);

// 1 when the list holds item: values compare equal, texts byte for byte or, with LIST_NOCASE,
// with A-Z folded to a-z; 0 otherwise and for a NULL list or a 0/NULL item.
int ListContains(const List* list, intptr_t item);
