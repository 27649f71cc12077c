// Lists of fixed-size items, as the programmer's toolbox keeps them: items
// are copied in and out by value and addressed by position, 1 the first.
// kFrontOfList and kEndOfList stand for the first and the last position.
// Every call on a NULL list or a position the list does not hold fails and
// changes nothing.
#pragma once

#include <cstddef>

struct ListStructTag;
using ListType = ListStructTag*;

inline constexpr long kFrontOfList = -1;
inline constexpr long kEndOfList = 0;

// A new empty list of items of item_size bytes (above 0), or NULL.
ListType ListCreate(std::size_t item_size);
void ListDispose(ListType list);
// Number of items (0 for NULL).
std::size_t ListNumItems(ListType list);
// Inserts a copy of *item so that it stands at position (kEndOfList: after
// the last). 1 on success, 0 on failure.
int ListInsertItem(ListType list, const void* item, long position);
// Copies the item at position to *item, replaces it, or removes it (item may
// be NULL there). 0 on success, -1 on failure.
int ListGetItem(ListType list, void* item, long position);
int ListReplaceItem(ListType list, const void* item, long position);
int ListRemoveItem(ListType list, void* item, long position);
void ListClear(ListType list);
