#include "fuzz_support.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "input_reader.h"

namespace vrt_fuzz {

void RestartWithBoundedImages(char** argv) {
  constexpr char kPixels[] = "OPENCV_IO_MAX_IMAGE_PIXELS";
  if (std::getenv(kPixels) != nullptr) return;
  setenv(kPixels, "4096", 1);
  setenv("OPENCV_IO_MAX_IMAGE_WIDTH", "4096", 1);
  setenv("OPENCV_IO_MAX_IMAGE_HEIGHT", "4096", 1);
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
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrt_fuzz_" +
            std::to_string(getpid());
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string ScratchFile(const uint8_t* data, size_t size, const std::string& extension) {
  static const ScratchDir dir;
  const std::string path = dir.path() + "/input." + extension;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

int WithPackedModel(const uint8_t* data, size_t size,
                    const std::function<void(qxDNNPackedModelHandle)>& fn) {
  if (size > INT32_MAX) return -1;
  qxDNNPackedModelHandle packed = nullptr;
  const void* images[] = {data};
  const int32_t lengths[] = {static_cast<int32_t>(size)};
  const qxDNNStatus status = qxDNNInitializeFromDDR(&packed, images, lengths, 1);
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
    qxDNNGetInputCount(&inputs, model);
    qxDNNGetOutputCount(&outputs, model);
    qxDNNGetInputStageCount(&stages, model);
    qxDNNTensorProperties properties;
    const char* name = nullptr;
    for (int32_t i = 0; i < inputs; ++i) {
      qxDNNGetInputTensorProperties(&properties, model, i);
      qxDNNGetInputName(&name, model, i);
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

void ReadInputFile(const uint8_t* data, size_t size, int32_t type_count, int32_t max_extent,
                   const char* const (&extensions)[2]) {
  if (size < kTensorHeaderSize) return;
  qxDNNTensor tensor = {};
  qxDNNTensorProperties& p = tensor.properties;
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
