/*
 * Pools each region onto an output_height x output_width grid by bilinear sampling of a float or
 * double [N, C, H, W] map, averaging the samples in each bin or taking their maximum. Regions come
 * from input 1 as (x1, y1, x2, y2) rows scaled by spatial_scale, and their batch indices from an
 * int64 input 2. Forward checks input and output counts, shapes, mode and dtypes. Run then checks
 * every batch index and builds every region before writing anything. For each bin, the sample taps
 * and weights are computed once into a scratch list and reused for every channel.
 */
#include "layer/roialign.h"

#include <algorithm>
#include <cmath>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace {

constexpr char kLabel[] = "RoiAlign";
// Most samples one bin may take.
constexpr int64_t kMaxBinSamples = int64_t{1} << 20;

using roialign::Region;
using roialign::Sample;

// The scaled region and its per-bin grid; false when a bin's grid is not
// finite or holds more than kMaxBinSamples points.
template <typename T>
bool MakeRegion(const T* roi, T scale, int out_h, int out_w, int ratio, Region<T>* out) {
  // Corners are scaled without rounding. Sizes below one cell are raised to 1, so bins always have
  // positive size.
  Region<T> g;
  g.start_w = scale * roi[0];
  g.start_h = scale * roi[1];
  T roi_w = scale * roi[2] - g.start_w;
  T roi_h = scale * roi[3] - g.start_h;
  if (roi_w < 1) roi_w = 1;
  if (roi_h < 1) roi_h = 1;
  g.bin_h = roi_h / static_cast<T>(out_h);
  g.bin_w = roi_w / static_cast<T>(out_w);
  if (!std::isfinite(g.bin_h) || !std::isfinite(g.bin_w) || !std::isfinite(g.start_h) ||
      !std::isfinite(g.start_w)) {
    return false;
  }
  // A positive ratio fixes the grid; otherwise the grid is the ceiling of the bin size, e.g. width
  // 7 over 2 bins gives bin_w 3.5 and grid_w 4. The grid is at least 1 either way, so the average
  // never divides by zero.
  if (ratio > 0) {
    g.grid_h = g.grid_w = ratio;
  } else {
    g.grid_h = vrt::SaturatingCast<int64_t>(std::ceil(g.bin_h));
    g.grid_w = vrt::SaturatingCast<int64_t>(std::ceil(g.bin_w));
  }
  int64_t count = 0;
  // A grid product that overflows or exceeds kMaxBinSamples refuses the region.
  if (__builtin_mul_overflow(g.grid_h, g.grid_w, &count) || count > kMaxBinSamples) return false;
  *out = g;
  return true;
}

// One coordinate: clamps to 0 below, picks the low and high taps.
template <typename T>
void Taps(T* v, int64_t extent, int64_t* low, int64_t* high) {
  // Values at or below 0 (down to the -1 that MakeSample lets through) sample row or column 0
  // exactly.
  if (*v <= 0) {
    *v = 0;
    *low = 0;
  } else {
    *low = vrt::SaturatingCast<int64_t>(*v);
  }
  // At or past the last cell both taps are that cell. v itself is not moved, but the two weights
  // still sum to 1, so the sample equals the edge cell.
  if (*low >= extent - 1) {
    *low = *high = extent - 1;
  } else {
    *high = *low + 1;
  }
}

template <typename T>
Sample<T> MakeSample(T y, T x, int64_t height, int64_t width) {
  Sample<T> s{};
  // A sample more than one cell outside the map, or any sample of an empty map, is marked outside
  // and contributes 0.
  if (y < -1 || y > static_cast<T>(height) || x < -1 || x > static_cast<T>(width) || height == 0 ||
      width == 0) {
    s.inside = false;
    return s;
  }
  int64_t y_low, y_high, x_low, x_high;
  Taps(&y, height, &y_low, &y_high);
  Taps(&x, width, &x_low, &x_high);
  // ly and lx are the fractional distances from the low taps; the four weights below are their
  // bilinear products and sum to 1.
  const T ly = y - static_cast<T>(y_low);
  const T lx = x - static_cast<T>(x_low);
  const T hy = 1 - ly;
  const T hx = 1 - lx;
  s.inside = true;
  // Offsets are within one channel plane, so the same sample serves every channel.
  s.pos[0] = y_low * width + x_low;
  s.pos[1] = y_low * width + x_high;
  s.pos[2] = y_high * width + x_low;
  s.pos[3] = y_high * width + x_high;
  s.w[0] = hy * hx;
  s.w[1] = hy * lx;
  s.w[2] = ly * hx;
  s.w[3] = ly * lx;
  return s;
}

}  // namespace

