/*
 * Resizes the two trailing axes of a 4-D float32 tensor into an output whose shape is already
 * fixed, by nearest, bilinear or bicubic interpolation. Init reads the attributes and resolves the
 * coordinate mapping once. Forward picks the scales tensor by input layout, or derives scales from
 * sizes, checks shapes and mode, then dispatches to one plane kernel. Each kernel first builds
 * per-output-row and per-output-column taps in the leased per-instance Scratch, then walks every
 * N*C plane with them. Only scales[2] (height) and scales[3] (width) are read; bicubic ignores the
 * mapping and always uses the half-pixel form.
 */
#include "layer/upsample.h"

#include <cmath>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/resize_taps.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace {

// The values of the "mode" attribute; Forward rejects any other value before reading data.
enum Mode { kNearest = 1, kBilinear = 2, kBicubic = 3 };

// Ignores both lengths: output 3 at scale 2 maps to 1.5.
float Asymmetric(float x, float scale, float, float) { return x / scale; }

float AlignCorners(float x, float, float length_out, float length_in) {
  // An output length of 1 would divide by zero, so it maps to 0. Otherwise, with L_in 4 and L_out
  // 8, x 7 gives 3 * 7 / 7 = 3, so the last output lands on the last input.
  if (length_out == 1.0f) return 0.0f;
  return ((length_in - 1.0f) * x) / (length_out - 1.0f);
}

// Can go negative: x 0 at scale 2 gives -0.25. The callers clamp the result into the input.
float HalfPixel(float x, float scale, float, float) { return (x + 0.5f) / scale - 0.5f; }

// The fallback for any unmatched mode string. It returns 0 when length_out is 1 or less, or NaN,
// since the test is negated. Otherwise x 1 at scale 3 gives 1.5 / 3 - 0.5 = 0, computed in double
// and rounded once to float.
float HalfPixelInDouble(float x, float scale, float length_out, float) {
  if (!(length_out > 1.0f)) return 0.0f;
  return static_cast<float>((static_cast<double>(x) + 0.5) / static_cast<double>(scale) - 0.5);
}

using CubicTap = Upsample::CubicTap;

// floor(v) saturated to int32 and clamped to [lo, hi].
int64_t FloorClamped(float v, int64_t lo, int64_t hi) {
  const int64_t f = vrt::SaturatingCast<int32_t>(std::floor(v));
  // Needs lo <= hi; callers pass length - 1, which Forward keeps at 0 or more whenever anything is
  // written.
  return std::min(std::max(f, lo), hi);
}

// Nearest always rounds the mapped coordinate down, whatever nearest_mode says. Returns -1 only
// when a scratch vector cannot grow.
int NearestPlanes(const float* x, float* y, int64_t planes, int64_t h_in, int64_t w_in,
                  int64_t h_out, int64_t w_out, float scale_h, float scale_w, CoordinateMapping map,
                  Upsample::Scratch* scratch) {
  if (!ResizeScratch(&scratch->rows, static_cast<size_t>(h_out)) ||
      !ResizeScratch(&scratch->cols, static_cast<size_t>(w_out))) {
    return -1;
  }
  int64_t* rows = scratch->rows.data();
  int64_t* cols = scratch->cols.data();
  for (int64_t i = 0; i < h_out; ++i) {
    const float c =
        map(static_cast<float>(i), scale_h, static_cast<float>(h_out), static_cast<float>(h_in));
    // Holds the row's start offset within a plane, not its index, so the inner loop only adds the
    // column.
    rows[i] = FloorClamped(c, 0, h_in - 1) * w_in;
  }
  for (int64_t j = 0; j < w_out; ++j) {
    const float c =
        map(static_cast<float>(j), scale_w, static_cast<float>(w_out), static_cast<float>(w_in));
    cols[j] = FloorClamped(c, 0, w_in - 1);
  }
  // x steps one input plane per p. y steps one output row per i, so after h_out rows it already
  // sits at the next output plane.
  for (int64_t p = 0; p < planes; ++p, x += h_in * w_in) {
    for (int64_t i = 0; i < h_out; ++i, y += w_out) {
      const float* row = x + rows[i];
      for (int64_t j = 0; j < w_out; ++j) y[j] = row[cols[j]];
    }
  }
  return 0;
}

