// The batch task of inference requests and its per-model sub-tasks.
//
// A caller builds a batch with one or more inference (or region-of-interest
// inference) calls on the same task handle; each call adds one model through
// MultiModelTask::AddTask, and the call whose control record says `more` = 0
// submits the batch. Every sub-task prepares its model's inputs in
// accelerator memory, describes them to a run instance and drives that run
// through the model's executor.
#ifndef SRC_TASK_MULTI_MODEL_TASK_H_
#define SRC_TASK_MULTI_MODEL_TASK_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qx_dnn.h"
#include "qxrt/qxrt.h"
#include "task/task.h"

namespace vanto {
namespace dnn {

class InputFeature;
class Model;
class ModelTask;

// Sees every run start of a sub-task once its inputs are described, just
// before the run-instance id is taken and the executor called: the input
// info lists (one pointer per model input, each to batch_counts[i] records)
// and the run configuration. Null in production; tests install one to check
// what the runs are given.
class RiStartObserver {
 public:
  virtual ~RiStartObserver() = default;
  virtual void OnRiStart(const ModelTask& task, const qxrt_ri_input_info_t* const* infos,
                         const uint32_t* batch_counts, size_t input_count,
                         const qxrt_ri_config_t& config) = 0;

  static void Set(RiStartObserver* observer) { current_.store(observer); }
  static RiStartObserver* Get() { return current_.load(); }

 private:
  static std::atomic<RiStartObserver*> current_;
};

// What plain and region-of-interest sub-tasks share: the caller's tensors,
// their preparation in accelerator memory, the input descriptions and the
// run of one run-instance id. Used by one thread at a time (the caller's
// before submission, then whichever scheduling thread holds the batch).
class ModelTask {
 public:
  ModelTask() = default;
  virtual ~ModelTask();

  virtual int RiStart(Funccalls* slice) = 0;
  // The run's next function calls into the slice (count 0: none now); 0 or
  // QX_DNN_STATUS_TASK_FAILED.
  virtual int RiContinue(Funccalls* slice);
  virtual bool RiIsDone();
  // Ends the run and gives its id back; nothing without an id. 0, or
  // QX_DNN_STATUS_TASK_FAILED when the executor refused (the id is then
  // kept out of the pool). The sub-task holds no id afterwards.
  virtual int RiDestroy();
  // Frees the blocks this use's padding allocated and lowers the model's
  // task count (undoing the batch's count when the sub-task was listed).
  virtual int Release();
  virtual int ValidateOutput(const qxDNNTensor* outputs, Model* model) = 0;
  virtual int ValidateInput(const qxDNNTensor* inputs, Model* model) = 0;
  virtual uint32_t GetEstimateLatency() = 0;
  virtual qxSysMem* GetSysMemFromModelTask(int index);

  // Whether a tensor of `tensor_type` may feed an input compiled for `source`.
  int ValidateInputType(int tensor_type, qxrt_input_source_t source);
  // Prepares the accelerator memory of one input entry (taking the caller's
  // memory, or padding / converting into a block of this use).
  int SetInputData(size_t entry);
  int SetInputTensorY(size_t entry);
  int SetInputTensorNV12(size_t entry);
  int SetInputTensorNV12Sep(size_t entry);
  int SetInputTensorPacked(size_t entry);
  int SetInputTensorPlanar(size_t entry);
  int SetInputTensorFeature(size_t entry);

  Model* model() const { return model_; }
  uint32_t ri_id() const { return ri_id_; }
  // Per input entry: the memory the run reads it from.
  const std::vector<qxSysMem>& input_mems() const { return input_mems_; }
  const std::vector<int>& padding_flags() const { return padding_flags_; }

 protected:
  // Resizes the per-entry records to `entries`, keeping the blocks that this
  // use's padding recorded.
  void SizeEntries(size_t entries);
  // The output and input checks of Init, in that order; records the model
  // when both pass. Every refusal is QX_DNN_STATUS_BAD_ARGUMENT.
  int AcceptTensors(qxDNNTensor** output, const qxDNNTensor* input, Model* model);
  // The caller's first plane of input entry `entry` must hold `required`
  // bytes, what the run reads from it; else "input index <entry>'s sys mem
  // size is not enough, required: R, given: G" and
  // QX_DNN_STATUS_BAD_ARGUMENT.
  int CheckInputMemory(size_t entry, const qxDNNTensor& given, uint64_t required);
  // The caller's tensor type must have the element size of the model
  // input's type (types without one, such as U4, are compared by bytes
  // only); else "input[<entry>] element size of tensorType does not match
  // model, ..." and QX_DNN_STATUS_BAD_ARGUMENT. `given_type` has passed
  // InputValidityCheck.
  int CheckInputType(size_t entry, int given_type, int model_type);
  // Both checks of one entry against its model input `f`, the padding
  // decision made: the run reads a memory-fed input that it does not pad
  // whole from the caller's memory.
  int CheckInputAgainstModel(size_t entry, const qxDNNTensor& given, const InputFeature& f,
                             bool padding);
  // Builds the configuration, takes a run-instance id and starts the run with
  // the input info lists (batch_counts_ per model input). `start_failed` is
  // the record of an executor refusal.
  int StartRun(Funccalls* slice, const char* start_failed);
  uint32_t ri_id_ = 0;
  Model* model_ = nullptr;
  std::vector<qxDNNTensor> inputs_;     // per entry, the caller's tensor as prepared
  std::vector<qxDNNTensor> outputs_;    // per model output
  std::vector<qxSysMem> input_mems_;    // per entry
  std::vector<qxSysMem> uv_mems_;       // per entry: second plane of unpadded NV12-separate
  std::vector<int> padding_flags_;      // per entry
  std::vector<uint8_t> padded_blocks_;  // per entry: input_mems_ holds a block of this use
  std::vector<std::vector<qxrt_ri_input_info_t>> input_infos_;  // per model input
  std::vector<uint32_t> batch_counts_;                          // per model input
  std::vector<const qxrt_ri_input_info_t*> info_ptrs_;          // per model input
  std::vector<qxrt_output_tensor_space_t> output_spaces_;       // per model output

