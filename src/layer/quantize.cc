/*
 * Converts float32 tensors to int8 codes with a scale and an optional zero point, each shared or
 * given per channel. Init fixes the layout from axis or the data_format attribute, the code range
 * from bits, and from num_args whether a third input holds zero points. Forward depends on those
 * members, so it needs a successful Init first. Forward checks dtypes, output capacity and
 * parameter extents. It then uses one of three loops: a shared pair, channels last, or channels in
 * planes.
 */
#include "layer/quantize.h"

#include <cfenv>
#include <cmath>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace quantize {

// Returns the leading dimension as the parameter count, 1 for a 0-d tensor. It returns -1 when the
// tensor is empty or holds fewer elements than that dimension. E.g. a (3, 1) scale gives 3 and a
// (0) scale gives -1.
int64_t ParamExtent(const NDArray& t) {
  const uint32_t count = t.Shape().ProdSize();
  const int64_t extent = t.ndim() == 0 ? 1 : t.Shape()[0];
  return count == 0 || count < extent ? -1 : extent;
}

int ReadLayout(const AttributeMap& attributes, const char* op, const char* trace, int axis,
               std::string* data_format) {
  // Axis 1 or 3 overrides data_format. Any other axis reads the attribute, keeping the incoming
  // *data_format as the default when the key is absent.
  if (axis == 1) {
    *data_format = "NCHW";
  } else if (axis == 3) {
    *data_format = "NHWC";
  } else {
    ReadValueWithDefault(attributes, data_format, "data_format", *data_format, op);
    VANTO_LOG(LS_TRACE) << trace << " data_format ATTR is " << *data_format;
  }
  // Checked on every path, so a data_format attribute other than NCHW or NHWC fails Init.
  if (*data_format != "NCHW" && *data_format != "NHWC") {
    VANTO_OP_ERROR(op) << "data_format only support NCHW or NHWC";
    return -1;
  }
  return 0;
}

}  // namespace quantize

namespace {

// One code: round half to even (the caller set FE_TONEAREST), saturate, NaN
// to 0; no conversion ever sees an out-of-range value.
inline int8_t Code(float x, float scale, float zero, float lo, float hi) {
  // E.g. scale 0.5, zero 1, x = 1.25 gives 3.5, which rounds to even, 4. A NaN fails both
  // comparisons and stays NaN, so r != r maps it to 0, while infinities clamp to lo or hi.
  float r = nearbyintf(x / scale + zero);
  if (lo > r) r = lo;
  if (hi < r) r = hi;
  return r != r ? 0 : static_cast<int8_t>(static_cast<int32_t>(r));
}

}  // namespace

int Quantize::Init(const AttributeMap& attributes) {
  // The default axis of 3 selects NHWC, so data_format is read only for an explicit axis other
  // than 1 or 3.
  ReadValueWithDefault(attributes, &axis_, "axis", 3, "Quantize");
  VANTO_LOG(LS_TRACE) << "quantize axis ATTR is " << axis_;
  // "data_format" defaults to "NHWC", the creator's value.
  if (quantize::ReadLayout(attributes, "Quantize", "quantize", axis_, &data_format_) != 0) {
    return -1;
  }
  ReadValueWithDefault(attributes, &bits_, "bits", 8, "Quantize");
  // Only bits == 4 narrows the range to [-8, 7]; any other value keeps min_value_ and max_value_
  // as they already were.
  if (bits_ == 4) {
    min_value_ = -8.0f;
    max_value_ = 7.0f;
  }
  VANTO_LOG(LS_TRACE) << "quantize bits is " << bits_;
  if (ReadValueWithDefault(attributes, &num_args_, "num_args", 2, "Quantize") != 0) return -1;
  if (num_args_ != 2 && num_args_ != 3) {
    VANTO_OP_ERROR("Quantize") << "num_args should be 2 or 3";
    return -1;
  }
  return 0;
}

