// Reference models of the recurrent-layer tests, sharing no code with the
// operators: float models that follow the operators' stated orders (calling
// the GEMM helper themselves), and double models of the textbook equations.
#ifndef SRC_LAYER_RECURRENT_TEST_MODELS_H_
#define SRC_LAYER_RECURRENT_TEST_MODELS_H_

#include <cmath>
#include <random>
#include <vector>

#include "op_bench/op_bench.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {
namespace recurrent_test {

// gates: 4 for Lstm, 3 for Gru, 1 for RNN; b holds 2 * gates * hidden
// values, p 3 * hidden (Lstm only).
struct Data {
  uint32_t seq, batch, input, hidden, gates;
  // x is seq x batch x input, row-major. w and r hold gates * hidden rows, gate-major, of input
  // and hidden values respectively. b holds the W biases in its first gates * hidden values and
  // the R biases after them. h0 and c0 hold batch x hidden.
  std::vector<float> x, w, r, b, p, h0, c0;

  NDArray X() const { return op_bench::MakeTensor<float>({seq, batch, input}, x); }
  // Each weight tensor gains a leading dimension of 1, the only value CheckShapes accepts for W's
  // dimension 0.
  NDArray W() const { return op_bench::MakeTensor<float>({1, gates * hidden, input}, w); }
  NDArray R() const { return op_bench::MakeTensor<float>({1, gates * hidden, hidden}, r); }
  NDArray B() const { return op_bench::MakeTensor<float>({1, 2 * gates * hidden}, b); }
  NDArray P() const { return op_bench::MakeTensor<float>({1, 3 * hidden}, p); }
  NDArray H0() const { return op_bench::MakeTensor<float>({1, batch, hidden}, h0); }
  NDArray C0() const { return op_bench::MakeTensor<float>({1, batch, hidden}, c0); }
  // Every entry equals seq, the only form of sequence_lens that CheckShapes accepts.
  NDArray SeqLens() const {
    return op_bench::MakeTensor<int32_t>({batch}, std::vector<int32_t>(batch, int32_t(seq)));
  }
  // Biases, peepholes and initial states all zero.
  Data WithoutOptional() const {
    // The sizes are kept and only the values are zeroed, so the same models run unchanged on the
    // result.
    Data d = *this;
    for (auto* v : {&d.b, &d.p, &d.h0, &d.c0}) std::fill(v->begin(), v->end(), 0.0f);
    return d;
  }
};

inline Data Random(uint32_t seq, uint32_t batch, uint32_t input, uint32_t hidden, uint32_t gates,
                   unsigned seed, float scale = 1.0f) {
  // A fixed seed makes the data repeatable. The fills draw from one generator in turn, so
  // reordering them changes every value drawn afterwards.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  Data d{seq, batch, input, hidden, gates, {}, {}, {}, {}, {}, {}, {}};
  auto fill = [&](std::vector<float>& v, size_t n) {
    v.resize(n);
    for (float& f : v) f = dist(gen);
  };
  fill(d.x, size_t{seq} * batch * input);
  fill(d.w, size_t{gates} * hidden * input);
  fill(d.r, size_t{gates} * hidden * hidden);
  fill(d.b, size_t{2} * gates * hidden);
  fill(d.p, size_t{3} * hidden);
  fill(d.h0, size_t{batch} * hidden);
  fill(d.c0, size_t{batch} * hidden);
  return d;
}

struct Result {
  std::vector<float> y, y_h, y_c;
};
struct DoubleResult {
  std::vector<double> y, y_h, y_c;
};

inline float Sigm(float v) { return 1.0f / (1.0f + expf(-v)); }
inline double SigmD(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// out (m x n) = a (m x k) b^T, b stored n x k.
inline void Gemm(const float* a, const float* b, int m, int n, int k, float* out) {
  math::vanto_cpu_gemm<float>(CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, b, 0.0f, out);
}

// Sum over k of a[k] * b[k] in double.
inline double Dot(const float* a, const double* b, uint32_t n) {
  double s = 0;
  for (uint32_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}
inline double DotF(const float* a, const float* b, uint32_t n) {
  double s = 0;
  // Both factors are widened first, and a product of two floats fits exactly in double's 53-bit
  // significand, so only the sums round.
  for (uint32_t k = 0; k < n; ++k) s += double{a[k]} * b[k];
  return s;
}

// Lstm, sub-step by sub-step over the whole batch.
inline Result LstmModel(const Data& d) {
  const uint32_t B = d.batch, H = d.hidden;
  // The pre-activations of each batch row are gate-major: k = 0 input, 1 output, 2 forget and 3
  // cell, as the uses below read them.
  std::vector<float> h = d.h0, c = d.c0, gx(B * 4 * H), gh(B * 4 * H), pre(B * 4 * H);
  std::vector<float> i(B * H), f(B * H), g(B * H), o(B * H);
  Result res;
  for (uint32_t t = 0; t < d.seq; ++t) {
    Gemm(&d.x[size_t{t} * B * d.input], d.w.data(), B, 4 * H, d.input, gx.data());
    Gemm(h.data(), d.r.data(), B, 4 * H, H, gh.data());
    for (uint32_t n = 0; n < B; ++n) {
      for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t j = 0; j < H; ++j) {
          const size_t at = n * 4 * H + k * H + j;
          // The additions run in a fixed order: W product plus R product, then the W bias, then
          // the R bias. Float addition is not associative, so another order can change the last
          // bit.
          pre[at] = ((gx[at] + gh[at]) + d.b[k * H + j]) + d.b[(4 + k) * H + j];
        }
      }
    }
    auto P = [&](uint32_t n, uint32_t k, uint32_t j) { return pre[n * 4 * H + k * H + j]; };
    for (uint32_t n = 0; n < B; ++n)
      for (uint32_t j = 0; j < H; ++j)
        i[n * H + j] = Sigm(std::fma(d.p[j], c[n * H + j], P(n, 0, j)));
    for (uint32_t n = 0; n < B; ++n)
      for (uint32_t j = 0; j < H; ++j)
        f[n * H + j] = Sigm(std::fma(d.p[2 * H + j], c[n * H + j], P(n, 2, j)));
    for (uint32_t n = 0; n < B; ++n)
      for (uint32_t j = 0; j < H; ++j) g[n * H + j] = tanhf(P(n, 3, j));
    // The new cell is c * f + i * g, where i * g rounds once and the fma rounds once more.
    for (size_t e = 0; e < c.size(); ++e) c[e] = std::fma(c[e], f[e], i[e] * g[e]);
    for (uint32_t n = 0; n < B; ++n)
      for (uint32_t j = 0; j < H; ++j)
        o[n * H + j] = Sigm(std::fma(d.p[H + j], c[n * H + j], P(n, 1, j)));
    for (size_t e = 0; e < h.size(); ++e) h[e] = o[e] * tanhf(c[e]);
    res.y.insert(res.y.end(), h.begin(), h.end());
  }
  res.y_h = h;
  res.y_c = c;
  return res;
}

// LSTM with peepholes, gates i, o, f, c.
inline DoubleResult LstmDouble(const Data& d) {
  const uint32_t B = d.batch, H = d.hidden, I = d.input;
  // Starts from the float initial states widened to double, and every sum and activation runs in
  // double.
  std::vector<double> h(d.h0.begin(), d.h0.end()), c(d.c0.begin(), d.c0.end());
  DoubleResult res;
  for (uint32_t t = 0; t < d.seq; ++t) {
    std::vector<double> hn(B * H), cn(B * H);
    for (uint32_t n = 0; n < B; ++n) {
      const float* xt = &d.x[(size_t{t} * B + n) * I];
      for (uint32_t j = 0; j < H; ++j) {
        double z[4];
        for (uint32_t k = 0; k < 4; ++k) {
          z[k] = DotF(xt, &d.w[(k * H + j) * I], I) + Dot(&d.r[(k * H + j) * H], &h[n * H], H) +
                 d.b[k * H + j] + d.b[(4 + k) * H + j];
        }
        const double cp = c[n * H + j];
        const double ig = SigmD(z[0] + d.p[j] * cp);
        const double fg = SigmD(z[2] + d.p[2 * H + j] * cp);
        const double cc = ig * std::tanh(z[3]) + fg * cp;
        const double og = SigmD(z[1] + d.p[H + j] * cc);
        cn[n * H + j] = cc;
        hn[n * H + j] = og * std::tanh(cc);
      }
    }
    // Writing into hn and cn first keeps every unit of a row reading the whole previous state of
    // that row.
    h = hn;
    c = cn;
    res.y.insert(res.y.end(), h.begin(), h.end());
  }
  res.y_h = h;
  res.y_c = c;
  return res;
}

// Gru, sub-step by sub-step over the whole batch.
inline Result GruModel(const Data& d, bool linear_before_reset) {
  const uint32_t B = d.batch, H = d.hidden, I = d.input;
  // The rows of W and R are z, r, then the candidate, H rows each; wb is b[0, 3H) and rb is b[3H,
  // 6H).
  std::vector<float> h = d.h0, z(B * H), r(B * H), g(B * H), t_buf(B * H), u(B * H), n(B * H);
  const float* wb = d.b.data();
  const float* rb = d.b.data() + 3 * H;
  Result res;
  for (uint32_t t = 0; t < d.seq; ++t) {
    const float* xt = &d.x[size_t{t} * B * I];
    for (uint32_t k = 0; k < 2; ++k) {
      std::vector<float>& gate = k == 0 ? z : r;
      Gemm(xt, &d.w[k * H * I], B, H, I, gate.data());
      // The recurrent product lands in t_buf and is added first, giving ((h R + x W) + Wb) + Rb
      // inside the sigmoid.
      Gemm(h.data(), &d.r[k * H * H], B, H, H, t_buf.data());
      for (uint32_t e = 0; e < B * H; ++e) {
        gate[e] =
            1.0f / (1.0f + expf(-(((t_buf[e] + gate[e]) + wb[k * H + e % H]) + rb[k * H + e % H])));
      }
    }
    Gemm(xt, &d.w[2 * H * I], B, H, I, g.data());
    // With linear_before_reset, the reset gate scales h R + Rb after the product. Otherwise it
    // scales h before the product, and both biases are added afterwards.
    if (linear_before_reset) {
      Gemm(h.data(), &d.r[2 * H * H], B, H, H, t_buf.data());
      for (uint32_t e = 0; e < B * H; ++e) t_buf[e] += rb[2 * H + e % H];
      for (uint32_t e = 0; e < B * H; ++e) t_buf[e] *= r[e];
      for (uint32_t e = 0; e < B * H; ++e) n[e] = tanhf((t_buf[e] + g[e]) + wb[2 * H + e % H]);
    } else {
      for (uint32_t e = 0; e < B * H; ++e) u[e] = r[e] * h[e];
      Gemm(u.data(), &d.r[2 * H * H], B, H, H, t_buf.data());
      for (uint32_t e = 0; e < B * H; ++e) {
        n[e] = tanhf(((t_buf[e] + g[e]) + wb[2 * H + e % H]) + rb[2 * H + e % H]);
      }
    }
    // This is (1 - z) * n + z * h, with z * h rounded once and the fma rounding once more.
    for (uint32_t e = 0; e < B * H; ++e) h[e] = std::fma(1.0f - z[e], n[e], z[e] * h[e]);
    res.y.insert(res.y.end(), h.begin(), h.end());
  }
  res.y_h = h;
  return res;
}

// GRU, gates z, r, h, in both reset forms.
inline DoubleResult GruDouble(const Data& d, bool linear_before_reset) {
  const uint32_t B = d.batch, H = d.hidden, I = d.input;
  std::vector<double> h(d.h0.begin(), d.h0.end());
  DoubleResult res;
  for (uint32_t t = 0; t < d.seq; ++t) {
    std::vector<double> hn(B * H);
    for (uint32_t n = 0; n < B; ++n) {
      const float* xt = &d.x[(size_t{t} * B + n) * I];
      std::vector<double> rh(H);
      // These are fixed arrays of 64 entries, so this model handles at most 64 hidden units.
      double zg[64], rg[64];
      for (uint32_t j = 0; j < H; ++j) {
        zg[j] = SigmD(DotF(xt, &d.w[j * I], I) + Dot(&d.r[j * H], &h[n * H], H) + d.b[j] +
                      d.b[3 * H + j]);
        rg[j] = SigmD(DotF(xt, &d.w[(H + j) * I], I) + Dot(&d.r[(H + j) * H], &h[n * H], H) +
                      d.b[H + j] + d.b[4 * H + j]);
      }
      for (uint32_t j = 0; j < H; ++j) rh[j] = rg[j] * h[n * H + j];
      for (uint32_t j = 0; j < H; ++j) {
        const double xh = DotF(xt, &d.w[(2 * H + j) * I], I) + d.b[2 * H + j];
        const double cand =
            linear_before_reset
                ? std::tanh(xh +
                            rg[j] * (Dot(&d.r[(2 * H + j) * H], &h[n * H], H) + d.b[5 * H + j]))
                : std::tanh(xh + Dot(&d.r[(2 * H + j) * H], rh.data(), H) + d.b[5 * H + j]);
        hn[n * H + j] = (1 - zg[j]) * cand + zg[j] * h[n * H + j];
      }
    }
    h = hn;
    res.y.insert(res.y.end(), h.begin(), h.end());
  }
  res.y_h = h;
  return res;
}

// The plain recurrence with fmaf sums from 0 in ascending j; the final state.
inline std::vector<float> RnnModel(const Data& d, bool with_bias) {
  const uint32_t B = d.batch, H = d.hidden, I = d.input;
  // hn collects step t for every row before h is replaced, so all units read the previous state.
  std::vector<float> h = d.h0, hn(B * H);
  for (uint32_t t = 0; t < d.seq; ++t) {
    for (uint32_t n = 0; n < B; ++n) {
      for (uint32_t i = 0; i < H; ++i) {
        float a = 0, s = 0;
        // Each sum starts at 0 and adds its products by fma in ascending j, so the bits depend on
        // this exact order.
        for (uint32_t j = 0; j < I; ++j)
          a = std::fma(d.x[(size_t{t} * B + n) * I + j], d.w[i * I + j], a);
        for (uint32_t j = 0; j < H; ++j) s = std::fma(h[n * H + j], d.r[i * H + j], s);
        // Without bias only s + a is taken; with it, b[i] (the W bias) and then b[H + i] (the R
        // bias) are added in that order.
        hn[n * H + i] = with_bias ? tanhf(((s + a) + d.b[i]) + d.b[H + i]) : tanhf(s + a);
      }
    }
    h = hn;
  }
  return h;
}

// H = tanh(Xt W^T + H R^T + Wb + Rb); the final state.
inline std::vector<double> RnnDouble(const Data& d) {
  const uint32_t B = d.batch, H = d.hidden, I = d.input;
  std::vector<double> h(d.h0.begin(), d.h0.end()), hn(B * H);
  for (uint32_t t = 0; t < d.seq; ++t) {
    for (uint32_t n = 0; n < B; ++n) {
      for (uint32_t i = 0; i < H; ++i) {
        hn[n * H + i] = std::tanh(DotF(&d.x[(size_t{t} * B + n) * I], &d.w[i * I], I) +
                                  Dot(&d.r[i * H], &h[n * H], H) + d.b[i] + d.b[H + i]);
      }
    }
    h = hn;
  }
  return h;
}

// Every element within `tol` of the reference.
inline ::testing::AssertionResult Near(const NDArray& y, const std::vector<double>& ref,
                                       double tol) {
  const std::vector<float> v = op_bench::Values<float>(y);
  if (v.size() != ref.size()) {
    return ::testing::AssertionFailure() << v.size() << " elements, want " << ref.size();
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // The test is written as !(diff <= tol) so that a NaN on either side fails; the float value is
    // widened to double before the subtraction.
    if (!(std::fabs(v[i] - ref[i]) <= tol)) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << v[i] << ", want " << ref[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace recurrent_test
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RECURRENT_TEST_MODELS_H_
