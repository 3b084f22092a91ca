// What Conv and Deconvolution share: the attribute checks, the 64-bit
// extent formulas, the tensor checks, and the two lowering passes between an
// NCHW image and its column buffer.
//
// A column buffer holds one row per (channel, kernel row i, kernel column j),
// numbered (c * kh + i) * kw + j, and one column per grid position (r, t),
// numbered r * grid_w + t. Grid position (r, t) and tap (i, j) meet image
// position (r * stride[0] - pad[0] + i * dilate[0],
//           t * stride[1] - pad[1] + j * dilate[1]).
#ifndef SRC_LAYER_CONV_LOWERING_H_
#define SRC_LAYER_CONV_LOWERING_H_

#include <stdint.h>

#include <initializer_list>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/op_records.h"
#include "layer/packed_weights.h"
#include "layer/vantrel_layer.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {
namespace conv {

// Init's checks after the readers: "pad", "stride" and "dilate" of two
// entries at least ("<label> operator pad, stride and dilate need 2
// entries"), strides of 1 at least ("stride should be >= 1"), "num_group"
// of 1 at least ("num_group should be >= 1"). 0, or -1 after the record.
int CheckAttributes(const char* label, const std::vector<int>& pad, const std::vector<int>& stride,
                    const std::vector<int>& dilate, int num_group);

// (in + 2 * pad - ((k - 1) * dilate + 1)) / stride + 1, the division
// truncating toward zero; stride >= 1. INT64_MIN when a term overflows.
int64_t ConvExtent(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dilate);
// (in - 1) * stride + dilate * (k - 1) - 2 * pad + 1. INT64_MIN on overflow.
int64_t DeconvExtent(int64_t in, int64_t k, int64_t pad, int64_t stride, int64_t dilate);

using dnn::SaturatingProduct;

// The bias step: the bias's values copied into a row of F, a row of
// `spatial` ones, and one GEMM (K = 1, beta 1) that adds bias[f] to every
// element of channel f after the whole sum.
class BiasStep {
 public:
  // Copies the bias; the rows are allocated again only when `filters` or
  // `spatial` changes. False when a row cannot be allocated. filters and
  // spatial <= INT32_MAX.
  bool Prepare(const float* bias, uint32_t filters, uint64_t spatial);
  void AddTo(float* y) const;

 private:
  NDArray bias_row_;
  NDArray ones_;
  int filters_ = 0;
  int spatial_ = 0;
};

// Forward's buffers: the column buffer (capacity floats) and the bias step.
struct Scratch {
  NDArray column;
  uint64_t column_capacity = 0;
  BiasStep bias;
};

// The attributes, the checks, the scratch and the packed constant weights of
// Conv and Deconvolution.
class ConvolutionLayer : public PackedWeightsLayer {
 public:
  int GetInputCount() const override { return bias_term_ ? 3 : 2; }

 protected:
  // The end of Init after the readers: bias_term_ from "bias_term", then
  // CheckAttributes. 0 or -1.
  int FinishInit(const char* label, int bias_term);
  // The output shape checks, in order: Y.shape[0] = batch, [1] = filters,
  // [2] = ho, [3] = wo ("UnExpected output shape[i]"). The message, or null.
  static const char* OutputShapeRefusal(const TShape& ys, uint32_t batch, uint64_t filters,
                                        int64_t ho, int64_t wo);
  // A shape check of one operator: refuses with `message` when `refused`.
  struct ShapeRule {
    bool refused;
    const char* message;
  };
  // Forward's shape checks, in order: OutputShapeRefusal, `rules`, then a
  // bias of exactly `filters` elements ("UnExcepted bias shape"). False
  // after the "<label> operator <message>" record of the first refusal.
  bool CheckShapes(const char* label, const std::vector<NDArray*>& inputs, const TShape& ys,
                   uint32_t batch, uint64_t filters, int64_t ho, int64_t wo,
                   std::initializer_list<ShapeRule> rules) const;
  // Fills `scratch`, growing its buffers only when the shapes need more: a
  // column buffer of `column_size` floats when `need_column`, and with a
  // bias, the bias step over `filters` x `spatial`. False after "alloc memory
  // failed!" when the buffer would pass 2^32 - 1 floats (needed or not), an
  // extent of `gemm_extents` passes INT32_MAX, or an allocation fails.
  bool PrepareScratch(const char* label, const std::vector<NDArray*>& inputs, uint64_t column_size,
                      bool need_column, std::initializer_list<uint64_t> gemm_extents,
                      uint64_t filters, uint64_t spatial, Scratch* scratch) const;
  // Forward's first checks, in order: 2 inputs, 3 with a bias ("UnExpected
  // bottom blobs size"), one output ("top_blobs size != 1"), X, weights and Y
  // of rank 4 ("input, weight and output should be 4 dims"), every tensor
  // used float32 with storage (the unsupported-type record under `label`).
  // False after the record.
  bool CheckTensors(const char* label, const std::vector<NDArray*>& inputs,
                    const std::vector<NDArray*>& outputs) const;

  std::vector<int> pad_;
  std::vector<int> stride_;
  std::vector<int> dilate_;
  int32_t num_group_ = 0;
  bool bias_term_ = false;
  // Forward's scratch, leased for each call (one instance serves any number
  // of threads).
  InstanceScratch<Scratch> scratch_;
};

// One image and its column buffer. `image_*` is the image the taps read
// (Conv's input, Deconvolution's output); `grid_*` the column grid (Conv's
// output extents, Deconvolution's input extents).
struct Lowering {
  uint32_t channels;
  uint32_t image_h, image_w;
  uint32_t kernel_h, kernel_w;
  uint32_t grid_h, grid_w;
  int32_t pad[2];
  int32_t stride[2];  // >= 1
  int32_t dilate[2];
};

// The column buffer of `image`: every entry whose image position lies
// outside the image is exactly +0.
void Im2col(const Lowering& l, const float* image, float* col);
// Adds every column entry whose image position lies inside the image to
// that image element, one addition each, in the order channel, kernel row,
// kernel column, grid row, grid column. Entries outside are dropped.
void Col2imAdd(const Lowering& l, const float* col, float* image);

// The grid positions o < count whose image position base + o * stride lies
// in [0, limit): [*lo, *hi), lo <= hi <= count.
void InsideRange(int64_t base, int64_t stride, uint64_t limit, uint64_t count, uint64_t* lo,
                 uint64_t* hi);

}  // namespace conv
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONV_LOWERING_H_