int RoiAlign::Init(const AttributeMap& attributes) {
  // Attributes are read in order with defaults: mode "avg", a 1x1 output, sampling_ratio 0
  // (adaptive grid), spatial_scale 1. The first failed read stops Init.
  if (ReadValueWithDefault(attributes, &mode_, "mode", std::string("avg"), kLabel) != 0 ||
      ReadValueWithDefault(attributes, &output_height_, "output_height", 1, kLabel) != 0 ||
      ReadValueWithDefault(attributes, &output_width_, "output_width", 1, kLabel) != 0 ||
      ReadValueWithDefault(attributes, &sampling_ratio_, "sampling_ratio", 0, kLabel) != 0) {
    return -1;
  }
  return ReadValueWithDefault(attributes, &spatial_scale_, "spatial_scale", 1.0f, kLabel);
}

int RoiAlign::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 3) {
    VANTO_OP_ERROR(kLabel) << "bottom_blobs size != 3";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR(kLabel) << "top_blobs size != 1";
    return -1;
  }
  const TShape& rs = inputs[1]->Shape();
  const TShape& bs = inputs[2]->Shape();
  if (rs.ndim() != 2) {
    VANTO_OP_ERROR(kLabel) << "Number of dimensions for rois should be exactly 2";
    return -1;
  }
  if (rs[1] != 4) {
    VANTO_OP_ERROR(kLabel) << "Second dimension for rois should be exactly 4";
    return -1;
  }
  if (bs.ndim() != 1) {
    VANTO_OP_ERROR(kLabel) << "Number of dimensions for batch indices should be exactly 1";
    return -1;
  }
  if (bs[0] != rs[0]) {
    VANTO_OP_ERROR(kLabel) << "First dimension (num_rois) of batch_indices and rois don't match";
    return -1;
  }
  if (mode_ != "avg" && mode_ != "max") {
    VANTO_OP_ERROR(kLabel) << "mode attr only support avg and max";
    return -1;
  }
  // Input 0 and the output must share float32 or float64; Run reads the region rows with that same
  // type.
  const int dtype = inputs[0]->dtype();
  if (dtype != outputs[0]->dtype()) {
    VANTO_OP_ERROR(kLabel) << "X's dtype is not equal Y's dtype!";
    return -1;
  }
  if (dtype != kFloat32 && dtype != kFloat64) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "op_name: RoiAlign. msg: values dtype only support float and double, Given dtype: "
        << dtype;
    return -1;
  }
  const TShape& xs = inputs[0]->Shape();
  const TShape& ys = outputs[0]->Shape();
  if (xs.ndim() != 4 || ys.ndim() != 4) {
    VANTO_OP_ERROR(kLabel) << "X and Y should be 4-D";
    return -1;
  }
  if (ys[0] != rs[0]) {
    VANTO_OP_ERROR(kLabel) << "The num_rois of output and n_rois don't match";
    return -1;
  }
  if (ys[1] != xs[1]) {
    VANTO_OP_ERROR(kLabel) << "The channles of output and channels don't match.";
    return -1;
  }
  // The output's height and width must equal the attributes, so Run can take the bin counts from
  // the attributes.
  if (int64_t{ys[2]} != int64_t{output_height_}) {
    VANTO_OP_ERROR(kLabel) << "The height of output and height attr don't match.";
    return -1;
  }
  if (int64_t{ys[3]} != int64_t{output_width_}) {
    VANTO_OP_ERROR(kLabel) << "The width of output and width attr don't match.";
    return -1;
  }
  // An empty output returns success before Run, so batch indices and regions are not checked in
  // that case.
  if (ys.ProdSize() == 0) return 0;
  return dtype == kFloat32 ? Run<float>(inputs, outputs[0]) : Run<double>(inputs, outputs[0]);
}

