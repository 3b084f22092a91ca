// Reference models of the convolution tests, sharing no code with the
// operators: direct sums in double, and bit-exact models of the lowering
// (their own unfolding and scattering, the same GEMM calls, the bias added
// as one float addition).
#ifndef SRC_LAYER_CONV_TEST_MODELS_H_
#define SRC_LAYER_CONV_TEST_MODELS_H_

#include <cmath>
#include <random>
#include <vector>

#include "op_bench/op_bench.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {
namespace conv_test {

// Conv: X (batch, channels, h, w), weights (filters, channels / groups, kh,
// kw). Deconvolution: weights (channels, filters / groups, kh, kw) and h, w
// the input extents.
struct Geometry {
  // Spatial extents, filter count and kernel extents are unsigned. pad, stride and dilate are
  // signed pairs for height and width.
  uint32_t batch, channels, h, w, filters, kh, kw;
  int pad[2], stride[2], dilate[2];
  uint32_t groups;

  // The output extent is the padded extent minus the dilated kernel span, divided by stride, plus
  // 1. For example, h 5, pad 1, kh 3, dilate 1 and stride 2 give (5 + 2 - 3) / 2 + 1 = 3.
  uint32_t ConvHo() const { return (h + 2 * pad[0] - ((kh - 1) * dilate[0] + 1)) / stride[0] + 1; }
  uint32_t ConvWo() const { return (w + 2 * pad[1] - ((kw - 1) * dilate[1] + 1)) / stride[1] + 1; }
  // This inverts the conv extent. For example, h 3, stride 2, kh 3, dilate 1 and pad 1 give 2 * 2
  // + 2 - 2 + 1 = 5, and a conv of 5 with the same settings gives back 3.
  uint32_t DeconvHo() const { return (h - 1) * stride[0] + dilate[0] * (kh - 1) - 2 * pad[0] + 1; }
  uint32_t DeconvWo() const { return (w - 1) * stride[1] + dilate[1] * (kw - 1) - 2 * pad[1] + 1; }
};

inline TShape ConvOutputShape(const Geometry& g) {
  return {g.batch, g.filters, g.ConvHo(), g.ConvWo()};
}
inline TShape DeconvOutputShape(const Geometry& g) {
  return {g.batch, g.filters, g.DeconvHo(), g.DeconvWo()};
}

// Holds flat row-major buffers laid out as X() and W() shape them. `deconv` picks the weight
// layout, and bias holds one value per filter.
struct Data {
  Geometry g;
  bool deconv;
  std::vector<float> x, w, bias;
  NDArray X() const { return op_bench::MakeTensor<float>({g.batch, g.channels, g.h, g.w}, x); }
  NDArray W() const {
    return deconv ? op_bench::MakeTensor<float>({g.channels, g.filters / g.groups, g.kh, g.kw}, w)
                  : op_bench::MakeTensor<float>({g.filters, g.channels / g.groups, g.kh, g.kw}, w);
  }
};

// One generator fills x, then w, then bias. The same geometry, mode and seed therefore always give
// the same values, and reordering the fills would change them.
inline Data RandomData(const Geometry& g, bool deconv, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Data d{g, deconv, {}, {}, {}};
  d.x.resize(size_t{g.batch} * g.channels * g.h * g.w);
  d.w.resize(size_t{deconv ? g.channels : g.filters} *
             (deconv ? g.filters / g.groups : g.channels / g.groups) * g.kh * g.kw);
  d.bias.resize(g.filters);
  for (float& v : d.x) v = dist(gen);
  for (float& v : d.w) v = dist(gen);
  for (float& v : d.bias) v = dist(gen);
  return d;
}

// The limit is widened to long so that a negative coordinate is compared as signed and rejected.
inline bool Inside(long v, uint32_t limit) { return v >= 0 && v < static_cast<long>(limit); }

// y[n, f, oh, ow] = bias[f] + sum over the group's channels and the taps.
inline std::vector<double> DirectConv(const Geometry& g, const Data& d) {
  const uint32_t ho = g.ConvHo(), wo = g.ConvWo(), cg = g.channels / g.groups;
  const uint32_t fg = g.filters / g.groups;
  std::vector<double> y;
  for (uint32_t n = 0; n < g.batch; ++n) {
    for (uint32_t f = 0; f < g.filters; ++f) {
      for (uint32_t oh = 0; oh < ho; ++oh) {
        for (uint32_t ow = 0; ow < wo; ++ow) {
          double s = d.bias.empty() ? 0.0 : d.bias[f];
          for (uint32_t k = 0; k < cg; ++k) {
            // Filter f belongs to group f / fg and reads that group's channels. For example, with
            // 4 channels, 6 filters and 2 groups, cg is 2 and fg is 3, so filter 4 is in group 1
            // and reads channels 2 and 3.
            const uint32_t c = f / fg * cg + k;
            for (uint32_t i = 0; i < g.kh; ++i) {
              for (uint32_t j = 0; j < g.kw; ++j) {
                // Taps landing outside the input are skipped, which is the same as summing zero
                // padding.
                const long ih = long(oh) * g.stride[0] - g.pad[0] + long(i) * g.dilate[0];
                const long iw = long(ow) * g.stride[1] - g.pad[1] + long(j) * g.dilate[1];
                if (!Inside(ih, g.h) || !Inside(iw, g.w)) continue;
                s += double{d.x[((size_t{n} * g.channels + c) * g.h + ih) * g.w + iw]} *
                     d.w[((size_t{f} * cg + k) * g.kh + i) * g.kw + j];
              }
            }
          }
          y.push_back(s);
        }
      }
    }
  }
  return y;
}

// Every input element scattered through every tap, plus the bias.
inline std::vector<double> DirectDeconv(const Geometry& g, const Data& d) {
  // Every output is first set to its filter's bias, then every input value is added through every
  // tap. Channel c feeds the fg filters of group c / cg.
  const uint32_t ho = g.DeconvHo(), wo = g.DeconvWo(), cg = g.channels / g.groups;
  const uint32_t fg = g.filters / g.groups;
  std::vector<double> y(size_t{g.batch} * g.filters * ho * wo);
  for (uint32_t n = 0; n < g.batch; ++n) {
    for (uint32_t f = 0; f < g.filters; ++f) {
      for (size_t p = 0; p < size_t{ho} * wo; ++p) {
        y[(size_t{n} * g.filters + f) * ho * wo + p] = d.bias.empty() ? 0.0 : d.bias[f];
      }
    }
    for (uint32_t c = 0; c < g.channels; ++c) {
      for (uint32_t ih = 0; ih < g.h; ++ih) {
        for (uint32_t iw = 0; iw < g.w; ++iw) {
          const double xv = d.x[((size_t{n} * g.channels + c) * g.h + ih) * g.w + iw];
          for (uint32_t k = 0; k < fg; ++k) {
            const uint32_t f = c / cg * fg + k;
            for (uint32_t i = 0; i < g.kh; ++i) {
              for (uint32_t j = 0; j < g.kw; ++j) {
                // An input pixel maps forward to oh = ih * stride - pad + i * dilate. Outputs
                // falling outside the DeconvHo by DeconvWo plane are dropped, which is how pad
                // crops the result.
                const long oh = long(ih) * g.stride[0] - g.pad[0] + long(i) * g.dilate[0];
                const long ow = long(iw) * g.stride[1] - g.pad[1] + long(j) * g.dilate[1];
                if (!Inside(oh, ho) || !Inside(ow, wo)) continue;
                y[((size_t{n} * g.filters + f) * ho + oh) * wo + ow] +=
                    xv * d.w[((size_t{c} * fg + k) * g.kh + i) * g.kw + j];
              }
            }
          }
        }
      }
    }
  }
  return y;
}

// The lowering of Conv: unfold, one GEMM per group, then the bias added.
inline std::vector<float> LoweredConv(const Geometry& g, const Data& d) {
  // Builds col with one row per (c, i, j) and one column per output pixel. Each group's cg
  // channels occupy kdim consecutive rows. Per group, one GEMM multiplies the fg by kdim weights
  // by those rows, giving fg by spatial outputs; beta 0 overwrites them. The bias is added
  // afterwards as a separate float addition.
  const uint32_t ho = g.ConvHo(), wo = g.ConvWo(), cg = g.channels / g.groups;
  const uint32_t fg = g.filters / g.groups, kdim = cg * g.kh * g.kw, spatial = ho * wo;
  std::vector<float> y(size_t{g.batch} * g.filters * spatial);
  // col is reused for every batch item. Each entry is rewritten per item, with zero where the tap
  // falls in the padding.
  std::vector<float> col(size_t{g.channels} * g.kh * g.kw * spatial);
  for (uint32_t n = 0; n < g.batch; ++n) {
    for (uint32_t c = 0; c < g.channels; ++c) {
      for (uint32_t i = 0; i < g.kh; ++i) {
        for (uint32_t j = 0; j < g.kw; ++j) {
          for (uint32_t oh = 0; oh < ho; ++oh) {
            for (uint32_t ow = 0; ow < wo; ++ow) {
              const long ih = long(oh) * g.stride[0] - g.pad[0] + long(i) * g.dilate[0];
              const long iw = long(ow) * g.stride[1] - g.pad[1] + long(j) * g.dilate[1];
              col[((c * g.kh + i) * g.kw + j) * spatial + oh * wo + ow] =
                  Inside(ih, g.h) && Inside(iw, g.w)
                      ? d.x[((size_t{n} * g.channels + c) * g.h + ih) * g.w + iw]
                      : 0.0f;
            }
          }
        }
      }
    }
    float* yn = &y[size_t{n} * g.filters * spatial];
    for (uint32_t q = 0; q < g.groups; ++q) {
      math::vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, fg, spatial, kdim, 1.0f,
                                  &d.w[size_t{q} * fg * kdim], &col[size_t{q} * kdim * spatial],
                                  0.0f, yn + size_t{q} * fg * spatial);
    }
    // With an empty bias, the loop condition skips the bias pass entirely.
    for (uint32_t f = 0; f < g.filters && !d.bias.empty(); ++f) {
      for (uint32_t p = 0; p < spatial; ++p) yn[f * spatial + p] += d.bias[f];
    }
  }
  return y;
}