// Builds bilinear taps through resize::BuildTaps, then interpolates every plane with them. Returns
// -1 if the taps cannot be built.
int BilinearPlanes(const float* x, float* y, int64_t planes, int64_t h_in, int64_t w_in,
                   int64_t h_out, int64_t w_out, float scale_h, float scale_w,
                   CoordinateMapping map, std::vector<resize::Tap>* taps) {
  const auto mapped = [&](int64_t i, bool is_row) {
    const float scale = is_row ? scale_h : scale_w;
    const float v = static_cast<float>(i);
    // A scale of exactly 1 bypasses the mapping, so even align_corners then yields coordinates 0,
    // 1, 2, and so on.
    if (scale == 1.0f) return v;
    return is_row ? map(v, scale, static_cast<float>(h_out), static_cast<float>(h_in))
                  : map(v, scale, static_cast<float>(w_out), static_cast<float>(w_in));
  };
  if (!resize::BuildTaps(h_out, w_out, h_in, w_in, mapped, taps)) return -1;
  resize::BilinearPlanes(x, y, planes, h_in, w_in, h_out, w_out, taps->data());
  return 0;
}

// Needs length >= 1. For v 1.25 and length 5, the floor is 1, the indices are 0..3 and frac is
// 0.25. For v -0.25, the floor is -1, the indices clamp to 0, 0, 0, 1 and frac is 0.75.
CubicTap MakeCubicTap(float v, int64_t length, float a) {
  CubicTap t;
  const float fl = std::floor(v);
  // Clamping the floor to [-2, length + 1] leaves every edge-clamped tap as
  // it is and keeps floor + 2 from overflowing.
  const int64_t f = std::min(std::max(vrt::SaturatingCast<int64_t>(fl), int64_t{-2}), length + 1);
  for (int m = 0; m < 4; ++m) {
    t.index[m] = std::min(std::max(f - 1 + m, int64_t{0}), length - 1);
  }
  const float frac = std::fabs(v - fl);
  // p weights the two inner taps and q the two outer ones. At frac 0, q(1) = 0, p(0) = 1, p(1) = 0
  // and q(2) = 0, so the tap returns the source pixel at the floor exactly.
  const auto p = [a](float d) { return ((a + 2.0f) * d - (a + 3.0f)) * d * d + 1.0f; };
  const auto q = [a](float d) { return ((a * d - 5.0f * a) * d + 8.0f * a) * d - 4.0f * a; };
  t.coeff[0] = q(frac + 1.0f);
  t.coeff[1] = p(frac);
  t.coeff[2] = p(1.0f - frac);
  t.coeff[3] = q(2.0f - frac);
  return t;
}

