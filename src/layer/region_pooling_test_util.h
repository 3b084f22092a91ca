// Test support for the region pooling operators: a table of calls that must
// be refused with one error record and leave a guarded output untouched.
#ifndef SRC_LAYER_REGION_POOLING_TEST_UTIL_H_
#define SRC_LAYER_REGION_POOLING_TEST_UTIL_H_

#include <string>
#include <vector>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace region_pooling_test {

struct Refusal {
  op_bench::Attrs attrs;
  TShape x;
  TShape rois;
  std::vector<float> values;
  TShape y;
  std::string message;
};

// Runs each case on a fresh `type` object: -1, exactly the record
// "<type> operator <message>", and the output's fill bytes unchanged.
inline void ExpectRefusals(const std::string& type, const std::vector<Refusal>& cases) {
  using namespace op_bench;  // NOLINT
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    auto op = CreateInitOp(type, c.attrs);
    ASSERT_NE(op, nullptr);
    NDArray x = MakeFilled(c.x, kFloat32, 0);
    NDArray rois = MakeTensor<float>(c.rois, c.values);
    GuardedTensor y(c.y, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &rois}, {y.get()}), -1);
    EXPECT_TRUE(log.Only(OpError(type, c.message)));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(y->Shape().ProdSize() * 4, 0xA5));
  }
}

}  // namespace region_pooling_test
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REGION_POOLING_TEST_UTIL_H_
