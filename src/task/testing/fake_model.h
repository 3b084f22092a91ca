// Test double of a loaded model: features, core, stage and kind facts set by
// the test; one accelerator node so that the dual-core flag is read as for a
// loaded model; a real (unbuilt) executor that counts the model's tasks.
// Tests only.
#ifndef SRC_TASK_TESTING_FAKE_MODEL_H_
#define SRC_TASK_TESTING_FAKE_MODEL_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/executor.h"
#include "model/graph.h"
#include "model/model.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {
namespace testing {

inline qxDNNTensorShape Shape4(int n, int h, int w, int c) {
  qxDNNTensorShape s{};
  s.numDimensions = 4;
  s.dimensions[0] = n;
  s.dimensions[1] = h;
  s.dimensions[2] = w;
  s.dimensions[3] = c;
  return s;
}

// Properties of an NHWC tensor of `type` with these valid and aligned shapes.
inline qxDNNTensorProperties Props(int type, qxDNNTensorShape valid, qxDNNTensorShape aligned,
                                   int layout = QX_DNN_LAYOUT_NHWC) {
  qxDNNTensorProperties p{};
  p.validShape = valid;
  p.alignedShape = aligned;
  p.tensorLayout = layout;
  p.tensorType = type;
  return p;
}

class FakeModel : public Model {
 public:
  explicit FakeModel(const std::string& name, bool dual = false) {
    graph_ = std::make_shared<Graph>();
    graph_->set_name(name);
    graph_->AddNode(std::make_shared<Node>("opu", "OPU", std::vector<std::string>{},
                                           std::vector<std::string>{}));
    mutable_analyst().mutable_model_infos()["opu"].dual_core = dual;
    executor_ = std::make_shared<Executor>(this, SessionOption());
  }
  int ConstructGraph() override { return 0; }

  InputFeature& AddInput(const qxDNNTensorProperties& props,
                         qxrt_input_source_t source = QXRT_INPUT_SOURCE_DDR,
                         qxrt_feature_handle_t handle = 0) {
    input_features_.push_back(std::make_shared<InputFeature>());
    InputFeature& f = *input_features_.back();
    f.name = "in" + std::to_string(input_features_.size() - 1);
    f.properties = props;
    f.input_source = source;
    f.feature_handle = handle;
    return f;
  }
  OutputFeature& AddOutput(int layout, uint32_t aligned_bytes, qxrt_feature_handle_t handle = 0) {
    output_features_.push_back(std::make_shared<OutputFeature>());
    OutputFeature& f = *output_features_.back();
    f.name = "out" + std::to_string(output_features_.size() - 1);
    f.properties.tensorLayout = layout;
    f.aligned_byte_size = aligned_bytes;
    f.feature_handle = handle;
    return f;
  }
  void set_stages(uint32_t n) { input_stage_number_ = n; }
  void set_hybrid(bool hybrid) { ptq_model_ = hybrid; }
  void set_one_segment(bool one) { one_segment_ = one; }
  int32_t tasks() const { return executor_->GetTaskCount(); }
};

}  // namespace testing
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TASK_TESTING_FAKE_MODEL_H_
