// PLACEHOLDER, to be replaced by the execution-plan work: the real Executor
// owns the model's engines (prototype and idle pool), registers runs under
// their run-instance ids and counts the model's live tasks.
//
// This stand-in only lets a model initialise: Init succeeds without building
// an engine, there are no segments (latency estimate 0), and the live-task
// count is kept so that releasing a packed model can ask for it.
#ifndef SRC_ENGINE_EXECUTOR_H_
#define SRC_ENGINE_EXECUTOR_H_

#include <stdint.h>

#include <atomic>

#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

class Model;
class SessionOption;

class Executor {
 public:
  Executor(Model* model, const SessionOption& /*options*/) : model_(model) {}
  virtual ~Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  int Init() { return 0; }

  // Adds 1 or -1 to the live-task count; anything else is refused.
  void UpdateTaskCount(int cnt) {
    if (cnt != 1 && cnt != -1) {
      VANTO_LOG(LS_ERROR) << "Parameter cnt only support 1 or -1";
      return;
    }
    task_count_.fetch_add(cnt);
  }
  int32_t GetTaskCount() const { return task_count_.load(); }

  // The sum of the prototype engine's segment estimates (wrapping uint32).
  uint32_t SumSegmentEstimates() const { return 0; }

  Model* model() const { return model_; }

 private:
  Model* model_;
  std::atomic<int32_t> task_count_{0};
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_ENGINE_EXECUTOR_H_
