// Toolbox lists: positions from 1, the front and end markers, and refusal
// of positions the list does not hold.
#include <gtest/gtest.h>

#include "uir/toolbox_list.h"

namespace {

// The list stores copies of whole Item objects, because it is created with sizeof(Item).
struct Item {
  int a;
  short b;
};

// Positions run from 1 to ListNumItems inclusive, and only field a of each item is collected.
std::vector<int> Values(ListType l) {
  std::vector<int> out;
  for (std::size_t i = 1; i <= ListNumItems(l); ++i) {
    Item it{};
    EXPECT_EQ(ListGetItem(l, &it, static_cast<long>(i)), 0);
    out.push_back(it.a);
  }
  return out;
}

// Trace: two at end gives [2], three at end gives [2,3], one at front gives [1,2,3], and zero at
// position 2 gives [1,0,2,3]. Replacing position 2 with three gives [1,3,2,3], and removing
// position 1 gives [3,2,3].
TEST(ToolboxList, InsertGetReplaceRemoveByPosition) {
  ListType l = ListCreate(sizeof(Item));
  ASSERT_NE(l, nullptr);
  const Item one{1, 10}, two{2, 20}, three{3, 30}, zero{0, 0};
  ASSERT_EQ(ListInsertItem(l, &two, kEndOfList), 1);
  ASSERT_EQ(ListInsertItem(l, &three, kEndOfList), 1);
  ASSERT_EQ(ListInsertItem(l, &one, kFrontOfList), 1);
  ASSERT_EQ(ListInsertItem(l, &zero, 2), 1);
  EXPECT_EQ(Values(l), (std::vector<int>{1, 0, 2, 3}));
  Item got{};
  ASSERT_EQ(ListGetItem(l, &got, kEndOfList), 0);
  EXPECT_EQ(got.b, 30);
  ASSERT_EQ(ListReplaceItem(l, &three, 2), 0);
  ASSERT_EQ(ListRemoveItem(l, &got, 1), 0);
  EXPECT_EQ(got.a, 1);
  EXPECT_EQ(Values(l), (std::vector<int>{3, 2, 3}));
  ListClear(l);
  EXPECT_EQ(ListNumItems(l), 0u);
  ListDispose(l);
}

// Insert reports failure with 0 and get, remove and replace with -1. On an empty list only
// position 1 takes an insert, not 2, and a null list is tolerated by count, insert and dispose.
TEST(ToolboxList, PositionsOutsideTheListFail) {
  ListType l = ListCreate(sizeof(int));
  int v = 5;
  EXPECT_EQ(ListGetItem(l, &v, 1), -1);
  EXPECT_EQ(ListGetItem(l, &v, kEndOfList), -1);
  EXPECT_EQ(ListRemoveItem(l, nullptr, kFrontOfList), -1);
  EXPECT_EQ(ListInsertItem(l, &v, 2), 0);
  ASSERT_EQ(ListInsertItem(l, &v, 1), 1);
  EXPECT_EQ(ListReplaceItem(l, &v, 2), -1);
  EXPECT_EQ(ListInsertItem(l, &v, -2), 0);
  EXPECT_EQ(ListCreate(0), nullptr);
  EXPECT_EQ(ListNumItems(nullptr), 0u);
  EXPECT_EQ(ListInsertItem(nullptr, &v, kEndOfList), 0);
  ListDispose(l);
  ListDispose(nullptr);
}

}  // namespace
