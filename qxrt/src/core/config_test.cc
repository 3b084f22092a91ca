/*
 * Checks the process-wide configuration: start-up defaults, the refusal of NULL, the
 * once-per-process pooling choice, how the march decides the unified address space, refilling of
 * null hooks, the march helpers and the lock. It also covers the environment switches, the timed
 * driver calls, the probe for running function calls and the host-memory hooks. Tests that need a
 * particular environment at configuration time run in a child process through ConfigureInChild, so
 * setenv calls and the one-way flags never reach the parent. The child's exit code carries the
 * verdict, with 100 reserved for a failed configuration call.
 */
#include "core/config.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "core/report.h"
#include "core/test_util.h"
#include "gtest/gtest.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

using qxrt_test::CountingConfig;
using qxrt_test::Matches;
using qxrt_test::ReportPattern;
using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;
using vrt_testing::ChildOptions;
using vrt_testing::RunInChild;

// Expects that no configuration call has run yet: the values come from the static initialisers and
// the start-up constructor.
TEST(GlobalConfigTest, DefaultsAfterStartUp) {
  EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_UNKNOWN);
  EXPECT_TRUE(qxrt::UnifiedAddressSpace());
  EXPECT_TRUE(qxrt::UseMemoryPool());
  EXPECT_EQ(qxrt::FreeMemCacheAfterUnusedTimes(), 64u);
  EXPECT_EQ(qxrt_global_config.opu_mem_alloc_fn, &opu_mem_alloc);
  EXPECT_EQ(qxrt_memory_hook.malloc_fn, &malloc);
  EXPECT_EQ(qxrt_config_is_set.load(), 0);
}

TEST(GlobalConfigTest, NullIsRefusedWithReport) {
  const std::string err = CaptureStderr([] {
    EXPECT_EQ(qxrtSetGlobalConfig(nullptr), qxrtErrorMemoryOverflow);
    EXPECT_EQ(qxrtSetGlobalMemoryHook(nullptr), qxrtErrorMemoryOverflow);
  });
  // Each refusal writes exactly one report to stderr, in call order, and nothing else.
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorMemoryOverflow") +
                               ReportPattern("qxrtErrorMemoryOverflow") + "$"))
      << err;
  // A refused NULL does not mark the process as configured.
  EXPECT_EQ(qxrt_config_is_set.load(), 0);
}

TEST(GlobalConfigTest, PoolingIsChosenOnce) {
  // Judging by the checks that follow, the arguments are march, pool byte and unused-times count.
  qxrt_global_config_t config = CountingConfig(QXRT_MARCH_Q5A, 0, 5);
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);  // the first call may switch pooling off
  EXPECT_FALSE(qxrt::UseMemoryPool());
  config = CountingConfig(QXRT_MARCH_Q6, 1, 9);
  const std::string err =
      CaptureStderr([&] { EXPECT_EQ(qxrtSetGlobalConfig(&config), qxrtErrorInvalidConfig); });
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorInvalidConfig") + "$")) << err;
  // The check comes before any store, so the refused call changes nothing: march Q5A, count 5 and
  // pooling off remain.
  EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_Q5A);  // the first configuration stays
  EXPECT_EQ(qxrt::FreeMemCacheAfterUnusedTimes(), 5u);
  EXPECT_FALSE(qxrt::UseMemoryPool());
  // Any byte other than the first one's counts as different, also 2 after 1.
  config = CountingConfig(QXRT_MARCH_Q6, 0, 9);
  EXPECT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  EXPECT_EQ(qxrt::FreeMemCacheAfterUnusedTimes(), 9u);
}

TEST(GlobalConfigTest, PoolByteIsComparedExactly) {
  qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31, 1);
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  // 2 and the stored 1 are both non-zero but differ as bytes, and that difference alone is
  // refused.
  config.use_memory_pool = 2;
  CaptureStderr([&] { EXPECT_EQ(qxrtSetGlobalConfig(&config), qxrtErrorInvalidConfig); });
}

