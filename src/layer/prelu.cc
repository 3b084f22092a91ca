/*
 * Applies a parametric rectifier to float data, with the slope read through one of six broadcast
 * layouts. PRelu::Forward checks dtypes, output capacity and pointers, then hands raw buffers and
 * shapes to ComputerHelper. ComputerHelper asks FindMode for the first layout the slope shape
 * fits. It walks the data once per (n, c) plane for the 4-D layouts. The single-slope and
 * elementwise layouts run over the flat output count and need no 4-D shape.
 */
#include "layer/prelu.h"

#include "layer/elementwise_runs.h"
#include "layer/unary_map.h"

namespace vanto {
namespace dnn {
namespace {

// x >= 0 holds for -0, so a negative zero is copied with its sign; a NaN fails the test and yields
// NaN * s.
inline float Rectify(float x, float s) { return x >= 0.0f ? x : x * s; }

// The broadcast modes, in the order they are tried.
enum class SlopeMode { kSingle, kElementwise, kPerChannel, kPerRow, kPerColumn, kChannelOnly };

// Order decides ties: a one-element slope wins even on one-element data, and equal shapes win
// before the 4-D tests, so a (1, 3, 4, 4) slope on (1, 3, 4, 4) data is elementwise. On false,
// *mode is left unset.
bool FindMode(const TShape& data, const TShape& slope, SlopeMode* mode) {
  if (slope.ProdSize() == 1) {
    *mode = SlopeMode::kSingle;
  } else if (slope == data) {
    *mode = SlopeMode::kElementwise;
  } else if (data.ndim() == 4 && slope.ndim() == 4 && slope[0] == data[0] && slope[1] == data[1]) {
    // With data (1, 3, 4, 4): slope (1, 3, 1, 1) is per channel, (1, 3, 4, 1) per row, (1, 3, 1,
    // 4) per column, and (1, 3, 2, 2) fits none.
    if (slope[2] == 1 && slope[3] == 1) {
      *mode = SlopeMode::kPerChannel;
    } else if (slope[2] == data[2] && slope[3] == 1) {
      *mode = SlopeMode::kPerRow;
    } else if (slope[2] == 1 && slope[3] == data[3]) {
      *mode = SlopeMode::kPerColumn;
    } else {
      return false;
    }
  } else if (data.ndim() == 4 && slope.ndim() == 3 && slope[0] == data[1] && slope[1] == 1 &&
             slope[2] == 1) {
    *mode = SlopeMode::kChannelOnly;
  } else {
    // Other ranks or batch mismatches, such as a (3) slope on 4-D data, are refused.
    return false;
  }
  return true;
}

// The PRelu kernel: 0, or -1 after the record of an unsupported slope shape
// or an output not shaped like the data.
int ComputerHelper(const float* data, const float* slope, const TShape& data_shape,
                   const TShape& slope_shape, const TShape& out_shape, float* out) {
  SlopeMode mode;
  if (!FindMode(data_shape, slope_shape, &mode)) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "Prelu operation not support this broadcast mode, data shape: " << data_shape
        << ", slope shape: " << slope_shape;
    return -1;
  }
  const uint64_t count = out_shape.ProdSize();
  if (mode == SlopeMode::kSingle) {
    const float s = slope[0];
    runs::Rectify</*kKeepZero=*/true>(data, out, count, s);
    return 0;
  }
  if (mode == SlopeMode::kElementwise) {
    runs::Zip(data, slope, out, count, [](float x, float s) { return Rectify(x, s); });
    return 0;
  }
  // Only the 4-D layouts reach this point, and N, C, H and W below index both buffers, so the
  // output must match the data shape exactly.
  if (!(out_shape == data_shape)) {
    VANTO_OP_ERROR("PRelu") << "output shape is not equal data shape";
    return -1;
  }
  const uint64_t N = out_shape[0], C = out_shape[1], H = out_shape[2], W = out_shape[3];
  for (uint64_t n = 0; n < N; ++n) {
    for (uint64_t c = 0; c < C; ++c) {
      const uint64_t nc = n * C + c;
      const float* x = data + nc * H * W;
      float* y = out + nc * H * W;
      switch (mode) {
        case SlopeMode::kPerChannel:
        case SlopeMode::kChannelOnly: {
          // Per channel has one slope per (n, c); channel only has one per c shared by every batch
          // item. With C = 3, n = 1, c = 2 they read index 5 and 2.
          const float s = slope[mode == SlopeMode::kPerChannel ? nc : c];
          runs::Rectify</*kKeepZero=*/true>(x, y, H * W, s);
          break;
        }
        case SlopeMode::kPerRow:
          for (uint64_t h = 0; h < H; ++h) {
            // A (N, C, H, 1) slope flattens to index nc * H + h, one value per row of W elements.
            const float s = slope[nc * H + h];
            runs::Rectify</*kKeepZero=*/true>(x + h * W, y + h * W, W, s);
          }
          break;
        default: {  // kPerColumn
          // One W-long row of slopes per (n, c), reused for every h of that plane.
          const float* s = slope + nc * W;
          for (uint64_t h = 0; h < H; ++h) {
            runs::Zip(x + h * W, s, y + h * W, W, [](float v, float k) { return Rectify(v, k); });
          }
          break;
        }
      }
    }
  }
  return 0;
}

}  // namespace

int PRelu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const NDArray& data = *inputs[0];
  const NDArray& slope = *inputs[1];
  const NDArray& out = *outputs[0];
  if (!unary::IsFloat("PRelu", data) || !unary::IsFloat("PRelu", slope) ||
      !unary::IsFloat("PRelu", out)) {
    return -1;
  }
  if (!unary::OutputHolds("PRelu", out, data.Shape().ProdSize())) return -1;
  const float* x = data.Dptr<float>();
  const float* s = slope.Dptr<float>();
  float* y = out.Dptr<float>();
  if (x == nullptr || s == nullptr || y == nullptr) return -1;
  return ComputerHelper(x, s, data.Shape(), slope.Shape(), out.Shape(), y);
}

VANTO_REGISTER_LAYER(PRelu);

}  // namespace dnn
}  // namespace vanto
