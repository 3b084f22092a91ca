/*
 * Checks the abort-suppression record through the exported qxrt_debug table. The tests cover its
 * zero start, arming with a jump buffer and a value, the ready and hit flags, refusals that must
 * leave the record unchanged, and a jump through a stored buffer. All tests share one process-wide
 * record, so each sees what earlier tests left, and the first one expects the zero state.
 */
#include <gtest/gtest.h>
#include <setjmp.h>
#include <string.h>

#include <string>
#include <vector>

#include "debug/debug_test_util.h"
#include "qxrt/qxrt_debug.h"

namespace {

using debug_test::Call;
using debug_test::LoggedError;
using debug_test::Reported;

// val and ready start as non-zero sentinels, so the checks can tell whether the getter wrote them.
struct State {
  std::vector<unsigned char> env = std::vector<unsigned char>(sizeof(jmp_buf));
  int32_t val = -1;
  uint8_t ready = 0xEE;
};

State Read() {
  State state;
  EXPECT_EQ(qxrt_debug.GetAbortSuppressState(state.env.data(), &state.val, &state.ready),
            qxrtSuccess);
  return state;
}

uint8_t Hit() {
  uint8_t hit = 0xEE;
  EXPECT_EQ(qxrt_debug.GetAbortSuppressHit(&hit), qxrtSuccess);
  return hit;
}

// Gives each seed its own byte pattern, wrapping at 256: seed 3 gives 3, 4, 5 and so on. A kept
// buffer can then be told apart from a replaced one.
std::vector<unsigned char> Pattern(unsigned char seed) {
  std::vector<unsigned char> bytes(sizeof(jmp_buf));
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(seed + k);
  return bytes;
}

TEST(AbortSuppress, StartsZeroAndUnarmed) {
  const State state = Read();
  EXPECT_EQ(state.env, std::vector<unsigned char>(sizeof(jmp_buf), 0));
  EXPECT_EQ(state.val, 0);
  EXPECT_EQ(state.ready, 0);
  EXPECT_EQ(Hit(), 0);
}

TEST(AbortSuppress, ArmsWithNegativeValueAndResetKeepsTheBuffer) {
  const std::vector<unsigned char> env = Pattern(3);
  // Only zero is refused, so a negative value arms the record.
  EXPECT_EQ(qxrt_debug.SuppressAbortOnceSafeLongjmp(env.data(), -3), qxrtSuccess);
  EXPECT_EQ(Hit(), 0);  // arming leaves hit alone
  State state = Read();
  EXPECT_EQ(state.env, env);
  EXPECT_EQ(state.val, -3);
  EXPECT_EQ(state.ready, 0);

  EXPECT_EQ(qxrt_debug.SetAbortSuppressHit(), qxrtSuccess);
  EXPECT_EQ(Hit(), 1);
  // Reset clears val and hit and sets ready to 1, but it leaves the stored jump buffer as it was.
  EXPECT_EQ(qxrt_debug.ResetAbortSuppress(), qxrtSuccess);
  state = Read();
  EXPECT_EQ(state.env, env);
  EXPECT_EQ(state.val, 0);
  EXPECT_EQ(state.ready, 1);
  EXPECT_EQ(Hit(), 0);
}

TEST(AbortSuppress, ReadyStaysSet) {
  EXPECT_EQ(qxrt_debug.SetAbortSuppressReady(), qxrtSuccess);
  EXPECT_EQ(Read().ready, 1);
  const std::vector<unsigned char> env = Pattern(9);
  // Arming stores only the buffer and the value, so ready keeps the 1 set just before.
  EXPECT_EQ(qxrt_debug.SuppressAbortOnceSafeLongjmp(env.data(), 5), qxrtSuccess);
  EXPECT_EQ(Read().ready, 1);
}

TEST(AbortSuppress, RefusedArmingKeepsTheRecord) {
  const std::vector<unsigned char> env = Pattern(7);
  ASSERT_EQ(qxrt_debug.SuppressAbortOnceSafeLongjmp(env.data(), 11), qxrtSuccess);
  const std::vector<unsigned char> other = Pattern(100);
  std::string err;
  // A zero value is refused before anything is copied, so the record still holds pattern 7 and 11.
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.SuppressAbortOnceSafeLongjmp(other.data(), 0); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(LoggedError(err, "val == 0 is not allowed for SuppressAbortOnceSafeLongjmp\n"))
      << err;
  EXPECT_TRUE(Reported(err, "qxrtErrorForDeveloper")) << err;
  const State state = Read();
  EXPECT_EQ(state.env, env);
  EXPECT_EQ(state.val, 11);
}

TEST(AbortSuppress, NullPointersAreRefused) {
  std::string err;
  uint8_t ready = 0;
  int32_t val = 0;
  std::vector<unsigned char> env(sizeof(jmp_buf));
  EXPECT_EQ(Call(&err, [] { return qxrt_debug.GetAbortSuppressHit(nullptr); }),
            qxrtErrorForDeveloper);
  EXPECT_TRUE(Reported(err, "qxrtErrorForDeveloper")) << err;
  EXPECT_EQ(Call(&err, [] { return qxrt_debug.SuppressAbortOnceSafeLongjmp(nullptr, 1); }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(Read().val, 0);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.GetAbortSuppressState(nullptr, &val, &ready); }),
            qxrtErrorForDeveloper);
  EXPECT_EQ(
      Call(&err, [&] { return qxrt_debug.GetAbortSuppressState(env.data(), nullptr, &ready); }),
      qxrtErrorForDeveloper);
  EXPECT_EQ(Call(&err, [&] { return qxrt_debug.GetAbortSuppressState(env.data(), &val, nullptr); }),
            qxrtErrorForDeveloper);
}

// The stored buffer is a working jump buffer while the frame that filled it
// lives.
TEST(AbortSuppress, LongjmpThroughTheStoredCopyReturnsToSetjmp) {
  // The buffers are static so they stay valid across the longjmp. passes is volatile because a
  // non-volatile local changed between setjmp and longjmp has an indeterminate value after the
  // jump.
  static jmp_buf armed;
  static jmp_buf copy;
  volatile int passes = 0;
  const int value = setjmp(armed);
  ++passes;
  // On the first pass setjmp returned 0, so the test arms with armed, reads the copy back and
  // jumps through it with 42. setjmp then returns 42 for the second pass, and passes becomes 2.
  if (value == 0) {
    ASSERT_EQ(qxrt_debug.SuppressAbortOnceSafeLongjmp(armed, 42), qxrtSuccess);
    int32_t val = 0;
    uint8_t ready = 0;
    ASSERT_EQ(qxrt_debug.GetAbortSuppressState(copy, &val, &ready), qxrtSuccess);
    longjmp(copy, val);
  }
  EXPECT_EQ(value, 42);
  EXPECT_EQ(passes, 2);
}

}  // namespace