TEST(GlobalConfigTest, MarchDecidesUnifiedAddressSpace) {
  struct Case {
    uint32_t march;
    bool unified;
  } cases[] = {{QXRT_MARCH_Q6, false}, {QXRT_MARCH_R31, true},     {QXRT_MARCH_Q5, true},
               {QXRT_MARCH_Q5A, true}, {QXRT_MARCH_UNKNOWN, true}, {0x414243, false}};
  for (const Case& c : cases) {
    qxrt_global_config_t config = CountingConfig(c.march);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
    EXPECT_EQ(qxrt::UnifiedAddressSpace(), c.unified) << std::hex << c.march;
    // The march is stored as given, even when it is not a known one.
    EXPECT_EQ(qxrtInternalGetMarch(), c.march);
  }
}

TEST(GlobalConfigTest, NullHooksBecomeDriverFunctions) {
  // A zeroed record leaves all five hooks null.
  qxrt_global_config_t config = {};
  config.march = QXRT_MARCH_R31;
  config.use_memory_pool = 1;
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  EXPECT_EQ(qxrt_global_config.opu_mem_alloc_fn, &opu_mem_alloc);
  EXPECT_EQ(qxrt_global_config.opu_cpumem_alloc_fn, &opu_cpumem_alloc);
  EXPECT_EQ(qxrt_global_config.opu_mem_free_fn, &opu_mem_free);
  EXPECT_EQ(qxrt_global_config.opu_cpumem_free_fn, &opu_cpumem_free);
  EXPECT_EQ(qxrt_global_config.opu_memcpy_fn, &opu_memcpy);
  EXPECT_EQ(qxrt_config_is_set.load(), 1);
}

TEST(GlobalConfigTest, MarchHelpers) {
  EXPECT_EQ(qxrtInternalSetMarchIfUnknown(QXRT_MARCH_Q5), QXRT_MARCH_UNKNOWN);
  EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_Q5);
  // The second call finds Q5, leaves it and returns it.
  EXPECT_EQ(qxrtInternalSetMarchIfUnknown(QXRT_MARCH_R31), QXRT_MARCH_Q5);
  EXPECT_EQ(qxrtInternalGetMarch(), QXRT_MARCH_Q5);
}

TEST(GlobalConfigTest, SplitAddressSwitchForTestsSurvivesConfiguration) {
  // The forced split must override R31 and survive the configuration call; clearing it lets the
  // march decide again.
  qxrtInternalSetSplitAddressSpaceForTest(1);
  EXPECT_FALSE(qxrt::UnifiedAddressSpace());
  qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  EXPECT_FALSE(qxrt::UnifiedAddressSpace());
  qxrtInternalSetSplitAddressSpaceForTest(0);
  EXPECT_TRUE(qxrt::UnifiedAddressSpace());
}

TEST(GlobalConfigTest, ConfigLock) {
  // Uncontended lock and unlock both return 0.
  EXPECT_EQ(qxrtInternalLockGlobalConfig(), 0);
  EXPECT_EQ(qxrtInternalUnlockGlobalConfig(), 0);
}

// Runs qxrtSetGlobalConfig in a child with the environment; the child's exit
// code is what check returns.
vrt_testing::ChildResult ConfigureInChild(const std::map<std::string, std::string>& env,
                                          const std::function<int()>& check) {
  ChildOptions options;
  // The environment applies to the child only.
  options.set_env = env;
  return RunInChild(
      [&] {
        qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
        // 100 keeps a failed configuration apart from the check's own 1.
        if (qxrtSetGlobalConfig(&config) != qxrtSuccess) return 100;
        return check();
      },
      options);
}

