// The operator frame: the type table, element conversion, and what every
// operator shares (views, releases, cache maintenance, allocation failures,
// short parameter records, dispatch).
#include <math.h>

#include <limits>

#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

TEST(HostOpsFrame, OperatorTypeNames) {
  const struct {
    uint32_t type;
    const char* name;
  } kCases[] = {{0, "opu_compact_node"},
                {1, "softmax_output"},
                {11, "pool"},
                {15, "scatter"},
                {16, "detection_post_process"}};
  for (const auto& c : kCases) {
    const char* name = nullptr;
    EXPECT_EQ(qxrtInternalGetCpuOperatorTypeName(&name, c.type), qxrtSuccess);
    EXPECT_STREQ(name, c.name);
  }
  for (uint32_t type = 0; type < QXRT_CPU_OPERATOR_TYPES; ++type)
    EXPECT_EQ(qxrt_cpu_operator_table[type].type, type);
  for (uint32_t type : {17u, 1000u, UINT32_MAX}) {
    const char* name = "untouched";
    const std::string err = vrt_testing::CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalGetCpuOperatorTypeName(&name, type), qxrtErrorIllegalCPUOperator);
    });
    EXPECT_EQ(err, "");
    EXPECT_STREQ(name, "untouched");
  }
}

template <typename T>
std::vector<uint8_t> One(T value) {
  std::vector<uint8_t> b(sizeof(T));
  memcpy(b.data(), &value, sizeof(T));
  return b;
}

TEST(HostOpsFrame, ConvertElement) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<uint8_t> src;
    uint32_t src_type, dst_type;
    std::vector<uint8_t> expected;
  } kCases[] = {
      {One(-3.7f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT8, One<int8_t>(-3)},
      {One(300.0f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_UINT8, One<uint8_t>(44)},
      {One<int16_t>(-1), QXRT_ELEMENT_INT16, QXRT_ELEMENT_UINT16, One<uint16_t>(65535)},
      {One<uint8_t>(200), QXRT_ELEMENT_UINT8, QXRT_ELEMENT_INT8, One<int8_t>(-56)},
      {One(1e10f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT8, One<int8_t>(-1)},
      {One(-5.0f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_UINT8, One<uint8_t>(0)},
      {One(static_cast<float>(kNaN)), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT32, One<int32_t>(0)},
      {One(1e19), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_INT64, One<int64_t>(INT64_MAX)},
      {One(1e19), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_UINT64,
       One<uint64_t>(10000000000000000000ull)},
      {One(-1e19), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_UINT32, One<uint32_t>(0)},
      {One(5e9), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_UINT32, One<uint32_t>(UINT32_MAX)},
      {One<int32_t>(300), QXRT_ELEMENT_INT32, QXRT_ELEMENT_INT8, One<int8_t>(44)},
      {One<int64_t>(-2), QXRT_ELEMENT_INT64, QXRT_ELEMENT_UINT32, One<uint32_t>(0xFFFFFFFEu)},
      {One<uint32_t>(0xFFFFFFFFu), QXRT_ELEMENT_UINT32, QXRT_ELEMENT_INT64,
       One<int64_t>(0xFFFFFFFFll)},
      {One<int32_t>(16777217), QXRT_ELEMENT_INT32, QXRT_ELEMENT_FLOAT32, One(16777216.0f)},
      {One<uint16_t>(7), QXRT_ELEMENT_UINT16, QXRT_ELEMENT_FLOAT64, One(7.0)},
      {One(0.1), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_FLOAT32, One(0.1f)},
  };
  for (const auto& c : kCases) {
    std::vector<uint8_t> dst(c.expected.size(), 0xA5);
    EXPECT_EQ(qxrtInternalConvertElement(c.src.data(), c.src_type, dst.data(), c.dst_type),
              qxrtSuccess);
    EXPECT_EQ(dst, c.expected) << c.src_type << " -> " << c.dst_type;
  }
  // Types it does not convert leave the target untouched, without a report.
  const int32_t value = 5;
  for (const auto& types :
       {std::pair<uint32_t, uint32_t>{0, 3}, {3, 0}, {11, 3}, {3, 11}, {16, 1}, {3, 17}, {99, 3}}) {
    uint64_t dst = 0x0123456789ABCDEFull;
    const std::string err = vrt_testing::CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalConvertElement(&value, types.first, &dst, types.second),
                qxrtErrorIllegalCPUOperator);
    });
    EXPECT_EQ(dst, 0x0123456789ABCDEFull);
    EXPECT_EQ(err, "");
  }
}

}  // namespace
