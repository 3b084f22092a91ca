// Validation of caller data before a task uses it: model-input tensors
// (compared with the model input they feed), the tensors and control record
// of a stand-alone resize, and regions of interest.
//
// Every check that returns a status returns QX_DNN_STATUS_OK or
// QX_DNN_STATUS_BAD_ARGUMENT after one error record; decisions and successes
// are trace records. The checks keep no state and do not check their pointer
// arguments (the public functions have). Chip-dependent checks read the chip
// from the configuration; the overloads taking a ChipFacts use the given one.
#ifndef SRC_UTIL_VALIDATE_UTIL_H_
#define SRC_UTIL_VALIDATE_UTIL_H_

#include <cstdint>
#include <string>

#include "qx_dnn.h"
#include "qxrt/qxrt_qxm.h"

namespace vanto {
namespace dnn {

// Which side of a resize a tensor is on.
enum tensorPropertiesType : int {
  kResizeInputTensor = 0,
  kResizeOutputTensor = 1,
};

// What the checks need to know of the chip.
struct ChipFacts {
  uint32_t chip_type;         // march tag, QXRT_MARCH_Q5 ...
  int image_channel_alignment;  // channels of three-channel image data
};
// The board's, from the configuration.
ChipFacts CurrentChipFacts();

// "(1,3,224,224)", "(5,)", "()"; at most eight extents.
std::string ShapeText(const qxDNNTensorShape& shape);

// Bytes per element of a qxDNNDataType, or -1 (logged) for S4, U4, MAX and
// unknown values.
int GetElementSize(int type);

// Memory source: same numDimensions and extents. Other sources: N, H and W
// (extents 1, 2 for NHWC, 2, 3 otherwise). A numDimensions outside 0..8 never
// compares equal.
bool CheckShapeEqual(qxDNNTensorShape a, qxDNNTensorShape b, qxrt_input_source_t source,
                     int layout);

// Whether memory holding the caller's unpadded NCHW tensor can be handed to
// the accelerator as the model's aligned tensor.
bool CheckMemReusableDirectly(const qxDNNTensorProperties& given,
                              const qxDNNTensorProperties& model, uint32_t mem_size);

// Model input: decides whether the runtime must pad the caller's tensor
// (*padding); on refusal *padding is not written.
qxDNNStatus PaddingValidityCheck(const qxDNNTensorProperties& given,
                                 const qxDNNTensorProperties& model, bool* padding,
                                 qxrt_input_source_t source, uint32_t mem_size);

// The tensor's memory holds its aligned shape.
qxDNNStatus MemValidityCheck(const qxDNNTensor* tensor);

// Model input. The caller clears *padding before the call.
qxDNNStatus InputValidityCheck(const qxDNNTensor* tensor, const qxDNNTensorProperties& model,
                               bool* padding, qxrt_input_source_t source);

qxDNNStatus ResizeCtrlParamValidityCheck(const qxDNNResizeCtrlParam* param);

// Resize tensor: the shape the chip's resizer needs (*expected) and whether
// the runtime pads the tensor itself (*padding).
qxDNNStatus PaddingValidityCheck(const qxDNNTensorProperties& props, tensorPropertiesType kind,
                                 bool* padding, int height, int width,
                                 qxDNNTensorShape* expected, const ChipFacts& chip);
qxDNNStatus PaddingValidityCheck(const qxDNNTensorProperties& props, tensorPropertiesType kind,
                                 bool* padding, int height, int width,
                                 qxDNNTensorShape* expected);

// Resize input; *padded receives the shape of the runtime's padded copy.
qxDNNStatus InputValidityCheck(const qxDNNTensor* tensor, bool* padding,
                               qxDNNTensorShape* padded, const ChipFacts& chip);
qxDNNStatus InputValidityCheck(const qxDNNTensor* tensor, bool* padding,
                               qxDNNTensorShape* padded);

// Resize output; *padding: the runtime strips padding into the caller's tensor.
qxDNNStatus OutputValidityCheck(const qxDNNTensor* output, const qxDNNTensor* input,
                                bool* padding, const ChipFacts& chip);
qxDNNStatus OutputValidityCheck(const qxDNNTensor* output, const qxDNNTensor* input,
                                bool* padding);

// Resize region: inside the input image (a null region is the whole image).
qxDNNStatus RoiValidityCheck(const qxDNNTensor* image, const qxDNNRoi* roi);

// Region-of-interest inference: the region meets the chip's resizer rules
// when scaled to dst_h x dst_w.
bool ValidRoiForRoiInfer(const qxDNNRoi& roi, int dst_h, int dst_w, const ChipFacts& chip);
bool ValidRoiForRoiInfer(const qxDNNRoi& roi, int dst_h, int dst_w);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_VALIDATE_UTIL_H_