TEST(GlobalConfigEnvTest, CodeCacheSize) {
  struct Case {
    const char* value;
    uint32_t limit;
  } cases[] = {{"1024", 1048576},  {"4194303", 4294966272u}, {"4194304", 0}, {"4195328", 0},
               {"abc", 0},         {"-1", 0},                {"0", 0},       {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    const auto result = ConfigureInChild({{"QXRT_CODE_CACHE_SIZE", c.value}}, [&] {
      return qxrt::CodeCacheLimit() == c.limit ? 0 : 1;
    });
    EXPECT_TRUE(result.exited && result.exit_code == 0) << c.value << result.err;
  }
}

TEST(GlobalConfigEnvTest, TimingThreshold) {
  struct Case {
    const char* value;
    uint64_t threshold;
    bool invalid;
  } cases[] = {{"0x100", 256, false}, {"010", 8, false},  {"1000", 1000, false},
               {"-5", 7, true},       {"xyz", 7, true},   {"99999999999999999999", 7, true}};
  for (const Case& c : cases) {
    const auto result = ConfigureInChild({}, [&] {
      // The preset 7 shows whether an invalid value kept the old threshold; the variable is set
      // after start-up, so only the re-read in qxrtSetGlobalConfig sees it.
      qxrt_opu_mem_time_threshold_us.store(7);
      setenv("QXRT_TIME_US_OPU_MEM", c.value, 1);
      qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
      if (qxrtSetGlobalConfig(&config) != qxrtSuccess) return 100;
      return qxrt_opu_mem_time_threshold_us.load() == c.threshold ? 0 : 1;
    });
    ASSERT_TRUE(result.exited) << c.value;
    EXPECT_EQ(result.exit_code, 0) << c.value;
    if (c.invalid) {
      EXPECT_TRUE(Matches(result.err, "\\[QXRT ERROR\\] .*\\)  Invalid value to "
                                      "QXRT_TIME_US_OPU_MEM\n$"))
          << result.err;
    } else {
      // Valid values write nothing to stderr; the info line needs log level 1.
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST(GlobalConfigEnvTest, TimingThresholdInfoLine) {
  const auto result = ConfigureInChild({{"QXRT_TIME_US_OPU_MEM", "0x100"}}, [] {
    // Log level 1 enables the info line, which prints "0x100" as 256.
    qxrt_log_level.store(1);
    qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
    return qxrtSetGlobalConfig(&config) == qxrtSuccess ? 0 : 1;
  });
  EXPECT_TRUE(Matches(result.out,
                      "\\[qxrt info\\] .*\\) Will hook opu_mem_alloc/opucpu_mem_alloc/opu_mem_free/"
                      "opucpu_mem_free\\(\\) for timing. Will warn if any of them takes more than "
                      "256 us\n$"))
      << result.out;
}

TEST(GlobalConfigEnvTest, SwitchesAreExactAndOneWay) {
  // The three flags are packed into the exit code as bits: cacheable 1, heap cacheable 2,
  // protection 4.
  auto flags = [] {
    return qxrt::OpuMemCacheable() * 1 + qxrt::HeapCacheable() * 2 + qxrt::MemoryProtect() * 4;
  };
  // Defaults: cacheable, heap not cacheable, protection on.
  EXPECT_EQ(ConfigureInChild({}, flags).exit_code, 1 + 4);
  // Uppercase or mixed-case text does not match the exact comparison, so the defaults 1 + 4
  // remain.
  EXPECT_EQ(ConfigureInChild({{"QXRT_CACHEABLE", "FALSE"},
                              {"QXRT_HEAP_CACHEABLE", "TRUE"},
                              {"QXRT_MEMORY_PROTECT", "False"}},
                             flags)
                .exit_code,
            1 + 4);
  // The child is configured with all three switches moved; it then removes or reverses them and
  // configures again, but the flags never move back, leaving only heap cacheable and giving 2.
  EXPECT_EQ(ConfigureInChild({{"QXRT_CACHEABLE", "false"},
                              {"QXRT_HEAP_CACHEABLE", "true"},
                              {"QXRT_MEMORY_PROTECT", "false"}},
                             [&] {
                               unsetenv("QXRT_CACHEABLE");
                               unsetenv("QXRT_HEAP_CACHEABLE");
                               setenv("QXRT_MEMORY_PROTECT", "true", 1);
                               qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
                               if (qxrtSetGlobalConfig(&config) != qxrtSuccess) return 100;
                               return flags();
                             })
                .exit_code,
            2);
}

TEST(TimedHookTest, SlowCallsArePrinted) {
  const auto result = ConfigureInChild({{"QXRT_TIME_US_OPU_MEM", "1000"}}, [] {
    // The test expects this delay to push each of the four calls past the 1000 us threshold.
    qxrt_test::hook_stats.delay_us = 2000;
    void* block = qxrtInternalRawOpuMemAlloc(64, 1);
    qxrtInternalRawOpuMemFree(block);
    void* cpu = qxrtInternalRawOpuCpuMemAlloc(32, 0);
    qxrtInternalRawOpuCpuMemFree(cpu);
    return block != nullptr && cpu != nullptr ? 0 : 1;
  });
  ASSERT_EQ(result.exit_code, 0);
  // Three decimals come from the %.3f format of the message.
  const std::string num = "[0-9]+\\.[0-9]{3}";
  EXPECT_TRUE(Matches(result.out,
                      "^The time of opu_mem_alloc\\(\\) is above the threshold 1000 us: time=" +
                          num + "us, size=64, flag=1, addr=[1-9][0-9]*\n"
                          "The time of opu_mem_free\\(\\) is above the threshold 1000 us: time=" +
                          num + "us, addr=[1-9][0-9]*\n"
                          "The time of opu_cpumem_alloc\\(\\) is above the threshold 1000 us: time=" +
                          num + "us, size=32, flag=0, addr=[1-9][0-9]*\n"
                          "The time of opu_cpumem_free\\(\\) is above the threshold 1000 us: time=" +
                          num + "us, addr=[1-9][0-9]*\n$"))
      << result.out;
}

TEST(TimedHookTest, FastCallsAndTimingOffPrintNothing) {
  // With a threshold of 0 the calls are made without timing, so even slow calls print nothing.
  const auto result = ConfigureInChild({{"QXRT_TIME_US_OPU_MEM", "0"}}, [] {
    qxrt_test::hook_stats.delay_us = 2000;
    qxrtInternalRawOpuMemFree(qxrtInternalRawOpuMemAlloc(64, 1));
    return 0;
  });
  EXPECT_EQ(result.out, "");
}

TEST(ProbeTest, FoundOnlyWithTheExtensionLibrary) {
  // This test binary does not link the extension library.
  qxrtInternalProbeFcRunning();
  EXPECT_EQ(qxrt_opu_core_is_fc_running.load(), nullptr);
  // The extension library sits beside the driver.
  Dl_info info = {};
  // dladdr finds the file holding opu_mem_alloc, whose directory is used to locate the extension
  // library.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&opu_mem_alloc), &info), 0);
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/') + 1) + "libcnn_intf_ext.so";
  // RTLD_GLOBAL puts the library in the global scope that the probe searches.
  void* ext = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(ext, nullptr) << dlerror();
  qxrtInternalProbeFcRunning();
  EXPECT_NE(qxrt_opu_core_is_fc_running.load(), nullptr);
}

// Counts calls made through the hook.
int hook_mallocs = 0;
void* CountingMalloc(size_t size) {
  ++hook_mallocs;
  return malloc(size);
}

TEST(MemoryHookTest, NullEntriesAreRefilled) {
  qxrt_memory_hook_t hook = {};
  hook.malloc_fn = &CountingMalloc;
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  EXPECT_EQ(qxrt_memory_hook.malloc_fn, &CountingMalloc);
  // The entries left null come back as the C library's functions.
  EXPECT_EQ(qxrt_memory_hook.free_fn, &free);
  EXPECT_EQ(qxrt_memory_hook.calloc_fn, &calloc);
  EXPECT_EQ(qxrt_memory_hook.realloc_fn, &realloc);
  void* p = qxrtInternalHookMalloc(16);
  EXPECT_EQ(hook_mallocs, 1);
  qxrtInternalHookFree(p);
  // A NULL pointer must return without reaching the hook.
  qxrtInternalHookFree(nullptr);
  hook = {};
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  // An all-null hook restores malloc.
  EXPECT_EQ(qxrt_memory_hook.malloc_fn, &malloc);
}

}  // namespace
