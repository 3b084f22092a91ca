// Helpers of the plan, engine and executor tests: a model assembled in
// memory, counting CPU operators, and a scripted run-instance runtime.
#ifndef SRC_ENGINE_ENGINE_TEST_UTIL_H_
#define SRC_ENGINE_ENGINE_TEST_UTIL_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <set>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "layer/layer_registry.h"
#include "layer/vantrel_layer.h"
#include "model/graph.h"
#include "engine/executor.h"
#include "model/model.h"
#include "plan/qxm_exec_plan.h"
#include "profiler/operation_timer.h"

namespace vanto {
namespace dnn {
namespace engine_test {

// A model whose graph, features and analysis a test sets directly.
class TestModel : public Model {
 public:
  int ConstructGraph() override { return 0; }

  void set_graph(std::shared_ptr<Graph> graph) { graph_ = std::move(graph); }
  void set_debug_model(bool debug) { debug_model_ = debug; }
  InputFeature& AddInput(const std::string& name, bool from_opu) {
    auto feature = std::make_shared<InputFeature>();
    feature->name = name;
    feature->from_opu = from_opu;
    input_features_.push_back(feature);
    return *feature;
  }
  // Visible unless `debug`.
  OutputFeature& AddOutput(const std::string& name, bool from_opu, bool debug = false) {
    auto feature = std::make_shared<OutputFeature>();
    feature->name = name;
    feature->from_opu = from_opu;
    feature->is_debug = debug;
    all_output_features_.push_back(feature);
    if (!debug) output_features_.push_back(feature);
    return *feature;
  }
  QxmModelInfo& AddInfo(const std::string& node_name) {
    QxmModelInfo& info = mutable_analyst().mutable_model_infos()[node_name];
    info.name = node_name;
    return info;
  }
  // Builds the executor as Model::Init does.
  int BuildExecutor() {
    executor_ = std::make_shared<Executor>(this, SessionOption());
    return executor_->Init();
  }
};

// An NHWC feature of valid and aligned extents N, H, W, C (int8 unless
// given).
template <typename Feature>
Feature MakeFeature(const std::string& tensor, qxrt_dimension_t valid, qxrt_dimension_t aligned,
                    qxrt_feature_handle_t handle,
                    qxrt_element_type_t type = QXRT_ELEMENT_INT8, uint32_t element_size = 1) {
  Feature f;
  f.name = tensor;
  f.tensor_name = tensor;
  f.feature_handle = handle;
  f.valid_dims = valid;
  f.aligned_dims = aligned;
  f.element_type = type;
  f.layout = NHWC_NATIVE;
  f.aligned_byte_size = aligned.n * aligned.h * aligned.w * aligned.c * element_size;
  return f;
}

constexpr qxrt_model_handle_t kOpuModel = 0x51;
constexpr qxrt_dimension_t kVec4 = {1, 1, 1, 4};

// x -> AddOne(a) -> t -> OPU(net/opu) -> u -> AddOne(b) -> y, floats
// {1,1,1,4}: a converted input and an internal output (latency 7).
inline void BuildHybrid(TestModel* model) {
  auto graph = std::make_shared<Graph>();
  auto shape = std::make_shared<ShapeType>();
  shape->shape_ = TShape{1, 1, 1, 4};
  shape->dtype_ = kFloat32;
  graph->AddInput("x", shape);
  graph->AddOutput("y", shape);
  graph->SetValueInfo("t", shape);
  graph->SetValueInfo("u", shape);
  graph->AddNode(std::make_shared<Node>("a", "AddOne", std::vector<std::string>{"x"},
                                        std::vector<std::string>{"t"}));
  graph->AddNode(std::make_shared<Node>("net/opu", "OPU", std::vector<std::string>{"t"},
                                        std::vector<std::string>{"u"}));
  graph->AddNode(std::make_shared<Node>("b", "AddOne", std::vector<std::string>{"u"},
                                        std::vector<std::string>{"y"}));
  model->set_graph(graph);
  model->AddInput("x", false);
  model->AddOutput("y", false);
  QxmModelInfo& info = model->AddInfo("net/opu");
  info.model_handle = kOpuModel;
  info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
      "t", kVec4, kVec4, 0x100, QXRT_ELEMENT_FLOAT32, 4));
  info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>(
      "u", kVec4, kVec4, 0x200, QXRT_ELEMENT_FLOAT32, 4));
  info.internal_output_size = 16;
  info.estimated_latency = 7;
}

// Adds 1 to every float of its input.
class AddLayer : public VantrelLayer {
 public:
  int Init(const AttributeMap&) override { return 0; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override {
    const NDArray& in = *inputs[0];
    NDArray& out = *outputs[0];
    const float* src = in.Dptr<float>();
    float* dst = out.Dptr<float>();
    if (src == nullptr || dst == nullptr) return -1;
    const uint32_t n = in.Shape().ProdSize();
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i] + 1.0f;
    return 0;
  }
  std::string GetType() const override { return "AddOne"; }
};

// Forward always fails.
class FailLayer : public VantrelLayer {
 public:
  int Forward(const std::vector<NDArray*>&, std::vector<NDArray*>&) override { return -1; }
  std::string GetType() const override { return "Two"; }
};

// Registers "AddOne" and "Two" while alive.
class TestOperators {
 public:
  TestOperators() {
    LayerFactory::GetInstance().RegisterLayer("AddOne", [] { return static_cast<Layer*>(new AddLayer); });
    LayerFactory::GetInstance().RegisterLayer("Two", [] { return static_cast<Layer*>(new FailLayer); });
  }
  ~TestOperators() {
    LayerFactory::GetInstance().UnregisterLayer("AddOne");
    LayerFactory::GetInstance().UnregisterLayer("Two");
  }
  TestOperators(const TestOperators&) = delete;
  TestOperators& operator=(const TestOperators&) = delete;
};

