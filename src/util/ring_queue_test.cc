#include "util/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>

namespace vanto {
namespace dnn {
namespace {

// Pushes and pops in a pattern that wraps the ring and makes it grow while
// wrapped; the order must be that of a deque fed the same way.
TEST(RingQueue, KeepsFifoOrderAcrossWrapsAndGrowth) {
  RingQueue<int> ring(4);
  std::deque<int> reference;
  int next = 0;
  const int pattern[][2] = {{3, 2}, {3, 3}, {7, 1}, {20, 5}, {1, 23}, {40, 40}};
  for (const auto& step : pattern) {
    for (int i = 0; i < step[0]; ++i) {
      ring.push(next);
      reference.push_back(next++);
    }
    for (int i = 0; i < step[1]; ++i) {
      ASSERT_FALSE(ring.empty());
      EXPECT_EQ(ring.front(), reference.front());
      ring.pop();
      reference.pop_front();
    }
    EXPECT_EQ(ring.size(), reference.size());
  }
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
