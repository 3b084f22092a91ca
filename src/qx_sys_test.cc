/*
 * Tests the qxSys memory calls against the opu_standin_ driver hooks. Allocation rounds sizes up
 * to 16 and records the physical address. A bad argument fails with a logged message and leaves
 * the caller's record untouched. Flushes reach only cacheable memory, and a write or a read
 * flushes the whole block. Blocks are allocated through the fixture and freed in TearDown. The
 * flush records and stats that SetUp and TearDown reset are read back for checking, and messages
 * are checked by capturing stderr at verbose logging.
 */
#include "qx_sys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cnn_intf.h"
#include "opu_standin.h"
#include "support/capture.h"
#include "vantolog/logging.h"

namespace {

using vrt_testing::CaptureStderr;

class QxSysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opu_standin_reset();
    rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
  }
  void TearDown() override {
    for (qxSysMem& m : blocks_) qxSysFreeMem(&m);
    opu_standin_reset();
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
  // The record is appended to the deque before the call, so the returned reference stays valid as
  // more blocks are added. A failed allocation counts as a test failure, but its zero-filled
  // record is still returned and freed later.
  qxSysMem& Alloc(uint32_t size, bool cached) {
    blocks_.push_back({});
    qxSysMem& m = blocks_.back();
    EXPECT_EQ(cached ? qxSysAllocCachedMem(&m, size) : qxSysAllocMem(&m, size), 0);
    return m;
  }
  // Reads at most 16 flush records. The min keeps the vector within the 16 filled slots even if a
  // larger count is reported.
  static std::vector<opu_standin_flush_record> Flushes() {
    std::vector<opu_standin_flush_record> out(16);
    out.resize(std::min<size_t>(opu_standin_flush_records(out.data(), out.size()), 16));
    return out;
  }

  std::deque<qxSysMem> blocks_;  // stable references
};

TEST_F(QxSysTest, SizesAreRoundedTo16) {
  // Each size maps to the next multiple of 16, e.g. 17 becomes 32 and 4095 becomes 4096, and both
  // allocators must agree.
  struct Case {
    uint32_t size;
    uint32_t mem_size;
  } cases[] = {{1, 16}, {16, 16}, {17, 32}, {4095, 4096}};
  for (const Case& c : cases) {
    for (bool cached : {false, true}) {
      qxSysMem& m = Alloc(c.size, cached);
      EXPECT_EQ(m.memSize, c.mem_size);
      EXPECT_NE(m.virtAddr, nullptr);
      // The recorded physical address must match what the driver reports for the virtual one, and
      // cacheability follows the allocator used.
      EXPECT_EQ(m.physAddr, opu_mem_phyaddr(m.virtAddr));
      EXPECT_NE(m.physAddr, 0u);
      EXPECT_EQ(opu_mem_is_cacheable(m.virtAddr), cached ? 1 : 0);
    }
  }
}

