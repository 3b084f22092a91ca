/*
 * Tests SpaceToDepth against hand-traced results and against a generic permute of the data, which
 * also serves as the reference for DepthToSpace in both modes and for VzChannelShuffle. Each
 * refusal must log exactly one record and leave the guarded output's fill bytes untouched. A final
 * test checks the registered names, GetType and the input and output counts of nine copy layers.
 */
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// A generic permute of float elements: the data seen as `dims` (row-major),
// output axis k being input axis perm[k].
std::vector<float> Permute(const std::vector<float>& in, const std::vector<uint32_t>& dims,
                           const std::vector<int>& perm) {
  const size_t r = dims.size();
  std::vector<size_t> stride(r, 1);
  // These are row-major input strides: dims {2, 3, 4} give {12, 4, 1}.
  for (size_t k = r - 1; k > 0; --k) stride[k - 1] = stride[k] * dims[k];
  std::vector<float> out;
  // An odometer over the output shape, whose extent on axis k is dims[perm[k]].
  std::vector<uint32_t> idx(r, 0);  // output multi-index
  for (size_t n = 0; n < in.size(); ++n) {
    size_t at = 0;
    // Output axis k steps along input axis perm[k], so it uses that axis's stride. For dims {2, 3}
    // and perm {1, 0}, the output is in[0], in[3], in[1], in[4], in[2], in[5].
    for (size_t k = 0; k < r; ++k) at += idx[k] * stride[perm[k]];
    out.push_back(in[at]);
    // The last axis advances fastest and carries into the axes before it, so elements come out in
    // row-major order of the permuted shape.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < dims[perm[k]]) break;
      idx[k] = 0;
    }
  }
  return out;
}

std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(SpaceToDepthTest, FoldsBlocksIntoChannels) {
  auto op = CreateInitOp("SpaceToDepth", Attrs().Int("block_height", 2).Int("block_width", 2));
  NDArray x = MakeIota<float>({1, 1, 4, 4});
  GuardedTensor y({1, 4, 2, 2}, kFloat32);
  // The output is 1x4x2x2. Each plane is one (row offset, column offset) of the 2x2 blocks.
  ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
  EXPECT_EQ(Values<float>(y.tensor()),
            (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));

  auto wide = CreateInitOp("SpaceToDepth", Attrs().Int("block_height", 1).Int("block_width", 2));
  NDArray x2 = MakeIota<float>({1, 2, 2, 4});
  NDArray y2 = MakeFilled({1, 4, 2, 2}, kFloat32);
  ASSERT_EQ(Forward(*wide, {&x2}, {&y2}), 0);
  // With bh = 1, bw = 2 and c = 2, the channel is bx * 2 + k. The even columns of both channels
  // come first (0..6, then 8..14), then the odd ones.
  EXPECT_EQ(Values<float>(y2), (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14,  //
                                                   1, 3, 5, 7, 9, 11, 13, 15}));
}

