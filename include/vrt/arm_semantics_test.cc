/*
 * Checks the helpers that give integer results as ARM hardware does: float-to-integer casts that
 * saturate, division and remainder that do not trap, signed arithmetic that wraps, and the kernel
 * thread id of the caller.
 */
#include "vrt/arm_semantics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace vrt {
namespace {

// Casts truncate toward zero, so ±1.9 gives ±1, and NaN gives 0; 2^31 is exactly representable as
// a float, so it must clamp to INT32_MAX, while -2^31 is INT32_MIN exactly.
TEST(SaturatingCast, FloatToInt32) {
  struct Case {
    float in;
    int32_t out;
  } cases[] = {
      {0.0f, 0},
      {1.9f, 1},
      {-1.9f, -1},
      {std::nanf(""), 0},
      {INFINITY, INT32_MAX},
      {-INFINITY, INT32_MIN},
      {2147483648.0f, INT32_MAX},  // 2^31: one past the maximum
      {-2147483648.0f, INT32_MIN},
      {3e10f, INT32_MAX},
      {-3e10f, INT32_MIN},
  };
  // Streaming c.in names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(SaturatingCast<int32_t>(c.in), c.out) << c.in;
}

// Negative inputs clamp to 0 for unsigned targets, double inputs are accepted as well as float,
// and 2^32 clamps to UINT32_MAX.
TEST(SaturatingCast, NarrowAndUnsignedTargets) {
  EXPECT_EQ(SaturatingCast<int8_t>(200.0f), 127);
  EXPECT_EQ(SaturatingCast<int8_t>(-200.0f), -128);
  EXPECT_EQ(SaturatingCast<uint8_t>(-3.0f), 0);
  EXPECT_EQ(SaturatingCast<uint8_t>(300.0), 255);
  EXPECT_EQ(SaturatingCast<uint32_t>(-0.5f), 0u);
  EXPECT_EQ(SaturatingCast<uint32_t>(4294967296.0), UINT32_MAX);
  EXPECT_EQ(SaturatingCast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(SaturatingCast<uint64_t>(std::nan("")), 0u);
}

// Exact halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
TEST(SaturatingRoundCast, TiesToEven) {
  EXPECT_EQ(SaturatingRoundCast<int32_t>(2.5f), 2);
  EXPECT_EQ(SaturatingRoundCast<int32_t>(3.5f), 4);
  EXPECT_EQ(SaturatingRoundCast<int32_t>(-2.5f), -2);
  // 127.6 rounds to 128, which is out of range for int8_t and saturates to 127.
  EXPECT_EQ(SaturatingRoundCast<int8_t>(127.6f), 127);
}

// A zero divisor yields 0 and INT_MIN / -1 yields INT_MIN. Each expected remainder equals a -
// DivNoTrap(a, b) * b with wrapping: 7 - 0 = 7, -7 - (-3)(2) = -1, and INT32_MIN - INT32_MIN wraps
// to 0.
TEST(DivNoTrap, ArmResults) {
  EXPECT_EQ(DivNoTrap<int32_t>(7, 0), 0);
  EXPECT_EQ(DivNoTrap<uint32_t>(7u, 0u), 0u);
  EXPECT_EQ(DivNoTrap<int32_t>(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(DivNoTrap<int64_t>(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(DivNoTrap<int32_t>(-7, 2), -3);
  EXPECT_EQ(RemNoTrap<int32_t>(7, 0), 7);
  EXPECT_EQ(RemNoTrap<int32_t>(-7, 2), -1);
  EXPECT_EQ(RemNoTrap<int32_t>(INT32_MIN, -1), 0);
}

TEST(Wrap, SignedOverflowWraps) {
  EXPECT_EQ(WrapAdd<int32_t>(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(WrapSub<int32_t>(INT32_MIN, 1), INT32_MAX);
  // 65536 * 65536 = 2^32, which is 0 modulo 2^32.
  EXPECT_EQ(WrapMul<int32_t>(65536, 65536), 0);
  EXPECT_EQ(WrapMul<int16_t>(int16_t{-32768}, int16_t{-1}), int16_t{-32768});
  // 65535^2 = 2^32 - 2^17 + 1, which is 1 modulo 2^16.
  EXPECT_EQ(WrapMul<uint16_t>(uint16_t{65535}, uint16_t{65535}), uint16_t{1});
  EXPECT_EQ(WrapNeg<int8_t>(int8_t{-128}), int8_t{-128});
}

// On Linux the main thread's id equals the process id.
TEST(GetTid, MainThreadIsProcess) { EXPECT_EQ(GetTid(), getpid()); }

// The system call's number is the target's own, and it names the calling
// thread, as the kernel's /proc/thread-self link does.
#if defined(__aarch64__)
static_assert(SYS_gettid == 178, "gettid on 64-bit ARM");
#elif defined(__x86_64__)
static_assert(SYS_gettid == 186, "gettid on x86-64");
#endif

// join() comes before the checks, so tid and link have been written. readlink does not
// NUL-terminate its output, so only n bytes are kept.
TEST(GetTid, NamesTheCallingThread) {
  pid_t tid = 0;
  std::string link;
  std::thread([&] {
    tid = GetTid();
    char buf[64];
    const ssize_t n = readlink("/proc/thread-self", buf, sizeof buf);
    if (n > 0) link.assign(buf, static_cast<size_t>(n));
  }).join();
  EXPECT_NE(tid, getpid());
  EXPECT_EQ(link, std::to_string(getpid()) + "/task/" + std::to_string(tid));
}

}  // namespace
}  // namespace vrt
