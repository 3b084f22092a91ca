// The analysed description of a compiled model's input and output features.
#ifndef SRC_MODEL_OPU_MODEL_INFO_H_
#define SRC_MODEL_OPU_MODEL_INFO_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "qxrt/qxrt.h"

namespace vanto {
namespace dnn {

// What every feature of a compiled model records.
struct QxmModelFeatureInfo {
  virtual ~QxmModelFeatureInfo() = default;

  std::string name;         // as the accelerator runtime reports it
  std::string tensor_name;  // the graph tensor the feature is bound to
  uint64_t feature_handle = 0;  // qxrt_feature_handle_t
  qxrt_dimension_t aligned_dims = {};  // N, H, W, C
  qxrt_dimension_t valid_dims = {};    // N, H, W, C
  qxrt_element_type_t element_type = QXRT_ELEMENT_UNKNOWN;
};

struct QxmModelInputFeatureInfo : QxmModelFeatureInfo {
  ~QxmModelInputFeatureInfo() override = default;

  bool big_endian = false;
  int32_t input_source = 0;  // qxrt_input_source_t: 0 memory, 1 resizer, 2 pyramid
  qxrt_layout_type_t layout = NHWC_NATIVE;
  uint32_t aligned_byte_size = 0;
  uint32_t pyramid_stride = 0;  // pyramid inputs only
  uint32_t quanti_type = 0;     // 0 none, 1 shift, 2 scale
  const uint8_t* shift_values = nullptr;
  const float* scale_values = nullptr;
  uint32_t quanti_value_number = 0;
  const void* description = nullptr;  // inside the loaded model file, or null
  std::vector<qxrt_roi_t> stage_rois;  // one per stage of the compiled model
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_OPU_MODEL_INFO_H_