template <typename T>
int RoiAlign::Run(const std::vector<NDArray*>& inputs, NDArray* output) const {
  const T* x = inputs[0]->Dptr<T>();
  const T* rois = inputs[1]->Dptr<T>();
  const int64_t* batch = inputs[2]->Dptr<int64_t>();
  T* y = output->Dptr<T>();
  if (x == nullptr || rois == nullptr || batch == nullptr || y == nullptr) return -1;
  const TShape& xs = inputs[0]->Shape();
  const uint64_t num_rois = inputs[1]->Shape()[0];
  for (uint64_t r = 0; r < num_rois; ++r) {
    // Every batch index is checked before any region is built or any output is written.
    if (batch[r] < 0 || batch[r] >= int64_t{xs[0]}) {
      VANTO_OP_ERROR(kLabel) << "batch index out of range";
      return -1;
    }
  }
  const int64_t channels = xs[1];
  const int64_t height = xs[2];
  const int64_t width = xs[3];
  const int64_t out_h = output_height_;
  const int64_t out_w = output_width_;
  const T scale = static_cast<T>(spatial_scale_);
  // The lease is held for the rest of Run; regions and samples live in the leased scratch rather
  // than in locals.
  InstanceScratch<roialign::Scratch>::Lease scratch(&scratch_);
  roialign::Buffers<T>& buffers = scratch->Of<T>();
  std::vector<Region<T>>& regions = buffers.regions;
  regions.resize(num_rois);
  // All regions are built up front, so a grid that is too large refuses the call with the output
  // untouched.
  for (uint64_t r = 0; r < num_rois; ++r) {
    if (!MakeRegion(rois + r * 4, scale, output_height_, output_width_, sampling_ratio_,
                    &regions[r])) {
      VANTO_OP_ERROR(kLabel) << "sampling grid of a bin is too large";
      return -1;
    }
  }
  const bool max_mode = mode_ == "max";
  const uint64_t plane = uint64_t(height) * uint64_t(width);
  const int64_t bins = out_h * out_w;
  std::vector<Sample<T>>& samples = buffers.samples;
  for (uint64_t r = 0; r < num_rois; ++r) {
    const Region<T>& g = regions[r];
    // The map of the region's batch; each region's output block holds channels * bins values.
    const T* image = x + uint64_t(batch[r]) * uint64_t(channels) * plane;
    T* block = y + r * uint64_t(channels) * uint64_t(bins);
    const int64_t count = g.grid_h * g.grid_w;
    const T grid_h = static_cast<T>(g.grid_h);
    const T grid_w = static_cast<T>(g.grid_w);
    for (int64_t ph = 0; ph < out_h; ++ph) {
      for (int64_t pw = 0; pw < out_w; ++pw) {
        samples.clear();
        for (int64_t iy = 0; iy < g.grid_h; ++iy) {
          // Sample centers sit in the middle of grid_h equal sub-rows of the bin: bin_h 1.5 with
          // grid_h 2 gives offsets 0.375 and 1.125 from the bin's top.
          const T sy = g.start_h + static_cast<T>(ph) * g.bin_h +
                       ((static_cast<T>(iy) + T(0.5)) * g.bin_h) / grid_h;
          for (int64_t ix = 0; ix < g.grid_w; ++ix) {
            const T sx = g.start_w + static_cast<T>(pw) * g.bin_w +
                         ((static_cast<T>(ix) + T(0.5)) * g.bin_w) / grid_w;
            samples.push_back(MakeSample(sy, sx, height, width));
          }
        }
        // Outside samples count as 0 in both modes and are included in count when averaging. Max
        // mode starts at 0, so a bin holding only negative samples yields 0.
        for (int64_t c = 0; c < channels; ++c) {
          const T* in = image + uint64_t(c) * plane;
          T acc = 0;
          for (const Sample<T>& s : samples) {
            T v = 0;
            if (s.inside) {
              v = std::fma(s.w[3], in[s.pos[3]],
                           std::fma(s.w[2], in[s.pos[2]],
                                    std::fma(s.w[0], in[s.pos[0]], s.w[1] * in[s.pos[1]])));
            }
            if (max_mode) {
              if (v > acc) acc = v;
            } else {
              acc += v;
            }
          }
          // The output layout is [region, channel, ph, pw].
          block[(c * out_h + ph) * out_w + pw] = max_mode ? acc : acc / static_cast<T>(count);
        }
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(RoiAlign);

}  // namespace dnn
}  // namespace vanto