TEST_F(QxSysTest, BadAllocationArguments) {
  struct Case {
    qxSysMem* mem;
    uint32_t size;
    const char* text;
  };
  // Filled with recognizable values (physAddr 7, virtAddr pointing to itself, memSize 9) so the
  // test can check that rejected calls write nothing into it.
  qxSysMem m = {7, &m, 9};
  // 2^31 - 4096 = 2147479552 is the largest accepted size, so 2147479553 is the first rejected
  // one, and 0xFFFFFFFF covers the top of the range.
  const Case cases[] = {
      {nullptr, 16, "mem is null pointer"},
      {&m, 0, "The alloced memory size should be greater than 0"},
      {&m, 2147479553u, "The alloced memory size should be less than 2^31 - 4096"},
      {&m, 0xFFFFFFFFu, "The alloced memory size should be less than 2^31 - 4096"},
  };
  for (const Case& c : cases) {
    // Both allocators share the same argument checks and messages.
    for (auto fn : {qxSysAllocMem, qxSysAllocCachedMem}) {
      std::string err = CaptureStderr([&] { EXPECT_EQ(fn(c.mem, c.size), QX_SYS_STATUS_BAD_ARGUMENT); });
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
  }
  EXPECT_EQ(m.physAddr, 7u);
  EXPECT_EQ(m.memSize, 9u);
}

TEST_F(QxSysTest, LargestSizePassesTheChecks) {
  // With allocations above 1 << 20 made to fail, the largest legal size passes validation and then
  // fails in the allocator. The test sees NO_MEMORY rather than BAD_ARGUMENT.
  opu_standin_fail_alloc_above(1 << 20);
  qxSysMem m = {1, nullptr, 2};
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxSysAllocCachedMem(&m, 2147479552u), QX_SYS_STATUS_NO_MEMORY); });
  EXPECT_NE(err.find("Allocate memory failed, size:2147479552"), std::string::npos) << err;
  EXPECT_EQ(m.physAddr, 1u) << "a failed allocation leaves the record";
  EXPECT_EQ(m.memSize, 2u);
}

TEST_F(QxSysTest, FlushFlagsAndCacheability) {
  qxSysMem& cached = Alloc(100, true);
  qxSysMem& plain = Alloc(100, false);
  opu_standin_clear_records();
  // Only flags 1 and 2 are accepted. 0, 3 and -1 are rejected before any flush is recorded.
  for (int flag : {0, 3, -1}) {
    std::string err = CaptureStderr(
        [&] { EXPECT_EQ(qxSysFlushMem(&cached, flag), QX_SYS_STATUS_BAD_ARGUMENT); });
    EXPECT_NE(err.find("invalid flag"), std::string::npos);
  }
  // Flushing non-cacheable memory returns 0 and only logs.
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxSysFlushMem(&plain, 1), 0); });
  EXPECT_NE(err.find("memory is noncachable, ignore flush operation"), std::string::npos);
  EXPECT_EQ(qxSysFlushMem(nullptr, 1), QX_SYS_STATUS_BAD_ARGUMENT);
  EXPECT_TRUE(Flushes().empty());

  EXPECT_EQ(qxSysFlushMem(&cached, 2), 0);
  EXPECT_EQ(qxSysFlushMem(&cached, 1), 0);
  // A zero-size copy of the cached record returns 0 without recording a flush, so only the two
  // flushes above appear.
  qxSysMem empty = cached;
  empty.memSize = 0;
  EXPECT_EQ(qxSysFlushMem(&empty, 2), 0);
  auto f = Flushes();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].addr, cached.virtAddr);
  // The 100-byte request was allocated as 112 bytes, and the flush covers the whole allocated
  // size.
  EXPECT_EQ(f[0].size, 112u);
  EXPECT_EQ(f[0].op, 2u);
  EXPECT_EQ(f[1].op, 1u);
}

