// The executor of one model: the prototype engine, a LIFO pool of idle
// copies, and the live-task count. Runs are addressed by run-instance id
// (0..255) through the process-wide RiRegistry.
//
// Threading: the executor mutex guards the pool (and serialises making
// copies); the registry mutex guards the 256 slots. They are never held
// together, and an engine's clean-up runs under neither. Calls for one
// run-instance id never overlap (its task makes them one at a time).
#ifndef SRC_ENGINE_EXECUTOR_H_
#define SRC_ENGINE_EXECUTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "model/model.h"

namespace vanto {
namespace dnn {

class Executor {
 public:
  // An empty pool and a task count of 0; Init builds the prototype.
  Executor(Model* model, const SessionOption& options);
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Creates the prototype engine, pools it and initialises it: its status.
  int32_t Init();

  // Adds 1 or -1 to the live-task count; anything else is logged and ignored.
  void UpdateTaskCount(int cnt);
  int32_t GetTaskCount() const { return task_count_.load(); }

  // Takes the most recently pooled engine (or a new copy of the prototype),
  // binds it to `ri_id` and registers it. QX_DNN_STATUS_TASK_FAILED, the
  // engine pooled again, when the registry refuses the id.
  int32_t AllocEngine(uint32_t ri_id, std::shared_ptr<Engine>* engine);

  // Starts the run `ri_id`: its first step's function-call buffer and count
  // go to the outputs. On failure the outputs are untouched and the engine
  // stays registered until RiDestroy.
  int32_t RunModelRiStart(void** funccall_buffer, uint32_t* funccall_num,
                          const qxrt_ri_input_info_t** input_infos, const uint32_t* input_counts,
                          const qxrt_ri_config_t* config, uint32_t ri_id,
                          uint32_t interrupt_num);
  // The next step of the run `ri_id`; a count of 0 means no accelerator work.
  int32_t RiContinue(void** funccall_buffer, uint32_t* funccall_num, uint32_t ri_id,
                     uint32_t interrupt_num);
  // Whether the run `ri_id` is done.
  int32_t RiIsDone(bool* done, uint32_t ri_id);
  // Ends the run `ri_id` and returns its engine to the pool.
  int32_t RiDestroy(uint32_t ri_id);
  // Clears the slot, cleans the engine and pools it (drops an unusable one).
  // A failed clean-up keeps the engine registered and returns its status.
  int32_t ReclaimEngine(uint32_t ri_id, std::shared_ptr<Engine> engine);

  // Sum of the prototype's segment estimates, microseconds (wrapping).
  uint32_t SumSegmentEstimates() const;

  Model* model() const { return model_; }
  const std::shared_ptr<Engine>& prototype() const { return prototype_; }
  // The idle engines, oldest first (a snapshot, for inspection).
  std::vector<std::shared_ptr<Engine>> IdleEngines() const;

 private:
  SessionOption options_;
  Model* model_;  // not owned
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> prototype_;
  std::deque<std::shared_ptr<Engine>> idle_pool_;
  std::atomic<int32_t> task_count_{0};
};

// Maps run-instance ids 0..255 to the engines running them.
class RiRegistry {
 public:
  static constexpr uint32_t kMaxRiId = 255;

  static RiRegistry& Instance();

  // Stores `engine` in slot `ri_id`, replacing any occupant. An id above
  // kMaxRiId is logged and refused (false).
  bool AddOne(uint32_t ri_id, std::shared_ptr<Engine> engine);
  // A copy of slot `ri_id`; empty for an empty slot or an id above kMaxRiId.
  std::shared_ptr<Engine> Find(uint32_t ri_id) const;
  // Empties slot `ri_id` (no-op above kMaxRiId).
  void Clear(uint32_t ri_id);

 private:
  RiRegistry();
  ~RiRegistry();
  RiRegistry(const RiRegistry&) = delete;
  RiRegistry& operator=(const RiRegistry&) = delete;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Engine>> slots_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_ENGINE_EXECUTOR_H_
