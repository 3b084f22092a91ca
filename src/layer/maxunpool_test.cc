// MaxUnpool: scatter, duplicates, checks before the first write, and the
// round trip with MaxPool's indices.
#include "layer/maxunpool.h"

#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Gives only the required keys, so pads falls back to zeros and both upsample values to 0.
Attrs Unpool() {
  Attrs a;
  a.Ints("kernel_shape", {2, 2}).Ints("strides", {2, 2});
  return a;
}

TEST(MaxUnpoolTest, ScattersIntoZeros) {
  auto op = CreateInitOp("MaxUnpool", Unpool());
  struct Case {
    TShape x;
    std::vector<float> values;
    std::vector<int64_t> index;
    TShape y;
    std::vector<float> want;
  };
  // This is the expected 4x4 plane: the 2x2 input's values land at flat positions 5, 7, 13 and 15,
  // and every other position is zero.
  std::vector<float> four(16, 0.0f);
  four[5] = 5, four[7] = 7, four[13] = 13, four[15] = 15;
  // The four cases are a 2x2 input into a 4x4 output; a duplicate index 3, where the second value
  // 2 wins; a shape-{} input holding one value sent to position 2; and an empty {2, 0} input that
  // only zeroes Y.
  for (const Case& c : std::vector<Case>{
           {{1, 1, 2, 2}, {5, 7, 13, 15}, {5, 7, 13, 15}, {1, 1, 4, 4}, four},
           {{2}, {1, 2}, {3, 3}, {4}, {0, 0, 0, 2}},
           {{}, {9}, {2}, {3}, {0, 0, 9}},
           {{2, 0}, {}, {}, {3}, {0, 0, 0}},
       }) {
    NDArray x = MakeTensor<float>(c.x, c.values);
    // The index tensor is one-dimensional here because Forward only counts its elements and reads
    // them flat.
    NDArray i = MakeTensor<int64_t>({static_cast<uint32_t>(c.index.size())}, c.index);
    NDArray y = MakeFilled(c.y, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &i}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), c.want);
  }
}

TEST(MaxUnpoolTest, ChecksEveryIndexBeforeTouchingY) {
  auto op = CreateInitOp("MaxUnpool", Unpool());
  NDArray x = MakeTensor<float>({2}, {1, 2});
  struct Case {
    std::vector<int64_t> index;
    std::string message;
  };
  // The cases are 16, which equals Y's size and so is one past the end; -1, which is below zero;
  // and a single index for two inputs, which fails the count check.
  for (const Case& c : std::vector<Case>{{{0, 16}, "indices out of range of output"},
                                         {{-1, 0}, "indices out of range of output"},
                                         {{3}, "indices size is smaller than input size"}}) {
    // Y starts with every byte set to 0xA5, and all 64 bytes must still hold 0xA5 afterwards,
    // which shows the checks ran before the fill.
    GuardedTensor y({16}, kFloat32);
    NDArray i = MakeTensor<int64_t>({static_cast<uint32_t>(c.index.size())}, c.index);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &i}, {y.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("MaxUnpool", c.message)));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(64, 0xA5));
  }
  // Forward reads indices only as int64, so an int32 index tensor must end the call with -1 and
  // exactly one log record, leaving all 16 bytes of Y as they were.
  NDArray i32 = MakeTensor<int32_t>({2}, {0, 1});
  NDArray y = MakeFilled({4}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &i32}, {&y}), -1);
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(16, 0xA5));
}

TEST(MaxUnpoolTest, InitDefaultsAndRequiredKeys) {
  MaxUnpool op;
  EXPECT_EQ(op.Init(Unpool()), 0);
  // kernel_shape has two entries, so the default pads is four zeros.
  EXPECT_EQ(op.pads(), std::vector<int>(4, 0));
  EXPECT_EQ(op.GetInputCount(), 2);
  LogRecorder log;
  // Without "strides", Init fails at that key, and the logged message names it.
  EXPECT_EQ(op.Init(Attrs().Ints("kernel_shape", {2, 2})), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:MaxUnpool invalid attr key strides")));
}

TEST(MaxUnpoolTest, RoundTripWithMaxPoolIndices) {
  // sin(1.7 j) times 5 spreads the values over [-5, 5] across two 4x4 planes.
  std::vector<float> v(32);
  for (int j = 0; j < 32; ++j) v[j] = std::sin(1.7f * j) * 5.0f;
  NDArray x = MakeTensor<float>({1, 2, 4, 4}, v);
  auto pool = CreateInitOp("MaxPool", Attrs()
                                          .Ints("kernel_shape", {2, 2})
                                          .Ints("strides", {2, 2})
                                          .Ints("pads", {0, 0, 0, 0})
                                          .Int("indices", 1));
  // 2x2 windows at stride 2 over a 4x4 plane give a 2x2 result per channel.
  NDArray pooled = MakeFilled({1, 2, 2, 2}, kFloat32);
  NDArray index = MakeFilled({1, 2, 2, 2}, kInt64);
  ASSERT_EQ(Forward(*pool, {&x}, {&pooled, &index}), 0);
  auto unpool = CreateInitOp("MaxUnpool", Unpool());
  NDArray y = MakeFilled({1, 2, 4, 4}, kFloat32);
  ASSERT_EQ(Forward(*unpool, {&pooled, &index}, {&y}), 0);
  const std::vector<float> out = Values<float>(y);
  // For each channel p and window (wr, wc), this finds the window's maximum by NCHW flat position
  // p*16 + r*4 + c. After unpooling, only that position holds its value and the other three hold
  // zero.
  for (int p = 0; p < 2; ++p) {
    for (int wr = 0; wr < 2; ++wr) {
      for (int wc = 0; wc < 2; ++wc) {
        int best = -1;
        for (int r = 2 * wr; r < 2 * wr + 2; ++r) {
          for (int c = 2 * wc; c < 2 * wc + 2; ++c) {
            const int at = p * 16 + r * 4 + c;
            if (best < 0 || v[at] > v[best]) best = at;
          }
        }
        for (int r = 2 * wr; r < 2 * wr + 2; ++r) {
          for (int c = 2 * wc; c < 2 * wc + 2; ++c) {
            const int at = p * 16 + r * 4 + c;
            EXPECT_EQ(out[at], at == best ? v[at] : 0.0f) << at;
          }
        }
      }
    }
  }
  // Runs the same instance from several threads, each with its own tensors; the first value and
  // the first index vary with the thread number t.
  EXPECT_TRUE(ConcurrentForwardMatches(*unpool, [&](int t) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({4}, {1.0f * t, 2, 3, 4}));
    c.inputs.push_back(MakeTensor<int64_t>({4}, {t, 4, 5, 6}));
    c.outputs.push_back(MakeFilled({8}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
