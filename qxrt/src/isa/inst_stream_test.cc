/*
 * Checks the stream appenders, terminators, in-place writers, permission names and SRAM record
 * layout against fixed words and bytes. Streams come from MakeStream and are read back through
 * Words, which copies the raw 8-byte elements so they compare as uint64_t. Tables of function
 * pointers (kTerminators, kAppenders) run one test body over every march variant, with lambdas
 * binding the march flag. Error paths capture stderr to confirm that a report naming the error
 * code was written. FailingMalloc makes array growth fail while it is in scope.
 */
#include "isa/inst_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/dyn_array.h"
#include "isa/sram.h"
#include "isa/testing/failing_malloc.h"
#include "support/capture.h"

namespace {

// Opcode 9 in bits 58-63: 9 << 58 equals 0x24 << 56, so only the top byte is set.
constexpr uint64_t kQ5Return = 0x2400000000000000ull;

// One march's closing function, with the nop and return words it is expected to append.
struct Terminator {
  const char* name;
  enumqxrtError (*close)(qxrt_dyn_array_t*);
  uint64_t nop;
  uint64_t ret;
};

// The nop is 0 for every march and R31 returns with 15. The Q5 and Q5A entries differ only in the
// flag they pass.
const Terminator kTerminators[] = {
    {"Q5", [](qxrt_dyn_array_t* s) { return qxrt_internal_genRetInstQ5Q5A(s, 0); }, 0, kQ5Return},
    {"Q5A", [](qxrt_dyn_array_t* s) { return qxrt_internal_genRetInstQ5Q5A(s, 1); }, 0, kQ5Return},
    {"R31", qxrt_internal_genRetInstR31, 0, 15},
};

// A stream of n words, each 0xAA... so that appended words stand out.
qxrt_dyn_array_t MakeStream(uint32_t n, uint32_t capacity) {
  qxrt_dyn_array_t stream = {};
  // Element size 8 matches kInstWordBytes. The capacity is passed through, so a small capacity
  // makes a later append need growth.
  EXPECT_EQ(qxrtInternalDynArrayCreate(&stream, 8, capacity), qxrtSuccess);
  for (uint32_t i = 0; i < n; ++i) {
    // The filler differs from every nop and return word, so appended words can be told apart.
    const uint64_t filler = 0xAAAAAAAAAAAAAAAAull;
    EXPECT_EQ(qxrtInternalDynArrayPushBack(&stream, &filler), qxrtSuccess);
  }
  return stream;
}

std::vector<uint64_t> Words(const qxrt_dyn_array_t& stream) {
  std::vector<uint64_t> words(stream.count);
  // The copy is skipped for an empty array, so memcpy never receives the data pointer of an empty
  // array.
  if (stream.count != 0) memcpy(words.data(), stream.data, stream.count * 8u);
  return words;
}

TEST(IsaCodecStream, TerminatorsMakeEvenStreamsEndingInReturn) {
  for (const Terminator& t : kTerminators) {
    for (uint32_t n = 0; n <= 5; ++n) {
      SCOPED_TRACE(std::string(t.name) + " count " + std::to_string(n));
      qxrt_dyn_array_t stream = MakeStream(n, 0);
      ASSERT_EQ(t.close(&stream), qxrtSuccess);
      const std::vector<uint64_t> words = Words(stream);
      // n = 0 gives 2 words (nop, return), n = 3 gives 4 and n = 4 gives 6.
      const uint32_t expected = n % 2 == 0 ? n + 2 : n + 1;
      ASSERT_EQ(words.size(), expected);
      EXPECT_EQ(words.back(), t.ret);
      if (n % 2 == 0) {
        // For even n the nop sits right after the n fillers, at index n.
        EXPECT_EQ(words[n], t.nop);
      }
      EXPECT_EQ(qxrtInternalDynArrayDestroy(&stream), qxrtSuccess);
    }
  }
}

TEST(IsaCodecStream, WordBytes) {
  qxrt_dyn_array_t stream = MakeStream(0, 0);
  ASSERT_EQ(qxrt_internal_genQ5RetInst(&stream), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genQ5ARetInst(&stream), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genSingleRetInstQ5Q5A(&stream, 0), qxrtSuccess);
  // 7 is non-zero and so selects Q5A. Both variants produce the same return word.
  ASSERT_EQ(qxrt_internal_genSingleRetInstQ5Q5A(&stream, 7), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genQ5NopInst(&stream), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genQ5ANopInst(&stream), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genNopInstQ5Q5A(&stream, 0), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genNopInstQ5Q5A(&stream, 1), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31RetInst(&stream), qxrtSuccess);
  ASSERT_EQ(qxrt_internal_genR31NopInst(&stream), qxrtSuccess);
  ASSERT_EQ(stream.count, 10u);
  // kQ5Return stored little-endian: the 0x24 lands in the last byte.
  const unsigned char q5_ret[8] = {0, 0, 0, 0, 0, 0, 0, 0x24};
  // 15 stored little-endian is 0x0F in byte 0 and zeros elsewhere.
  const unsigned char r31_ret[8] = {0x0F, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char zero[8] = {};
  const unsigned char* bytes = static_cast<const unsigned char*>(stream.data);
  // Words 0-3 are the four Q5/Q5A returns, 4-7 the four nops, 8 the R31 return and 9 the R31 nop.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(memcmp(bytes + 8 * i, q5_ret, 8), 0) << i;
  for (int i = 4; i < 8; ++i) EXPECT_EQ(memcmp(bytes + 8 * i, zero, 8), 0) << i;
  EXPECT_EQ(memcmp(bytes + 64, r31_ret, 8), 0);
  EXPECT_EQ(memcmp(bytes + 72, zero, 8), 0);
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&stream), qxrtSuccess);
}

