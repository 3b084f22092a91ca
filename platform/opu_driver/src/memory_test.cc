/*
 * Exercises accelerator memory through its C interface. The cases cover address mapping in both
 * directions with bounds, poison fill, reuse of parked blocks, bad frees, counters, failure
 * injection, copies, flush records, strict coherence, split addressing and the arena. The
 * StandinMemory fixture resets before and after each test and checks that live block and
 * registration counts return to where they started. Settings that are read once per process, such
 * as the arena size and the capacity, are tested in child processes whose environment is set for
 * them; the child's exit code and output carry the result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "cnn_intf.h"
#include "opu_standin.h"
#include "support/child_process.h"

namespace {

// Equal to kPhysBase and kPhysEnd in memory.h.
constexpr uint64_t kPhysLow = 0x90000000;
constexpr uint64_t kPhysHigh = 0x100000000;

using AllocFn = void* (*)(uint32_t, uint32_t);
using FreeFn = int (*)(void*);

// Pairs an allocator with its free function so that one case can run against either kind.
struct Kind {
  const char* name;
  AllocFn alloc;
  FreeFn free;
};
const Kind kMem = {"mem", opu_mem_alloc, opu_mem_free};
const Kind kCpuMem = {"cpumem", opu_cpumem_alloc, opu_cpumem_free};

opu_standin_stats Stats() {
  opu_standin_stats s;
  opu_standin_get_stats(&s);
  return s;
}

// True for n == 0.
bool AllBytesAre(const void* p, size_t n, uint8_t value) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

// Every test starts from the environment's settings and must free what it
// allocates.
class StandinMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    opu_standin_reset();
    before_ = Stats();
  }
  void TearDown() override {
    opu_standin_stats after = Stats();
    EXPECT_EQ(after.live_mem_blocks, before_.live_mem_blocks) << "leaked accelerator blocks";
    EXPECT_EQ(after.live_cpumem_blocks, before_.live_cpumem_blocks) << "leaked CPU blocks";
    EXPECT_EQ(after.live_registrations, before_.live_registrations);
    opu_standin_reset();
  }
  opu_standin_stats before_{};
};

TEST_F(StandinMemory, InteriorAddressesMapToPhysAndBack) {
  struct Case {
    const Kind* kind;
    uint32_t size;
    uint32_t offset;
  };
  // A size-0 case still maps offset 0, because a 0-byte block owns its first byte. The 70000-byte
  // case places its offset in the block's seventeenth page.
  const Case cases[] = {{&kMem, 100, 0},       {&kMem, 100, 99},  {&kMem, 4096, 4095},
                        {&kMem, 70000, 65537}, {&kCpuMem, 64, 0}, {&kCpuMem, 8192, 5000},
                        {&kMem, 0, 0},         {&kCpuMem, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + " size " + std::to_string(c.size) + " offset " +
                 std::to_string(c.offset));
    auto* block = static_cast<uint8_t*>(c.kind->alloc(c.size, 0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << "page-aligned";
    uint64_t base = opu_mem_phyaddr(block);
    EXPECT_GE(base, kPhysLow);
    EXPECT_LT(base, kPhysHigh);
    EXPECT_NE(base, reinterpret_cast<uintptr_t>(block));
    EXPECT_EQ(opu_mem_phyaddr(block + c.offset), base + c.offset);
    // The length is what remains of the block after the offset; nothing can be registered for size
    // 0.
    uint32_t len = c.size == 0 ? 0 : c.size - c.offset;
    if (len != 0) {
      void* mapped = opu_mem_register(base + c.offset, len);
      EXPECT_EQ(mapped, block + c.offset);
      EXPECT_EQ(opu_mem_unregister(mapped), 0);
      // One byte past the block is outside it.
      EXPECT_EQ(opu_mem_register(base + c.offset, len + 1), nullptr);
      // The first byte past the requested size is unknown, even inside the same page.
      EXPECT_EQ(opu_mem_phyaddr(block + c.size), 0u);
    }
    EXPECT_EQ(c.kind->free(block), 0);
    // Free removes the block from the lookups before it is parked, so its address is no longer
    // known.
    EXPECT_EQ(opu_mem_phyaddr(block), 0u) << "a freed block is unknown";
    EXPECT_EQ(opu_mem_phyaddr(block + c.offset), 0u);
  }
}

TEST_F(StandinMemory, UnknownAddressesGiveZeroAndNull) {
  int on_stack = 0;
  std::vector<int> on_heap(4);
  void* block = opu_mem_alloc(64, 0);
  uint64_t phys = opu_mem_phyaddr(block);
  // The block's physical address is not a process address, so as a pointer it is unknown.
  const void* unknown[] = {nullptr, &on_stack, on_heap.data(), reinterpret_cast<void*>(phys)};
  for (const void* p : unknown) {
    EXPECT_EQ(opu_mem_phyaddr(p), 0u) << p;
    EXPECT_EQ(opu_mem_is_cacheable(p), 0) << p;
  }
  EXPECT_EQ(opu_mem_register(0, 16), nullptr);
  // One page below the fake range.
  EXPECT_EQ(opu_mem_register(kPhysLow - 4096, 16), nullptr);
  EXPECT_EQ(opu_mem_register(reinterpret_cast<uintptr_t>(block), 16), nullptr)
      << "a process address is no physical address";
  EXPECT_EQ(opu_mem_register(phys, 0), nullptr);
  // The rest of the block's page is no part of it.
  EXPECT_EQ(opu_mem_register(phys + 64, 1), nullptr);

  uint64_t bad = Stats().bad_unregisters;
  EXPECT_NE(opu_mem_unregister(block), 0) << "never registered";
  EXPECT_EQ(Stats().bad_unregisters, bad + 1);
  opu_mem_free(block);
}

TEST_F(StandinMemory, FlagsAndCacheabilityAreRemembered) {
  const uint32_t flags[] = {0, 1, 0x10000, 0x10001, 0x30000, 0x30001};
  for (const Kind* kind : {&kMem, &kCpuMem}) {
    for (uint32_t f : flags) {
      SCOPED_TRACE(std::string(kind->name) + " flags " + std::to_string(f));
      auto* block = static_cast<uint8_t*>(kind->alloc(3000, f));
      ASSERT_NE(block, nullptr);
      int expected = (f & OPU_MEM_FLAG_CACHEABLE) ? 1 : 0;
      EXPECT_EQ(opu_mem_is_cacheable(block), expected);
      EXPECT_EQ(opu_mem_is_cacheable(block + 2999), expected);
      EXPECT_EQ(opu_mem_is_cacheable(block + 3000), 0);
      kind->free(block);
    }
  }
}

TEST_F(StandinMemory, FreshBlocksArePoisonedAndSizeZeroIsUnique) {
  for (const Kind* kind : {&kMem, &kCpuMem}) {
    SCOPED_TRACE(kind->name);
    void* a = kind->alloc(5000, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(AllBytesAre(a, 5000, 0xA5));
    std::memset(a, 0, 5000);
    kind->free(a);
    // Flags 1 differ from the 0 used above, so the parked block cannot be reused and the fill
    // shows again.
    void* b = kind->alloc(5000, 1);  // may take the same pages again
    EXPECT_TRUE(AllBytesAre(b, 5000, 0xA5));
    kind->free(b);

    // Each zero-size block still takes a page and its own physical address.
    void* z1 = kind->alloc(0, 0);
    void* z2 = kind->alloc(0, 0);
    ASSERT_NE(z1, nullptr);
    ASSERT_NE(z2, nullptr);
    EXPECT_NE(z1, z2);
    EXPECT_NE(opu_mem_phyaddr(z1), 0u);
    EXPECT_NE(opu_mem_phyaddr(z1), opu_mem_phyaddr(z2));
    EXPECT_EQ(kind->free(z1), 0);
    EXPECT_EQ(kind->free(z2), 0);
  }
}

// A freed block comes back for the same kind, size and flags with the bytes
// its last user left; every other request gets a fresh, poisoned block.
TEST_F(StandinMemory, FreedBlocksAreReusedWithoutASecondFill) {
  constexpr uint32_t kSize = 3000;
  struct Case {
    const char* name;
    const Kind* first;
    const Kind* second;
    uint32_t size;  // of the second request
    uint32_t flags;
    bool free_first;  // false: the first block is still live
    bool reset;       // opu_standin_reset between the two
    bool reused;
  };
  // Reuse needs a freed block of the same kind, size and flags. The reset case expects
  // opu_standin_reset to drop the parked block.
  const Case cases[] = {
      {"same request", &kMem, &kMem, kSize, 0x30000, true, false, true},
      {"same request, cpumem", &kCpuMem, &kCpuMem, kSize, 0x30000, true, false, true},
      {"other kind", &kMem, &kCpuMem, kSize, 0x30000, true, false, false},
      {"other size", &kMem, &kMem, kSize + 16, 0x30000, true, false, false},
      {"other flags", &kMem, &kMem, kSize, 0x30001, true, false, false},
      {"first still live", &kMem, &kMem, kSize, 0x30000, false, false, false},
      {"after a reset", &kMem, &kMem, kSize, 0x30000, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* first = static_cast<uint8_t*>(c.first->alloc(kSize, 0x30000));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(AllBytesAre(first, kSize, 0xA5));
    std::memset(first, 0x3C, kSize);
    if (c.free_first) {
      ASSERT_EQ(c.first->free(first), 0);
#if defined(__SANITIZE_ADDRESS__)
      EXPECT_TRUE(__asan_address_is_poisoned(first + kSize / 2)) << "parked blocks stay freed";
#endif
    }
    if (c.reset) opu_standin_reset();
    auto* second = static_cast<uint8_t*>(c.second->alloc(c.size, c.flags));
    ASSERT_NE(second, nullptr);
    if (c.reused) {
      EXPECT_EQ(second, first);  // a fresh block may take released pages again
    }
    EXPECT_TRUE(AllBytesAre(second, c.size, c.reused ? 0x3C : 0xA5));
    EXPECT_NE(opu_mem_phyaddr(second), 0u);
    EXPECT_EQ(opu_mem_phyaddr(second + c.size), 0u) << "a reused block keeps its exact size";
    // The expected value is the flags' bit 0, the same bit the cacheability check expects to see.
    EXPECT_EQ(opu_mem_is_cacheable(second), static_cast<int>(c.flags & 1));
    EXPECT_EQ(c.second->free(second), 0);
    if (!c.free_first) {
      EXPECT_EQ(c.first->free(first), 0);
    }
    // Resetting between cases keeps a parked block from one case from reaching the next.
    opu_standin_reset();
  }
}

// Parked blocks are bounded: the oldest go first, and none counts as live.
TEST_F(StandinMemory, ParkedBlocksAreBoundedOldestFirst) {
  std::vector<void*> blocks;
  // The sizes are 16, 32 and so on up to 1040, each within one page. Freeing all 65 parks 64 of
  // them and evicts the first, the 16-byte one.
  for (uint32_t i = 0; i < 65; ++i) blocks.push_back(opu_mem_alloc(16 * (i + 1), 0));
  for (void* b : blocks) opu_mem_free(b);
  EXPECT_EQ(Stats().live_mem_blocks, before_.live_mem_blocks);
  // 64 blocks are kept: the first one freed is gone, the second is back.
  auto* oldest = static_cast<uint8_t*>(opu_mem_alloc(16, 0));
  auto* second = static_cast<uint8_t*>(opu_mem_alloc(32, 0));
  EXPECT_TRUE(AllBytesAre(oldest, 16, 0xA5));
  EXPECT_EQ(second, blocks[1]);
  opu_mem_free(oldest);
  opu_mem_free(second);
  opu_standin_reset();

  // A block as large as everything parked may be is never kept.
  constexpr uint32_t kLarge = (64u << 20) + 1;
  auto* large = static_cast<uint8_t*>(opu_mem_alloc(kLarge, 0));
  ASSERT_NE(large, nullptr);
  large[0] = 1;
  opu_mem_free(large);
  auto* again = static_cast<uint8_t*>(opu_mem_alloc(kLarge, 0));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 0xA5);
  opu_mem_free(again);
}

// Threads that allocate, fill, check and free blocks of the same few sizes:
// a parked block goes to one caller only.
TEST_F(StandinMemory, ParkedBlocksGoToOneCallerAtATime) {
  constexpr int kThreads = 4;
  std::vector<int> clashes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      const auto mark = static_cast<uint8_t>(t + 1);
      for (int i = 0; i < 2000; ++i) {
        // The sizes cycle through 256, 512 and 1024, so blocks keep passing through the parked
        // list. A block handed to two threads at once would show another thread's mark; a null
        // block is counted as well.
        const uint32_t size = 256u << (i % 3);
        auto* block = static_cast<uint8_t*>(opu_mem_alloc(size, 0));
        if (block == nullptr) {
          ++clashes[t];
          continue;
        }
        std::memset(block, mark, size);
        std::this_thread::yield();
        if (!AllBytesAre(block, size, mark)) ++clashes[t];
        opu_mem_free(block);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(clashes, std::vector<int>(kThreads, 0));
}

TEST_F(StandinMemory, BadFreesAreCountedNotFatal) {
  int on_stack = 0;
  EXPECT_EQ(opu_mem_free(nullptr), 0);
  EXPECT_EQ(opu_cpumem_free(nullptr), 0);
  EXPECT_EQ(Stats().bad_frees, 0u) << "null is tolerated";

  void* mem = opu_mem_alloc(64, 0);
  void* cpu = opu_cpumem_alloc(64, 0);
  auto* interior = static_cast<uint8_t*>(mem) + 8;
  struct Case {
    FreeFn free;
    void* addr;
  };
  // A stack address, an interior address, and each kind freed with the other's function: four bad
  // frees.
  const Case bad[] = {{opu_mem_free, &on_stack},
                      {opu_mem_free, interior},
                      {opu_mem_free, cpu},
                      {opu_cpumem_free, mem}};
  for (const Case& c : bad) EXPECT_NE(c.free(c.addr), 0);
  EXPECT_EQ(Stats().bad_frees, 4u);
  EXPECT_EQ(Stats().live_mem_blocks, before_.live_mem_blocks + 1) << "wrong kind frees nothing";

  EXPECT_EQ(opu_mem_free(mem), 0);
  EXPECT_EQ(opu_cpumem_free(cpu), 0);
  EXPECT_NE(opu_mem_free(mem), 0);  // double free
  EXPECT_NE(opu_cpumem_free(cpu), 0);
  // The two second frees bring the count to 6.
  EXPECT_EQ(Stats().bad_frees, 6u);
}

TEST_F(StandinMemory, LiveCountersFollowAllocations) {
  void* m1 = opu_mem_alloc(100, 0);
  void* m2 = opu_mem_alloc(28, 1);
  void* c1 = opu_cpumem_alloc(10, 0);
  opu_standin_stats s = Stats();
  EXPECT_EQ(s.live_mem_blocks, before_.live_mem_blocks + 2);
  // 100 + 28 requested bytes, not whole pages.
  EXPECT_EQ(s.live_mem_bytes, before_.live_mem_bytes + 128);
  EXPECT_EQ(s.live_cpumem_blocks, before_.live_cpumem_blocks + 1);
  EXPECT_EQ(s.live_cpumem_bytes, before_.live_cpumem_bytes + 10);
  // The allocation counter is checked as an absolute value, so this assumes it starts at zero
  // after the reset in SetUp.
  EXPECT_EQ(s.allocs, 3u);
  void* reg = opu_mem_register(opu_mem_phyaddr(m1), 100);
  EXPECT_EQ(Stats().live_registrations, before_.live_registrations + 1);
  opu_mem_unregister(reg);
  opu_mem_free(m1);
  opu_mem_free(m2);
  opu_cpumem_free(c1);
}

TEST_F(StandinMemory, FailureInjectionHitsExactlyTheChosenCalls) {
  struct Case {
    opu_standin_fail_op op;
    uint32_t nth, count;
    const Kind* kind;      // the kind allocated by every call
    const char* expected;  // per call: o succeeds, x fails
  };
  // The nth call is counted from 1, and count calls fail in a row starting there;
  // OPU_STANDIN_FAIL_FOREVER fails every call from the nth on. A kMem-only failure ignores kCpuMem
  // calls, and an nth of 0 fails none.
  const Case cases[] = {
      {OPU_STANDIN_FAIL_ALLOC, 3, 1, &kMem, "ooxoo"},
      {OPU_STANDIN_FAIL_ALLOC, 1, 1, &kCpuMem, "xoooo"},
      {OPU_STANDIN_FAIL_ALLOC, 2, 2, &kMem, "oxxoo"},
      {OPU_STANDIN_FAIL_ALLOC, 4, OPU_STANDIN_FAIL_FOREVER, &kMem, "oooxx"},
      {OPU_STANDIN_FAIL_MEM_ALLOC, 2, 1, &kMem, "oxooo"},
      {OPU_STANDIN_FAIL_MEM_ALLOC, 2, 1, &kCpuMem, "ooooo"},
      {OPU_STANDIN_FAIL_CPUMEM_ALLOC, 5, 1, &kCpuMem, "oooox"},
      {OPU_STANDIN_FAIL_ALLOC, 0, 1, &kMem, "ooooo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + " op " + std::to_string(c.op) + " nth " +
                 std::to_string(c.nth));
    opu_standin_reset();
    opu_standin_fail(c.op, c.nth, c.count);
    std::string got;
    for (int i = 0; i < 5; ++i) {
      void* p = c.kind->alloc(64, 0);
      got += p == nullptr ? 'x' : 'o';
      // After a failed call, p is null, and freeing null returns 0.
      c.kind->free(p);
    }
    EXPECT_EQ(got, c.expected);
  }
  opu_standin_reset();
  opu_standin_fail(OPU_STANDIN_FAIL_ALLOC, 2, 1);
  void* first = opu_mem_alloc(16, 0);
  void* second = opu_cpumem_alloc(16, 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr) << "both kinds count towards the Nth allocation";
  opu_mem_free(first);
  EXPECT_EQ(Stats().failed_allocs, 1u);
}

TEST_F(StandinMemory, AllocationsAboveALimitFail) {
  // The limit is inclusive: 4096 succeeds and 4097 fails. Setting 0 removes the limit.
  opu_standin_fail_alloc_above(4096);
  void* ok = opu_mem_alloc(4096, 0);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(opu_mem_alloc(4097, 0), nullptr);
  EXPECT_EQ(opu_cpumem_alloc(100000, 0), nullptr);
  opu_mem_free(ok);
  opu_standin_fail_alloc_above(0);
  void* big = opu_mem_alloc(100000, 0);
  EXPECT_NE(big, nullptr);
  opu_mem_free(big);
}

TEST_F(StandinMemory, MemcpyCopiesBothWaysInsideBlocks) {
  auto* dev = static_cast<uint8_t*>(opu_mem_alloc(256, 0));
  uint8_t src[256], back[256];
  for (int i = 0; i < 256; ++i) src[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(opu_memcpy(dev, src, 256, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_EQ(std::memcmp(dev, src, 256), 0);
  std::memset(back, 0, sizeof back);
  EXPECT_EQ(opu_memcpy(back, dev + 16, 32, OPU_MEMCPY_TO_CPU), 0);
  EXPECT_EQ(std::memcmp(back, src + 16, 32), 0);
  EXPECT_EQ(opu_memcpy(dev, src, 0, OPU_MEMCPY_TO_DEVICE), 0);

  // Refused: the accelerator side leaves its block, an unknown address, a
  // bad direction, an injected failure.
  EXPECT_NE(opu_memcpy(dev + 200, src, 57, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_NE(opu_memcpy(back, dev + 255, 2, OPU_MEMCPY_TO_CPU), 0);
  // The device side here is a stack buffer, which belongs to no block.
  EXPECT_NE(opu_memcpy(back, src, 16, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_NE(opu_memcpy(dev, src, 16, 2), 0);
  opu_standin_fail(OPU_STANDIN_FAIL_MEMCPY, 2, 1);
  EXPECT_EQ(opu_memcpy(dev, src, 16, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_NE(opu_memcpy(dev, src, 16, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_EQ(opu_memcpy(dev, src, 16, OPU_MEMCPY_TO_DEVICE), 0);
  // Four refusals and one injected failure.
  EXPECT_EQ(Stats().failed_memcpys, 5u);
  opu_mem_free(dev);
}

TEST_F(StandinMemory, FlushCallsAreRecorded) {
  auto* block = static_cast<uint8_t*>(opu_mem_alloc(4096, 1));
  int on_stack = 0;
  // Op 7 is neither a clean nor an invalidate, and the stack address belongs to no block. Both
  // calls are still recorded.
  const opu_standin_flush_record calls[] = {{block, 4096, OPU_CACHE_CLEAN},
                                            {block + 64, 128, OPU_CACHE_INVALIDATE},
                                            {&on_stack, 4, OPU_CACHE_CLEAN},
                                            {block, 16, 7}};
  const int results[] = {0, 0, -1, -1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(opu_mem_cache_flush(const_cast<void*>(calls[i].addr), calls[i].size, calls[i].op),
              results[i]);
  }
  opu_standin_flush_record got[8];
  ASSERT_EQ(opu_standin_flush_records(got, 8), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].addr, calls[i].addr) << i;
    EXPECT_EQ(got[i].size, calls[i].size) << i;
    EXPECT_EQ(got[i].op, calls[i].op) << i;
  }
  EXPECT_EQ(opu_standin_flush_records(nullptr, 0), 4u);
  opu_standin_clear_records();
  EXPECT_EQ(opu_standin_flush_records(got, 8), 0u);
  opu_mem_free(block);
}

TEST_F(StandinMemory, FlushRecordsKeepTheMostRecent) {
  auto* block = static_cast<uint8_t*>(opu_mem_alloc(8192, 1));
  const uint32_t total = 4096 + 10;
  // 4106 flushes of sizes 0 to 4105. Only the newest 4096 are kept, so the oldest left has size
  // 10, while the count still reports 4106.
  for (uint32_t i = 0; i < total; ++i) opu_mem_cache_flush(block, i, OPU_CACHE_CLEAN);
  std::vector<opu_standin_flush_record> got(4096);
  EXPECT_EQ(opu_standin_flush_records(got.data(), got.size()), total);
  EXPECT_EQ(got.front().size, 10u);
  EXPECT_EQ(got.back().size, total - 1);
  opu_mem_free(block);
}

TEST_F(StandinMemory, StrictModeShowsMissingCacheMaintenance) {
  opu_standin_set_strict(1);
  auto* cpu = static_cast<uint8_t*>(opu_mem_alloc(64, OPU_MEM_FLAG_CACHEABLE));
  auto* dev = static_cast<uint8_t*>(opu_standin_device_view(cpu, 64));
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(dev, cpu);

  // The CPU's writes reach the device with a clean of their range only.
  std::memset(cpu, 1, 64);
  EXPECT_TRUE(AllBytesAre(dev, 64, 0xA5));
  // A clean of 32 bytes moves only those bytes to the device's copy.
  opu_mem_cache_flush(cpu, 32, OPU_CACHE_CLEAN);
  EXPECT_TRUE(AllBytesAre(dev, 32, 1));
  EXPECT_TRUE(AllBytesAre(dev + 32, 32, 0xA5));

  // The device's writes reach the CPU with an invalidate.
  std::memset(dev, 2, 64);
  EXPECT_TRUE(AllBytesAre(cpu, 64, 1));
  opu_mem_cache_flush(cpu, 64, OPU_CACHE_INVALIDATE);
  EXPECT_TRUE(AllBytesAre(cpu, 64, 2));

  // The driver's copy is coherent both ways.
  uint8_t buf[64];
  std::memset(buf, 3, sizeof buf);
  EXPECT_EQ(opu_memcpy(cpu, buf, 64, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_TRUE(AllBytesAre(dev, 64, 3));
  EXPECT_TRUE(AllBytesAre(cpu, 64, 3));
  std::memset(dev, 4, 64);
  // A copy from a block reads the device's copy, which holds 4, although the CPU bytes still hold
  // 3.
  EXPECT_EQ(opu_memcpy(buf, cpu, 64, OPU_MEMCPY_TO_CPU), 0);
  EXPECT_TRUE(AllBytesAre(buf, 64, 4));

  // Non-cacheable memory is shared.
  auto* plain = static_cast<uint8_t*>(opu_mem_alloc(64, 0));
  // Without the cacheable flag there is no shadow, so the device view is the CPU address.
  EXPECT_EQ(opu_standin_device_view(plain, 64), plain);
  opu_mem_free(plain);
  opu_mem_free(cpu);
}

TEST_F(StandinMemory, WithoutStrictModeTheDeviceSeesTheCpuMemory) {
  auto* cpu = static_cast<uint8_t*>(opu_mem_alloc(64, OPU_MEM_FLAG_CACHEABLE));
  EXPECT_EQ(opu_standin_device_view(cpu + 8, 56), cpu + 8);
  // 8 + 56 ends exactly at the 64-byte size, and one more byte leaves the block.
  EXPECT_EQ(opu_standin_device_view(cpu + 8, 57), nullptr);
  int on_stack = 0;
  EXPECT_EQ(opu_standin_device_view(&on_stack, 4), nullptr);
  opu_mem_free(cpu);
}

TEST_F(StandinMemory, SplitModeBlocksFaultOnCpuAccessButCopy) {
  // On a split-address chip the CPU address of a kMem block cannot be accessed, so copies and the
  // device view go through the device's mapping.
  opu_standin_set_chip(OPU_STANDIN_CHIP_Q6);
  auto* dev = static_cast<uint8_t*>(opu_mem_alloc(128, 0));
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(opu_mem_phyaddr(dev), 0u);
  uint8_t src[128], back[128];
  for (int i = 0; i < 128; ++i) src[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(opu_memcpy(dev, src, 128, OPU_MEMCPY_TO_DEVICE), 0);
  EXPECT_EQ(opu_memcpy(back, dev, 128, OPU_MEMCPY_TO_CPU), 0);
  EXPECT_EQ(std::memcmp(back, src, 128), 0);
  auto* view = static_cast<uint8_t*>(opu_standin_device_view(dev, 128));
  ASSERT_NE(view, nullptr);
  EXPECT_NE(view, dev);
  EXPECT_EQ(std::memcmp(view, src, 128), 0);

  // System-memory blocks are filled by their callers through the process address.
  auto* sys = static_cast<uint8_t*>(opu_mem_alloc(32, 0x30001));
  ASSERT_NE(sys, nullptr);
  sys[3] = 7;
  EXPECT_EQ(sys[3], 7);
  EXPECT_NE(opu_mem_phyaddr(sys), 0u);
  opu_mem_free(sys);

  // Accelerator-visible CPU memory stays CPU memory.
  auto* cpu = static_cast<uint8_t*>(opu_cpumem_alloc(16, 0));
  cpu[0] = 1;
  EXPECT_EQ(cpu[0], 1);
  opu_cpumem_free(cpu);

  // The threadsafe style re-executes the test program, which the emulator's
  // child cannot do; the default action of SIGSEGV keeps a sanitizer's
  // handler from turning the fault into an exit.
  GTEST_FLAG_SET(death_test_style, vrt_testing::UnderEmulator() ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);
        dev[5] = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);
        src[0] = *static_cast<volatile uint8_t*>(dev);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  opu_mem_free(dev);
}

// The arena: a child process per case, since the driver reads its settings once.
constexpr uint64_t kArenaBytes = 4u << 20;
// Descriptor 1000 is kArenaFd.
constexpr char kArenaDeviceFile[] = "/proc/self/fd/1000";

vrt_testing::ChildOptions Arena(const char* mb = "4") {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_ARENA_MB"] = mb;
  return options;
}

void ExpectChildPassed(const vrt_testing::ChildResult& r) {
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.out << r.err;
}

// The region [kPhysLow, kPhysLow + size) as the reserved-region device file maps it.
uint8_t* MapRegion(uint64_t size) {
  int fd = open(kArenaDeviceFile, O_RDWR | O_SYNC | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                   static_cast<off_t>(kPhysLow));
  close(fd);
  EXPECT_NE(map, MAP_FAILED);
  return map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
}

TEST(StandinArena, BlocksAreSlicesOfThePhysicalRangeThatTheDeviceFileAliases) {
  ExpectChildPassed(vrt_testing::RunInChild(
      [] {
        const opu_standin_stats before = Stats();
        for (const Kind& kind : {kMem, kCpuMem}) {
          SCOPED_TRACE(kind.name);
          auto* a = static_cast<uint8_t*>(kind.alloc(100, 0));
          auto* b = static_cast<uint8_t*>(kind.alloc(5000, 0));
          EXPECT_TRUE(a != nullptr && b != nullptr);
          if (a == nullptr || b == nullptr) return 1;
          EXPECT_TRUE(AllBytesAre(a, 100, 0xA5));
          const uint64_t pa = opu_mem_phyaddr(a), pb = opu_mem_phyaddr(b);
          EXPECT_EQ(pa % 4096, 0u);
          EXPECT_GE(pa, kPhysLow);
          EXPECT_LE(pb + 5000, kPhysLow + kArenaBytes);
          EXPECT_EQ(opu_mem_phyaddr(b + 4999), pb + 4999);
          uint8_t* region = MapRegion(kArenaBytes);
          if (region == nullptr) return 1;
          region[pb - kPhysLow + 4999] = 0x5C;  // the device writes
          EXPECT_EQ(b[4999], 0x5C);
          a[7] = 0x3E;  // the CPU writes
          EXPECT_EQ(region[pa - kPhysLow + 7], 0x3E);
          EXPECT_EQ(opu_mem_register(pb, 5000), b);
          EXPECT_EQ(opu_mem_unregister(b), 0);
#if defined(__SANITIZE_ADDRESS__)
          // A poisoned gap follows each block; a freed block is poisoned whole.
          EXPECT_FALSE(__asan_address_is_poisoned(b + 4999));
          // The byte after the requested size lies in poisoned memory, in the rest of the block's
          // page and then the gap.
          EXPECT_TRUE(__asan_address_is_poisoned(b + 5000));
          EXPECT_TRUE(__asan_address_is_poisoned(a + 100));
#endif
          kind.free(a);
#if defined(__SANITIZE_ADDRESS__)
          EXPECT_TRUE(__asan_address_is_poisoned(a));
#endif
          kind.free(b);
          munmap(region, kArenaBytes);
        }
        opu_standin_stats s = Stats();
        EXPECT_EQ(s.live_mem_blocks + s.live_cpumem_blocks, 0u);
        // Two allocations for each kind.
        EXPECT_EQ(s.allocs - before.allocs, 4u);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      Arena()));
}

TEST(StandinArena, CopiesReachTheDeviceThroughAnotherMappingOfTheArena) {
  ExpectChildPassed(vrt_testing::RunInChild(
      [] {
        const uint64_t before = Stats().failed_memcpys;
        auto* block = static_cast<uint8_t*>(opu_mem_alloc(64, 0));
        uint8_t* region = MapRegion(kArenaBytes);
        if (block == nullptr || region == nullptr) return 1;
        uint8_t* alias = region + (opu_mem_phyaddr(block) - kPhysLow);
        uint8_t in[64], out[64] = {};
        for (int i = 0; i < 64; ++i) in[i] = static_cast<uint8_t>(i + 1);
        EXPECT_EQ(opu_memcpy(alias, in, 64, OPU_MEMCPY_TO_DEVICE), 0);
        EXPECT_EQ(std::memcmp(block, in, 64), 0);
        EXPECT_EQ(opu_memcpy(out, alias + 8, 56, OPU_MEMCPY_TO_CPU), 0);
        EXPECT_EQ(std::memcmp(out, in + 8, 56), 0);
        // Ranges that leave the mapping, or memory of no mapping of the arena, fail.
        EXPECT_EQ(opu_memcpy(out, region + kArenaBytes - 8, 16, OPU_MEMCPY_TO_CPU), -1);
        EXPECT_EQ(opu_memcpy(out, in, 16, OPU_MEMCPY_TO_CPU), -1);
        // The stand-in's own view of the arena holds blocks only.
        EXPECT_EQ(opu_memcpy(out, block + 4096, 8, OPU_MEMCPY_TO_CPU), -1);
        EXPECT_EQ(Stats().failed_memcpys - before, 3u);
        munmap(region, kArenaBytes);
        opu_mem_free(block);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      Arena()));
}

TEST(StandinArena, AFullArenaFailsTheAllocationAndTakesFreedSlicesBack) {
  ExpectChildPassed(vrt_testing::RunInChild(
      [] {
        // 1 MiB holds 128 slices of a page and its gap.
        const uint64_t failed_before = Stats().failed_allocs;
        std::vector<void*> blocks;
        for (void* p; (p = opu_mem_alloc(4096, 0)) != nullptr;) blocks.push_back(p);
        // Each 4096-byte block takes 8192 physical bytes, its page plus the gap: 1 MiB / 8 KiB =
        // 128.
        EXPECT_EQ(blocks.size(), 128u);
        EXPECT_EQ(Stats().failed_allocs - failed_before, 1u);
        const uint64_t phys = opu_mem_phyaddr(blocks[5]);
        opu_mem_free(blocks[5]);
        void* again = opu_mem_alloc(100, 0);
        // The freed slice is the only free range left, and a 100-byte block needs the same 8192
        // bytes, so first fit gives the same slice.
        EXPECT_EQ(opu_mem_phyaddr(again), phys);
        EXPECT_EQ(again, blocks[5]);
        blocks[5] = again;
        for (void* p : blocks) opu_mem_free(p);
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      Arena("1")));
}

TEST(StandinArena, InvalidSizesAndSplitChipsKeepHostBlocks) {
  struct Case {
    const char* mb;
    const char* chip;
    bool reported;
  };
  // 1793 is above the 1792-MiB bound and "0x10" is refused; both are reported. "0" and a
  // split-address chip leave no arena and print nothing. In every case no arena descriptor exists
  // and host blocks still work.
  for (const Case& c : {Case{"1793", "R31", true}, Case{"0x10", "R31", true},
                        Case{"0", "R31", false}, Case{"4", "Q6", false}}) {
    SCOPED_TRACE(c.mb);
    vrt_testing::ChildOptions options = Arena(c.mb);
    options.set_env["OPU_STANDIN_CHIP"] = c.chip;
    const vrt_testing::ChildResult r = vrt_testing::RunInChild(
        [] {
          void* p = opu_cpumem_alloc(64, 0);
          const bool no_arena = access(kArenaDeviceFile, F_OK) != 0;
          opu_cpumem_free(p);
          return p != nullptr && no_arena ? 0 : 1;
        },
        options);
    ExpectChildPassed(r);
    EXPECT_EQ(r.err.find("OPU_STANDIN_ARENA_MB") != std::string::npos, c.reported) << r.err;
  }
}

// The accelerator memory is finite: a block that does not fit in what is
// left fails at once, without touching host memory.
TEST_F(StandinMemory, BlocksAboveTheCapacityFailAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  // The request fails at the capacity check, before any host memory is taken, which is why it
  // returns quickly.
  EXPECT_EQ(opu_mem_alloc(0xFFFFFFFFu, 0), nullptr) << "above the default 1024 MiB";
  EXPECT_EQ(opu_cpumem_alloc(0xFFFFFFFFu, 0), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Stats().failed_allocs, 2u);
}

// The capacity is read once per process: set in a child that has not used
// the driver yet. Both kinds of block count, and freeing makes room again.
TEST(StandinMemorySetting, CapacityCountsEveryLiveBlock) {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_MEMORY_MB"] = "1";
  const auto r = vrt_testing::RunInChild(
      [] {
        // 1 MiB is 256 pages. This block takes 128 of them.
        void* half = opu_mem_alloc(512 * 1024, 0);
        // 520092 bytes round up to 127 pages, which leaves one page free.
        void* rest = opu_cpumem_alloc(512 * 1024 - 4096 - 100, 0);  // whole pages count
        // 4097 bytes need two pages.
        const bool over = opu_mem_alloc(4097, 0) == nullptr;
        void* page = opu_mem_alloc(1, 0);  // exactly what is left
        const bool full = opu_mem_alloc(1, 0) == nullptr && opu_cpumem_alloc(1, 0) == nullptr;
        opu_mem_free(half);
        // Freeing the 128-page block makes room for it again.
        void* again = opu_mem_alloc(512 * 1024, 0);
        const bool freed_makes_room = again != nullptr;
        opu_mem_free(again);
        opu_mem_free(page);
        opu_cpumem_free(rest);
        return half != nullptr && rest != nullptr && over && page != nullptr && full &&
                       freed_makes_room
                   ? 0
                   : 1;
      },
      options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(StandinMemorySetting, InvalidCapacityIsReportedAndTheDefaultKept) {
  for (const char* value : {"0", "-5", "lots", "", "0x10"}) {
    SCOPED_TRACE(value);
    vrt_testing::ChildOptions options;
    options.set_env["OPU_STANDIN_MEMORY_MB"] = value;
    const auto r = vrt_testing::RunInChild(
        [] {
          // Each invalid value is reported and the default is kept, so 32 MiB fits.
          void* block = opu_mem_alloc(32u << 20, 0);  // above every value tried
          const bool ok = block != nullptr;
          opu_mem_free(block);
          return ok ? 0 : 1;
        },
        options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("OPU_STANDIN_MEMORY_MB"), std::string::npos) << r.err;
  }
}

}  // namespace
