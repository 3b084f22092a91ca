#include "layer/instance_scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vanto {
namespace dnn {
namespace {

using Kept = InstanceScratch<std::vector<int>>;

TEST(InstanceScratchTest, TheKeptScratchServesOneCallAtATimeAndKeepsItsStorage) {
  Kept scratch;
  const int* storage = nullptr;
  {
    Kept::Lease first(&scratch);
    first->assign(100, 7);
    storage = first->data();
    // A call meanwhile (another thread's) gets a scratch of its own.
    Kept::Lease second(&scratch);
    EXPECT_NE(second.get(), first.get());
    EXPECT_TRUE(second->empty());
    second->assign(3, 1);
  }
  Kept::Lease later(&scratch);
  EXPECT_EQ(later->data(), storage);
  EXPECT_EQ(*later, std::vector<int>(100, 7));
}

TEST(InstanceScratchTest, ResizeKeepsTheStorageWhileItFits) {
  std::vector<uint32_t> v;
  ASSERT_TRUE(ResizeScratch(&v, 64));
  const uint32_t* storage = v.data();
  for (size_t n : {size_t{10}, size_t{0}, size_t{64}}) {
    ASSERT_TRUE(ResizeScratch(&v, n));
    EXPECT_EQ(v.size(), n);
    EXPECT_EQ(v.capacity(), 64u);
  }
  EXPECT_EQ(v.data(), storage);
  // Beyond what a vector can hold: refused, the vector as it was.
  EXPECT_FALSE(ResizeScratch(&v, v.max_size() + size_t{1}));
  EXPECT_EQ(v.size(), 64u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
