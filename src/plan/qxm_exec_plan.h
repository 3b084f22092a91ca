// The execution plan of every model: CPU operators and accelerator ("OPU")
// nodes, run segment by segment.
//
// Preparation (once per plan) binds every tensor view, device buffer, layout
// conversion and dump; a run then only re-points tensors and invokes the
// bound calls. Run is resumable: CPU segments run on the calling thread, and
// each accelerator segment starts a run instance whose function calls are
// handed back (GetExtendInfo) for the caller to submit; the caller calls Run
// again after they completed, until done().
//
// A plan belongs to one engine and is never used by two threads at once; it
// takes no lock. Operators, the graph and the segments are shared with the
// other engines of the model.
#ifndef SRC_PLAN_QXM_EXEC_PLAN_H_
#define SRC_PLAN_QXM_EXEC_PLAN_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/opu_model_info.h"
#include "plan/exec_plan.h"
#include "qxrt/qxrt.h"

namespace vanto {
namespace dnn {

class Model;
class Segment;

// The run-instance calls the plan makes; tests may replace them.
struct RiCalls {
  enumqxrtError (*batch_start)(qxrt_funccall_t** funccalls, uint32_t* count,
                               qxrt_model_handle_t model,
                               const qxrt_ri_input_info_t* const* input_infos,
                               const uint32_t* batch_counts, const qxrt_ri_config_t* config,
                               uint32_t ri_id, uint32_t interrupt_num);
  enumqxrtError (*cont)(qxrt_funccall_t** funccalls, uint32_t* count, uint32_t ri_id,
                        uint32_t interrupt_num);
  enumqxrtError (*is_done)(uint8_t* done, uint32_t ri_id);
  enumqxrtError (*destroy)(uint32_t ri_id);
};

// The runtime's own calls.
const RiCalls& DefaultRiCalls();
// Replaces the calls of every plan (null restores the defaults). Tests only;
// not to be called while a plan runs.
void SetRiCallsForTesting(const RiCalls* calls);

class QXMExecPlan : public ExecPlan {
 public:
  // One output's CPU address, size and feature handle.
  struct OneOutputRegion {
    void* one_output_ptr = nullptr;
    uint32_t one_output_size = 0;
    qxrt_feature_handle_t feature_handle = 0;
  };

  // One compiled-model input as handed to the run instance.
  struct OpuInputBinding {
    // Direct input: the value slot holding the caller's record; else null.
    const qxrt_ri_input_info_t* const* slot = nullptr;
    // Converted input: the plan's records (aligned N of them); else null.
    const qxrt_ri_input_info_t* records = nullptr;
    // Direct input: index of its graph input in the caller's counts.
    size_t count_index = 0;
    uint32_t aligned_n = 0;
  };

  // What one node runs with (same index as the graph's nodes).
  struct NodeEexcInfo {
    // Accelerator nodes.
    const QxmModelInfo* model_info_ = nullptr;
    std::vector<const qxrt_ri_input_info_t**> input_info_slots_;
    std::vector<qxrt_ri_input_info_t*> converted_input_infos_;
    std::vector<OneOutputRegion*> out_regions_;
    std::vector<std::function<int()>> input_converts_;
    void* qxm_exec_output_internal_alloc_ = nullptr;
    uint32_t internal_block_size_ = 0;  // bytes of the internal output block
    std::vector<std::function<int()>> output_converts_;
    std::vector<OpuInputBinding> opu_inputs_;  // compiled input order
    // Per-start scratch, sized once: counts, infos, output spaces.
    std::vector<uint32_t> batch_counts_;
    std::vector<const qxrt_ri_input_info_t*> batch_infos_;
    std::vector<qxrt_output_tensor_space_t> output_spaces_;
    // CPU nodes.
    std::vector<NDArray*> outputs_;
    std::vector<ShapeType*> output_shapes_;
    std::vector<NDArray*> inputs_;
    std::vector<ShapeType*> input_shapes_;
    // Both, only when dumping is on.
    std::vector<std::function<void()>> input_dumps_;
    std::vector<std::function<void()>> output_dumps_;
  };

  // Kind 0, idle, nothing prepared. `engine` owns the plan (may be null
  // for a plan used on its own); `model` provides the features and analysis.
  QXMExecPlan(std::shared_ptr<Graph> graph, Engine* engine, Model* model);
  ~QXMExecPlan() override;

  // Operators, memory plan, then PrepareExecInfo.
  int32_t Analyze(MemPlan::PlanType type) override;
  // Returns the plan to idle; destroys a live run instance (-1 when that
  // fails, the plan then stays as it was).
  int32_t CleanContext() override;
  // Binds one run's inputs (model input order), counts and configuration.
  int32_t InitializeContext(const qxrt_ri_input_info_t** input_infos,
                            const uint32_t* input_counts,
                            const qxrt_ri_config_t* config) override;
  // Advances the run as far as it goes without waiting for the accelerator.
  int32_t Run(uint32_t interrupt_num) override;
  // A plan for `engine` sharing graph and operators, with a copy of the
  // memory plan and its own preparation; never null (see prepare_status()).
  std::shared_ptr<ExecPlan> CopyNew(Engine* engine) override;
  // "FUNCCALL_BUFFER": the function-call array; "FUNCCALL_BUFFER_NUM": the
  // address of its count; other keys null.
  void* GetExtendInfo(const std::string& key) override;

