/*
 * Exercises the code cache through its C entry points: recording against the byte limit, lookup by
 * the five-word key, dropping entries by slot or all at once, and the running total after a failed
 * append. Each test starts from zeroed hook_stats and the configuration built by CountingConfig,
 * and sets the limit by storing into qxrt_code_cache_limit directly. TearDown drops the whole
 * cache so entries and totals do not carry into the next test. Block takes real accelerator memory
 * for entries the cache owns, so their release shows up in hook_stats.opu_frees.
 */
#include "core/code_cache.h"

#include <string>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "core/test_util.h"
#include "gtest/gtest.h"
#include "opu_standin.h"
#include "support/capture.h"

namespace {

using qxrt_test::CountingConfig;
using qxrt_test::hook_stats;
using vrt_testing::CaptureStdout;

class CodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_stats = {};
    qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  }
  void TearDown() override { qxrtInternalCleanAllCodeCache(); }
  static void SetLimit(uint32_t bytes) { qxrt_code_cache_limit.store(bytes); }
  static uint32_t Total() {
    uint32_t total = 0;
    EXPECT_EQ(qxrtInternalGetCodeCacheSize(&total), qxrtSuccess);
    return total;
  }
  static void* Block() {
    void* block = nullptr;
    EXPECT_EQ(qxrtInternalDeviceMalloc(&block, 64, 0, QXRT_POOL_NONE), qxrtSuccess);
    return block;
  }
};

