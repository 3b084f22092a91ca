// The abstract execution plan of a model: one CPU operator per CPU node,
// created through the registry and checked against its node, and the memory
// plan of the CPU tensors. The concrete plan (QXMExecPlan) derives from it
// and implements the run; every Engine owns one plan.
#ifndef SRC_PLAN_EXEC_PLAN_H_
#define SRC_PLAN_EXEC_PLAN_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "layer/layer.h"
#include "model/graph.h"
#include "plan/mem_plan.h"

// Records of the accelerator runtime's run-instance interface (qxrt_ri.h
// defines them as tagged structs).
struct qxrt_ri_input_info_t;
struct qxrt_ri_config_t;

namespace vanto {
namespace dnn {

class Engine;

class ExecPlan {
 public:
  // Kind 0, no operators, no memory plan, not done; profiling when the
  // configuration has a profiler log path.
  ExecPlan(std::shared_ptr<Graph> graph, Engine* engine);
  virtual ~ExecPlan();
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  // CreateLayers, then CreateMemPlan(type); the first non-zero status.
  virtual int32_t Analyze(MemPlan::PlanType type);
  // One operator per CPU node (none for "OPU" nodes), initialised and
  // checked against the node's input and output counts. The first failing
  // node stops the walk with QX_DNN_STATUS_BAD_MODEL; operators already made
  // for earlier nodes stay.
  virtual int32_t CreateLayers();
  // Builds the memory plan: Build's status; QX_DNN_STATUS_BAD_MODEL for a
  // type other than MemPlan::kSequential.
  virtual int32_t CreateMemPlan(MemPlan::PlanType type);
  // Ends a run's context: clears the done flag.
  virtual int32_t CleanContext();
  virtual int32_t InitializeContext(const qxrt_ri_input_info_t** input_infos,
                                    const uint32_t* input_counts,
                                    const qxrt_ri_config_t* config) = 0;
  virtual int32_t Run(uint32_t interrupt_num) = 0;
  virtual std::shared_ptr<ExecPlan> CopyNew(Engine* engine) = 0;
  virtual void* GetExtendInfo(const std::string& key) = 0;

  int32_t kind() const { return kind_; }
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  // One entry per graph node, in node order; empty for accelerator nodes.
  const std::vector<std::shared_ptr<Layer>>& layers() const { return layers_; }
  const std::shared_ptr<MemPlan>& mem_plan() const { return mem_plan_; }
  Engine* engine() const { return engine_; }
  bool done() const { return done_; }
  bool profiling() const { return profiling_; }

 protected:
  int32_t kind_ = 0;
  std::shared_ptr<Graph> graph_;
  std::vector<std::shared_ptr<Layer>> layers_;
  std::shared_ptr<MemPlan> mem_plan_;
  Engine* engine_ = nullptr;  // not owned
  bool done_ = false;
  bool profiling_ = false;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PLAN_EXEC_PLAN_H_
