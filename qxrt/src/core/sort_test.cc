/*
 * Checks qxrtInternalSortWithContext in three ways. Golden strings pin the exact order in which
 * equal keys end up. Random arrays with many ties must come out sorted and as a permutation of the
 * input. Degenerate inputs must not call the comparator at all. ByKey counts its calls through the
 * context pointer, which is what the last test relies on.
 */
#include "core/sort.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct Item {
  int key;
  char tag;
};

int ByKey(const void* a, const void* b, void* context) {
  // The context is an int counter, so each call to the comparator is counted.
  ++*static_cast<int*>(context);
  const int x = static_cast<const Item*>(a)->key;
  const int y = static_cast<const Item*>(b)->key;
  // Gives -1, 0 or 1 without subtracting, which could overflow.
  return (x > y) - (x < y);
}

std::string SortTags(std::vector<Item> items) {
  int calls = 0;
  qxrtInternalSortWithContext(items.data(), items.size(), sizeof(Item), &ByKey, &calls);
  std::string tags;
  for (const Item& item : items) tags += item.tag;
  return tags;
}

// The counts of 4, 7 and 12 reach the insertion-pass-only path, a single partition step and two
// partition steps. Any change to the pivot choice, the partition loop or the insertion pass is
// expected to change these strings.
TEST(SortTest, GoldenTieOrders) {
  // Four elements: the insertion pass alone.
  EXPECT_EQ(SortTags({{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}}), "bdac");
  // Seven: one partition step, then the insertion pass.
  EXPECT_EQ(SortTags({{3, 'a'}, {1, 'b'}, {3, 'c'}, {2, 'd'}, {1, 'e'}, {3, 'f'}, {2, 'g'}}),
            "bedgcfa");
  // Twelve: two partition steps.
  EXPECT_EQ(SortTags({{2, 'A'}, {0, 'B'}, {2, 'C'}, {1, 'D'}, {0, 'E'}, {2, 'F'}, {1, 'G'},
                      {0, 'H'}, {2, 'I'}, {1, 'J'}, {0, 'K'}, {1, 'L'}}),
            "HBKEGJLDIACF");
}

TEST(SortTest, RandomArraysWithTiesBecomeSortedPermutations) {
  std::mt19937 rng(11);
  // Sizes 0 to 20 one by one, then 37, 54 and onward in steps of 17 up to 292. This covers counts
  // at and above the four-element threshold.
  for (size_t n = 0; n <= 300; n += (n < 20 ? 1 : 17)) {
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; ++i) {
      // Keys drawn from 0 to n/4 give many ties, and the tag records each element's original
      // index.
      items[i] = {static_cast<int>(rng() % (1 + n / 4)), static_cast<char>(i)};
    }
    std::vector<Item> sorted = items;
    int calls = 0;
    qxrtInternalSortWithContext(sorted.data(), n, sizeof(Item), &ByKey, &calls);
    for (size_t i = 1; i < n; ++i) ASSERT_LE(sorted[i - 1].key, sorted[i].key) << n;
    auto order = [](const Item& a, const Item& b) {
      return a.key != b.key ? a.key < b.key : a.tag < b.tag;
    };
    // Sorting both copies by key and then tag makes them equal exactly when the sort only permuted
    // the elements.
    std::sort(items.begin(), items.end(), order);
    std::sort(sorted.begin(), sorted.end(), order);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i].tag, items[i].tag) << n;
  }
}

TEST(SortTest, NothingHappensWithoutWork) {
  int calls = 0;
  Item items[3] = {{3, 'a'}, {2, 'b'}, {1, 'c'}};
  qxrtInternalSortWithContext(items, 3, 0, &ByKey, &calls);  // element size 0
  qxrtInternalSortWithContext(items, 1, sizeof(Item), &ByKey, &calls);
  qxrtInternalSortWithContext(items, 0, sizeof(Item), &ByKey, &calls);
  // Zero calls shows the guards return before any comparison; item order must also be untouched.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(items[0].tag, 'a');
}

}  // namespace
