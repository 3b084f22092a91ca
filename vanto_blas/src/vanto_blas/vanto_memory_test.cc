// The work-buffer pool: reuse, exhaustion, foreign pointers and threads.
#include "vanto_blas/vanto_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/child_process.h"
#include "vanto_blas/vanto_blas.h"

namespace {

// This is the whole line alloc prints when every slot is taken.
const char kExhausted[] =
    "BLAS : Program is Terminated. Because you tried to allocate too many memory regions.\n";

// Takes all four buffers for the test's lifetime.
class AllBuffersHeld {
 public:
  // All tests share one process-wide pool, so buffers held here must be returned. The destructor
  // does that even after a failed ASSERT.
  AllBuffersHeld() {
    for (auto& b : buffers) b = vanto_blas_memory_alloc(0);
  }
  ~AllBuffersHeld() {
    for (void* b : buffers) vanto_blas_memory_free(b);
  }
  void* buffers[4];
};

TEST(BlasPool, ReturnedBufferIsHandedOutAgain) {
  void* first = vanto_blas_memory_alloc(0);
  ASSERT_NE(first, nullptr);
  // Writing the last byte checks that all kBufferSize bytes are writable.
  static_cast<char*>(first)[vanto_blas::kBufferSize - 1] = 1;  // all 16 MiB usable
  vanto_blas_memory_free(first);
  // The argument is ignored, so 1 behaves like 0.
  void* again = vanto_blas_memory_alloc(1);
  EXPECT_EQ(again, first);
  vanto_blas_memory_free(again);
}

TEST(BlasPool, FourHoldersThenNullUntilOneReturns) {
  AllBuffersHeld held;
  const std::set<void*> distinct(std::begin(held.buffers), std::end(held.buffers));
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(distinct.count(nullptr), 0u);

  // A non-null starting value makes the null check below prove that alloc wrote null.
  void* fifth = &fifth;
  EXPECT_EQ(vrt_testing::CaptureStdout([&] { fifth = vanto_blas_memory_alloc(0); }), kExhausted);
  EXPECT_EQ(fifth, nullptr);

  vanto_blas_memory_free(held.buffers[2]);
  // Only slot 2 is free, so the slot scan must return exactly its buffer.
  void* retaken = vanto_blas_memory_alloc(0);
  EXPECT_EQ(retaken, held.buffers[2]);
  // Storing the buffer back lets the destructor free it.
  held.buffers[2] = retaken;
}

TEST(BlasPool, ForeignPointerAndNullChangeNothing) {
  AllBuffersHeld held;
  int local = 0;
  const std::string foreign = vrt_testing::CaptureStdout([&] { vanto_blas_memory_free(&local); });
  // An unmatched pointer is reported with index 3, the last slot the scan reached, followed by its
  // %p form. Nothing is released.
  EXPECT_EQ(foreign.rfind("BLAS : Bad memory unallocation! :    3  0x", 0), 0u) << foreign;
  EXPECT_EQ(vrt_testing::CaptureStdout([] { vanto_blas_memory_free(nullptr); }),
            "BLAS : Bad memory unallocation! :    3  (nil)\n");
  // Every slot is still held.
  void* extra = &extra;
  vrt_testing::CaptureStdout([&] { extra = vanto_blas_memory_alloc(0); });
  EXPECT_EQ(extra, nullptr);
}

// A child process starts with an empty pool. Freeing null there must leave every slot claimable,
// so all four later allocs succeed and only the one message is printed.
TEST(BlasPool, NullNeverMatchesASlotWithoutBuffer) {
  // In a fresh process no slot has a buffer yet.
  const auto result = vrt_testing::RunInChild([] {
    vanto_blas_memory_free(nullptr);
    void* buffers[4];
    for (auto& b : buffers) b = vanto_blas_memory_alloc(0);
    for (void* b : buffers) {
      if (b == nullptr) return 1;
      vanto_blas_memory_free(b);
    }
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "BLAS : Bad memory unallocation! :    3  (nil)\n");
}

// Eight threads share four slots, so alloc can give null, and that round is skipped. Any value
// other than 0 on taking, or other than the holder's own id on giving back, means two threads held
// one buffer.
TEST(BlasPool, ThreadsNeverShareABuffer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10000;
  std::vector<int> shared(kThreads, 0);
  // The capture swallows exhaustion messages from rounds that found no free slot.
  vrt_testing::CaptureStdout([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &shared] {
        for (int round = 0; round < kRounds; ++round) {
          void* buffer = vanto_blas_memory_alloc(0);
          if (buffer == nullptr) continue;
          // The buffer's first word names its holder while it is held.
          int* owner = static_cast<int*>(buffer);
          if (__atomic_exchange_n(owner, t + 1, __ATOMIC_SEQ_CST) != 0) ++shared[t];
          if (__atomic_exchange_n(owner, 0, __ATOMIC_SEQ_CST) != t + 1) ++shared[t];
          vanto_blas_memory_free(buffer);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(shared[t], 0) << "thread " << t;
}

TEST(BlasPool, ReleaseRoutines) {
  vanto_blas::release_t mapped{vanto_blas::alloc_mmap(nullptr)};
  ASSERT_NE(mapped.address, reinterpret_cast<void*>(-1));
  // A mapping of kBufferSize bytes unmaps silently.
  EXPECT_EQ(vrt_testing::CaptureStdout([&] { vanto_blas::alloc_mmap_free(&mapped); }), "");
  vanto_blas::release_t misaligned{static_cast<char*>(mapped.address) + 1};
  // A misaligned address makes munmap fail, and the failure is printed.
  EXPECT_EQ(vrt_testing::CaptureStdout([&] { vanto_blas::alloc_mmap_free(&misaligned); }),
            "BLAS : munmap failed\n");
  vanto_blas::release_t heap{vanto_blas::alloc_malloc(nullptr)};
  ASSERT_NE(heap.address, reinterpret_cast<void*>(-1));
  // The heap buffer's last byte, at kHeapBufferSize - 1, must be writable.
  static_cast<char*>(heap.address)[vanto_blas::kHeapBufferSize - 1] = 1;
  vanto_blas::alloc_malloc_free(&heap);
}

}  // namespace
