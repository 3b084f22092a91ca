// The analysed description of the compiled models behind a model's
// accelerator nodes: one QxmModelInfo per node, with one record per input and
// output feature. Filled once while the model initialises; afterwards nothing
// in the model runtime asks the accelerator runtime about shapes, types,
// layouts or quantisation again.
//
// This header depends on the accelerator runtime's header and the standard
// library only, so tools such as the input dump can include it.
#ifndef SRC_MODEL_OPU_MODEL_INFO_H_
#define SRC_MODEL_OPU_MODEL_INFO_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxrt/qxrt.h"

namespace vanto {
namespace dnn {

class Graph;

// What every feature of a compiled model records.
struct QxmModelFeatureInfo {
  virtual ~QxmModelFeatureInfo() = default;

  std::string name;         // as the accelerator runtime reports it
  std::string tensor_name;  // the graph tensor the feature is bound to
  qxrt_feature_handle_t feature_handle = 0;
  qxrt_dimension_t aligned_dims = {};  // N, H, W, C
  qxrt_dimension_t valid_dims = {};    // N, H, W, C
  qxrt_element_type_t element_type = QXRT_ELEMENT_UNKNOWN;
};

struct QxmModelInputFeatureInfo : QxmModelFeatureInfo {
  ~QxmModelInputFeatureInfo() override = default;

  bool big_endian = false;
  qxrt_input_source_t input_source = QXRT_INPUT_SOURCE_DDR;
  qxrt_layout_type_t layout = NHWC_NATIVE;
  uint32_t aligned_byte_size = 0;
  uint32_t pyramid_stride = 0;  // pyramid inputs only
  uint32_t quanti_type = 0;     // 0 none, 1 shift, 2 scale
  const uint8_t* shift_values = nullptr;   // quanti_type 1
  const float* scale_values = nullptr;     // quanti_type 2
  uint32_t quanti_value_number = 0;        // quanti_type 1 or 2
  const void* description = nullptr;       // inside the loaded model file, or null
  std::vector<qxrt_roi_t> stage_rois;      // one per stage of the compiled model
};

struct QxmModelOutputFeatureInfo : QxmModelFeatureInfo {
  ~QxmModelOutputFeatureInfo() override = default;

  uint32_t aligned_byte_size = 0;
  uint32_t valid_byte_size = 0;
  qxrt_layout_type_t layout = NHWC_NATIVE;
  bool big_endian = false;
  uint32_t operator_type = 0;
  uint32_t quanti_type = 0;
  const uint8_t* shift_values = nullptr;
  const float* scale_values = nullptr;
  uint32_t quanti_value_number = 0;
  const void* description = nullptr;
  // Set by the optimisation pass when every consumer of the output is a
  // "Dequantize" node: the output is then handed on unconverted.
  bool skip_remove_padding = false;
};

// One analysed compiled model, keyed by its accelerator node's name.
struct QxmModelInfo {
  std::string name;
  qxrt_model_handle_t model_handle = 0;
  std::vector<QxmModelInputFeatureInfo> input_features;    // runtime input order
  std::vector<QxmModelOutputFeatureInfo> output_features;  // runtime output order
  uint32_t output_total_size = 0;     // sum of the outputs' aligned byte sizes
  uint32_t internal_output_size = 0;  // the same over outputs that are not graph outputs
  uint32_t estimated_latency = 0;     // microseconds
  bool dual_core = false;             // core number exactly 2
  uint32_t stage_number = 0;
  bool one_segment = false;
};

// The table of a model's analysed compiled models. Written once by
// AnalyzeQxmModel while the model initialises (and its skip_remove_padding
// flags by the optimisation pass); read-only afterwards, so records keep
// their addresses for the model's lifetime.
class QxmModelAnalyst {
 public:
  using InfoMap = std::unordered_map<std::string, QxmModelInfo>;

  // Describes every "OPU" node of `graph` from the compiled models of file
  // `qxm`: 0, or -1 after the failing query's or check's record. Records of
  // nodes analysed before a failure stay in the table.
  int AnalyzeQxmModel(const std::shared_ptr<Graph>& graph, qxrt_qxm_handle_t qxm);

  // The record of an accelerator node; null when the node has none.
  const QxmModelInfo* Find(const std::string& node_name) const;
  QxmModelInfo* Find(const std::string& node_name);

  const InfoMap& model_infos() const { return model_infos_; }
  InfoMap& mutable_model_infos() { return model_infos_; }
  const qxrt_version_t& qxm_version() const { return qxm_version_; }

 private:
  InfoMap model_infos_;
  qxrt_version_t qxm_version_ = {};
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_OPU_MODEL_INFO_H_