TEST(SpaceToDepthTest, RefusesBadBlocksTypesAndOutputs) {
  const std::string blocks = "input height and width should be dividable by block_height and "
                             "block_width";
  struct Case {
    int bh, bw;
    TShape in;
    TypeFlag dtype;
    TShape out;
    Record record;
  };
  // Each case fails exactly one check, in Forward's order: block size 0, height 5 not divisible by
  // 2, int8 input, rank 3, a 15-element output, and finally an int32 output.
  const std::vector<Case> cases = {
      {0, 2, {1, 1, 4, 4}, kFloat32, {1, 4, 2, 2}, OpError("SpaceToDepth", blocks)},
      {2, 2, {1, 1, 5, 4}, kFloat32, {1, 4, 2, 2}, OpError("SpaceToDepth", blocks)},
      {2, 2, {1, 1, 4, 4}, kInt8, {1, 4, 2, 2}, Unsupported("SpaceToDepth", "float32", 2)},
      {2, 2, {1, 4, 4}, kFloat32, {1, 4, 2, 2},
       OpError("SpaceToDepth", "Input should be 4 dimensions")},
      {2, 2, {1, 1, 4, 4}, kFloat32, {15},
       OpError("SpaceToDepth", "output shape or dtype does not match input")},
      {2, 2, {1, 1, 4, 4}, kFloat32, {1, 4, 2, 2},
       OpError("SpaceToDepth", "output shape or dtype does not match input")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto op = CreateInitOp("SpaceToDepth", Attrs().Int("block_height", c.bh).Int("block_width", c.bw));
    NDArray x = MakeFilled(c.in, c.dtype, 1);
    // Only the last case gets an int32 output, so its record comes from the output check even
    // though the shape matches.
    GuardedTensor y(c.out, i + 1 == cases.size() ? kInt32 : kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1) << i;
    EXPECT_TRUE(log.Only(c.record)) << i;
    // The output keeps its fill bytes, so nothing was written before the refusal.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5)) << i;
  }
}

// All three rearrangements equal a reshape plus a transpose of the data.
TEST(SpaceToDepthTest, RearrangementsMatchAGenericPermute) {
  // A fixed seed makes every round reproducible.
  std::mt19937 gen(2026);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(gen);
  };
  for (int round = 0; round < 12; ++round) {
    // a is used as both block height and block width. h and w are the output spatial extents.
    const uint32_t n = pick(1, 2), c = pick(1, 3), a = pick(1, 3), h = pick(1, 3), w = pick(1, 4);
    // SpaceToDepth: [n, c, h, a, w, a] -> [n, a, a, c, h, w].
    {
      auto op = CreateInitOp("SpaceToDepth", Attrs().Int("block_height", a).Int("block_width", a));
      const std::vector<float> in = Iota(size_t{n} * c * h * a * w * a);
      NDArray x = MakeTensor<float>({n, c, h * a, w * a}, in);
      GuardedTensor y({n, c * a * a, h, w}, kFloat32);
      ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
      // Row h_idx * a + by and column w_idx * a + bx split into separate axes. Moving (by, bx)
      // ahead of c gives channel (by * a + bx) * c + k.
      EXPECT_EQ(Values<float>(y.tensor()), Permute(in, {n, c, h, a, w, a}, {0, 3, 5, 1, 2, 4}));
    }
    // DepthToSpace: DCR [n, a, a, c, h, w] and CRD [n, c, a, a, h, w] -> [n, c, h, a, w, a].
    for (const char* mode : {"DCR", "CRD"}) {
      auto op = CreateInitOp("DepthToSpace", Attrs().Int("block_size", a).Str("mode", mode));
      const std::vector<float> in = Iota(size_t{n} * c * a * a * h * w);
      NDArray x = MakeTensor<float>({n, c * a * a, h, w}, in);
      GuardedTensor y({n, c, h * a, w * a}, kFloat32);
      ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
      const bool dcr = std::string(mode) == "DCR";
      const std::vector<float> want =
          dcr ? Permute(in, {n, a, a, c, h, w}, {0, 3, 4, 1, 5, 2})
              : Permute(in, {n, c, a, a, h, w}, {0, 1, 4, 2, 5, 3});
      EXPECT_EQ(Values<float>(y.tensor()), want) << mode;
    }
    // VzChannelShuffle: [n, g, c, h*w] -> [n, c, g, h*w].
    {
      // a + 1 guarantees at least two groups, so the shuffle moves something.
      const uint32_t g = a + 1;
      auto op = CreateInitOp("VzChannelShuffle", Attrs().Int("group", g));
      const std::vector<float> in = Iota(size_t{n} * g * c * h * w);
      NDArray x = MakeTensor<float>({n, g * c, h, w}, in);
      GuardedTensor y({n, g * c, h, w}, kFloat32);
      ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
      // The shuffle is the transpose of the group and channel axes within each image.
      EXPECT_EQ(Values<float>(y.tensor()), Permute(in, {n, g, c, h * w}, {0, 2, 1, 3}));
    }
  }
}

// The nine layout and shape-changing copies: registered names, GetType and
// input counts.
TEST(SpaceToDepthTest, TensorCopiesAreRegistered) {
  struct Case {
    const char* type;
    const char* get_type;
    int inputs;
  };
  for (const Case& c : {Case{"SpaceToDepth", "SpaceToDepth", 1}, Case{"DepthToSpace", "DepthToSpace", 1},
                        Case{"VzChannelShuffle", "Shuffle", 1}, Case{"Crop", "Crop", 2},
                        Case{"Expand", "Expand", 2}, Case{"Tile", "Tile", 2},
                        Case{"ReverseSequence", "ReverseSequence", 2}, Case{"NonZero", "NonZero", 1},
                        Case{"Pad", "Pad", 0}}) {
    auto op = CreateOp(c.type);
    ASSERT_NE(op, nullptr) << c.type;
    EXPECT_EQ(op->GetType(), c.get_type);
    EXPECT_EQ(op->GetInputCount(), c.inputs) << c.type;
    EXPECT_EQ(op->GetOutputCount(), 1);
  }
  auto pad = CreateInitOp("Pad", Attrs().Int("num_inputs", 3));
  // Once Init has read num_inputs, Pad reports that count.
  EXPECT_EQ(pad->GetInputCount(), 3);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
