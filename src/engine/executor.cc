/*
 * Implements the per-model executor and the process-wide run-instance registry. A run starts in
 * RunModelRiStart: AllocEngine takes the most recently pooled engine, or copies the prototype,
 * binds it to the id and stores it in the registry. RiContinue, RiIsDone and RiDestroy then find
 * the engine by id. RiDestroy first records any pending accelerator timing and then hands the
 * engine to ReclaimEngine, which cleans it, empties the slot and pools it again. Init must run
 * first, because AllocEngine copies prototype_.
 */
#include "engine/executor.h"

#include <chrono>
#include <string>

#include "model/graph.h"
#include "plan/qxm_exec_plan.h"
#include "profiler/operation_timer.h"
#include "qx_dnn.h"
#include "util/configuration.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {


// The engine registered under `ri_id`, or null after the error record.
std::shared_ptr<Engine> LookUp(uint32_t ri_id) {
  // Find returns empty both for an empty slot and for an id above 255, so each failed lookup logs
  // one error. One test counts three errors for three calls with the same id.
  std::shared_ptr<Engine> engine = RiRegistry::Instance().Find(ri_id);
  if (engine == nullptr) VANTO_LOG(LS_ERROR) << "ri id is invalid";
  return engine;
}

// The engine's current function-call buffer and count.
void FillFuncCalls(Engine& engine, void** funccall_buffer, uint32_t* funccall_num) {
  // Built once: the keys are asked for on every step.
  static const std::string kBuffer = "FUNCCALL_BUFFER";
  static const std::string kBufferNum = "FUNCCALL_BUFFER_NUM";
  // The key lookups happen on every step, so the pointed-to count always reflects the engine's
  // current step; a missing count key becomes 0.
  void* const buffer = engine.GetExtendInfo(kBuffer);
  const auto* const num = static_cast<const uint32_t*>(engine.GetExtendInfo(kBufferNum));
  *funccall_buffer = buffer;
  *funccall_num = num != nullptr ? *num : 0;
}

// Records the accelerator time of a run whose last segment, an accelerator
// segment, still has its instance live (a run that finished that segment
// inside Run has recorded it there).
void RecordLastOpuSegment(const Engine& engine) {
  // Reads last_status and the plan's running state, so it must run before CleanContext resets
  // them.
  const Model* model = engine.model();
  const std::shared_ptr<ExecPlan>& plan = engine.plan();
  // A run that failed (a refused start among others) has no accelerator
  // time to record.
  if (model == nullptr || !model->ends_with_opu_segment() || plan == nullptr ||
      plan->kind() != 0 || engine.segments().empty() || engine.last_status() != 0 ||
      Configuration::GetInstance()->GetProfilerLogPath().empty()) {
    return;
  }
  // The cast rests on the kind() == 0 check above.
  const auto& qxm_plan = static_cast<const QXMExecPlan&>(*plan);
  const int64_t last = static_cast<int64_t>(engine.segments().size()) - 1;
  // Records only when the accelerator instance is still running and the plan stands on the last
  // segment. Otherwise the segment's time was recorded during the run, or there is none.
  if (!qxm_plan.opu_running() || qxm_plan.cur_segment_index() != last) return;
  // The sample is keyed by the name of the segment's first node, for example "OPU_net/opu".
  const uint64_t node_index = engine.segments().back()->nodes.front();
  const auto& nodes = model->graph()->nodes();
  if (node_index >= nodes.size()) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Both values are steady-clock nanoseconds. For example, 2,500,000 ns becomes 2500 µs, and a
  // non-positive difference records 0.
  const int64_t elapsed = now - qxm_plan.opu_start_time();
  OperationTimer::GetInstance()->UpdateTimerMap("OPU_" + nodes[node_index]->name(),
                                                elapsed > 0 ? elapsed / 1000 : 0);
}

}  // namespace

Executor::Executor(Model* model, const SessionOption& options)
    : options_(options), model_(model) {}

