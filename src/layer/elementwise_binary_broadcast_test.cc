/*
 * Drives the ElementWiseBinaryBroadcast layer through NDArray tensors: factory registration,
 * attribute checks in Init, dispatch from Forward to each operation and element type, the MAX and
 * MIN folds over several inputs, and the refusal paths. Tensor, Values and Bytes copy raw storage
 * in and out so expectations are plain vectors, with kBool storage handled as uint8_t. One op_ per
 * fixture is re-initialised for each case. Refusals are checked by their exact log record, a −1
 * status and an output whose bytes did not change.
 */
#include "layer/elementwise_binary_broadcast.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "layer/layer_registry.h"
#include "layer/layer_test_util.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
NDArray Tensor(const TShape& shape, TypeFlag type, const std::vector<T>& values) {
  NDArray a(shape, type);
  // Flags a value list whose byte count differs from the shape's element count times the dtype's
  // TypeSize.
  EXPECT_EQ(values.size() * sizeof(T), shape.ProdSize() * TypeSize[type]);
  std::memcpy(a.RawData(), values.data(), values.size() * sizeof(T));
  return a;
}

template <typename T>
std::vector<T> Values(const NDArray& a) {
  // Reads as many T as the shape has elements; the caller picks T to match the dtype, using
  // uint8_t for kBool.
  std::vector<T> v(a.Shape().ProdSize());
  std::memcpy(v.data(), a.RawData(), v.size() * sizeof(T));
  return v;
}

std::vector<uint8_t> Bytes(const NDArray& a) {
  const auto* p = static_cast<const uint8_t*>(a.RawData());
  // Raw bytes of the whole storage, so a before-and-after comparison works for any dtype.
  return std::vector<uint8_t>(p, p + a.Shape().ProdSize() * TypeSize[a.dtype()]);
}

std::string KindA(const std::string& text) {
  // The expected record for the operator's own checks: the operator-name prefix followed by the
  // message, passed through Tagged.
  return Tagged("ElementWiseBinaryBroadcast operator " + text);
}

class ElementWiseTest : public testing::Test {
 protected:
  // Init with "eltwise_type" `type` and, when given, "num_args".
  int InitOp(int type, int num_args = -100) {
    // −100 stands for no num_args attribute, which leaves the layer's default.
    AttributeMap attrs{{"eltwise_type", type}};
    if (num_args != -100) attrs.emplace("num_args", num_args);
    return op_.Init(attrs);
  }
  int Run(std::vector<NDArray*> inputs, std::vector<NDArray*> outputs) {
    return op_.Forward(inputs, outputs);
  }

  // Reused across calls, so each InitOp must replace the operation and input count set before it.
  ElementWiseBinaryBroadcast op_;
};

TEST_F(ElementWiseTest, RegisteredWithItsTypeName) {
  std::unique_ptr<Layer> layer(
      LayerFactory::GetInstance().CreateLayer("ElementWiseBinaryBroadcast"));
  ASSERT_NE(layer, nullptr);
  EXPECT_NE(dynamic_cast<ElementWiseBinaryBroadcast*>(layer.get()), nullptr);
  EXPECT_EQ(layer->GetType(), "ElementWiseBinaryBroadcast");
  EXPECT_EQ(layer->GetOutputCount(), 1);
}

TEST_F(ElementWiseTest, InitReadsTypeAndCount) {
  ScopedLogSink sink;
  // Without num_args the input count is 2; MAX accepts 3.
  EXPECT_EQ(InitOp(POW), 0);
  EXPECT_EQ(op_.GetInputCount(), 2);
  EXPECT_EQ(InitOp(MAX, 3), 0);
  EXPECT_EQ(op_.GetInputCount(), 3);
  EXPECT_EQ(sink.size(), 0u);

  // Counts below 1 are refused for MIN and MAX, and ADD accepts only 2, each refusal with its own
  // record.
  EXPECT_EQ(InitOp(MIN, 0), -1);
  EXPECT_EQ(InitOp(MAX, -1), -1);
  EXPECT_EQ(InitOp(ADD, 3), -1);
  EXPECT_EQ(sink.Bodies(), (std::vector<std::string>{KindA("num_args_ should be >= 1"),
                                                     KindA("num_args_ should be >= 1"),
                                                     KindA("num_args_ should be == 2")}));
  sink.clear();
  // Unknown operation codes are refused without a record.
  EXPECT_EQ(InitOp(10), -1);
  EXPECT_EQ(InitOp(-1), -1);
  EXPECT_EQ(sink.size(), 0u);

  // A num_args given as a float is refused as a wrong attribute type, and a missing eltwise_type
  // is refused by its key.
  EXPECT_EQ(op_.Init(AttributeMap{{"eltwise_type", ADD}, {"num_args", 2.0f}}), -1);
  EXPECT_EQ(sink.Bodies(), std::vector<std::string>{
                               Tagged("op_name:ElementWiseBinaryBroadcast invalid attr DType")});
  sink.clear();
  EXPECT_EQ(op_.Init(AttributeMap{{"num_args", 2}}), -1);
  EXPECT_EQ(sink.Bodies(),
            std::vector<std::string>{
                Tagged("op_name:ElementWiseBinaryBroadcast invalid attr key eltwise_type")});
}

