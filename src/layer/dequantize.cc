/*
 * Converts 4-D int8, int16 or int32 codes to float32 as (code - zero point) times scale, copying
 * only the leading C_out x H_out x W_out block of each image from a possibly larger input into a
 * dense output. Forward checks dtypes, shapes and parameter sizes. FillTables then expands the
 * scale and zero point into one value per output channel in the leased ChannelTables, and Dispatch
 * picks a byte-swapping or storage-order instantiation of Run. Run walks pixels (NHWC) or rows
 * (NCHW), hands whole 128-bit loads to the NEON helpers and finishes each tail with the scalar
 * Value, both computing the same wrapping formula. The exported 32-bit kernels take the same route
 * with tables of their own.
 */
#include "layer/dequantize.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/quantize.h"
#include "util/common.h"
#include "vrt/neon.h"

namespace vanto {
namespace dnn {
namespace dequantize {
namespace {

// Extents of one call; *_in give the source strides.
struct Dims {
  // The output extents c_out, h_out and w_out are at most the input's c_in, h_in and w_in, which
  // Forward checks. The input extents only set source strides, so the output is dense while the
  // source skips its padding.
  size_t n, c_out, h_out, w_out, c_in, h_in, w_in;
};

// Returns the code sign-extended to int32. With kSwap, 16- and 32-bit codes are byte-reversed
// first; one-byte codes are never touched.
template <typename Code, bool kSwap>
inline int32_t Load(const Code* p) {
  Code v = *p;
  if constexpr (kSwap && sizeof(Code) == 2) v = static_cast<Code>(__builtin_bswap16(v));
  if constexpr (kSwap && sizeof(Code) == 4) v = static_cast<Code>(__builtin_bswap32(v));
  return static_cast<int32_t>(v);
}

// (code - zero) in wrapping 32-bit arithmetic, rounded to float, times scale.
inline float Value(int32_t code, int32_t zero, float scale) {
  // Going through uint32_t keeps an overflowing difference defined. For example, INT32_MIN minus 1
  // wraps to INT32_MAX, which then rounds to 2147483648.0f.
  return static_cast<float>(
             static_cast<int32_t>(static_cast<uint32_t>(code) - static_cast<uint32_t>(zero))) *
         scale;
}

// One 128-bit load of codes (16 int8, 8 int16 or 4 int32, in storage
// order, no byte swap) as int32 vectors. The widening interleaves each code
// with itself and shifts it down arithmetically: 128-bit operations only.
template <typename Code>
constexpr size_t kCodesPerLoad = 16 / sizeof(Code);

// Worked on one byte: -3 is 0xFD. Zipped with itself it forms the int16 0xFDFD = -515, and the
// arithmetic shift by 8 gives -3 back. The second zip with a shift by 16 repeats this up to int32.
// Lanes keep storage order: out[0] holds codes 0-3 and out[3] holds codes 12-15.
inline void Widen(const int8_t* p, int32x4_t* out) {
  const int8x16_t v = vld1q_s8(p);
  const int16x8_t lo = vshrq_n_s16(vreinterpretq_s16_s8(vzip1q_s8(v, v)), 8);
  const int16x8_t hi = vshrq_n_s16(vreinterpretq_s16_s8(vzip2q_s8(v, v)), 8);
  out[0] = vshrq_n_s32(vreinterpretq_s32_s16(vzip1q_s16(lo, lo)), 16);
  out[1] = vshrq_n_s32(vreinterpretq_s32_s16(vzip2q_s16(lo, lo)), 16);
  out[2] = vshrq_n_s32(vreinterpretq_s32_s16(vzip1q_s16(hi, hi)), 16);
  out[3] = vshrq_n_s32(vreinterpretq_s32_s16(vzip2q_s16(hi, hi)), 16);
}
// Eight int16 codes become two vectors, codes 0-3 then 4-7, by the same self-zip and 16-bit
// arithmetic shift.
inline void Widen(const int16_t* p, int32x4_t* out) {
  const int16x8_t v = vld1q_s16(p);
  out[0] = vshrq_n_s32(vreinterpretq_s32_s16(vzip1q_s16(v, v)), 16);
  out[1] = vshrq_n_s32(vreinterpretq_s32_s16(vzip2q_s16(v, v)), 16);
}
// Four int32 codes need no widening.
inline void Widen(const int32_t* p, int32x4_t* out) { out[0] = vld1q_s32(p); }

// Value() of four lanes: the difference wraps (NEON integer subtraction),
// converts to nearest float, and is multiplied by the scale.
inline float32x4_t Values4(int32x4_t code, int32x4_t zero, float32x4_t scale) {
  return vmulq_f32(vcvtq_f32_s32(vsubq_s32(code, zero)), scale);
}

// y[i] = Value(x[i], zero, scale) for the whole loads of a run of n codes
// without byte swap; returns how many it wrote.
template <typename Code>
size_t RunOfLoads(const Code* x, int32_t zero, float scale, float* y, size_t n) {
  // kLanes is 16, 8 or 4 codes per load, which is kLanes / 4 int32 vectors.
  constexpr size_t kLanes = kCodesPerLoad<Code>;
  const int32x4_t z = vdupq_n_s32(zero);
  const float32x4_t s = vdupq_n_f32(scale);
  size_t i = 0;
  // Only whole loads are taken, so no load reads past n codes, and the returned count is a
  // multiple of kLanes. With n = 37 int8 codes, two loads cover 32 and the caller finishes the
  // last 5 with Value.
  for (; i + kLanes <= n; i += kLanes) {
    int32x4_t codes[kLanes / 4];
    Widen(x + i, codes);
    // Unrolled, the codes stay in registers.
#pragma GCC unroll 4
    for (size_t q = 0; q < kLanes / 4; ++q) vst1q_f32(y + i + 4 * q, Values4(codes[q], z, s));
  }
  return i;
}

// Channels-last pixels: channel c with zero[c] and scale[c].
template <typename Code>
size_t PixelOfLoads(const Code* x, const int32_t* zero, const float* scale, float* y, size_t n) {
  constexpr size_t kLanes = kCodesPerLoad<Code>;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    int32x4_t codes[kLanes / 4];
    Widen(x + i, codes);
#pragma GCC unroll 4
    for (size_t q = 0; q < kLanes / 4; ++q) {
      const size_t c = i + 4 * q;
      // Vector q of the load at i covers channels c to c + 3, so the tables are read at the same
      // offsets as the codes. Since i + kLanes <= n, these table loads stay within the first n
      // entries.
      vst1q_f32(y + c, Values4(codes[q], vld1q_s32(zero + c), vld1q_f32(scale + c)));
    }
  }
  return i;
}

// `scale` and `zero` hold one value per output channel.
template <typename Code, bool kSwap>
void Run(const Code* x, const float* scale, const int32_t* zero, float* y, const Dims& d,
         bool nhwc) {
  // NHWC: one pixel's c_out channels at a time, each channel with its own zero point and scale,
  // read from a source pixel of c_in channels.
  if (nhwc) {
    for (size_t n = 0; n < d.n; ++n) {
      for (size_t h = 0; h < d.h_out; ++h) {
        for (size_t w = 0; w < d.w_out; ++w) {
          // Pixel (n, h, w) of the padded input; its channels from c_out to c_in - 1 are skipped.
          const Code* src = x + ((n * d.h_in + h) * d.w_in + w) * d.c_in;
          size_t c = 0;
          // The vector loads run only without kSwap, because Widen reads codes in storage order.
          // The swapping instantiation sends every code through Load.
          if constexpr (!kSwap) c = PixelOfLoads(src, zero, scale, y, d.c_out);
          for (; c < d.c_out; ++c) {
            y[c] = Value(Load<Code, kSwap>(src + c), zero[c], scale[c]);
          }
          // Each output pixel advances y by c_out, not c_in, which keeps the output dense.
          y += d.c_out;
        }
      }
    }
    return;
  }
  // NCHW: one row of w_out codes per (n, c, h), all with that channel's single zero point and
  // scale hoisted out of the row loop.
  for (size_t n = 0; n < d.n; ++n) {
    for (size_t c = 0; c < d.c_out; ++c) {
      const float s = scale[c];
      const int32_t z = zero[c];
      for (size_t h = 0; h < d.h_out; ++h) {
        // Row (n, c, h) of the padded input, of which only the first w_out codes are read.
        const Code* src = x + ((n * d.c_in + c) * d.h_in + h) * d.w_in;
        size_t w = 0;
        if constexpr (!kSwap) w = RunOfLoads(src, z, s, y, d.w_out);
        for (; w < d.w_out; ++w) y[w] = Value(Load<Code, kSwap>(src + w), z, s);
        y += d.w_out;
      }
    }
  }
}

template <typename Code>
void Dispatch(const Code* x, const float* scale, const int32_t* zero, float* y, const Dims& d,
              bool nhwc, int endian_type) {
  // Swaps 16- and 32-bit codes whenever endian_type is neither 1 nor KNo_Endian, so 0, 2 and any
  // other value swap. int8 codes have no byte order and always take the plain path.
  const bool swap = sizeof(Code) > 1 && endian_type != 1 && endian_type != KNo_Endian;
  if (swap) {
    Run<Code, true>(x, scale, zero, y, d, nhwc);
  } else {
    Run<Code, false>(x, scale, zero, y, d, nhwc);
  }
}

// Fills the tables of `channels` output channels: scale[c] with
// `per_channel_scale`, else scale[0]; zero[c] with `per_channel_zero`, else
// zero[0]; 0 without zero points. False, with a record, when the tables
// cannot be allocated.
template <typename Zero>
bool FillTables(ChannelTables* t, size_t channels, const float* scale, bool per_channel_scale,
                const Zero* zero, bool per_channel_zero) {
  // Both tables hold exactly c_out entries, one per output channel. This covers every offset the
  // four-lane table loads in PixelOfLoads can reach.
  if (!ResizeScratch(&t->scale, channels) || !ResizeScratch(&t->zero, channels)) {
    VANTO_OP_ERROR("Dequantize") << "cannot allocate the per-channel tables";
    return false;
  }
  for (size_t c = 0; c < channels; ++c) {
    // With a one-value scale, every channel repeats scale[0].
    t->scale[c] = scale[per_channel_scale ? c : 0];
    // The zero point is widened from the code type to int32 with its sign kept; a null pointer
    // gives 0 for every channel.
    t->zero[c] = zero == nullptr ? 0 : zero[per_channel_zero ? c : 0];
  }
  return true;
}

// The 32-bit kernels through per-channel tables.
bool Kernel32(const int32_t* codes, const float* scale, const int32_t* zero_point, float* output,
              const Dims& d, bool nhwc, int endian_type, bool per_channel_zero,
              bool per_channel_scale, ChannelTables* t) {
  // The tables are filled before any output is written, so a false return leaves the output
  // untouched.
  if (!FillTables(t, d.c_out, scale, per_channel_scale, zero_point, per_channel_zero)) return false;
  Dispatch(codes, t->scale.data(), t->zero.data(), output, d, nhwc, endian_type);
  return true;
}

}  // namespace

void PerChannelDequantizeNHWC(const int32_t* codes, const float* scale, const int32_t* zero_point,
                              float* output, int n, int h_out, int w_out, int c_out, int h_in,
                              int w_in, int c_in, int endian_type, bool per_channel_zero,
                              bool per_channel_scale) {
  // The NHWC signature lists h and w before c; Dims takes the extents in its own fixed order.
  const Dims d{static_cast<size_t>(n),     static_cast<size_t>(c_out), static_cast<size_t>(h_out),
               static_cast<size_t>(w_out), static_cast<size_t>(c_in),  static_cast<size_t>(h_in),
               static_cast<size_t>(w_in)};
  // Each direct call builds local tables, whereas Forward uses the layer's leased ones.
  ChannelTables tables;
  Kernel32(codes, scale, zero_point, output, d, true, endian_type, per_channel_zero,
           per_channel_scale, &tables);
}

void PerChannelDequantizeNCHW(const int32_t* codes, const float* scale, const int32_t* zero_point,
                              float* output, int n, int c_out, int h_out, int w_out, int c_in,
                              int h_in, int w_in, int endian_type, bool per_channel_zero,
                              bool per_channel_scale) {
  const Dims d{static_cast<size_t>(n),     static_cast<size_t>(c_out), static_cast<size_t>(h_out),
               static_cast<size_t>(w_out), static_cast<size_t>(c_in),  static_cast<size_t>(h_in),
               static_cast<size_t>(w_in)};
  ChannelTables tables;
  Kernel32(codes, scale, zero_point, output, d, false, endian_type, per_channel_zero,
           per_channel_scale, &tables);
}

}  // namespace dequantize

namespace {

// int8 and int16 codes: a one-value scale takes zero point[0] for every
// channel, even when the zero point holds one value per channel.
template <typename Code>
bool DequantizeNarrow(const NDArray& x, const float* scale, const NDArray* zero, float* y,
                      const dequantize::Dims& d, bool nhwc, int endian_type, bool per_channel_scale,
                      bool per_channel_zero, dequantize::ChannelTables* t) {
  const Code* z = zero == nullptr ? nullptr : zero->Dptr<Code>();
  // For example, int8 zero points {1, 2} with a one-value scale of 1 turn codes {10, 10} into {9,
  // 9}.
  if (!dequantize::FillTables(t, d.c_out, scale, per_channel_scale, z,
                              per_channel_scale && per_channel_zero)) {
    return false;
  }
  dequantize::Dispatch(x.Dptr<Code>(), t->scale.data(), t->zero.data(), y, d, nhwc, endian_type);
  return true;
}

}  // namespace

int Dequantize::Init(const AttributeMap& attributes) {
  ReadValueWithDefault(attributes, &axis_, "axis", 0, "Dequantize");
  VANTO_LOG(LS_TRACE) << "dequantize axis ATTR is " << axis_;
  if (quantize::ReadLayout(attributes, "Dequantize", "dequantize", axis_, &data_format_) != 0) {
    return -1;
  }
  // The endian value is not range-checked here: Dispatch treats every value other than 1 and
  // KNo_Endian as a request to swap.
  ReadValueWithDefault(attributes, &endian_type_, "dquant_remove_padding_endian", KNo_Endian,
                       "Dequantize");
  VANTO_LOG(LS_TRACE) << "dequantize endian_type ATTR is " << endian_type_;
  // num_args sets GetInputCount and decides whether Forward reads inputs[2] as the zero point.
  if (ReadValueWithDefault(attributes, &num_args_, "num_args", 2, "Dequantize") != 0) return -1;
  if (num_args_ != 2 && num_args_ != 3) {
    VANTO_OP_ERROR("Dequantize") << "num_args should be 2 or 3";
    return -1;
  }
  return 0;
}

int Dequantize::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  const NDArray& scale = *inputs[1];
  const NDArray* zero = num_args_ == 3 ? inputs[2] : nullptr;
  NDArray& y = *outputs[0];
  const TypeFlag dtype = x.dtype();
  if (dtype != kInt8 && dtype != kInt16 && dtype != kInt32) {
    LogUnsupportedDtype("Dequantize", "int8, int16, int32", dtype);
    return -1;
  }
  // The zero point must have the codes' own dtype; for example, an int16 zero point with int8
  // codes is refused here.
  if (scale.dtype() != kFloat32 || (zero != nullptr && zero->dtype() != dtype) ||
      y.dtype() != kFloat32) {
    VANTO_OP_ERROR("Dequantize") << "scale, zero point or output dtype error";
    return -1;
  }
  const bool nhwc = data_format_ == "NHWC";
  const TShape& xs = x.Shape();
  const TShape& ys = y.Shape();
  dequantize::Dims d{};
  // The output's C, H and W are taken by layout position, and the input's give the strides. For
  // example, an NHWC input {1, 4, 4, 16} with output {1, 3, 3, 10} gives c_out 10 and c_in 16.
  bool shape_ok = xs.ndim() == 4 && ys.ndim() == 4;
  if (shape_ok) {
    d.n = xs[0];
    if (nhwc) {
      d = {xs[0], ys[3], ys[1], ys[2], xs[3], xs[1], xs[2]};
    } else {
      d = {xs[0], ys[1], ys[2], ys[3], xs[1], xs[2], xs[3]};
    }
    // The output may be smaller than the input in C, H and W, but its batch must be at least the
    // input's; only the input's batch count of images is written.
    shape_ok = d.c_out <= d.c_in && d.h_out <= d.h_in && d.w_out <= d.w_in && ys[0] >= d.n;
  }
  if (!shape_ok) {
    VANTO_OP_ERROR("Dequantize") << "output shape does not match input shape";
    return -1;
  }
  const int64_t channels = static_cast<int64_t>(d.c_out);
  const int64_t s_count = quantize::ParamExtent(scale);
  // With a single output channel, a one-value scale also counts as per-channel, which gives the
  // same tables.
  if (s_count != 1 && s_count != channels) {
    VANTO_OP_ERROR("Dequantize") << "scale size must as same as channel size or be 1";
    return -1;
  }
  const int64_t z_count = zero == nullptr ? 1 : quantize::ParamExtent(*zero);
  if (z_count != 1 && z_count != channels) {
    VANTO_OP_ERROR("Dequantize") << "zero point size must as same as channel size or be 1";
    return -1;
  }
  const bool per_channel_scale = s_count == channels;
  const bool per_channel_zero = zero != nullptr && z_count == channels;
  // An empty output returns success after the checks above but before any data pointer is touched.
  if (d.n * d.c_out * d.h_out * d.w_out == 0) return 0;
  const float* s = scale.Dptr<float>();
  float* out = y.Dptr<float>();
  // A missing buffer fails here without a record.
  if (s == nullptr || out == nullptr || x.RawData() == nullptr ||
      (zero != nullptr && zero->RawData() == nullptr)) {
    return -1;
  }
  // The lease object lives until Forward returns, giving this call the layer's ChannelTables.
  InstanceScratch<dequantize::ChannelTables>::Lease tables(&tables_);
  bool done = false;
  switch (dtype) {
    case kInt8:
      done = DequantizeNarrow<int8_t>(x, s, zero, out, d, nhwc, endian_type_, per_channel_scale,
                                      per_channel_zero, tables.get());
      break;
    case kInt16:
      done = DequantizeNarrow<int16_t>(x, s, zero, out, d, nhwc, endian_type_, per_channel_scale,
                                       per_channel_zero, tables.get());
      break;
    // Only int32 reaches the default branch. It passes per_channel_zero unchanged, so unlike int8
    // and int16, a one-value scale still pairs with per-channel zero points.
    default: {
      const int32_t* z = zero == nullptr ? nullptr : zero->Dptr<int32_t>();
      done = dequantize::Kernel32(x.Dptr<int32_t>(), s, z, out, d, nhwc, endian_type_,
                                  per_channel_zero, per_channel_scale, tables.get());
      break;
    }
  }
  // A failed table allocation ends here as -1.
  return done ? 0 : -1;
}

VANTO_REGISTER_LAYER(Dequantize);

}  // namespace dnn
}  // namespace vanto
