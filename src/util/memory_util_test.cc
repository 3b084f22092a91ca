/*
 * Checks the retrying allocators and get_sysmem_vaddr against the opu_standin driver functions.
 * Their counters (allocs, failed_allocs, live_registrations) show how many driver calls and
 * registrations a call made, and opu_standin_fail arms allocation failures. The fixture resets
 * that state before and after every test. Pauses are checked with a steady clock, as lower bounds
 * only. Each get_sysmem_vaddr case runs in a child process, because the function's cache is a
 * static of the process and would otherwise carry over from one test to the next.
 */
#include "util/memory_util.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cnn_intf.h"
#include "opu_standin.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

using Clock = std::chrono::steady_clock;
using vrt_testing::CaptureStderr;

// Fractional milliseconds, so that a 1 ms pause is not lost to rounding.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

opu_standin_stats Stats() {
  opu_standin_stats s;
  opu_standin_get_stats(&s);
  return s;
}

// Resets the opu_standin counters and armed failures on both sides of each test, and leaves
// logging switched off.
class MemoryUtilTest : public ::testing::Test {
 protected:
  void SetUp() override { opu_standin_reset(); }
  void TearDown() override {
    opu_standin_reset();
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
};

// Zero and negative attempt counts return QX_SYS_STATUS_NO_MEMORY (and null from malloc_wrapper)
// without making a single driver call. The sum of successful and failed allocations must not
// change.
TEST_F(MemoryUtilTest, NoAttemptsMeansNoCall) {
  qxSysMem m = {};
  const uint64_t allocs = Stats().allocs + Stats().failed_allocs;
  EXPECT_EQ(qxSysAllocOPUMemWrapper(64, &m, false, 0, 1), QX_SYS_STATUS_NO_MEMORY);
  EXPECT_EQ(qxSysAllocOPUMemWrapper(64, &m, true, -4, 1), QX_SYS_STATUS_NO_MEMORY);
  EXPECT_EQ(Stats().allocs + Stats().failed_allocs, allocs);
  EXPECT_EQ(malloc_wrapper(64, 0, 1), nullptr);
}

// Two failures are armed. With 3 attempts the third succeeds, and with 2 attempts both fail.
// Either way Retry pauses 1 ms after each failure, so at least 2 ms pass. The 40-byte request is
// expected back as a 48-byte block, and its cacheability follows the cached flag.
TEST_F(MemoryUtilTest, RetriesWithAPauseAfterEveryFailure) {
  struct Case {
    int attempts;
    int status;
  } cases[] = {{3, 0}, {2, QX_SYS_STATUS_NO_MEMORY}};
  for (const Case& c : cases) {
    for (bool cached : {false, true}) {
      opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, 2);
      qxSysMem m = {};
      const uint64_t failed = Stats().failed_allocs;
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(qxSysAllocOPUMemWrapper(40, &m, cached, c.attempts, 1), c.status);
      EXPECT_GE(MsSince(start), 2.0);
      EXPECT_EQ(Stats().failed_allocs, failed + 2);
      if (c.status == 0) {
        EXPECT_EQ(m.memSize, 48u);
        EXPECT_EQ(opu_mem_is_cacheable(m.virtAddr), cached ? 1 : 0);
        qxSysFreeMem(&m);
      } else {
        EXPECT_EQ(m.virtAddr, nullptr);
      }
      opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
    }
  }
  void* p = malloc_wrapper(100, 3, 1);
  EXPECT_NE(p, nullptr);
  free(p);
}

void OnSignal(int) {}

// SIGUSR1 arrives about 10 ms into the single 50 ms pause after the one failed attempt. nanosleep
// returns EINTR with the time left, and SleepMilliseconds sleeps that remainder, so the call still
// takes at least 50 ms.
TEST_F(MemoryUtilTest, SignalsDoNotShortenThePause) {
  struct sigaction action = {};
  action.sa_handler = OnSignal;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(sleeper, SIGUSR1);
  });
  opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 1, 1);
  qxSysMem m = {};
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(qxSysAllocOPUMemWrapper(16, &m, false, 1, 50), QX_SYS_STATUS_NO_MEMORY);
  EXPECT_GE(MsSince(start), 50.0);
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
}

// get_sysmem_vaddr keeps a process-wide cache: each case runs in a child.
int InChild(const std::function<int()>& fn) {
  // The child turns trace logging on so that the register messages reach stderr. The parent sees
  // only the exit code, and each nonzero value names the check that failed.
  vrt_testing::ChildResult r = vrt_testing::RunInChild([&] {
    rtc::LogMessage::LogToDebug(rtc::LS_TRACE);
    return fn();
  });
  EXPECT_TRUE(r.exited) << r.err;
  return r.exit_code;
}

TEST_F(MemoryUtilTest, DriverBlocksNeedNoRegistration) {
  EXPECT_EQ(InChild([] {
              qxSysMem m = {};
              if (qxSysAllocMem(&m, 64) != 0) return 1;
              const uint64_t before = Stats().live_registrations;
              if (get_sysmem_vaddr(&m) != reinterpret_cast<uintptr_t>(m.virtAddr)) return 2;
              return Stats().live_registrations == before ? 0 : 3;
            }),
            0);
}

// The view pairs a real block's device address with a host array the driver does not know, so the
// range must be registered. A repeat call and a 32-byte request reuse that mapping, while a
// 128-byte request registers the range again.
TEST_F(MemoryUtilTest, ForeignRangesAreRegisteredOnceAndRemapWhenLarger) {
  EXPECT_EQ(InChild([] {
              qxSysMem block = {};
              if (qxSysAllocMem(&block, 256) != 0) return 1;
              uint8_t foreign[16];
              qxSysMem view = {block.physAddr, foreign, 64};
              const uint64_t expected = reinterpret_cast<uintptr_t>(block.virtAddr);
              std::string err = CaptureStderr([&] {
                if (get_sysmem_vaddr(&view) != expected) exit(2);
                if (get_sysmem_vaddr(&view) != expected) exit(3);
              });
              if (Stats().live_registrations != 1) return 4;
              if (err.find("registered:" + std::to_string(block.physAddr)) == std::string::npos) {
                return 5;
              }
              view.memSize = 32;  // smaller: the cached mapping covers it
              if (get_sysmem_vaddr(&view) != expected || Stats().live_registrations != 1) return 6;
              view.memSize = 128;  // larger: mapped again
              if (get_sysmem_vaddr(&view) != expected || Stats().live_registrations != 2) return 7;
              if (get_sysmem_vaddr(&view) != expected || Stats().live_registrations != 2) return 8;
              return 0;
            }),
            0);
}

// A failed registration is not cached: both calls log it (0x1000 printed as 4096) and return the
// view's own virtAddr.
TEST_F(MemoryUtilTest, FailedRegistrationIsRetriedAndGivesTheOwnAddress) {
  EXPECT_EQ(InChild([] {
              uint8_t foreign[16];
              qxSysMem view = {0x1000, foreign, 64};  // no device block there
              std::string err = CaptureStderr([&] {
                for (int i = 0; i < 2; ++i) {
                  if (get_sysmem_vaddr(&view) != reinterpret_cast<uintptr_t>(foreign)) exit(2);
                }
              });
              const std::string text = "register failed, ignore, addr:4096";
              const size_t first = err.find(text);
              if (first == std::string::npos) return 3;
              return err.find(text, first + 1) != std::string::npos ? 0 : 4;
            }),
            0);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
