#include "fuzz_support.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "input_reader.h"
#include "opu_standin.h"
#include "qx_sys.h"
#include "qxm/format.h"
#include "ri/ri_record.h"
#include "util/configuration.h"

namespace vrt_fuzz {

void RestartWithBoundedImages(char** argv) {
  constexpr char kPixels[] = "OPENCV_IO_MAX_IMAGE_PIXELS";
  // The variable being set marks the re-executed process, so this return stops an endless exec
  // loop.
  if (std::getenv(kPixels) != nullptr) return;
  setenv(kPixels, "4096", 1);
  setenv("OPENCV_IO_MAX_IMAGE_WIDTH", "4096", 1);
  setenv("OPENCV_IO_MAX_IMAGE_HEIGHT", "4096", 1);
  // On Linux, execv of /proc/self/exe re-runs this same binary with the new environment; it
  // returns only on failure.
  execv("/proc/self/exe", argv);
  std::perror("fuzz: cannot run again with bounded images");
  std::abort();
}

namespace {

// A directory of this process, removed with its files at exit.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, otherwise /tmp; the pid suffix keeps parallel fuzz
    // processes from sharing files.
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrt_fuzz_" +
            std::to_string(getpid());
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal at exit from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string ScratchFile(const uint8_t* data, size_t size, const std::string& extension) {
  // This function-local static is built on the first call and destroyed at exit, and its
  // destructor removes the directory.
  static const ScratchDir dir;
  const std::string path = dir.path() + "/input." + extension;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned; write errors are not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

int WithPackedModel(const uint8_t* data, size_t size,
                    const std::function<void(qxDNNPackedModelHandle)>& fn) {
  // Lengths are passed as int32_t, so larger images cannot be described and are refused with -1.
  if (size > INT32_MAX) return -1;
  qxDNNPackedModelHandle packed = nullptr;
  const void* images[] = {data};
  const int32_t lengths[] = {static_cast<int32_t>(size)};
  const qxDNNStatus status = qxDNNInitializeFromDDR(&packed, images, lengths, 1);
  // A nonzero runtime status means the image was refused, and fn is not called.
  if (status != QX_DNN_STATUS_OK) return status;
  fn(packed);
  if (qxDNNRelease(packed) != QX_DNN_STATUS_OK) abort();  // nothing holds a task
  return 0;
}

void QueryModels(qxDNNPackedModelHandle packed) {
  const char** names = nullptr;
  int32_t count = 0;
  if (qxDNNGetModelNameList(&names, &count, packed) != QX_DNN_STATUS_OK) return;
  for (int32_t m = 0; m < count; ++m) {
    qxDNNModelHandle model = nullptr;
    if (qxDNNGetModelHandle(&model, packed, names[m]) != QX_DNN_STATUS_OK) continue;
    int32_t inputs = 0, outputs = 0, stages = 0;
    // Statuses are ignored here; each count stays 0 on failure, so its loop below does not run.
    qxDNNGetInputCount(&inputs, model);
    qxDNNGetOutputCount(&outputs, model);
    qxDNNGetInputStageCount(&stages, model);
    qxDNNTensorProperties properties;
    const char* name = nullptr;
    for (int32_t i = 0; i < inputs; ++i) {
      qxDNNGetInputTensorProperties(&properties, model, i);
      qxDNNGetInputName(&name, model, i);
      // At most 16 stages are queried per input, whatever the model reports.
      for (int32_t s = 0; s < stages && s < 16; ++s) {
        qxDNNRoi roi;
        qxDNNGetInputStageRequiredRoi(&roi, model, i, s);
      }
    }
    for (int32_t i = 0; i < outputs; ++i) {
      qxDNNGetOutputTensorProperties(&properties, model, i);
      qxDNNGetOutputName(&name, model, i);
    }
  }
}

namespace {

// Larger tensors are not bound: the stand-in backs memory with host pages.
constexpr int32_t kMaxTensorBytes = 64 << 20;

// The inputs or the outputs of one model, each in memory of its aligned
// byte size (NV12_SEPARATE: its chroma plane in a second block of that
// size), zeroed; freed with the set.
class TensorSet {
 public:
  TensorSet(qxDNNModelHandle model, bool inputs) {
    int32_t count = 0;
    if ((inputs ? qxDNNGetInputCount(&count, model) : qxDNNGetOutputCount(&count, model)) !=
            QX_DNN_STATUS_OK ||
        count < 0) {
      return;
    }
    // The tensors are value-initialized, so every sysMem starts with a null virtAddr and the
    // destructor frees only blocks that were allocated.
    tensors_.assign(static_cast<size_t>(count), qxDNNTensor{});
    for (int32_t i = 0; i < count; ++i) {
      qxDNNTensor& t = tensors_[static_cast<size_t>(i)];
      const qxDNNStatus status = inputs ? qxDNNGetInputTensorProperties(&t.properties, model, i)
                                        : qxDNNGetOutputTensorProperties(&t.properties, model, i);
      // A size outside 1 to 64 MiB, or a failed query, leaves ready_ false; blocks already
      // allocated for earlier tensors are still freed by the destructor.
      if (status != QX_DNN_STATUS_OK || t.properties.alignedByteSize <= 0 ||
          t.properties.alignedByteSize > kMaxTensorBytes) {
        return;
      }
      const auto size = static_cast<uint32_t>(t.properties.alignedByteSize);
      // For example, an NV12_SEPARATE tensor with an aligned size of 1000 gets two blocks of 1000
      // bytes; every other type gets one.
      const int blocks = t.properties.tensorType == QX_DNN_IMG_TYPE_NV12_SEPARATE ? 2 : 1;
      for (int b = 0; b < blocks; ++b) {
        if (qxSysAllocCachedMem(&t.sysMem[b], size) != QX_SYS_STATUS_OK) return;
        std::memset(t.sysMem[b].virtAddr, 0, size);
        // The zeroes are flushed from the cache so that the device reads them, not stale memory.
        qxSysFlushMem(&t.sysMem[b], QX_SYS_FLUSH_CLEAN);
      }
    }
    // This is reached only when every tensor has all its blocks; a count of 0 also ends here, with
    // an empty set.
    ready_ = true;
  }
  ~TensorSet() {
    for (qxDNNTensor& t : tensors_)
      for (qxSysMem& mem : t.sysMem)
        if (mem.virtAddr != nullptr) qxSysFreeMem(&mem);
  }
  // A copy would free the same blocks twice.
  TensorSet(const TensorSet&) = delete;
  TensorSet& operator=(const TensorSet&) = delete;

  // Every tensor has its memory.
  bool ready() const { return ready_; }
  qxDNNTensor* data() { return tensors_.data(); }

 private:
  std::vector<qxDNNTensor> tensors_;
  bool ready_ = false;
};

}  // namespace

int RunOneInference(qxDNNPackedModelHandle packed) {
  const char** names = nullptr;
  int32_t count = 0;
  if (qxDNNGetModelNameList(&names, &count, packed) != QX_DNN_STATUS_OK) return 0;
  int completed = 0;
  for (int32_t m = 0; m < count; ++m) {
    qxDNNModelHandle model = nullptr;
    if (qxDNNGetModelHandle(&model, packed, names[m]) != QX_DNN_STATUS_OK) continue;
    // Both sets are destroyed at the end of each iteration, after the task is released below.
    TensorSet inputs(model, true), outputs(model, false);
    if (!inputs.ready() || !outputs.ready()) continue;
    qxDNNInferCtrlParam ctrl = {};
    qxDNNTaskHandle task = nullptr;
    qxDNNTensor* output_array = outputs.data();
    if (qxDNNInfer(&task, &output_array, inputs.data(), model, &ctrl) != QX_DNN_STATUS_OK) continue;
    // The task holds the tensors until it is released, also after a failure.
    int32_t stages = 0;
    bool ok = qxDNNGetInputStageCount(&stages, model) == QX_DNN_STATUS_OK;
    // qxDNNInfer starts stage 0, and each further stage needs one continue call; with 3 stages
    // there are two calls, stopping at the first failure.
    for (int32_t stage = 1; ok && stage < stages; ++stage)
      ok = qxDNNContinueTask(task) == QX_DNN_STATUS_OK;
    // Without a limit: a task that never ends is a finding (time-out).
    if (ok && qxDNNWaitTaskDone(task, 0) == QX_DNN_STATUS_OK) ++completed;
    if (qxDNNReleaseTask(task) != QX_DNN_STATUS_OK) abort();  // a task of this call
  }
  return completed;
}

uint32_t MarchOfModelFile(const uint8_t* data, size_t size) {
  uint32_t march = 0;
  // The size check comes before the magic is read, so short inputs are never read past their end.
  if (size < QXRT_QXM_MAGIC_SIZE || qxrtInternalGetQxmMarch(&march, data) != qxrtSuccess) return 0;
  return march;
}

void ZeroIntermediates(uint32_t ri_id) {
  // Ids outside the table are ignored before it is indexed.
  if (ri_id >= QXRT_RI_COUNT) return;
  const qxrt_ri_record_t& ri = qxrt_ri_table[ri_id];
  if (ri.intermediate_region == 0 || ri.intermediate_region_size == 0) return;
  void* region = opu_standin_device_view(reinterpret_cast<const void*>(ri.intermediate_region),
                                         ri.intermediate_region_size);
  if (region != nullptr) std::memset(region, 0, ri.intermediate_region_size);
}

namespace {

// The stand-in's device model: the function call's run instance, when it
// names one, gets a zeroed intermediate region.
void PlayFunccall(void*, const void* funccall, uint32_t) {
  const auto* record = static_cast<const uint8_t*>(funccall);
  uint32_t ri_id = 0;
  // memcpy reads the id from the raw record without requiring alignment; the id is used only when
  // its valid byte is nonzero.
  std::memcpy(&ri_id, record + OPU_FC_RI_ID_OFFSET, sizeof ri_id);
  if (record[OPU_FC_RI_ID_VALID_OFFSET] != 0) ZeroIntermediates(ri_id);
}

}  // namespace

uint32_t FixProcessMarch(uint32_t chip) {
  static std::once_flag once;
  // Calls with chip 0 only read this value; for example, FixProcessMarch(0) returns 0 until some
  // call with a nonzero chip has run.
  static std::atomic<uint32_t> fixed{0};
  if (chip != 0) {
    std::call_once(once, [chip] {
      opu_standin_set_time_scale(0);
      opu_standin_set_chip(chip);
      opu_standin_set_device_model(&PlayFunccall, nullptr);
      fixed.store(vanto::dnn::Configuration::GetInstance()->GetChipType());
    });
  }
  return fixed.load();
}

uint32_t ChipOfMarchName(const char* name) {
  if (name == nullptr) return 0;
  const std::string n = name;
  // Matches are exact: "Q5A " with a trailing blank returns 0.
  if (n == "Q5" || n == "Q5 ") return OPU_STANDIN_CHIP_Q5;
  if (n == "Q5A") return OPU_STANDIN_CHIP_Q5A;
  if (n == "Q6" || n == "Q6 ") return OPU_STANDIN_CHIP_Q6;
  if (n == "R31") return OPU_STANDIN_CHIP_R31;
  return 0;
}

void ReadInputFile(const uint8_t* data, size_t size, int32_t type_count, int32_t max_extent,
                   const char* const (&extensions)[2]) {
  if (size < kTensorHeaderSize) return;
  qxDNNTensor tensor = {};
  qxDNNTensorProperties& p = tensor.properties;
  // type_count and max_extent must be positive because they are divisors. For example, with
  // max_extent 64, byte 2 = 70 gives a valid extent of 1 + 6 = 7, and byte 6 = 5 then gives an
  // aligned extent of 7 + 1 = 8.
  p.tensorType = data[0] % type_count;
  p.tensorLayout = (data[1] & 1) != 0 ? QX_DNN_LAYOUT_NCHW : QX_DNN_LAYOUT_NHWC;
  p.validShape.numDimensions = p.alignedShape.numDimensions = 4;
  for (int d = 0; d < 4; ++d) {
    p.validShape.dimensions[d] = 1 + data[2 + d] % max_extent;
    p.alignedShape.dimensions[d] = p.validShape.dimensions[d] + data[6 + d] % 4;
  }
  const std::string path = ScratchFile(data + kTensorHeaderSize, size - kTensorHeaderSize,
                                       extensions[(data[0] & 0x80) != 0 ? 1 : 0]);
  // A reader that fails part-way may have allocated already.
  vrt_tool::read_input_file(path, &tensor);
  vrt_tool::release_tensor(&tensor);
}

}  // namespace vrt_fuzz
