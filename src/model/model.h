// Models: one loaded model each, built by Model::Init from a compiled model
// (QxmModel) or from one graph of an IR model file (HybridModel), with the
// input and output features callers see.
//
// A model is created and initialised on the loading thread and owned by its
// packed model; afterwards it is read-only except for the segment estimates
// and the executor's task count, which are atomic.
#ifndef SRC_MODEL_MODEL_H_
#define SRC_MODEL_MODEL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "model/opu_model_info.h"
#include "qx_dnn.h"
#include "qxrt/qxrt.h"
#include "util/handle.h"

namespace VANTREL_IR {
class GraphProto;
}  // namespace VANTREL_IR

namespace vanto {
namespace dnn {

class Executor;
class Graph;

// The plan kinds an executor and its engines use; every executor the system
// creates has all three 0 (segment policy QXMSegmentPolicy, plan QXMExecPlan,
// memory plan SequentialMemPlan).
class SessionOption {
 public:
  virtual ~SessionOption() = default;

  int segment_policy_type_ = 0;
  int exec_plan_type_ = 0;
  int mem_plan_type_ = 0;  // MemPlan::PlanType
};

// A model input or output as callers see it. Created zero-filled.
class Feature {
 public:
  virtual ~Feature() = default;

  std::string name;
  bool big_endian = false;         // accelerator data is big-endian
  uint32_t aligned_byte_size = 0;  // bytes of the feature's data buffer
  qxDNNTensorProperties properties = {};
  qxrt_feature_handle_t feature_handle = 0;  // 0 for CPU-side features
  const void* description = nullptr;         // null for CPU-side features
  bool from_opu = false;                     // an input or output of an accelerator node
  bool analyzed = false;                     // filled from a node
};

class InputFeature : public Feature {
 public:
  ~InputFeature() override = default;

  qxrt_input_source_t input_source = QXRT_INPUT_SOURCE_DDR;
  uint32_t pyramid_stride = 0;
  std::vector<qxDNNRoi> stage_rois;  // the region the input requires per stage
};

class OutputFeature : public Feature {
 public:
  ~OutputFeature() override = default;

  uint32_t operator_type = 0;  // the compiled output's operator type, 0 on the CPU side
  bool is_debug = false;       // a debug output ("FOR_ADDITION_OUTPUT" in its name)
};

class Model : public Handle {
 public:
  static constexpr uint32_t kHandleClass = kModelHandle;

  Model();
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Fills graph_ (a new, empty Graph when called).
  virtual int ConstructGraph() = 0;

  // Builds the model in a fixed order: graph, analysis, optimisation pass,
  // features, executor, model info. The status of the first failing step;
  // nothing built is undone (the caller deletes the model).
  int Init();

  // The steps of Init after the analysis.
  int OptimizePass();
  int AnalyzeGraphFeatureInfo();
  int AnalyzeModelInfo();

  // The graph's name.
  const std::string& GetModelName() const;
  // Sum of the prototype engine's segment estimates, microseconds.
  int32_t GetEstimateLatency() const;

  // Copy the whole record of input / (non-debug) output `index`: 0, or
  // QX_DNN_STATUS_BAD_ARGUMENT without writing for an index out of range.
  int GetInputTensorProperties(size_t index, qxDNNTensorProperties* properties) const;
  int GetOutputTensorProperties(size_t index, qxDNNTensorProperties* properties) const;
  // The region stage `stage_index` requires of input `input_index`: 0, or
  // QX_DNN_STATUS_BAD_ARGUMENT after an error record, nothing written.
  int GetStageRequiredRoi(size_t input_index, size_t stage_index, qxDNNRoi* roi) const;

  // Data-type and layout rules of the features.
  static int GetCpuFeatureDataType(int type_flag);
  static int GetOpuFeatureDataType(qxrt_element_type_t element_type);
  static int GetInputFeatureLayout(int data_type, qxrt_layout_type_t layout);
  static int GetOutputFeatureLayout(qxrt_layout_type_t layout);

  // Readers.
  const std::vector<std::shared_ptr<InputFeature>>& input_features() const {
    return input_features_;
  }
  const std::vector<std::shared_ptr<OutputFeature>>& output_features() const {
    return output_features_;
  }
  const std::vector<std::shared_ptr<OutputFeature>>& all_output_features() const {
    return all_output_features_;
  }
  bool debug_model() const { return debug_model_; }
  bool ptq_model() const { return ptq_model_; }
  bool one_segment() const { return one_segment_; }
  bool ends_with_opu_segment() const { return ends_with_opu_segment_; }
  // Set by the segment partition.
  void set_ends_with_opu_segment(bool value) { ends_with_opu_segment_ = value; }
  uint32_t input_stage_number() const { return input_stage_number_; }
  // The dual-core flag of the first accelerator node's compiled model; false
  // without accelerator nodes. Every compiled model of a model agrees.
  bool IsDualCore() const;
  qxrt_qxm_handle_t qxm_handle() const { return qxm_handle_; }
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  const std::shared_ptr<Executor>& executor() const { return executor_; }
  const QxmModelAnalyst& analyst() const { return *analyst_; }
  QxmModelAnalyst& mutable_analyst() { return *analyst_; }

 protected:
  bool debug_model_ = false;
  bool ptq_model_ = false;
  bool one_segment_ = true;
  bool ends_with_opu_segment_ = false;
  uint32_t input_stage_number_ = 1;
  qxrt_qxm_handle_t qxm_handle_ = 0;
  std::shared_ptr<Graph> graph_;
  std::shared_ptr<Executor> executor_;
  std::vector<std::shared_ptr<InputFeature>> input_features_;
  std::vector<std::shared_ptr<OutputFeature>> output_features_;
  std::vector<std::shared_ptr<OutputFeature>> all_output_features_;
  std::unique_ptr<QxmModelAnalyst> analyst_;

 private:
  int FillOpuInput(InputFeature* f, const std::string& node_name);
  int FillCpuInput(InputFeature* f, bool nchw);
  int FillOpuOutput(OutputFeature* f, const std::string& node_name);
  int FillCpuOutput(OutputFeature* f, bool nchw);
};

// One compiled model of a compiled model file; the file belongs to the
// packed model.
class QxmModel : public Model {
 public:
  QxmModel(qxrt_qxm_handle_t qxm, const char* name);
  ~QxmModel() override;

  int ConstructGraph() override;

 private:
  const char* model_name_;  // owned by the loaded file
};

// One graph of an IR model file, with its embedded compiled model, which it
// loads while it initialises and offloads when destroyed.
class HybridModel : public Model {
 public:
  explicit HybridModel(const VANTREL_IR::GraphProto* graph_proto);
  ~HybridModel() override;

  int ConstructGraph() override;
  // Resolves the IR graph and loads the embedded compiled model: 0 or -1 (or
  // the graph's own status). The embedded string is emptied on every path.
  int Resolve(const VANTREL_IR::GraphProto* graph_proto);

 private:
  // Read by ConstructGraph only, and forgotten there: the message it points
  // into dies when the load finishes.
  const VANTREL_IR::GraphProto* graph_proto_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_MODEL_H_
