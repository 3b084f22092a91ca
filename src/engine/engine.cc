/*
 * Engine methods: Init accepts only plan and segment-policy kind 0, InitializeContext and
 * RunSegment forward to the plan behind a usable-and-has-plan guard and keep the result as the
 * last status, and CleanContext returns the engine to idle. CopyNew builds a fresh engine of the
 * same options and model.
 */
#include "engine/engine.h"

#include "qx_dnn.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

Engine::Engine(const SessionOption& options, Model* model) : options_(options), model_(model) {}

Engine::~Engine() = default;

int32_t Engine::Init() {
  VANTO_LOG(LS_TRACE) << "Begin init engine.";
  // Either kind being nonzero rejects the model; both values go into the log line.
  if (options_.exec_plan_type_ != 0 || options_.segment_policy_type_ != 0) {
    VANTO_LOG(LS_ERROR) << "unsupported plan kinds: segment policy "
                        << options_.segment_policy_type_ << ", plan " << options_.exec_plan_type_;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  VANTO_LOG(LS_TRACE) << "Init engine succeed.";
  return 0;
}

std::shared_ptr<Engine> Engine::CopyNew() {
  // The copy starts with the constructor's defaults (id 0, last status 0, usable) and then takes
  // this engine's segment list.
  auto copy = std::make_shared<Engine>(options_, model_);
  copy->segments_ = segments_;
  return copy;
}

int32_t Engine::InitializeContext(const qxrt_ri_input_info_t** input_infos,
                                  const uint32_t* input_counts, const qxrt_ri_config_t* config) {
  // The plan is not called; the failure is still kept as the last status.
  if (!usable_ || plan_ == nullptr) return last_status_ = QX_DNN_STATUS_TASK_FAILED;
  last_status_ = plan_->InitializeContext(input_infos, input_counts, config);
  return last_status_;
}

int32_t Engine::RunSegment(uint32_t interrupt_num) {
  if (!usable_ || plan_ == nullptr) return last_status_ = QX_DNN_STATUS_TASK_FAILED;
  last_status_ = plan_->Run(interrupt_num);
  return last_status_;
}

int32_t Engine::CleanContext() {
  // Without a plan there is nothing to end, so the engine still goes idle.
  const int32_t status = plan_ != nullptr ? plan_->CleanContext() : 0;
  if (status == 0) {
    ri_id_ = kIdleRiId;
    last_status_ = 0;
  }
  return status;
}

void* Engine::GetExtendInfo(const std::string& key) {
  return plan_ != nullptr ? plan_->GetExtendInfo(key) : nullptr;
}

}  // namespace dnn
}  // namespace vanto