int Quantize::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  const NDArray& scale = *inputs[1];
  // Only num_args_ == 3 reads a third input; with 2 every zero point is 0.
  const NDArray* zero = num_args_ == 3 ? inputs[2] : nullptr;
  NDArray& y = *outputs[0];
  // The input dtype gets its own record; scale, zero point and output share one message.
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("Quantize", "float32", x.dtype());
    return -1;
  }
  if (scale.dtype() != kFloat32 || (zero != nullptr && zero->dtype() != kFloat32) ||
      y.dtype() != kInt8) {
    VANTO_OP_ERROR("Quantize") << "scale, zero point or output dtype error";
    return -1;
  }
  const uint32_t total = x.Shape().ProdSize();
  // A larger output is accepted; only the first total codes are written.
  if (y.Shape().ProdSize() < total) {
    VANTO_OP_ERROR("Quantize") << "output size is smaller than input size";
    return -1;
  }
  const TShape& d = x.Shape();
  const bool planar = data_format_ == "NCHW";
  // Data that is not 4-D counts as one channel, so its scale must have extent 1. NCHW (2, 3, 4, 4)
  // has 3 channels, and NHWC reads d[3].
  const int64_t channels = d.ndim() != 4 ? 1 : (planar ? d[1] : d[3]);
  const int64_t s_count = quantize::ParamExtent(scale);
  // An empty scale has extent -1 and is refused.
  if (s_count != channels && s_count != 1) {
    VANTO_OP_ERROR("Quantize") << "y scale size must as same as channel size or be 1";
    return -1;
  }
  const int64_t z_count = zero == nullptr ? 1 : quantize::ParamExtent(*zero);
  if (z_count != channels && z_count != 1) {
    VANTO_OP_ERROR("Quantize") << "y zero point size must as same as channel size or be 1";
    return -1;
  }
  const float* s = scale.Dptr<float>();
  const float* z = zero == nullptr ? nullptr : zero->Dptr<float>();
  if (s == nullptr || (zero != nullptr && z == nullptr)) return -1;
  // Empty input succeeds after the parameter checks without reading x's or y's buffers.
  if (total == 0) return 0;
  const float* in = x.Dptr<float>();
  int8_t* out = y.Dptr<int8_t>();
  if (in == nullptr || out == nullptr) return -1;
  // Sets the thread's rounding mode so nearbyintf sends halves to even, making 2.5 give 2; the
  // mode stays set after Forward returns.
  std::fesetround(FE_TONEAREST);
  const float lo = min_value_, hi = max_value_;
  // A single scale or data that is not 4-D uses one pair, s[0] and z[0], for every element.
  if (s_count != channels || d.ndim() != 4) {
    const float s0 = s[0], z0 = z == nullptr ? 0.0f : z[0];
    for (uint32_t i = 0; i < total; ++i) out[i] = Code(in[i], s0, z0, lo, hi);
    return 0;
  }
  const uint32_t c_count = static_cast<uint32_t>(channels);
  // The scale can be per channel while the zero point is shared, so zero_of picks z[c] or z[0].
  auto zero_of = [&](uint32_t c) {
    return z == nullptr ? 0.0f : (z_count == channels ? z[c] : z[0]);
  };
  if (!planar) {
    // c_count is nonzero here, since a zero channel dimension makes total 0, which returned above.
    // Element i belongs to channel i % c_count.
    const uint32_t pixels = total / c_count;
    for (uint32_t p = 0; p < pixels; ++p) {
      for (uint32_t c = 0; c < c_count; ++c) {
        const size_t i = size_t{p} * c_count + c;
        out[i] = Code(in[i], s[c], zero_of(c), lo, hi);
      }
    }
    return 0;
  }
  // In planar layout each (n, c) plane of H * W codes shares one scale and zero point.
  const size_t plane = size_t{d[2]} * d[3];
  for (uint32_t n = 0; n < d[0]; ++n) {
    for (uint32_t c = 0; c < c_count; ++c) {
      const size_t base = (size_t{n} * c_count + c) * plane;
      const float sc = s[c], zc = zero_of(c);
      for (size_t k = 0; k < plane; ++k) out[base + k] = Code(in[base + k], sc, zc, lo, hi);
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(Quantize);

}  // namespace dnn
}  // namespace vanto