TEST_F(ElementWiseTest, AddBroadcastsAndEqualWritesBoolBytes) {
  ASSERT_EQ(InitOp(ADD), 0);
  NDArray x = Tensor<int32_t>({2, 3}, kInt32, {1, 2, 3, 4, 5, 6});
  // (3) broadcasts along the rows of (2,3).
  NDArray y = Tensor<int32_t>({3}, kInt32, {10, 20, 30});
  NDArray out({2, 3}, kInt32);
  ASSERT_EQ(Run({&x, &y}, {&out}), 0);
  EXPECT_EQ(Values<int32_t>(out), (std::vector<int32_t>{11, 22, 33, 14, 25, 36}));

  ASSERT_EQ(InitOp(Equal), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  NDArray a = Tensor<float>({4}, kFloat32, {1.0f, nan, -0.0f, 2.0f});
  NDArray b = Tensor<float>({4}, kFloat32, {1.0f, nan, 0.0f, 3.0f});
  // Prefilled with 7 so each flag must be written; NaN is unequal to itself, and −0 equals 0.
  NDArray flags = Tensor<uint8_t>({4}, kBool, {7, 7, 7, 7});
  ASSERT_EQ(Run({&a, &b}, {&flags}), 0);
  EXPECT_EQ(Values<uint8_t>(flags), (std::vector<uint8_t>{1, 0, 1, 0}));
}

TEST_F(ElementWiseTest, EveryTwoInputOperationReachesItsKernel) {
  struct Case {
    int type;
    std::vector<int16_t> want;
  };
  // int16 (3) against a rank-0 value of 2; each case re-initialises op_ with another operation.
  NDArray x = Tensor<int16_t>({3}, kInt16, {7, -8, 3});
  NDArray y = Tensor<int16_t>({}, kInt16, {2});
  for (const Case& c : std::vector<Case>{{ADD, {9, -6, 5}},
                                         {MUL, {14, -16, 6}},
                                         {DIV, {3, -4, 1}},
                                         {SUB, {5, -10, 1}},
                                         {POW, {49, 64, 9}}}) {
    // DIV truncates (7/2 = 3, 3/2 = 1), and POW squares, so (−8)^2 = 64.
    ASSERT_EQ(InitOp(c.type), 0);
    NDArray out({3}, kInt16);
    ASSERT_EQ(Run({&x, &y}, {&out}), 0) << c.type;
    EXPECT_EQ(Values<int16_t>(out), c.want) << c.type;
  }
  // Comparisons write kBool: only −8 < 2 holds, and no element equals 2.
  for (const auto& [type, want] : std::vector<std::pair<int, std::vector<uint8_t>>>{
           {Equal, {0, 0, 0}}, {Less, {0, 1, 0}}, {LessOrEqual, {0, 1, 0}}}) {
    ASSERT_EQ(InitOp(type), 0);
    NDArray out({3}, kBool);
    ASSERT_EQ(Run({&x, &y}, {&out}), 0) << type;
    EXPECT_EQ(Values<uint8_t>(out), want) << type;
  }
  // float32 power goes through powf.
  ASSERT_EQ(InitOp(POW), 0);
  NDArray fx = Tensor<float>({2}, kFloat32, {-8.0f, 2.0f});
  NDArray fy = Tensor<float>({2}, kFloat32, {1.0f / 3.0f, 0.5f});
  NDArray fo({2}, kFloat32);
  ASSERT_EQ(Run({&fx, &fy}, {&fo}), 0);
  // −8 raised to the power 1/3 is NaN, as with powf.
  EXPECT_TRUE(std::isnan(Values<float>(fo)[0]));
  EXPECT_EQ(Values<float>(fo)[1], std::pow(2.0f, 0.5f));
}

TEST_F(ElementWiseTest, MaxFoldKeepsOperandOrder) {
  // The fold runs left to right and keeps the first operand where max is unordered: max(NaN, 1)
  // stays NaN, and then max(NaN, 2) stays NaN. Starting from 1 instead, max(1, NaN) is 1, and then
  // max(1, 2) is 2.
  ASSERT_EQ(InitOp(MAX, 3), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  NDArray a = Tensor<float>({1}, kFloat32, {nan});
  NDArray b = Tensor<float>({1}, kFloat32, {1.0f});
  NDArray c = Tensor<float>({1}, kFloat32, {2.0f});
  NDArray out({1}, kFloat32);
  ASSERT_EQ(Run({&a, &b, &c}, {&out}), 0);
  EXPECT_TRUE(std::isnan(Values<float>(out)[0]));
  ASSERT_EQ(Run({&b, &a, &c}, {&out}), 0);
  EXPECT_EQ(Values<float>(out)[0], 2.0f);
  // Shapes (2,1), (3), (1,3) into (2,3).
  NDArray p = Tensor<float>({2, 1}, kFloat32, {1.0f, 5.0f});
  NDArray q = Tensor<float>({3}, kFloat32, {0.0f, 2.0f, 6.0f});
  NDArray r = Tensor<float>({1, 3}, kFloat32, {3.0f, 0.0f, 0.0f});
  NDArray wide({2, 3}, kFloat32);
  // Each step broadcasts: the max of column {1,5} with {0,2,6} gives rows 1,2,6 and 5,5,6; then
  // taking the max with {3,0,0} turns the first row into 3,2,6.
  ASSERT_EQ(Run({&p, &q, &r}, {&wide}), 0);
  EXPECT_EQ(Values<float>(wide), (std::vector<float>{3, 2, 6, 5, 5, 6}));
  // MIN over bool bytes works on the raw byte.
  ASSERT_EQ(InitOp(MIN, 2), 0);
  NDArray t = Tensor<uint8_t>({2}, kBool, {1, 1});
  NDArray f = Tensor<uint8_t>({2, 1}, kBool, {0, 1});
  NDArray bools({2, 2}, kBool);
  // Bool MIN of the row {1,1} with the column {0,1} gives a first row of 0,0 and a second row of
  // 1,1.
  ASSERT_EQ(Run({&t, &f}, {&bools}), 0);
  EXPECT_EQ(Values<uint8_t>(bools), (std::vector<uint8_t>{0, 0, 1, 1}));
}

TEST_F(ElementWiseTest, SingleInputFoldIsACopy) {
  ASSERT_EQ(InitOp(MAX, 1), 0);
  NDArray x = Tensor<int64_t>({4}, kInt64, {1, -2, 3, -4});
  NDArray out({4}, kInt64);
  ASSERT_EQ(Run({&x}, {&out}), 0);
  EXPECT_EQ(Values<int64_t>(out), (std::vector<int64_t>{1, -2, 3, -4}));
  ScopedLogSink sink;
  NDArray square = Tensor<int64_t>({2, 2}, kInt64, {9, 9, 9, 9});
  // The (2,2) output has as many elements as x but a different shape, so it is refused and keeps
  // its 9s.
  EXPECT_EQ(Run({&x}, {&square}), -1);
  EXPECT_EQ(sink.Bodies(), std::vector<std::string>{KindA("output shape error")});
  EXPECT_EQ(Values<int64_t>(square), (std::vector<int64_t>{9, 9, 9, 9}));
}

// Each refusal: its record, -1, the output untouched.
TEST_F(ElementWiseTest, FailureTable) {
  NDArray i32 = Tensor<int32_t>({2}, kInt32, {1, 2});
  NDArray f32 = Tensor<float>({2}, kFloat32, {1, 2});
  NDArray f64 = Tensor<double>({2}, kFloat64, {1, 2});
  NDArray i8 = Tensor<int8_t>({2}, kInt8, {1, 2});
  NDArray i16 = Tensor<int16_t>({2}, kInt16, {1, 2});
  NDArray out = Tensor<int32_t>({2}, kInt32, {-5, -5});
  NDArray out_f32 = Tensor<float>({2}, kFloat32, {-5, -5});
  NDArray out_i8 = Tensor<int8_t>({2}, kInt8, {-5, -5});
  NDArray m23 = Tensor<int32_t>({2, 3}, kInt32, {0, 0, 0, 0, 0, 0});
  NDArray m3 = Tensor<int32_t>({3}, kInt32, {0, 0, 0});
  NDArray m43 = Tensor<int32_t>({4, 3}, kInt32, std::vector<int32_t>(12, 0));
  NDArray m32 = Tensor<int32_t>({3, 2}, kInt32, std::vector<int32_t>(6, 5));
  NDArray m7 = Tensor<int32_t>({7}, kInt32, std::vector<int32_t>(7, 5));
  // (2^16, 1) with (1, 2^16 + 1): 2^32 + 2^16 elements, 2^16 once wrapped
  // to 32 bits, as many as the output holds.
  NDArray column = Tensor<int8_t>({65536, 1}, kInt8, std::vector<int8_t>(65536, 1));
  NDArray row = Tensor<int8_t>({1, 65537}, kInt8, std::vector<int8_t>(65537, 2));
  NDArray wrapped = Tensor<int8_t>({65536}, kInt8, std::vector<int8_t>(65536, 5));
  struct Case {
    int type;
    int num_args;
    std::vector<NDArray*> inputs, outputs;
    std::string record;
    NDArray* untouched;
  };
  // For inputs of one shape but mixed dtypes, MAX and MIN both give the same record. Where the
  // output is also an input, untouched is null and no byte check is made.
  const std::vector<Case> cases = {
      {MAX, 1, {}, {&out}, KindA("bottom_blobs size should be >= 1"), &out},
      {SUB, 2, {&i32, &i32, &i32}, {&out}, KindA("bottom_blobs size should be == 2"), &out},
      {MAX, 3, {&i32, &i32, &i32}, {&out, &out}, KindA("top_blobs size != 1"), &out},
      {ADD, 2, {&i32, &i32}, {}, KindA("top_blobs size != 1"), &out},
      {ADD, 2, {&i32, &f32}, {&out}, KindA("inputs dtype should be equal"), &out},
      {DIV, 2, {&f64, &f64}, {&out_f32}, KindA("input dtype is not equal output dtype"), &out_f32},
      {Less, 2, {&f32, &f32}, {&out_f32}, KindA("output dtype should be bool"), &out_f32},
      {MAX, 3, {&i8, &i8, &i16}, {&out_i8}, KindA("MAX's input shape is error."), &out_i8},
      {MIN, 3, {&i8, &i8, &i16}, {&out_i8}, KindA("MAX's input shape is error."), &out_i8},
      {MIN, 2, {&m23, &m3}, {&m32}, KindA("output shape error"), &m32},
      {ADD, 2, {&m23, &m3}, {&m7}, KindA("output shape error"), &m7},
      {ADD, 2, {&column, &row}, {&wrapped}, KindA("output shape error"), &wrapped},
      {MIN,
       2,
       {&m23, &m43},
       {&m23},
       Tagged("CalBroadCastShape: x_shape is equal y_shape, But they can not broadcast"),
       nullptr},
      {ADD,
       2,
       {&m23, &m32},
       {&m23},
       Tagged("CalBroadCastShape: x_shape is equal y_shape, But they can not broadcast"),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Each case re-initialises op_ with its own operation and count.
    ASSERT_EQ(InitOp(c.type, c.num_args), 0);
    // The snapshot is taken before the call and compared after it.
    const std::vector<uint8_t> before = c.untouched ? Bytes(*c.untouched) : std::vector<uint8_t>();
    ScopedLogSink sink;
    EXPECT_EQ(Run(c.inputs, c.outputs), -1);
    EXPECT_EQ(sink.Bodies(), std::vector<std::string>{c.record});
    if (c.untouched != nullptr) {
      EXPECT_EQ(Bytes(*c.untouched), before);
    }
  }
}

TEST_F(ElementWiseTest, UnknownOperationAndUnknownElementType) {
  NDArray x = Tensor<int32_t>({2}, kInt32, {1, 2});
  NDArray out = Tensor<int32_t>({2}, kInt32, {0, 0});
  {
    ScopedLogSink sink;
    ElementWiseBinaryBroadcast fresh;  // no Init: no operation
    std::vector<NDArray*> inputs = {&x, &x}, outputs = {&out};
    EXPECT_EQ(fresh.Forward(inputs, outputs), -1);
    EXPECT_EQ(sink.Bodies(), std::vector<std::string>{
                                 Tagged("op_name: ElementWiseBinaryBroadcast. msg: only "
                                        "support ADD, MAX, MUL, DIV, SUB, POW, MIN, Equal.")});
  }
  NDArray h({2}, kFloat16);
  NDArray h_out({2}, kFloat16);
  for (const auto& [type, inputs] : std::vector<std::pair<int, std::vector<NDArray*>>>{
           {POW, {&h, &h}}, {MAX, {&h}}, {MIN, {&h, &h}}}) {
    // num_args matches the number of inputs, which is 1 for the single-input MAX.
    ASSERT_EQ(InitOp(type, static_cast<int>(inputs.size())), 0);
    // Of the two sinks, the LS_FATAL one receives exactly one record, so the unknown dtype is
    // reported at fatal severity; even so, Run returns −1 and the test goes on.
    ScopedLogSink fatal_only(rtc::LS_FATAL);
    ScopedLogSink sink;
    EXPECT_EQ(Run(inputs, {&h_out}), -1);
    EXPECT_EQ(sink.Bodies(), std::vector<std::string>{"Unknown type enum 9"});
    EXPECT_EQ(fatal_only.size(), 1u);
  }
}

// A tensor without storage fails the call before anything is written.
TEST_F(ElementWiseTest, TensorWithoutStorageIsRefused) {
  NDArray x = Tensor<int32_t>({2}, kInt32, {1, 2});
  // An array constructed with a null data pointer.
  NDArray hollow(nullptr, TShape{2}, kInt32);
  NDArray out = Tensor<int32_t>({2}, kInt32, {-5, -5});
  ASSERT_EQ(InitOp(ADD), 0);
  // Refused as an input of ADD, as the output, and as an input of the MAX fold; out keeps its −5s.
  EXPECT_EQ(Run({&x, &hollow}, {&out}), -1);
  EXPECT_EQ(Run({&x, &x}, {&hollow}), -1);
  ASSERT_EQ(InitOp(MAX, 2), 0);
  EXPECT_EQ(Run({&x, &hollow}, {&out}), -1);
  EXPECT_EQ(Values<int32_t>(out), (std::vector<int32_t>{-5, -5}));
  // The fold's temporary cannot be allocated.
  FastMallocFailNextForTest(1);
  // Both inputs are valid, so only the failed allocation can refuse the call; the call with 0
  // afterwards clears the setting.
  EXPECT_EQ(Run({&x, &x}, {&out}), -1);
  FastMallocFailNextForTest(0);
  EXPECT_EQ(Values<int32_t>(out), (std::vector<int32_t>{-5, -5}));
}

TEST_F(ElementWiseTest, SixBroadcastGroupsFailTheOperator) {
  ASSERT_EQ(InitOp(SUB), 0);
  NDArray x = Tensor<float>({2, 1, 2, 1, 2, 1}, kFloat32, std::vector<float>(8, 1.0f));
  NDArray y = Tensor<float>({1, 2, 1, 2, 1, 2}, kFloat32, std::vector<float>(8, 2.0f));
  NDArray out = Tensor<float>({2, 2, 2, 2, 2, 2}, kFloat32, std::vector<float>(64, 3.0f));
  // Six alternating broadcast groups: one warning from compaction and one from the driver, −1, and
  // out still all 3.0f.
  ScopedLogSink sink(rtc::LS_WARNING);
  EXPECT_EQ(Run({&x, &y}, {&out}), -1);
  EXPECT_EQ(sink.Bodies(),
            (std::vector<std::string>{"Too many broadcast dimensions with operands (2,1,2,1,2,1) "
                                      "(1,2,1,2,1,2)",
                                      "NDim too large "}));
  EXPECT_EQ(Values<float>(out), std::vector<float>(64, 3.0f));
}

TEST_F(ElementWiseTest, LayerInterfaceForwardWithControlRecord) {
  ASSERT_EQ(InitOp(SUB), 0);
  NDArray x = Tensor<double>({2}, kFloat64, {1.5, 2.5});
  NDArray y = Tensor<double>({2, 1}, kFloat64, {1.0, -1.0});
  NDArray out({2, 2}, kFloat64);
  std::vector<NDArray*> inputs = {&x, &y}, outputs = {&out};
  Layer& layer = op_;
  // Forward through the Layer base with a null third argument: (2) minus the column {1, −1} gives
  // 0.5, 1.5, then 2.5, 3.5.
  ASSERT_EQ(layer.Forward(inputs, outputs, nullptr), 0);
  EXPECT_EQ(Values<double>(out), (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