TEST_F(QxSysTest, WriteAndReadKeepTheWholeBlockCoherent) {
  qxSysMem& m = Alloc(1 << 20, true);
  opu_standin_clear_records();
  std::vector<uint8_t> src(m.memSize, 0x5A);
  EXPECT_EQ(qxSysWriteMem(&m, src.data(), m.memSize), 0);
  // The range in the message is (0, memSize], here 1048576, so one byte past the block is
  // rejected.
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxSysWriteMem(&m, src.data(), m.memSize + 1), QX_SYS_STATUS_BAD_ARGUMENT); });
  EXPECT_NE(err.find("size is out of range (0, 1048576]"), std::string::npos) << err;
  uint8_t four[4] = {};
  EXPECT_EQ(qxSysReadMem(four, &m, 4), 0);
  EXPECT_EQ(four[3], 0x5A);
  // The valid write recorded one flush with op 2 and the 4-byte read one with op 1. The rejected
  // write recorded none.
  auto f = Flushes();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].op, 2u);
  EXPECT_EQ(f[1].op, 1u);
  EXPECT_EQ(f[1].size, 1u << 20) << "the whole block, not the bytes read";

  // Each null pointer and zero size is rejected with its own message, in both directions.
  struct Case {
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {[&] { return qxSysWriteMem(nullptr, src.data(), 1); }, "dest is null pointer"},
      {[&] { return qxSysWriteMem(&m, nullptr, 1); }, "src is null pointer"},
      {[&] { return qxSysWriteMem(&m, src.data(), 0); }, "size is out of range (0, 1048576]"},
      {[&] { return qxSysReadMem(nullptr, &m, 1); }, "dest is null pointer"},
      {[&] { return qxSysReadMem(four, nullptr, 1); }, "src is null pointer"},
      {[&] { return qxSysReadMem(four, &m, 0); }, "size is out of range (0, 1048576]"},
  };
  for (const Case& c : cases) {
    err = CaptureStderr([&] { EXPECT_EQ(c.call(), QX_SYS_STATUS_BAD_ARGUMENT); });
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }

  qxSysMem& plain = Alloc(64, false);
  opu_standin_clear_records();
  EXPECT_EQ(qxSysWriteMem(&plain, src.data(), 64), 0);
  EXPECT_EQ(qxSysReadMem(four, &plain, 4), 0);
  EXPECT_TRUE(Flushes().empty()) << "no maintenance on non-cacheable memory";
}

TEST_F(QxSysTest, FreeClearsTheRecord) {
  qxSysMem m = {};
  ASSERT_EQ(qxSysAllocMem(&m, 32), 0);
  EXPECT_EQ(qxSysFreeMem(&m), 0);
  EXPECT_EQ(m.virtAddr, nullptr);
  EXPECT_EQ(m.physAddr, 0u);
  EXPECT_EQ(m.memSize, 0u);
  EXPECT_EQ(qxSysFreeMem(&m), 0) << "a second free passes a null address and succeeds";
  EXPECT_EQ(qxSysFreeMem(nullptr), QX_SYS_STATUS_BAD_ARGUMENT);
}

TEST_F(QxSysTest, RegisterMapsADeviceRange) {
  qxSysMem& block = Alloc(256, false);
  // The range starts 16 bytes into an allocated block, so the mapped address can be checked
  // against the block's virtual address plus 16.
  qxSysMem r = {block.physAddr + 16, nullptr, 64};
  ASSERT_EQ(qxSysRegisterMem(&r), 0);
  EXPECT_EQ(r.virtAddr, static_cast<uint8_t*>(block.virtAddr) + 16);
  opu_standin_stats s;
  opu_standin_get_stats(&s);
  EXPECT_EQ(s.live_registrations, 1u);
  EXPECT_EQ(qxSysUnregisterMem(&r), 0);
  EXPECT_NE(r.virtAddr, nullptr) << "the record stays";
  opu_standin_get_stats(&s);
  EXPECT_EQ(s.live_registrations, 0u);

  // Registering physical address 0x10 fails and must leave virtAddr as it was.
  qxSysMem bad = {0x10, &bad, 64};
  EXPECT_EQ(qxSysRegisterMem(&bad), QX_SYS_STATUS_REGISTER_FAILED);
  EXPECT_EQ(bad.virtAddr, &bad);
  // With memSize 0 the size check reports BAD_ARGUMENT instead of REGISTER_FAILED.
  bad.memSize = 0;
  std::string err = CaptureStderr([&] { EXPECT_EQ(qxSysRegisterMem(&bad), QX_SYS_STATUS_BAD_ARGUMENT); });
  EXPECT_NE(err.find("mem size should greater than 0"), std::string::npos);
  EXPECT_EQ(qxSysRegisterMem(nullptr), QX_SYS_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(qxSysUnregisterMem(nullptr), QX_SYS_STATUS_BAD_ARGUMENT);
}

}  // namespace