// The lowering of Deconvolution: one transposed GEMM per group into the
// column buffer, the scatter in the order f, i, j, r, t, then the bias.
inline std::vector<float> LoweredDeconv(const Geometry& g, const Data& d) {
  // Per group, the cg by kdim weights, transposed, times the cg by plane input give kdim by plane
  // column values. Each value is then added into the output at the position it scatters to, with y
  // starting at zero and the bias added last.
  const uint32_t ho = g.DeconvHo(), wo = g.DeconvWo(), cg = g.channels / g.groups;
  const uint32_t fg = g.filters / g.groups, kdim = fg * g.kh * g.kw, plane = g.h * g.w;
  std::vector<float> y(size_t{g.batch} * g.filters * ho * wo);
  std::vector<float> col(size_t{g.filters} * g.kh * g.kw * plane);
  for (uint32_t n = 0; n < g.batch; ++n) {
    const float* xn = &d.x[size_t{n} * g.channels * plane];
    for (uint32_t q = 0; q < g.groups; ++q) {
      // Group q's weights start at q * kdim * cg. Its input channels start at q * cg * plane. Its
      // col rows start at q * kdim * plane.
      math::vanto_cpu_gemm<float>(CblasTrans, CblasNoTrans, kdim, plane, cg, 1.0f,
                                  &d.w[size_t{q} * kdim * cg], xn + size_t{q} * plane * cg, 0.0f,
                                  &col[size_t{q} * kdim * plane]);
    }
    float* yn = &y[size_t{n} * g.filters * ho * wo];
    for (uint32_t f = 0; f < g.filters; ++f) {
      for (uint32_t i = 0; i < g.kh; ++i) {
        for (uint32_t j = 0; j < g.kw; ++j) {
          for (uint32_t r = 0; r < g.h; ++r) {
            for (uint32_t t = 0; t < g.w; ++t) {
              const long oh = long(r) * g.stride[0] - g.pad[0] + long(i) * g.dilate[0];
              const long ow = long(t) * g.stride[1] - g.pad[1] + long(j) * g.dilate[1];
              if (!Inside(oh, ho) || !Inside(ow, wo)) continue;
              // Adding in this loop order fixes the order in which overlapping taps round into
              // each output float.
              yn[(f * ho + oh) * wo + ow] += col[((f * g.kh + i) * g.kw + j) * plane + r * g.w + t];
            }
          }
        }
      }
    }
    for (uint32_t f = 0; f < g.filters && !d.bias.empty(); ++f) {
      for (uint32_t p = 0; p < ho * wo; ++p) yn[f * ho * wo + p] += d.bias[f];
    }
  }
  return y;
}

// Every element within `rel` of the reference, relative to max(1, |ref|).
inline ::testing::AssertionResult Near(const NDArray& y, const std::vector<double>& ref,
                                       double rel) {
  // The sizes are compared first. The negated comparison also fails on NaN, since every comparison
  // with NaN is false. For example, with rel 1e-5, a reference of 0.2 allows an error of 1e-5 and
  // a reference of 300 allows 3e-3.
  const std::vector<float> v = op_bench::Values<float>(y);
  if (v.size() != ref.size()) {
    return ::testing::AssertionFailure() << v.size() << " elements, want " << ref.size();
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (!(std::fabs(v[i] - ref[i]) <= rel * std::max(1.0, std::fabs(ref[i])))) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << v[i] << ", want " << ref[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace conv_test
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONV_TEST_MODELS_H_