  int32_t PrepareGraphInputAndOutput();
  int32_t PrepareExecInfo();
  int32_t InitializeOutputContext(const qxrt_ri_config_t* config);
  int32_t RunSegment(size_t segment_index, uint32_t interrupt_num);
  int32_t RunCpuSegment(size_t segment_index);
  int32_t RunOpuSegment(size_t segment_index, uint32_t interrupt_num);
  int32_t RunOpuStart(const qxrt_ri_config_t* config, size_t segment_index,
                      uint32_t interrupt_num);
  int32_t ProcessQxmOutput(size_t segment_index);
  int32_t PostProcessAfterExec();
  int32_t ProcessDebugModelOutput();

  // The status of the last preparation (0 before any).
  int32_t prepare_status() const { return prepare_status_; }
  Model* model() const { return model_; }
  int32_t cur_segment_index() const { return cur_segment_index_; }
  bool opu_running() const { return opu_running_; }
  int64_t opu_start_time() const { return opu_start_time_; }
  const qxrt_funccall_t* funccalls() const { return funccalls_; }
  uint32_t funccall_num() const { return funccall_num_; }
  const std::vector<NodeEexcInfo>& exec_infos() const { return exec_infos_; }
  const std::unordered_map<std::string, OneOutputRegion>& output_regions() const {
    return output_regions_;
  }
  const std::unordered_map<std::string, std::shared_ptr<NDArray>>& opu_output_tensors() const {
    return opu_output_tensors_;
  }

 private:
  int32_t PrepareCpuNode(size_t index, const Node& node, const std::string& short_name,
                         NodeEexcInfo* e);
  int32_t PrepareOpuNode(size_t index, const Node& node, const std::string& short_name,
                         NodeEexcInfo* e);
  int32_t PrepareConvertedInput(const Node& node, const QxmModelInputFeatureInfo& feature,
                                NodeEexcInfo* e, OpuInputBinding* binding);
  int32_t PrepareInternalOutput(const Node& node, const QxmModelOutputFeatureInfo& feature,
                                void* address, const std::string& dump_stem, NodeEexcInfo* e);
  // A CPU-side tensor for `name`, resolved as the node's input or output.
  int32_t BindCpuTensor(const Node& node, const std::string& name, bool as_input,
                        NDArray** tensor, ShapeType** shape);
  // opu_mem_alloc with the failure record; registered for release.
  void* AllocDevice(uint32_t size, uint32_t flags);
  void* AllocHost(uint64_t size);
  const std::vector<std::shared_ptr<Segment>>& segments() const;
  uint32_t ri_id() const;
  int32_t FinishOpuSegment(size_t segment_index);
  // Whether the run may complete only after the last accelerator segment's
  // outputs were processed (debug files or internal outputs).
  bool NeedsOutputPass(size_t segment_index) const;

  qxrt_funccall_t* funccalls_ = nullptr;
  uint32_t funccall_num_ = 0;
  qxrt_ri_config_t ri_config_;
  const uint32_t* input_counts_ = nullptr;
  int32_t cur_segment_index_ = -1;
  bool opu_running_ = false;
  std::unordered_map<std::string, const qxrt_ri_input_info_t*> opu_input_infos_;
  std::unordered_map<std::string, OneOutputRegion> output_regions_;
  std::unordered_map<std::string, std::shared_ptr<NDArray>> cpu_inputs_;
  std::unordered_map<std::string, std::shared_ptr<NDArray>> cpu_outputs_;
  std::unordered_map<std::string, std::shared_ptr<NDArray>> opu_output_tensors_;
  // The plan's own views of initializers (sharing their storage).
  std::unordered_map<std::string, std::shared_ptr<NDArray>> initializer_views_;
  std::vector<NodeEexcInfo> exec_infos_;
  std::vector<void*> opu_allocs_;
  std::vector<void*> host_allocs_;
  int64_t opu_start_time_ = 0;

  Model* model_;  // not owned
  int32_t prepare_status_ = 0;
  int dump_level_ = 0;    // dumps registered above 0, with text above 1
  std::string dump_dir_;  // ends in "/"
  // Per run: the input and output entries, resolved once at preparation.
  std::vector<std::pair<const qxrt_ri_input_info_t**, std::shared_ptr<NDArray>>> run_inputs_;
  std::vector<OneOutputRegion*> run_outputs_;  // visible outputs, model order
  std::vector<std::pair<NDArray*, const OneOutputRegion*>> run_cpu_outputs_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_QXM_EXEC_PLAN_H_