using Appender = enumqxrtError (*)(qxrt_dyn_array_t*);
// Every one-word appender and both kinds of terminator, with flag values bound by lambdas.
const Appender kAppenders[] = {
    qxrt_internal_genQ5NopInst,
    qxrt_internal_genQ5ANopInst,
    qxrt_internal_genQ5RetInst,
    qxrt_internal_genQ5ARetInst,
    [](qxrt_dyn_array_t* s) { return qxrt_internal_genNopInstQ5Q5A(s, 1); },
    [](qxrt_dyn_array_t* s) { return qxrt_internal_genSingleRetInstQ5Q5A(s, 0); },
    qxrt_internal_genR31NopInst,
    qxrt_internal_genR31RetInst,
    [](qxrt_dyn_array_t* s) { return qxrt_internal_genRetInstQ5Q5A(s, 0); },
    [](qxrt_dyn_array_t* s) { return qxrt_internal_genRetInstQ5Q5A(s, 1); },
    qxrt_internal_genRetInstR31,
};

TEST(IsaCodecStream, MisusedStreamsAreRefused) {
  for (const Appender append : kAppenders) {
    qxrt_dyn_array_t narrow = {};
    // Element size 4 is not 8, so every entry must refuse. For the terminators the count is 0
    // (even), so the refusal comes from the nop appender.
    ASSERT_EQ(qxrtInternalDynArrayCreate(&narrow, 4, 4), qxrtSuccess);
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr([&] { status = append(&narrow); });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_NE(err.find("qxrtErrorForDeveloper"), std::string::npos) << err;
    // A refused call leaves the array without new elements.
    EXPECT_EQ(narrow.count, 0u);
    EXPECT_EQ(qxrtInternalDynArrayDestroy(&narrow), qxrtSuccess);

    // Output is captured only to keep the report out of the test log.
    vrt_testing::CaptureStderr([&] { status = append(nullptr); });
    EXPECT_EQ(status, qxrtErrorForDeveloper);

    // A frozen one-word stream: the count is odd, so the terminators go straight to the return
    // appender. The flag is cleared again before Destroy.
    qxrt_dyn_array_t frozen = MakeStream(1, 4);
    frozen.frozen = 1;
    vrt_testing::CaptureStderr([&] { status = append(&frozen); });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_EQ(frozen.count, 1u);
    frozen.frozen = 0;
    EXPECT_EQ(qxrtInternalDynArrayDestroy(&frozen), qxrtSuccess);
  }
}

using qxrt_isa_testing::FailingMalloc;

TEST(IsaCodecStream, GrowthFailuresPassTheArrayCodeOn) {
  for (const Terminator& t : kTerminators) {
    SCOPED_TRACE(t.name);
    // Full stream of two words: the nop needs growth, which fails.
    qxrt_dyn_array_t full = MakeStream(2, 2);
    // Snapshot used to check that a failed terminator leaves the existing words untouched.
    const std::vector<uint64_t> before = Words(full);
    enumqxrtError status = qxrtSuccess;
    {
      FailingMalloc failing(0);
      // The capture sits inside the FailingMalloc scope, so the report of the failed growth is
      // what gets checked.
      const std::string err = vrt_testing::CaptureStderr([&] { status = t.close(&full); });
      EXPECT_NE(err.find("qxrtErrorMemoryAllocationFail"), std::string::npos) << err;
    }
    // The array's allocation error is passed on as is, not turned into qxrtErrorForDeveloper.
    EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
    EXPECT_EQ(Words(full), before);
    EXPECT_EQ(qxrtInternalDynArrayDestroy(&full), qxrtSuccess);

    // Room for the nop only: the return fails and the nop stays.
    qxrt_dyn_array_t room = MakeStream(2, 3);
    {
      FailingMalloc failing(0);
      // Capacity 3 lets the nop land without allocating. The return then needs growth and fails.
      vrt_testing::CaptureStderr([&] { status = t.close(&room); });
    }
    EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
    ASSERT_EQ(room.count, 3u);
    // The nop appended before the failed return stays in the stream.
    EXPECT_EQ(Words(room)[2], t.nop);
    EXPECT_EQ(qxrtInternalDynArrayDestroy(&room), qxrtSuccess);
  }
}

