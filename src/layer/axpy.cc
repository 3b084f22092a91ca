/*
 * Computes out = Y + a * X over float tensors. It first checks the counts, dtypes, ranks and
 * shapes, then copies Y into the output, then adds in each (item, channel) plane of X scaled by
 * its own entry of a. Any failed check returns -1 before the output is written.
 */
#include "layer/axpy.h"

#include "layer/unary_map.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

int Axpy::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() < 3 || outputs.empty()) return -1;
  const NDArray& a = *inputs[0];
  const NDArray& x = *inputs[1];
  const NDArray& y = *inputs[2];
  const NDArray& out = *outputs[0];
  for (const NDArray* t : {&a, &x, &y, &out}) {
    if (!unary::IsFloat("Axpy", *t)) return -1;
  }
  if (x.ndim() != 4 || a.ndim() < 2) {
    VANTO_OP_ERROR("Axpy") << "X should be 4 dims and a at least 2 dims";
    return -1;
  }
  const TShape& xs = x.Shape();
  if (a.Shape()[0] != xs[0]) {
    VANTO_OP_ERROR("Axpy") << "a batch size must be equal to X batch size";
    return -1;
  }
  if (a.Shape()[1] != xs[1]) {
    VANTO_OP_ERROR("Axpy") << "a channel number must be equal to X channel number";
    return -1;
  }
  if (!(y.Shape() == xs)) {
    VANTO_OP_ERROR("Axpy") << "Y shape must same as X shape";
    return -1;
  }
  if (!(out.Shape() == xs)) {
    VANTO_OP_ERROR("Axpy") << "out shape must same as X shape";
    return -1;
  }
  // The first N x C values of a, read in order, are the scales: plane nc = n x C + c uses
  // scale[nc]. With a of shape (2, 3, 1, 1) and X of (2, 3, 4, 5), six scales each cover a plane
  // of 20 elements.
  const uint64_t N = xs[0], C = xs[1], plane = uint64_t{xs[2]} * xs[3];
  // a of shape (N, C, 0, ...) holds no scale at all.
  if (uint64_t{a.Shape().ProdSize()} < N * C) {
    VANTO_OP_ERROR("Axpy") << "a holds fewer scales than X batch size x channel number";
    return -1;
  }
  const float* scale = a.Dptr<float>();
  const float* xp = x.Dptr<float>();
  const float* yp = y.Dptr<float>();
  float* op = out.Dptr<float>();
  if (scale == nullptr || xp == nullptr || yp == nullptr || op == nullptr) return -1;
  const uint32_t count = out.Shape().ProdSize();
  math::vanto_copy<float>(count, yp, op);
  for (uint64_t nc = 0; nc < N * C; ++nc) {
    math::vanto_cpu_axpy<float>(static_cast<unsigned int>(plane), scale[nc], xp + nc * plane,
                                op + nc * plane);
  }
  return 0;
}

VANTO_REGISTER_LAYER(Axpy);

}  // namespace dnn
}  // namespace vanto
