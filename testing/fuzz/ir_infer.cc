// An IR or packed IR file (or a compiled one: the loader tells them apart)
// through load and one inference of every model on the stand-in, as the tool
// runs it: each input allocated at the size its queried properties give and
// filled with a fixed pattern, each output at its queried aligned byte size,
// the task run through its stages, waited for and released, then every
// tensor and the model freed. A refusal anywhere is not an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "infer.h"
#include "input_reader.h"

namespace {

// At most this many models of a packed file are run, so that one input
// stays quick.
constexpr int32_t kMaxModels = 4;

// Writes value(k) as the k-th T of the block, for every whole T in it.
template <typename T, typename Value>
void FillAs(uint8_t* bytes, uint64_t size, Value value) {
  for (uint64_t k = 0; k < size / sizeof(T); ++k) {
    const T v = value(k);
    std::memcpy(bytes + k * sizeof(T), &v, sizeof(T));
  }
}

// Values of the input's element type that every operator can take: small
// numbers of both signs for floats, 0 to 2 for integers (valid indices,
// counts and flags), bytes for pixels. The same for every run.
void Fill(const qxDNNTensor& tensor) {
  const qxSysMem& mem = tensor.sysMem[0];
  auto* bytes = static_cast<uint8_t*>(mem.virtAddr);
  if (bytes == nullptr) return;
  const uint64_t size = mem.memSize;
  const auto small = [](uint64_t k) { return static_cast<int32_t>(k % 3); };
  switch (tensor.properties.tensorType) {
    case QX_DNN_TENSOR_TYPE_F32:
      return FillAs<float>(bytes, size, [](uint64_t k) {
        return 0.37f * static_cast<float>(static_cast<int>(k * 7 % 19) - 9) + 0.125f;
      });
    case QX_DNN_TENSOR_TYPE_S32:
    case QX_DNN_TENSOR_TYPE_U32:
      return FillAs<int32_t>(bytes, size, small);
    case QX_DNN_TENSOR_TYPE_S64:
    case QX_DNN_TENSOR_TYPE_U64:
      return FillAs<int64_t>(bytes, size, small);
    default:
      FillAs<uint8_t>(bytes, size, small);
      if (tensor.sysMem[1].virtAddr != nullptr) {
        std::memset(tensor.sysMem[1].virtAddr, 0x80, tensor.sysMem[1].memSize);
      }
      return;
  }
}

// The tensors of one side of a run, freed when they go out of scope.
class Tensors {
 public:
  explicit Tensors(int32_t count) : tensors_(static_cast<size_t>(count > 0 ? count : 0)) {}
  ~Tensors() {
    for (qxDNNTensor& tensor : tensors_) {
      if (tensor.sysMem[0].virtAddr != nullptr || tensor.sysMem[1].virtAddr != nullptr) {
        vrt_tool::release_tensor(&tensor);
      }
    }
  }
  Tensors(const Tensors&) = delete;
  Tensors& operator=(const Tensors&) = delete;
  qxDNNTensor* data() { return tensors_.data(); }

 private:
  std::vector<qxDNNTensor> tensors_;
};

// Binds every input and output of the model and runs one inference; the
// first failing call's status.
int InferOnce(qxDNNModelHandle model) {
  int32_t input_count = 0, output_count = 0, stages = 0;
  if (qxDNNGetInputCount(&input_count, model) != QX_DNN_STATUS_OK ||
      qxDNNGetOutputCount(&output_count, model) != QX_DNN_STATUS_OK ||
      qxDNNGetInputStageCount(&stages, model) != QX_DNN_STATUS_OK) {
    return -1;
  }
  if (input_count < 0 || output_count < 0 || input_count > 4096 || output_count > 4096) return -1;
  Tensors inputs(input_count), outputs(output_count);
  for (int32_t i = 0; i < input_count; ++i) {
    qxDNNTensor& tensor = inputs.data()[i];
    int status = qxDNNGetInputTensorProperties(&tensor.properties, model, i);
    if (status != QX_DNN_STATUS_OK) return status;
    status = vrt_tool::allocate_input_tensor(&tensor);
    if (status != QX_SYS_STATUS_OK) return status;
    Fill(tensor);
    for (const qxSysMem& mem : tensor.sysMem) {
      if (mem.virtAddr != nullptr) qxSysFlushMem(&mem, QX_SYS_FLUSH_CLEAN);
    }
  }
  int status = vrt_tool::prepare_output_tensor(outputs.data(), model, output_count);
  if (status != 0) return status;

  qxDNNInferCtrlParam ctrl{};
  qxDNNTaskHandle task = nullptr;
  qxDNNTensor* output_array = outputs.data();
  status = qxDNNInfer(&task, &output_array, inputs.data(), model, &ctrl);
  if (status != QX_DNN_STATUS_OK) return status;
  for (int32_t stage = 1; stage < stages && status == QX_DNN_STATUS_OK; ++stage) {
    status = qxDNNContinueTask(task);
  }
  const int waited = qxDNNWaitTaskDone(task, 0);
  if (status == QX_DNN_STATUS_OK) status = waited;
  // The tensors are freed after this: a task that cannot be released may
  // still use them.
  if (qxDNNReleaseTask(task) != QX_DNN_STATUS_OK) abort();
  return status;
}

void InferModels(qxDNNPackedModelHandle packed) {
  const char** names = nullptr;
  int32_t count = 0;
  if (qxDNNGetModelNameList(&names, &count, packed) != QX_DNN_STATUS_OK) return;
  for (int32_t m = 0; m < count && m < kMaxModels; ++m) {
    qxDNNModelHandle model = nullptr;
    if (qxDNNGetModelHandle(&model, packed, names[m]) != QX_DNN_STATUS_OK) continue;
    InferOnce(model);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-in reads these once: no simulated run time, the default chip.
  setenv("OPU_STANDIN_TIME_SCALE", "0", 0);
  setenv("OPU_STANDIN_CHIP", "R31", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrt_fuzz::WithPackedModel(data, size, InferModels);
  return 0;
}
