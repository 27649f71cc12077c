/*
 * Keeps a list as one contiguous byte vector in which item i (0-based) fills bytes i*item_size up
 * to (i+1)*item_size. Items are copied in and out with memcpy or a byte insert. Index maps 1-based
 * positions and the two sentinels for get, replace and remove, while insertion maps them itself
 * because it may also name the slot after the last item.
 */
#include "uir/toolbox_list.h"

#include <cstring>
#include <new>
#include <vector>

// Each insert or erase moves exactly item_size bytes, so the vector's size stays a multiple of
// item_size.
struct ListStructTag {
  std::size_t item_size;
  std::vector<unsigned char> bytes;
  std::size_t count() const { return bytes.size() / item_size; }
};

namespace {

// The 0-based index of a position that names an existing item, or -1.
long Index(ListType list, long position) {
  const long n = static_cast<long>(list->count());
  // With n=3, kEndOfList (0) becomes 3 and yields index 2. On an empty list every position,
  // sentinels included, yields -1.
  if (position == kFrontOfList) position = 1;
  if (position == kEndOfList) position = n;
  return position >= 1 && position <= n ? position - 1 : -1;
}

}  // namespace

ListType ListCreate(std::size_t item_size) {
  // A size of 0 is refused because count() divides by item_size.
  if (item_size == 0) return nullptr;
  return new (std::nothrow) ListStructTag{item_size, {}};
}

void ListDispose(ListType list) { delete list; }

std::size_t ListNumItems(ListType list) { return list ? list->count() : 0; }

int ListInsertItem(ListType list, const void* item, long position) {
  if (!list || !item) return 0;
  const long n = static_cast<long>(list->count());
  // kEndOfList appends, and position n+1 does too: with n=2, position 3 gives index 2 (append) and
  // position 4 gives 3, which fails. Negative positions other than kFrontOfList fail.
  long index = position == kEndOfList ? n : position == kFrontOfList ? 0 : position - 1;
  if (index < 0 || index > n) return 0;
  const auto* p = static_cast<const unsigned char*>(item);
  try {
    list->bytes.insert(list->bytes.begin() + static_cast<std::ptrdiff_t>(index * list->item_size), p,
                       p + list->item_size);
  } catch (const std::bad_alloc&) {
    // An allocation failure is reported as 0 instead of escaping as an exception.
    return 0;
  }
  return 1;
}

int ListGetItem(ListType list, void* item, long position) {
  if (!list || !item) return -1;
  const long i = Index(list, position);
  if (i < 0) return -1;
  std::memcpy(item, list->bytes.data() + i * list->item_size, list->item_size);
  return 0;
}

int ListReplaceItem(ListType list, const void* item, long position) {
  if (!list || !item) return -1;
  const long i = Index(list, position);
  if (i < 0) return -1;
  std::memcpy(list->bytes.data() + i * list->item_size, item, list->item_size);
  return 0;
}

int ListRemoveItem(ListType list, void* item, long position) {
  if (!list) return -1;
  const long i = Index(list, position);
  if (i < 0) return -1;
  // A NULL item removes without copying out.
  if (item) std::memcpy(item, list->bytes.data() + i * list->item_size, list->item_size);
  const auto at = list->bytes.begin() + static_cast<std::ptrdiff_t>(i * list->item_size);
  list->bytes.erase(at, at + static_cast<std::ptrdiff_t>(list->item_size));
  return 0;
}

void ListClear(ListType list) {
  // item_size is kept, so the list stays usable after clearing.
  if (list) list->bytes.clear();
}