TEST_F(CodeCacheTest, LimitTest) {
  const uint32_t key[5] = {1, 2, 3, 4, 5};
  int code = 0;
  // The test expects the limit to be 0 here: size 1 gives total + size = 1, which exceeds 0 and is
  // refused, while size 0 gives 0, which does not exceed 0, so that record is stored.
  EXPECT_EQ(qxrtInternalRecordCodeCache(&code, 1, key, 0), qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(qxrtInternalRecordCodeCache(&code, 0, key, 0), qxrtSuccess);
  void* found = nullptr;
  // 77 is a sentinel; a hit must overwrite it with the stored size 0.
  uint32_t size = 77;
  qxrtInternalSearchCodeCache(&found, &size, key);
  EXPECT_EQ(found, &code);
  EXPECT_EQ(size, 0u);
  SetLimit(1024);
  // The three records below share this key, so acceptance depends only on the running total.
  const uint32_t k2[5] = {2};
  ASSERT_EQ(qxrtInternalRecordCodeCache(&code, 1000, k2, 0), qxrtSuccess);
  // With 1000 already counted, 1000 + 25 = 1025 exceeds 1024 and is refused, while 1000 + 24 =
  // 1024 equals the limit and is accepted, bringing the total to exactly 1024.
  EXPECT_EQ(qxrtInternalRecordCodeCache(&code, 25, k2, 0), qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(qxrtInternalRecordCodeCache(&code, 24, k2, 0), qxrtSuccess);
  EXPECT_EQ(Total(), 1024u);
  // total + size wraps in 32 bits: still refused.
  EXPECT_EQ(qxrtInternalRecordCodeCache(&code, 0xFFFFFFFFu, k2, 0), qxrtErrorMemoryAllocationFail);
}

TEST_F(CodeCacheTest, KeysDifferingInWordFourAndSearchOrder) {
  SetLimit(1 << 20);
  // The two keys differ only in the last word, so a lookup must compare all five words to tell
  // them apart.
  const uint32_t a[5] = {3, 1, 1, 1, 1};
  const uint32_t b[5] = {3, 1, 1, 1, 2};
  int ca = 0, cb = 0;
  // Log level 1 turns on the size info lines; the pattern checks the running total 10 and then 30
  // with nothing after, and the level goes back to 0 so later output stays quiet.
  qxrt_log_level.store(1);
  const std::string out = CaptureStdout([&] {
    ASSERT_EQ(qxrtInternalRecordCodeCache(&ca, 10, a, 0), qxrtSuccess);
    ASSERT_EQ(qxrtInternalRecordCodeCache(&cb, 20, b, 0), qxrtSuccess);
  });
  qxrt_log_level.store(0);
  EXPECT_TRUE(qxrt_test::Matches(out, "\\) code cache size increased to 10\n.*\\) code cache size "
                                      "increased to 30\n$"))
      << out;
  void* found = nullptr;
  uint32_t size = 0;
  qxrtInternalSearchCodeCache(&found, &size, b);
  EXPECT_EQ(found, &cb);
  EXPECT_EQ(size, 20u);
  qxrtInternalSearchCodeCache(&found, &size, a);
  EXPECT_EQ(found, &ca);
  const uint32_t missing[5] = {3, 1, 1, 1, 3};
  // A miss must write NULL to found and leave this 5 untouched.
  size = 5;
  qxrtInternalSearchCodeCache(&found, &size, missing);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(size, 5u);
}

TEST_F(CodeCacheTest, CleanBySlotDropsAdjacentEntriesAndReleasesOwnedOnly) {
  SetLimit(1 << 20);
  void* owned1 = Block();
  void* owned2 = Block();
  int unowned = 0, other = 0;
  // The three slot-3 entries are recorded one after another behind a slot-4 entry, so cleaning
  // slot 3 has to remove consecutive matches and keep the entry in front.
  const uint32_t k3a[5] = {3, 0, 0, 0, 1}, k3b[5] = {3, 0, 0, 0, 2}, k3c[5] = {3, 0, 0, 0, 3};
  const uint32_t k4[5] = {4, 0, 0, 0, 1};
  ASSERT_EQ(qxrtInternalRecordCodeCache(&other, 7, k4, 0), qxrtSuccess);
  ASSERT_EQ(qxrtInternalRecordCodeCache(owned1, 100, k3a, 1), qxrtSuccess);
  ASSERT_EQ(qxrtInternalRecordCodeCache(&unowned, 50, k3b, 0), qxrtSuccess);
  ASSERT_EQ(qxrtInternalRecordCodeCache(owned2, 200, k3c, 1), qxrtSuccess);
  qxrt_log_level.store(1);
  const std::string out = CaptureStdout([] { qxrtInternalCleanCodeCacheByQxmId(3); });
  qxrt_log_level.store(0);
  EXPECT_EQ(qxrt_test::Count(out, "code cache size DEcreased to"), 2u) << out;
  EXPECT_EQ(Total(), 7u);  // every dropped entry left the total
  EXPECT_EQ(hook_stats.opu_frees, 2);  // the two owned blocks (unpooled) went back to the driver
  // found starts non-null (its own address), so each miss below must actively write NULL.
  void* found = &found;
  uint32_t size = 0;
  for (const uint32_t* key : {k3a, k3b, k3c}) {
    qxrtInternalSearchCodeCache(&found, &size, key);
    EXPECT_EQ(found, nullptr);
  }
  qxrtInternalSearchCodeCache(&found, &size, k4);
  EXPECT_EQ(found, &other);
}

TEST_F(CodeCacheTest, CleanAllResetsTotal) {
  SetLimit(1 << 20);
  const uint32_t key[5] = {9};
  void* owned = Block();
  ASSERT_EQ(qxrtInternalRecordCodeCache(owned, 300, key, 1), qxrtSuccess);
  EXPECT_EQ(qxrtInternalCleanAllCodeCache(), qxrtSuccess);
  EXPECT_EQ(Total(), 0u);
  // After the cache is dropped it counts as not initialised, and the next record recreates it.
  EXPECT_EQ(qxrtInternalCleanAllCodeCache(), qxrtSuccess);  // not initialised: nothing to do
  ASSERT_EQ(qxrtInternalRecordCodeCache(owned, 300, key, 0), qxrtSuccess);  // recreated
}

TEST_F(CodeCacheTest, FailedAppendLeavesTotalUnchanged) {
  SetLimit(1 << 20);
  // Fill the first 64 entries so that the next record must grow the array.
  int code = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t key[5] = {i};
    ASSERT_EQ(qxrtInternalRecordCodeCache(&code, 1, key, 0), qxrtSuccess);
  }
  // The test relies on the cache growing its array through the host malloc hook; with every malloc
  // returning NULL, the 65th record cannot grow it.
  qxrt_memory_hook_t failing = {};
  failing.malloc_fn = [](size_t) -> void* { return nullptr; };
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&failing), qxrtSuccess);
  const uint32_t key[5] = {100};
  vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalRecordCodeCache(&code, 5, key, 0), qxrtErrorMemoryAllocationFail);
  });
  // Setting the hook again with a null malloc_fn refills it with the C library's malloc.
  failing.malloc_fn = nullptr;
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&failing), qxrtSuccess);
  // The 64 one-byte entries remain and the refused 5 bytes were not added.
  EXPECT_EQ(Total(), 64u);
}

}  // namespace
