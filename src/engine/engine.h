// One runnable copy of a model: its execution plan and the model's segment
// list. An engine serves one run instance at a time; the model's Executor
// keeps the prototype engine and the idle copies.
#ifndef SRC_ENGINE_ENGINE_H_
#define SRC_ENGINE_ENGINE_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "model/model.h"
#include "plan/exec_plan.h"
#include "plan/qxm_segment_policy.h"

namespace vanto {
namespace dnn {

class Engine {
 public:
  static constexpr uint32_t kIdleRiId = 0xFFFFFFFFu;

  // No plan, no segments, run-instance id 0, last status 0.
  Engine(const SessionOption& options, Model* model);
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Builds the plan (operators, memory plan, preparation) and the segments.
  // QX_DNN_STATUS_BAD_MODEL for a plan or segment-policy kind other than 0;
  // otherwise the first failing step's status.
  int32_t Init();

  // A new engine of the same model sharing this engine's segments, with a
  // copy of the plan. Never null: a copy whose plan could not be prepared is
  // returned unusable (usable() false), with the failure as its last status.
  std::shared_ptr<Engine> CopyNew();

  // Forward one run's inputs and configuration / its next step to the plan;
  // the status is kept as the last status.
  int32_t InitializeContext(const qxrt_ri_input_info_t** input_infos,
                            const uint32_t* input_counts, const qxrt_ri_config_t* config);
  virtual int32_t RunSegment(uint32_t interrupt_num);

  // Ends the plan's run context. On success the engine is idle (id
  // kIdleRiId, last status 0); on failure both are left as they were.
  int32_t CleanContext();

  // The plan's extension information ("FUNCCALL_BUFFER",
  // "FUNCCALL_BUFFER_NUM"); null for other keys or without a plan.
  void* GetExtendInfo(const std::string& key);

  const SessionOption& options() const { return options_; }
  Model* model() const { return model_; }
  const std::shared_ptr<ExecPlan>& plan() const { return plan_; }
  const SegmentList& segments() const { return segments_; }
  uint32_t ri_id() const { return ri_id_; }
  void set_ri_id(uint32_t ri_id) { ri_id_ = ri_id; }
  int32_t last_status() const { return last_status_; }
  // False for a copy whose preparation failed: it must not run and is not
  // pooled again.
  bool usable() const { return usable_; }

 private:
  SessionOption options_;
  Model* model_;  // not owned
  std::shared_ptr<ExecPlan> plan_;
  SegmentList segments_;
  uint32_t ri_id_ = 0;
  int32_t last_status_ = 0;
  bool usable_ = true;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_ENGINE_ENGINE_H_