Executor::~Executor() = default;

int32_t Executor::Init() {
  VANTO_LOG(LS_TRACE) << "begin to init executor.";
  // The prototype is stored and pooled before its own Init, so prototype_ exists even when Init
  // fails; a failed init then leaves it with no segments.
  auto engine = std::make_shared<Engine>(options_, model_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    prototype_ = engine;
    // The first AllocEngine therefore hands out the prototype itself.
    idle_pool_.push_back(engine);
  }
  const int32_t status = engine->Init();
  if (status == 0) VANTO_LOG(LS_TRACE) << "init executor succeed.";
  return status;
}

void Executor::UpdateTaskCount(int cnt) {
  if (cnt != 1 && cnt != -1) {
    VANTO_LOG(LS_ERROR) << "Parameter cnt only support 1 or -1";
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The mutex serialises callers, so the load and the store cannot interleave across two updates;
  // GetTaskCount reads without the lock.
  task_count_.store(task_count_.load() + cnt);
}

int32_t Executor::AllocEngine(uint32_t ri_id, std::shared_ptr<Engine>* engine) {
  std::shared_ptr<Engine> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_pool_.empty()) {
      // Copies are made while the executor mutex is held, so copying is serialised. A copy that
      // could not be prepared is not cleaned, and it keeps its failure status for RunModelRiStart
      // to report.
      taken = prototype_->CopyNew();
      // Cleaning gives the new copy the idle id and a zero status, like a reclaimed engine.
      if (taken->usable()) taken->CleanContext();
    } else {
      // Taking from the back makes the pool last-in first-out, so the most recently reclaimed
      // engine runs next.
      taken = std::move(idle_pool_.back());
      idle_pool_.pop_back();
    }
  }
  // The engine is exclusively held here, so binding it needs no lock.
  taken->set_ri_id(ri_id);
  // The registry refuses only ids above kMaxRiId; an occupied slot is replaced without a check.
  if (!RiRegistry::Instance().AddOne(ri_id, taken)) {
    // An unusable copy is dropped rather than pooled.
    if (taken->usable()) {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_pool_.push_back(std::move(taken));
    }
    return QX_DNN_STATUS_TASK_FAILED;
  }
  *engine = std::move(taken);
  return 0;
}

int32_t Executor::RunModelRiStart(void** funccall_buffer, uint32_t* funccall_num,
                                  const qxrt_ri_input_info_t** input_infos,
                                  const uint32_t* input_counts, const qxrt_ri_config_t* config,
                                  uint32_t ri_id, uint32_t interrupt_num) {
  std::shared_ptr<Engine> engine;
  int32_t status = AllocEngine(ri_id, &engine);
  if (status != 0) return status;
  // A copy that could not be prepared carries its failure as last status.
  if (!engine->usable()) return engine->last_status();
  // On failure the engine stays registered with its status, and the caller is expected to call
  // RiDestroy.
  status = engine->InitializeContext(input_infos, input_counts, config);
  if (status != 0) return status;
  status = engine->RunSegment(interrupt_num);
  if (status != 0) return status;
  // The outputs are written only after every step has succeeded.
  FillFuncCalls(*engine, funccall_buffer, funccall_num);
  return 0;
}

int32_t Executor::RiContinue(void** funccall_buffer, uint32_t* funccall_num, uint32_t ri_id,
                             uint32_t interrupt_num) {
  const std::shared_ptr<Engine> engine = LookUp(ri_id);
  if (engine == nullptr) return QX_DNN_STATUS_TASK_FAILED;
  const int32_t status = engine->RunSegment(interrupt_num);
  if (status != 0) return status;
  FillFuncCalls(*engine, funccall_buffer, funccall_num);
  return 0;
}

int32_t Executor::RiIsDone(bool* done, uint32_t ri_id) {
  const std::shared_ptr<Engine> engine = LookUp(ri_id);
  if (engine == nullptr) return QX_DNN_STATUS_TASK_FAILED;
  const std::shared_ptr<ExecPlan>& plan = engine->plan();
  *done = plan != nullptr && plan->done();
  return 0;
}

