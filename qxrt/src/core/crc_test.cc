/*
 * Checks both CRC functions against the standard check value for "123456789" and against zlib's
 * crc32. The inputs are random buffers of several lengths, each cut at several split points into a
 * first CRC plus a continuation, and also read from an unaligned start. Continuation is also
 * checked from a few arbitrary starting values.
 */
#include "core/crc.h"

#include <zlib.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

// zlib treats a previous value of 0 as a fresh start, which is why qxrtInternalCrc32 is compared
// with this helper's default.
uint32_t Zlib(const uint8_t* data, size_t length, uint32_t previous = 0) {
  return static_cast<uint32_t>(crc32(previous, data, static_cast<uInt>(length)));
}

TEST(Crc32Test, CheckValueAndEmpty) {
  const char* text = "123456789";
  EXPECT_EQ(qxrtInternalCrc32(text, 9), 0xCBF43926u);
  EXPECT_EQ(qxrtInternalCrc32(text, 0), 0u);
  EXPECT_EQ(qxrtInternalCrc32Continue(text, 0, 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST(Crc32Test, EqualsZlibOverRandomBuffersAndSplits) {
  std::mt19937 rng(7);
  // Lengths 15, 16, 17 and 31 give the byte-by-byte tail only, one sixteen-byte step only, and
  // both together.
  for (size_t length : {1u, 3u, 15u, 16u, 17u, 31u, 64u, 255u, 1000u, 4097u}) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = qxrtInternalCrc32(data.data(), length);
    ASSERT_EQ(whole, Zlib(data.data(), length)) << length;
    // The step 1 + length / 7 keeps the loop short. Split 0 gives first == 0, so continuing from 0
    // must equal a fresh CRC over the whole buffer.
    for (size_t split = 0; split <= length; split += 1 + length / 7) {
      const uint32_t first = qxrtInternalCrc32(data.data(), split);
      EXPECT_EQ(first, Zlib(data.data(), split));
      EXPECT_EQ(qxrtInternalCrc32Continue(data.data() + split, length - split, first), whole)
          << length << " split " << split;
    }
    // The last byte continued from the CRC of the bytes before it.
    EXPECT_EQ(qxrtInternalCrc32Continue(&data[length - 1], 1, Zlib(data.data(), length - 1)),
              whole);
    // Unaligned start.
    if (length > 1) {
      EXPECT_EQ(qxrtInternalCrc32(data.data() + 1, length - 1), Zlib(data.data() + 1, length - 1));
    }
  }
}

TEST(Crc32Test, ContinueFromArbitraryPreviousEqualsZlib) {
  // Only the first thirteen bytes are set; the other 27 are zero.
  const uint8_t data[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 200, 201, 202};
  for (uint32_t previous : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    EXPECT_EQ(qxrtInternalCrc32Continue(data, sizeof(data), previous),
              Zlib(data, sizeof(data), previous));
  }
}

}  // namespace
