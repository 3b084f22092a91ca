// Layout converters of accelerator nodes: move a tensor between a dense CPU
// tensor in its valid shape and the padded, possibly big-endian or blocked
// memory an accelerator node reads or writes.
//
// Handled layouts: NHWC_NATIVE (0) and NCHW_NATIVE (2) both ways, and
// NHCW_4H4W8C_4PEN (48) for outputs. No value changes type: only padding,
// layout and byte order change.
//
// The converters hold no state and take no lock; every engine calls them on
// its own tensors and buffers. Code reaches them only through the two factory
// pointers, which are set at load time and never change.
#ifndef SRC_PLAN_QXM_LAYOUT_CONVERT_H_
#define SRC_PLAN_QXM_LAYOUT_CONVERT_H_

#include <string>

#include "model/graph.h"
#include "model/opu_model_info.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {

// Status of every conversion: 0; -1 after a failed accelerator-runtime call
// (logged "[QXRT ERROR] " and the status's name); QX_DNN_STATUS_TASK_FAILED
// for a layout the converter does not handle ("layout only support: 0, 2;
// given: " and the layout) or a tensor that cannot be converted. Nothing
// written before a failure is undone.
//
// When `shape_type` is given, *tensor first becomes a view of its own storage
// with that shape and element type (and keeps it afterwards).
class QxmNodeInputLayoutCovertBase {
 public:
  // Writes `tensor` into `output`, the feature's accelerator memory of
  // info->aligned_byte_size bytes. `padding_buffer` is CPU memory of the same
  // size, or null when NeedPaddingBuffer(info) is false.
  virtual int Convert(NDArray* tensor, const ShapeType* shape_type, void* padding_buffer,
                      void* output, const QxmModelInputFeatureInfo* info) = 0;
  virtual bool NeedPaddingBuffer(const QxmModelInputFeatureInfo* info);
  // Pads the 4-D NCHW tensor (valid extents N', C', H', W') into the dense
  // NCHW block `output` of aligned extents n, c, h, w: min(N', n) batches are
  // copied, every other byte of the block is zero. Elements are moved by the
  // tensor's element size. QX_DNN_STATUS_TASK_FAILED for a tensor without
  // data, not 4-D, or wider than the block in C, H or W.
  virtual int AddPaddingWithNCHW(const NDArray* tensor, void* output, int n, int c, int h, int w);

 protected:
  ~QxmNodeInputLayoutCovertBase() = default;
};

class INPUT_LAYOUT_Fallback_QXRT_Convert : public QxmNodeInputLayoutCovertBase {
 public:
  int Convert(NDArray* tensor, const ShapeType* shape_type, void* padding_buffer, void* output,
              const QxmModelInputFeatureInfo* info) override;
  // Exactly for big-endian inputs.
  bool NeedPaddingBuffer(const QxmModelInputFeatureInfo* info) override;
};

class QxmNodeOutputLayoutCovertBase {
 public:
  // Reads the feature's accelerator memory `output` into `tensor`.
  // `padding_buffer` is CPU memory of info->aligned_byte_size bytes, or null
  // when NeedPaddingBuffer(info) is false. A skipped output (the
  // optimisation pass's skip_remove_padding) is not copied: the tensor is
  // pointed at `output` itself.
  virtual int ConvertToTensor(const void* output, void* padding_buffer, NDArray* tensor,
                              const ShapeType* shape_type,
                              const QxmModelOutputFeatureInfo* info) = 0;
  // Fills the 4-D NCHW tensor (valid extents N, C, H, W) densely from the
  // NCHW block `source` of aligned extents n, c, h, w (min(N, n) batches).
  // `element_size` must be the tensor's; with `swap_bytes` each element's
  // bytes are reversed. QX_DNN_STATUS_TASK_FAILED for a tensor without data,
  // not 4-D, wider than the block in C, H or W, or of another element size.
  virtual int RemovePaddingWithNCHW(const void* source, unsigned n, unsigned c, unsigned h,
                                    unsigned w, int element_size, NDArray* tensor,
                                    bool swap_bytes);
  virtual bool NeedPaddingBuffer(const QxmModelOutputFeatureInfo* info);

 protected:
  ~QxmNodeOutputLayoutCovertBase() = default;
};

class OUTPUT_LAYOUT_Fallback_QXRT_Convert : public QxmNodeOutputLayoutCovertBase {
 public:
  int ConvertToTensor(const void* output, void* padding_buffer, NDArray* tensor,
                      const ShapeType* shape_type,
                      const QxmModelOutputFeatureInfo* info) override;
  // False for a skipped output; for layout 0 big-endian outputs; for other
  // layouts only layout 48.
  bool NeedPaddingBuffer(const QxmModelOutputFeatureInfo* info) override;
};

struct InputLayoutConvertFactory {
  static QxmNodeInputLayoutCovertBase* const fallback_qxrt_convert_;
};

struct OutPutLayoutConvertFactory {
  static QxmNodeOutputLayoutCovertBase* const fallback_qxrt_convert_;
};

// Checks made once, when a plan binds a conversion, so that no later run can
// read or write outside a buffer: 0, or QX_DNN_STATUS_BAD_MODEL with the
// reason in *why (the caller's record names node and tensor).
//
// Both: every valid extent at most the aligned one; the aligned tensor fits
// aligned_byte_size; the CPU tensor's element size equals the feature's.
// Layouts 2 and 48: a 4-D NCHW `shape` no wider than the aligned extents.
// Layout 0: `shape` holds at least the valid extents' bytes.
// A skipped output: only that `shape`'s bytes fit aligned_byte_size.
int CheckInputConversion(const QxmModelInputFeatureInfo& info, const ShapeType& shape,
                         std::string* why);
int CheckOutputConversion(const QxmModelOutputFeatureInfo& info, const ShapeType& shape,
                          std::string* why);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_QXM_LAYOUT_CONVERT_H_