int32_t Executor::RiDestroy(uint32_t ri_id) {
  std::shared_ptr<Engine> engine = LookUp(ri_id);
  if (engine == nullptr) return QX_DNN_STATUS_TASK_FAILED;
  // Must come before ReclaimEngine, because CleanContext resets the last status and the run state
  // that the recording checks.
  RecordLastOpuSegment(*engine);
  const std::shared_ptr<ExecPlan>& plan = engine->plan();
  const bool done = plan != nullptr && plan->done();
  // Warns only about a healthy run that is still unfinished; failed and unusable runs are expected
  // to stop early.
  if (!done && engine->last_status() == 0 && engine->usable()) {
    VANTO_LOG(LS_WARNING) << "ri_id=" << ri_id << " is running when invoke vrRiDestroy!!";
  }
  return ReclaimEngine(ri_id, std::move(engine));
}

int32_t Executor::ReclaimEngine(uint32_t ri_id, std::shared_ptr<Engine> engine) {
  if (engine->usable()) {
    // Clean first: an engine whose instance is still live stays registered
    // (and keeps its device buffers) rather than being dropped.
    const int32_t status = engine->CleanContext();
    // The slot is left in place, so the caller can retry RiDestroy for the same id.
    if (status != 0) return status;
  }
  RiRegistry::Instance().Clear(ri_id);
  // An unusable engine leaves the registry but is not pooled again.
  if (!engine->usable()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_pool_.push_back(std::move(engine));
  return 0;
}

uint32_t Executor::SumSegmentEstimates() const {
  std::shared_ptr<Engine> prototype;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the pointer is copied under the lock; the segments are read without it.
    prototype = prototype_;
  }
  if (prototype == nullptr) return 0;
  uint32_t sum = 0;
  for (const std::shared_ptr<Segment>& segment : prototype->segments()) {
    // Holding a reference keeps the segment alive while its three atomics are read.
    const std::shared_ptr<Segment> held = segment;
    // Each term is in microseconds. For example, an execute_us of 40 with no conversions gives 40;
    // the uint32 sum wraps on overflow.
    sum += held->input_convert_us.load();
    sum += held->execute_us.load();
    sum += held->output_convert_us.load();
  }
  return sum;
}

std::vector<std::shared_ptr<Engine>> Executor::IdleEngines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The deque is filled with push_back, so its front holds the oldest idle engine.
  return {idle_pool_.begin(), idle_pool_.end()};
}

RiRegistry& RiRegistry::Instance() {
  // A function-local static is initialised once, safely under concurrent first calls.
  static RiRegistry registry;
  return registry;
}

// kMaxRiId + 1 = 256 slots, for ids 0 to 255.
RiRegistry::RiRegistry() : slots_(kMaxRiId + 1) {}

RiRegistry::~RiRegistry() = default;

bool RiRegistry::AddOne(uint32_t ri_id, std::shared_ptr<Engine> engine) {
  // The bound check needs no lock, because kMaxRiId is constant.
  if (ri_id > kMaxRiId) {
    VANTO_LOG(LS_WARNING) << "RiRegistry pool max id is: " << kMaxRiId
                          << ", but input ri id is: " << ri_id;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[ri_id] = std::move(engine);
  return true;
}

std::shared_ptr<Engine> RiRegistry::Find(uint32_t ri_id) const {
  if (ri_id > kMaxRiId) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_[ri_id];
}

void RiRegistry::Clear(uint32_t ri_id) {
  if (ri_id > kMaxRiId) return;
  std::shared_ptr<Engine> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The engine is swapped out under the lock, so if this was its last reference it is destroyed
    // after the lock is released.
    released.swap(slots_[ri_id]);
  }
}

}  // namespace dnn
}  // namespace vanto
