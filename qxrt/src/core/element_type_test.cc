/*
 * Checks each element-type query against an expected table, the special handling of the count
 * value QXRT_ELEMENT_NUM, and the order of checks for a null output. Output arguments are preset
 * to sentinels (99, 1234, "kept") so a call that fails must leave them unchanged and a call that
 * succeeds must overwrite them. CaptureStderr collects what the lambda writes to stderr, which is
 * how the tests tell reported failures from silent ones.
 */
#include "core/element_type.h"

#include <string>

#include "gtest/gtest.h"
#include "support/capture.h"

namespace {

using vrt_testing::CaptureStderr;

// bytes is the truncated size from qxrtGetElementSize and storage the rounded-up size; they differ
// only for the sub-byte types.
struct Row {
  qxrt_element_type_t type;
  const char* name;
  uint32_t bits;
  uint32_t bytes;
  uint32_t storage;
};

// Each row names its type, so the order of rows here does not have to match the enum.
constexpr Row kRows[] = {
    {QXRT_ELEMENT_UNKNOWN, "unknown", 0, 0, 0}, {QXRT_ELEMENT_INT8, "int8", 8, 1, 1},
    {QXRT_ELEMENT_INT16, "int16", 16, 2, 2},    {QXRT_ELEMENT_INT32, "int32", 32, 4, 4},
    {QXRT_ELEMENT_INT64, "int64", 64, 8, 8},    {QXRT_ELEMENT_FLOAT32, "float32", 32, 4, 4},
    {QXRT_ELEMENT_FLOAT64, "float64", 64, 8, 8}, {QXRT_ELEMENT_UINT8, "uint8", 8, 1, 1},
    {QXRT_ELEMENT_UINT16, "uint16", 16, 2, 2},  {QXRT_ELEMENT_UINT32, "uint32", 32, 4, 4},
    {QXRT_ELEMENT_UINT64, "uint64", 64, 8, 8},  {QXRT_ELEMENT_INT1, "int1", 1, 0, 1},
    {QXRT_ELEMENT_INT2, "int2", 2, 0, 1},       {QXRT_ELEMENT_INT4, "int4", 4, 0, 1},
    {QXRT_ELEMENT_UINT1, "uint1", 1, 0, 1},     {QXRT_ELEMENT_UINT2, "uint2", 2, 0, 1},
    {QXRT_ELEMENT_UINT4, "uint4", 4, 0, 1},
};

TEST(ElementTypeTest, EveryRow) {
  for (const Row& row : kRows) {
    uint32_t bits = 99, bytes = 99, storage = 99;
    const char* name = nullptr;
    EXPECT_EQ(qxrtGetElementBitSize(&bits, row.type), qxrtSuccess);
    EXPECT_EQ(qxrtGetElementSize(&bytes, row.type), qxrtSuccess);
    EXPECT_EQ(qxrtInternalGetElementStorageSize(&storage, row.type), qxrtSuccess);
    EXPECT_EQ(qxrtGetElementTypeName(&name, row.type), qxrtSuccess);
    EXPECT_EQ(bits, row.bits) << row.name;
    EXPECT_EQ(bytes, row.bytes) << row.name;
    EXPECT_EQ(storage, row.storage) << row.name;
    EXPECT_STREQ(name, row.name);
    EXPECT_EQ(qxrt::ElementStorageSize(row.type), row.storage);
  }
}

// These failures go through no report, so stderr must stay empty for the whole lambda.
TEST(ElementTypeTest, CountOfTypesHasNameButNoSize) {
  const std::string err = CaptureStderr([] {
    uint32_t value = 1234;
    EXPECT_EQ(qxrtGetElementSize(&value, QXRT_ELEMENT_NUM), qxrtErrorIllegalElementType);
    EXPECT_EQ(qxrtGetElementBitSize(&value, QXRT_ELEMENT_NUM), qxrtErrorIllegalElementType);
    EXPECT_EQ(qxrtInternalGetElementStorageSize(&value, QXRT_ELEMENT_NUM),
              qxrtErrorIllegalElementType);
    EXPECT_EQ(value, 1234u);  // untouched
    const char* name = nullptr;
    EXPECT_EQ(qxrtGetElementTypeName(&name, QXRT_ELEMENT_NUM), qxrtSuccess);
    EXPECT_STREQ(name, "num");
    name = "kept";
    // With 17 rows, QXRT_ELEMENT_NUM is 17, so 18 is the first value past it and has neither a row
    // nor a name.
    EXPECT_EQ(qxrtGetElementTypeName(&name, static_cast<qxrt_element_type_t>(18)),
              qxrtErrorIllegalElementType);
    EXPECT_STREQ(name, "kept");
    // All bits set is an out-of-range unsigned value, which the unsigned comparison in Known
    // rejects.
    EXPECT_EQ(qxrtGetElementSize(&value, static_cast<qxrt_element_type_t>(0xFFFFFFFFu)),
              qxrtErrorIllegalElementType);
  });
  EXPECT_EQ(err, "");
}

TEST(ElementTypeTest, NullOutputIsCheckedFirst) {
  const std::string err = CaptureStderr([] {
    // Type 99 is invalid, yet the result is still the null-output error: the output pointer is
    // checked before the type.
    EXPECT_EQ(qxrtGetElementSize(nullptr, static_cast<qxrt_element_type_t>(99)),
              qxrtErrorMemoryOverflow);
    EXPECT_EQ(qxrtGetElementBitSize(nullptr, QXRT_ELEMENT_INT8), qxrtErrorMemoryOverflow);
    EXPECT_EQ(qxrtGetElementTypeName(nullptr, QXRT_ELEMENT_INT8), qxrtErrorMemoryOverflow);
  });
  // The first report must begin the capture with the status name followed by the build-id line.
  EXPECT_EQ(err.find("qxrtErrorMemoryOverflow\nfile="), 0u) << err;
  size_t reports = 0;
  // Counts every report; ++at moves past the current match so the same one is not found again.
  for (size_t at = 0; (at = err.find("qxrtErrorMemoryOverflow\n", at)) != std::string::npos; ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 3u);
}

}  // namespace