 private:
  // Pads or converts a three-channel image entry (packed or planar).
  int SetInputTensorColour(size_t entry, bool planar);
  // The entry's memory record, emptied for a padder to fill.
  qxSysMem* FreshBlock(size_t entry);
  // Marks a block the padder left in the entry's record as this use's (to
  // be freed at release) and returns the padder's status as the start's.
  int PaddingDone(size_t entry, int status);
};

// One model inference: one set of inputs (one per model input) and outputs.
class ModelInferTask : public ModelTask {
 public:
  ~ModelInferTask() override;

  int Init(qxDNNTensor** output, const qxDNNTensor* input, Model* model,
           ::qxDNNInferCtrlParam* ctrl);
  int RiStart(Funccalls* slice) override;
  int ValidateOutput(const qxDNNTensor* outputs, Model* model) override;
  int ValidateInput(const qxDNNTensor* inputs, Model* model) override;
  uint32_t GetEstimateLatency() override;
};

// One model run over a list of regions of an image fed through the resizer:
// every region is one batch element of the run.
class ModelRoiInferTask : public ModelTask {
 public:
  ~ModelRoiInferTask() override;

  int Init(qxDNNTensor** output, const qxDNNTensor* input, qxDNNRoi* rois, int roi_count,
           Model* model, ::qxDNNInferCtrlParam* ctrl);
  int ValidateRois(const qxDNNRoi* rois, int roi_count, Model* model);
  int RiStart(Funccalls* slice) override;
  int ValidateOutput(const qxDNNTensor* outputs, Model* model) override;
  int ValidateInput(const qxDNNTensor* inputs, Model* model) override;
  uint32_t GetEstimateLatency() override;
  qxSysMem* GetSysMemFromModelTask(int index) override;

 private:
  std::vector<qxDNNRoi> rois_;
  uint32_t roi_count_ = 0;
};

// A batch of model inferences sharing one control record. Pooled
// (MemPool<MultiModelTask, 32>); a batch builds its sub-tasks (up to 256 of
// each kind) when it first needs them and keeps them for its next uses, so
// accepting a request allocates nothing once the batch has held as many.
class MultiModelTask : public Task {
 public:
  static constexpr uint32_t kHandleClass = kMultiModelTaskHandle;
  static constexpr size_t kMaxSubTasks = 256;

  MultiModelTask();
  ~MultiModelTask() override;

  // Adds one model inference; 0 or the first failing check's status.
  int AddTask(qxDNNTensor** output, const qxDNNTensor* input, Model* model,
              ::qxDNNInferCtrlParam* ctrl);
  // Adds one region-of-interest inference over `roi_count` regions: `input`
  // holds one group of model inputs per region, each output room for
  // `roi_count` results back to back.
  int AddTask(qxDNNTensor** output, const qxDNNTensor* input, qxDNNRoi* rois, int roi_count,
              Model* model, ::qxDNNInferCtrlParam* ctrl);
  // Model compatibility with the batch; records the model's core and stage
  // facts even when a later check of the same AddTask fails.
  int ValidateModel(Model* model);
  int ValidateCtrlParam(::qxDNNInferCtrlParam* ctrl);

  int GetCoreID() override { return core_id_.load(); }
  void SetCoreID(int core_id) override { core_id_.store(core_id); }
  bool IsDual() override { return dual_core_; }
  int UpdateExecutableCount(int delta) override;
  int GetPriority() override { return ctrl_.priority; }
  int RiStart() override;
  int RiContinue() override;
  bool RiIsDone() override;
  int RiDestroy() override;
  unsigned GetEstimateLatency() override;
  void Release() override;
  std::string GetTaskDesc() override;
  bool IsWaitingForContinue() override { return stages_.IsWaiting(); }

  // The output memory of `model`'s first sub-task, once the task is done.
  qxSysMem* GetSysMemFromMultiModelTask(Model* model, int index);

  const std::vector<ModelTask*>& sub_tasks() const { return sub_tasks_; }
  bool multi_stage() const { return stages_.multi_stage(); }
  int executable_count() const { return stages_.executable(); }
  int continue_budget() const { return stages_.budget(); }
  const ::qxDNNInferCtrlParam& ctrl() const { return ctrl_; }

 private:
  // Lists a sub-task whose Init succeeded and counts its model as in use.
  void Adopt(ModelTask* task);
  // Wraps the slice's calls for preemption (priority 255 batches).
  void EnablePreemption(Funccalls* slice, ModelTask* task);

  ::qxDNNInferCtrlParam ctrl_ = {};
  std::atomic<int> core_id_{0};
  std::vector<ModelTask*> sub_tasks_;
  // Built on first use; the first *_used_ are this use's.
  std::vector<std::unique_ptr<ModelInferTask>> infer_tasks_;
  size_t infer_used_ = 0;
  std::vector<std::unique_ptr<ModelRoiInferTask>> roi_tasks_;
  size_t roi_used_ = 0;
  bool dual_core_ = false;
  StageCounter stages_;
};

using MultiModelTaskPool = MemPool<MultiModelTask, 32>;

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TASK_MULTI_MODEL_TASK_H_