// A scripted run-instance runtime: every start hands out `start_calls`
// calls; each continue pops the next count of `continue_counts` (0 when
// empty). is_done reports done once the instance has handed out calls and
// `done_after_start` is set, or after a continue returned 0.
struct FakeRi {
  struct Start {
    qxrt_model_handle_t model;
    std::vector<const qxrt_ri_input_info_t*> infos;
    std::vector<uint32_t> counts;
    std::vector<qxrt_output_tensor_space_t> spaces;
    uint32_t reserved_word;
    uint32_t ri_id;
  };

  uint32_t start_calls = 2;
  std::deque<uint32_t> continue_counts;
  bool done_after_start = true;
  int start_status = 0;
  int continue_status = 0;
  int destroy_status = 0;
  // Called at each start (e.g. to write outputs as the device would).
  std::function<void(const Start&)> on_start;

  std::vector<Start> starts;
  int continues = 0;
  int destroys = 0;
  int is_done_calls = 0;
  std::set<uint32_t> live;  // ids with an instance
  bool finished = false;
  std::vector<qxrt_funccall_t> calls = std::vector<qxrt_funccall_t>(8);

  // Installs this fake for every plan until destroyed.
  FakeRi() {
    current() = this;
    SetRiCallsForTesting(&kCalls);
  }
  ~FakeRi() {
    SetRiCallsForTesting(nullptr);
    current() = nullptr;
  }
  FakeRi(const FakeRi&) = delete;
  FakeRi& operator=(const FakeRi&) = delete;

 private:
  static FakeRi*& current() {
    static FakeRi* fake = nullptr;
    return fake;
  }
  static enumqxrtError BatchStart(qxrt_funccall_t** funccalls, uint32_t* count,
                                  qxrt_model_handle_t model,
                                  const qxrt_ri_input_info_t* const* infos,
                                  const uint32_t* counts, const qxrt_ri_config_t* config,
                                  uint32_t ri_id, uint32_t) {
    FakeRi& f = *current();
    if (f.live.count(ri_id) != 0) return qxrtErrorRiIsInUse;
    Start start;
    start.model = model;
    start.reserved_word = config->reserved_word;
    start.ri_id = ri_id;
    const QxmModelInfo* info = f.info_of ? f.info_of(model) : nullptr;
    const size_t inputs = info != nullptr ? info->input_features.size() : 0;
    const size_t outputs = info != nullptr ? info->output_features.size() : 0;
    start.infos.assign(infos, infos + inputs);
    start.counts.assign(counts, counts + inputs);
    if (config->output_spaces != nullptr) {
      start.spaces.assign(config->output_spaces, config->output_spaces + outputs);
    }
    f.starts.push_back(start);
    if (f.start_status != 0) return static_cast<enumqxrtError>(f.start_status);
    if (f.on_start) f.on_start(start);
    f.live.insert(ri_id);
    f.finished = false;
    *funccalls = f.calls.data();
    *count = f.start_calls;
    return qxrtSuccess;
  }
  static enumqxrtError Continue(qxrt_funccall_t** funccalls, uint32_t* count, uint32_t ri_id,
                                uint32_t) {
    FakeRi& f = *current();
    ++f.continues;
    if (f.continue_status != 0) return static_cast<enumqxrtError>(f.continue_status);
    if (f.live.count(ri_id) == 0) return qxrtErrorRiIsNotInUse;
    *count = 0;
    if (!f.continue_counts.empty()) {
      *count = f.continue_counts.front();
      f.continue_counts.pop_front();
    }
    if (*count != 0) {
      *funccalls = f.calls.data();
    } else {
      f.finished = true;
    }
    return qxrtSuccess;
  }
  static enumqxrtError IsDone(uint8_t* done, uint32_t ri_id) {
    FakeRi& f = *current();
    ++f.is_done_calls;
    *done = f.live.count(ri_id) != 0 && (f.done_after_start || f.finished) ? 1 : 0;
    return qxrtSuccess;
  }
  static enumqxrtError Destroy(uint32_t ri_id) {
    FakeRi& f = *current();
    ++f.destroys;
    if (f.destroy_status != 0) return static_cast<enumqxrtError>(f.destroy_status);
    if (f.live.erase(ri_id) == 0) return qxrtErrorRiIsNotInUse;
    return qxrtSuccess;
  }
  static constexpr RiCalls kCalls = {BatchStart, Continue, IsDone, Destroy};

 public:
  // Maps a model handle to its analysis, to size the recorded arrays.
  std::function<const QxmModelInfo*(qxrt_model_handle_t)> info_of;
};

// Counting samples through the profile document, which shows only their
// minimum, maximum and average: a test records one seed sample far above any
// real one before a run; the average afterwards gives the count.
constexpr uint64_t kSeedUs = 3000000;
inline void SeedSamples(const std::string& name) {
  OperationTimer::GetInstance()->UpdateTimerMap(name, kSeedUs);
}
// Samples the run added under `name` in `document` (-1 without the seed).
inline int64_t SamplesAfterSeed(const std::string& document, const std::string& name) {
  const nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object()) return -1;
  const auto group = doc.find("model_latency");
  if (group == doc.end() || !group->is_object()) return -1;
  const auto times = group->find(name);
  if (times == group->end() || !times->is_object() ||
      times->value("max_time", 0.0) != kSeedUs / 1000.0) {
    return -1;
  }
  const double average = times->value("avg_time", 0.0);
  return average > 0 ? static_cast<int64_t>(kSeedUs / 1000.0 / average + 0.5) - 1 : -1;
}

}  // namespace engine_test
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_ENGINE_ENGINE_TEST_UTIL_H_