// Sums along source rows first (one row of W_out sums per source row and
// plane, as each is needed the same whatever output row asks), then down.
int BicubicPlanes(const float* x, float* y, int64_t planes, int64_t h_in, int64_t w_in,
                  int64_t h_out, int64_t w_out, float scale_h, float scale_w, float a,
                  Upsample::Scratch* scratch) {
  // across holds one plane's horizontal sums, h_in rows of w_out each, and is rewritten for every
  // plane.
  if (!ResizeScratch(&scratch->cubic_rows, static_cast<size_t>(h_out)) ||
      !ResizeScratch(&scratch->cubic_cols, static_cast<size_t>(w_out)) ||
      !ResizeScratch(&scratch->across, static_cast<size_t>(h_in * w_out))) {
    return -1;
  }
  CubicTap* rows = scratch->cubic_rows.data();
  CubicTap* cols = scratch->cubic_cols.data();
  float* across = scratch->across.data();
  for (int64_t i = 0; i < h_out; ++i) {
    // The half-pixel form is applied inline, so mapping_ and the scale-1 shortcut play no part
    // here. At scale 1 the coordinate is exactly i.
    rows[i] = MakeCubicTap((static_cast<float>(i) + 0.5f) / scale_h - 0.5f, h_in, a);
  }
  for (int64_t j = 0; j < w_out; ++j) {
    cols[j] = MakeCubicTap((static_cast<float>(j) + 0.5f) / scale_w - 0.5f, w_in, a);
  }
  for (int64_t p = 0; p < planes; ++p, x += h_in * w_in) {
    for (int64_t r = 0; r < h_in; ++r) {
      const float* src = x + r * w_in;
      float* dst = across + r * w_out;
      for (int64_t j = 0; j < w_out; ++j) {
        const CubicTap& c = cols[j];
        float sum = 0.0f;
        // Accumulates in tap order, one multiply and add at a time; the test model repeats this
        // order to match bit for bit.
        for (int m = 0; m < 4; ++m) sum = sum + src[c.index[m]] * c.coeff[m];
        dst[j] = sum;
      }
    }
    // Second pass: each output row mixes four across rows, picked by its row tap.
    for (int64_t i = 0; i < h_out; ++i, y += w_out) {
      const CubicTap& t = rows[i];
      for (int64_t j = 0; j < w_out; ++j) {
        float value = 0.0f;
        for (int k = 0; k < 4; ++k) value = value + across[t.index[k] * w_out + j] * t.coeff[k];
        y[j] = value;
      }
    }
  }
  return 0;
}

}  // namespace

// Anything else, such as "" or "tf_crop_and_resize", gets the double-precision half-pixel form.
CoordinateMapping Upsample::GetOriginalCoordinateFromResizedCoordinate(const std::string& mode) {
  if (mode == "asymmetric") return Asymmetric;
  if (mode == "align_corners") return AlignCorners;
  if (mode == "half_pixel") return HalfPixel;
  return HalfPixelInDouble;
}

// Returns the code of the first read that fails, so a missing num_inputs is reported before any
// later attribute. resize11 must be read before the transformation mode, because it decides that
// mode's default.
int Upsample::Init(const AttributeMap& attributes) {
  int rc = ReadValue(attributes, &num_inputs_, "num_inputs", "Upsample");
  if (rc == 0) rc = ReadValueWithDefault(attributes, &mode_, "mode", 1, "Upsample");
  int resize11 = 0;
  if (rc == 0) rc = ReadValueWithDefault(attributes, &resize11, "resize11", 0, "Upsample");
  if (rc != 0) return rc;
  // Any positive value selects the Resize11 layout.
  resize11_ = resize11 > 0;
  rc = ReadValueWithDefault(attributes, &coordinate_transformation_mode_,
                            "coordinate_transformation_mode",
                            resize11_ ? "half_pixel" : "asymmetric", "Upsample");
  if (rc != 0) return rc;
  // Forward uses only mapping_, so Init must succeed before the first Forward.
  mapping_ = GetOriginalCoordinateFromResizedCoordinate(coordinate_transformation_mode_);
  rc = ReadValueWithDefault(attributes, &cubic_coeff_a_, "cubic_coeff_a", -0.75f, "Upsample");
  if (rc != 0) return rc;
  // Stored but never consulted by the nearest kernel.
  return ReadValueWithDefault(attributes, &nearest_mode_, "nearest_mode", "round_prefer_floor",
                              "Upsample");
}