TEST(IsaCodecStream, InPlaceWriters) {
  struct Writer {
    enumqxrtError (*write)(void*);
    uint64_t word;
  };
  const Writer writers[] = {
      {qxrtInternalQ5InitNopInst, 0},         {qxrtInternalQ5AInitNopInst, 0},
      {qxrtInternalQ5InitRetInst, kQ5Return}, {qxrtInternalQ5AInitRetInst, kQ5Return},
      {qxrtInternalR31InitNopInst, 0},        {qxrtInternalR31InitRetInst, 15},
  };
  for (const Writer& w : writers) {
    // The word is written at offset 1 of 10 bytes, which makes the target unaligned; bytes 0 and 9
    // detect any write outside the 8.
    unsigned char bytes[10];
    memset(bytes, 0xFF, sizeof bytes);
    ASSERT_EQ(w.write(bytes + 1), qxrtSuccess);
    uint64_t word;
    memcpy(&word, bytes + 1, 8);
    EXPECT_EQ(word, w.word);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[9], 0xFF);
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr([&] { status = w.write(nullptr); });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_NE(err.find("qxrtErrorForDeveloper"), std::string::npos);
  }
}

TEST(IsaCodecStream, RegionPermissions) {
  // Expected names per value; 3 has none.
  const char* const names[8] = {"none",      "execute only",     "write only",     nullptr,
                                "read only", "read and execute", "read and write",
                                "read and write and execute"};
  for (uint32_t value = 0; value < 8; ++value) {
    const char* name = qxrtInternalGetRegionPermissionName(value);
    if (names[value] == nullptr) {
      EXPECT_EQ(name, nullptr);
      continue;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, names[value]);
    // Every named set must parse back to its own value.
    EXPECT_EQ(qxrtInternalParseRegionPermission(names[value]), value);
  }
  EXPECT_EQ(qxrtInternalGetRegionPermissionName(8), nullptr);
  EXPECT_EQ(qxrtInternalGetRegionPermissionName(240), nullptr);
  EXPECT_EQ(qxrtInternalParseRegionPermission("execute only"), 1u);
  EXPECT_EQ(qxrtInternalParseRegionPermission("write only"), 2u);
  // Matching is case-sensitive and exact, and an empty string gives 240 as null does.
  EXPECT_EQ(qxrtInternalParseRegionPermission("Read only"), 240u);
  EXPECT_EQ(qxrtInternalParseRegionPermission("read only "), 240u);
  EXPECT_EQ(qxrtInternalParseRegionPermission(""), 240u);
  EXPECT_EQ(qxrtInternalParseRegionPermission(nullptr), 240u);
  // Zero, combined sets, out-of-range values and the invalid marker are not single permissions.
  for (uint32_t value : {0u, 3u, 5u, 6u, 7u, 8u, 240u}) {
    EXPECT_FALSE(qxrtInternalIsSingleRegionPermission(value)) << value;
  }
  for (uint32_t value : {1u, 2u, 4u}) EXPECT_TRUE(qxrtInternalIsSingleRegionPermission(value));
}

TEST(IsaCodecStream, SramRecords) {
  // Fixes the record layouts: five 4-byte region fields (base, offset, unit, count, bank) and six
  // shape fields.
  EXPECT_EQ(sizeof(qxrt_sram_region_t), 20u);
  EXPECT_EQ(offsetof(qxrt_sram_region_t, base), 0u);
  EXPECT_EQ(offsetof(qxrt_sram_region_t, offset), 4u);
  EXPECT_EQ(offsetof(qxrt_sram_region_t, unit), 8u);
  EXPECT_EQ(offsetof(qxrt_sram_region_t, count), 12u);
  EXPECT_EQ(offsetof(qxrt_sram_region_t, bank), 16u);
  EXPECT_EQ(sizeof(qxrt_sram_shape_t), 24u);
  EXPECT_EQ(offsetof(qxrt_sram_shape_t, groups), 0u);
  EXPECT_EQ(offsetof(qxrt_sram_shape_t, pitch), 4u);
  EXPECT_EQ(offsetof(qxrt_sram_shape_t, blocks), 8u);
  EXPECT_EQ(offsetof(qxrt_sram_shape_t, width), 12u);
  EXPECT_EQ(offsetof(qxrt_sram_shape_t, height), 16u);
  EXPECT_EQ(offsetof(qxrt_sram_shape_t, layout), 20u);
  // Words per SRAM bank differ by march: 1024 on Q5 and 2048 on Q5A.
  EXPECT_EQ(qxrt::isa::kQ5SramBankWords, 1024u);
  EXPECT_EQ(qxrt::isa::kQ5ASramBankWords, 2048u);
}

}  // namespace
