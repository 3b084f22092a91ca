// The tool's own cost: the perf mode's inference loop against a bare
// qxDNNInfer / qxDNNWaitTaskDone / qxDNNReleaseTask loop on the same model
// (stand-in time scale 0, so the runtime's path is all that is measured), and
// the image reader against the OpenCV calls it is made of.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "flags.h"
#include "input_reader.h"
#include "model_builder/qxm_writer.h"
#include "perf.h"
#include "qx_dnn.h"
#include "qx_sys.h"

namespace {

namespace qb = qxm_builder;

// Both inference loops run 200 frames per iteration and report items on that basis, so their rates
// compare directly.
constexpr int kFramesPerIteration = 200;

// The bundled example "accel_only": one accelerator segment of 500 us
// (instant at time scale 0), S8 input [1,16,16,3] padded to 4 channels,
// S8 output of ten classes padded to 16.
qb::Bytes AccelOnlyFile() {
  // Overwrites features 0 and 1 of the builder's default model.
  qb::Model model = qb::DefaultModel("accel_only");
  qb::Feature& data = model.features[0];
  data.name = "data";
  data.valid = {1, 16, 16, 3};
  // Channels are padded from 3 valid to 4 aligned. The shift lists below have one entry per valid
  // channel: 3 here and 10 for logits.
  data.aligned = {1, 16, 16, 4};
  data.SetShifts({0, 0, 0});
  qb::Feature& logits = model.features[1];
  logits.name = "logits";
  logits.valid = {1, 1, 1, 10};
  logits.aligned = {1, 1, 1, 16};
  logits.SetShifts(std::vector<uint8_t>(10, 1));
  qb::QxmFile file;
  file.SetMarch("R31");
  file.tag = "vrt example";
  file.models = {model};
  return qb::Write(file).bytes;
}

// The example model, loaded once for the process.
qxDNNModelHandle AccelOnly() {
  static const qxDNNModelHandle model = [] {
    // Sets the time scale before the model is initialized, inside the once-only initializer.
    setenv("OPU_STANDIN_TIME_SCALE", "0", 1);
    // Declared static so the bytes outlive the lambda that hands their address to
    // qxDNNInitializeFromDDR.
    static const qb::Bytes bytes = AccelOnlyFile();
    const void* data[] = {bytes.data()};
    const int32_t lengths[] = {static_cast<int32_t>(bytes.size())};
    qxDNNPackedModelHandle packed = nullptr;
    qxDNNModelHandle handle = nullptr;
    if (qxDNNInitializeFromDDR(&packed, data, lengths, 1) != QX_DNN_STATUS_OK ||
        qxDNNGetModelHandle(&handle, packed, "accel_only") != QX_DNN_STATUS_OK) {
      std::cerr << "loading the example model failed\n";
      // Aborts rather than returning null, so no benchmark can run against a missing model.
      std::abort();
    }
    return handle;
  }();
  return model;
}

// Tensors of a model's inputs or outputs with memory of their aligned size.
std::vector<qxDNNTensor> Tensors(qxDNNModelHandle model, bool inputs) {
  int32_t count = 0;
  if (inputs) {
    qxDNNGetInputCount(&count, model);
  } else {
    qxDNNGetOutputCount(&count, model);
  }
  std::vector<qxDNNTensor> tensors(static_cast<size_t>(count), qxDNNTensor{});
  for (int32_t i = 0; i < count; ++i) {
    qxDNNTensor& t = tensors[static_cast<size_t>(i)];
    if (inputs) {
      qxDNNGetInputTensorProperties(&t.properties, model, i);
    } else {
      qxDNNGetOutputTensorProperties(&t.properties, model, i);
    }
    // Sizes each buffer by the aligned byte size and zero-fills it, so every run reads the same
    // input.
    qxSysAllocCachedMem(&t.sysMem[0], static_cast<uint32_t>(t.properties.alignedByteSize));
    std::memset(t.sysMem[0].virtAddr, 0, static_cast<size_t>(t.properties.alignedByteSize));
  }
  return tensors;
}

void BM_BareInferLoop(benchmark::State& state) {
  const qxDNNModelHandle model = AccelOnly();
  std::vector<qxDNNTensor> inputs = Tensors(model, true);
  std::vector<qxDNNTensor> outputs = Tensors(model, false);
  // qxDNNInfer takes the address of this pointer to the output array.
  qxDNNTensor* output_array = outputs.data();
  qxDNNInferCtrlParam ctrl{};
  for (auto _ : state) {
    for (int frame = 0; frame < kFramesPerIteration; ++frame) {
      qxDNNTaskHandle task = nullptr;
      if (qxDNNInfer(&task, &output_array, inputs.data(), model, &ctrl) != QX_DNN_STATUS_OK ||
          qxDNNWaitTaskDone(task, 0) != QX_DNN_STATUS_OK ||
          qxDNNReleaseTask(task) != QX_DNN_STATUS_OK) {
        state.SkipWithError("inference failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
  for (qxDNNTensor& t : inputs) qxSysFreeMem(&t.sysMem[0]);
  for (qxDNNTensor& t : outputs) qxSysFreeMem(&t.sysMem[0]);
}
BENCHMARK(BM_BareInferLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Swallows what is written to it.
class NullBuffer : public std::streambuf {
 protected:
  // Returning c rather than EOF, and n from xsputn, reports every character as written, so cout
  // stays in a good state while its output is discarded.
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_PerfModeLoop(benchmark::State& state) {
  const qxDNNModelHandle model = AccelOnly();
  // Resets the tool's global flags, so every perf run sees an empty input file and profile path
  // and a perf_time of 0.
  FLAGS_input_file.clear();
  FLAGS_profile_path.clear();
  FLAGS_perf_time = 0;
  // Progress lines and reports go nowhere while measuring.
  NullBuffer null;
  // Keeps the previous buffer so cout can be restored on both the failure path and the normal
  // exit.
  std::streambuf* const console = std::cout.rdbuf(&null);
  for (auto _ : state) {
    if (vrt_tool::run_model_with_multi_thread(model, 1, kFramesPerIteration) != 0) {
      std::cout.rdbuf(console);
      state.SkipWithError("perf run failed");
      return;
    }
  }
  std::cout.rdbuf(console);
  state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
}
BENCHMARK(BM_PerfModeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1920x1080 JPEG of smooth colour gradients, written once.
const std::string& FullHdJpeg() {
  static const std::string path = [] {
    cv::Mat image(1080, 1920, CV_8UC3);
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        // The channel values peak at 1919/8 = 239, 1079/5 = 215 and 2998/12 = 249, all within
        // uint8.
        image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x / 8),
                                              static_cast<uint8_t>(y / 5),
                                              static_cast<uint8_t>((x + y) / 12));
      }
    }
    const std::string file = "/tmp/tool_bench_full_hd.jpg";
    cv::imwrite(file, image);
    return file;
  }();
  return path;
}

qxDNNTensorProperties Nv12Input224() {
  qxDNNTensorProperties props{};
  // Describes a 224x224 three-channel NHWC image with four dimensions, and uses the same shape as
  // aligned.
  props.validShape = {{1, 224, 224, 3}, 4};
  props.alignedShape = props.validShape;
  props.tensorLayout = QX_DNN_LAYOUT_NHWC;
  props.tensorType = QX_DNN_IMG_TYPE_NV12;
  return props;
}

void BM_ReadImageFileNv12(benchmark::State& state) {
  const std::string& path = FullHdJpeg();
  for (auto _ : state) {
    qxDNNTensor tensor{};
    tensor.properties = Nv12Input224();
    if (vrt_tool::read_image_file(path, &tensor) != 0) {
      state.SkipWithError("read_image_file failed");
      return;
    }
    // Releases the tensor each iteration, so the reader's memory is reclaimed before the next
    // read.
    vrt_tool::release_tensor(&tensor);
  }
}
BENCHMARK(BM_ReadImageFileNv12)->Unit(benchmark::kMillisecond);

void BM_OpenCvImreadResizeI420(benchmark::State& state) {
  const std::string& path = FullHdJpeg();
  for (auto _ : state) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    cv::Mat resized, i420;
    // Mirrors the reader's work with plain OpenCV calls: decode, resize to 224x224 with linear
    // interpolation, then convert to I420. Like NV12, I420 is a 4:2:0 format of 224*224*3/2 =
    // 75264 bytes.
    cv::resize(image, resized, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(resized, i420, cv::COLOR_BGR2YUV_I420);
    benchmark::DoNotOptimize(i420.data);
  }
}
BENCHMARK(BM_OpenCvImreadResizeI420)->Unit(benchmark::kMillisecond);

}  // namespace