int Upsample::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray* scales = nullptr;
  const NDArray* sizes = nullptr;
  if (resize11_) {
    // Resize11 layout: inputs[1] is never read, scales sit at index 2 and the optional sizes at
    // index 3. Extra inputs beyond four are ignored.
    if (inputs.size() < 3) {
      VANTO_OP_ERROR("Upsample") << "Resize11, Input number must be greater or equal to 3!!!";
      return -1;
    }
    scales = inputs[2];
    if (inputs.size() >= 4) sizes = inputs[3];
  } else {
    // The Resize10 layout needs exactly data and scales.
    if (inputs.size() != 2) {
      VANTO_OP_ERROR("Upsample") << "Resize10, Input number must be equal to 2!!!";
      return -1;
    }
    scales = inputs[1];
  }
  const NDArray& in = *inputs[0];
  NDArray& out = *outputs[0];
  int rc = 0;
  // Runs before the scales are read, so when the shapes match, scales of any type or length are
  // accepted.
  if (resize::CopyWhenSameShape(in, &out, &rc)) return rc;

  // A shape without dimensions holds one element.
  const TShape& ss = scales->Shape();
  // Borrows this instance's Scratch for the call; its buffers keep their capacity from call to
  // call.
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<float>& scale = scratch->resize.scales;
  // A scales tensor with first extent 0 counts as absent, and sizes must then supply the factors.
  // A 0-d scalar yields one value and fails the count check below.
  if (ss.ndim() == 0 || ss[0] != 0) {
    const float* s = scales->Dptr<float>();
    if (s == nullptr) return -1;
    scale.assign(s, s + ss.ProdSize());
  } else if (sizes == nullptr) {
    VANTO_OP_ERROR("Upsample") << "size input can not be empty!!!";
    return -1;
  } else if (!resize::ScalesFromSizes(in, *sizes, &scale)) {
    return -1;
  }
  // All four entries are required even though only the last two are used.
  if (scale.size() != 4) {
    VANTO_OP_ERROR("Upsample") << "scales size must be equal to 4!!!";
    return -1;
  }
  const TShape& xs = in.Shape();
  const TShape& ys = out.Shape();
  if (xs.ndim() != 4) {
    VANTO_OP_ERROR("Upsample") << "input shape error";
    return -1;
  }
  // Batch and channel must match; height and width may be anything.
  if (ys.ndim() != 4 || ys[0] != xs[0] || ys[1] != xs[1]) {
    VANTO_OP_ERROR("Upsample") << "output shape error";
    return -1;
  }
  const int64_t planes = int64_t{ys[0]} * ys[1];
  const int64_t h_out = ys[2], w_out = ys[3], h_in = xs[2], w_in = xs[3];
  // With nothing to write, an input with an empty spatial axis is accepted, and Forward returns 0
  // after the pointer check.
  const bool writes = planes > 0 && h_out > 0 && w_out > 0;
  if (writes && (h_in == 0 || w_in == 0)) {
    VANTO_OP_ERROR("Upsample") << "input shape error";
    return -1;
  }
  // Checked before any data pointer is fetched, so an unsupported mode leaves the output
  // untouched.
  if (mode_ != kNearest && mode_ != kBilinear && mode_ != kBicubic) {
    VANTO_OP_ERROR("Upsample") << "unsupported mode: " << mode_;
    return -1;
  }
  const float* x = in.Dptr<float>();
  float* y = out.Dptr<float>();
  // A null data pointer fails with -1 and logs nothing here.
  if (x == nullptr || y == nullptr) return -1;
  if (!writes) return 0;
  // The default branch can only be bicubic, since the mode was validated above.
  switch (mode_) {
    case kNearest:
      return NearestPlanes(x, y, planes, h_in, w_in, h_out, w_out, scale[2], scale[3], mapping_,
                           scratch.get());
    case kBilinear:
      return BilinearPlanes(x, y, planes, h_in, w_in, h_out, w_out, scale[2], scale[3], mapping_,
                            &scratch->resize.taps);
    default:
      return BicubicPlanes(x, y, planes, h_in, w_in, h_out, w_out, scale[2], scale[3],
                           cubic_coeff_a_, scratch.get());
  }
}

VANTO_REGISTER_LAYER(Upsample);

}  // namespace dnn
}  // namespace vanto
