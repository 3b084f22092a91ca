/*
 * Runs one inference for the infer mode and reports on it. model_inference selects a model, reads
 * the input files into tensors, allocates output tensors, submits the task, continues it through
 * any further input stages and waits for it. It then prints the time and, depending on flags,
 * dumps every tensor to a file and logs the top-1 class of the first output. TensorArray owns each
 * side's tensors and releases them on scope exit until Keep is called after submission.
 * dump_tensor writes bin or txt files, splitting text lines by the axis flag. get_topk_result
 * dequantises scores and keeps the k best in a heap.
 */
#include "infer.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <queue>
#include <string>

#include "entry.h"
#include "flags.h"
#include "input_reader.h"
#include "model_info.h"

namespace vrt_tool {
namespace {

// Reads element `index` of a buffer of T as a float.
template <typename T>
float ElementAs(const uint8_t* data, int64_t index) {
  T value;
  // memcpy reads the element whatever the alignment of the buffer.
  std::memcpy(&value, data + index * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return static_cast<float>(value);
}

using ElementReader = float (*)(const uint8_t*, int64_t);

// The reader and width of the element types a score can come from.
bool ScoreElement(int32_t type, ElementReader* read, int64_t* width) {
  // Types not listed here, such as F16, cannot supply a score, and the caller logs an error.
  switch (type) {
    case QX_DNN_TENSOR_TYPE_S8: *read = ElementAs<int8_t>; *width = 1; return true;
    case QX_DNN_TENSOR_TYPE_U8: *read = ElementAs<uint8_t>; *width = 1; return true;
    case QX_DNN_TENSOR_TYPE_S16: *read = ElementAs<int16_t>; *width = 2; return true;
    case QX_DNN_TENSOR_TYPE_U16: *read = ElementAs<uint16_t>; *width = 2; return true;
    case QX_DNN_TENSOR_TYPE_F32: *read = ElementAs<float>; *width = 4; return true;
    case QX_DNN_TENSOR_TYPE_S32: *read = ElementAs<int32_t>; *width = 4; return true;
    case QX_DNN_TENSOR_TYPE_U32: *read = ElementAs<uint32_t>; *width = 4; return true;
    case QX_DNN_TENSOR_TYPE_F64: *read = ElementAs<double>; *width = 8; return true;
    case QX_DNN_TENSOR_TYPE_S64: *read = ElementAs<int64_t>; *width = 8; return true;
    case QX_DNN_TENSOR_TYPE_U64: *read = ElementAs<uint64_t>; *width = 8; return true;
    default: return false;
  }
}

// Product of the shape's extents; -1 when one is negative or it overflows.
int64_t ElementCount(const qxDNNTensorShape& shape, int32_t first, int32_t end) {
  // The range of dimensions is half-open, and an empty range gives 1. For example, {1,3,224,224}
  // over 2..4 gives 50176.
  int64_t count = 1;
  for (int32_t i = first; i < end; ++i) {
    // __builtin_mul_overflow returns true when the product does not fit, and the function then
    // gives -1.
    if (shape.dimensions[i] < 0 || __builtin_mul_overflow(count, shape.dimensions[i], &count)) {
      return -1;
    }
  }
  return count;
}

int32_t Dimensions(const qxDNNTensorShape& shape) {
  // Clamping keeps every loop over dimensions inside the array, even for a negative or oversized
  // count.
  return std::clamp<int32_t>(shape.numDimensions, 0, QX_DNN_MAX_DIMENSIONS);
}

// Ranks a higher score first and, among equal scores, the larger position;
// NaN ranks below every number.
bool Better(const Classification& a, const Classification& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // When exactly one score is NaN, a ranks higher only if b is the NaN.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  // Equal scores, or two NaNs, put the larger id first.
  return a.id > b.id;
}

// The tensors of one side of a model, freed when it goes out of scope
// unless the runtime may still use them.
class TensorArray {
 public:
  // A negative count gives an empty array.
  explicit TensorArray(int32_t count) : tensors_(static_cast<size_t>(std::max(count, 0))) {}
  ~TensorArray() {
    if (!kept_) Release();
  }
  TensorArray(const TensorArray&) = delete;
  TensorArray& operator=(const TensorArray&) = delete;

  qxDNNTensor* data() { return tensors_.data(); }
  void Keep() { kept_ = true; }
  void Release() {
    for (qxDNNTensor& tensor : tensors_) {
      // Tensors with no memory in either slot are skipped, so an array that was only partly
      // prepared can still be released.
      if (tensor.sysMem[0].virtAddr != nullptr || tensor.sysMem[1].virtAddr != nullptr) {
        release_tensor(&tensor);
      }
    }
    // After clearing, a further Release finds nothing to free.
    tensors_.clear();
  }

 private:
  std::vector<qxDNNTensor> tensors_;
  bool kept_ = false;
};

// Bytes per element of a dumped output: 1 for every type but the wider ones.
int64_t DumpElementSize(int32_t type) {
  // Each range between two named constants counts as one width; for example, anything from F32 to
  // U32 is 4 bytes.
  if (type >= QX_DNN_TENSOR_TYPE_F16 && type <= QX_DNN_TENSOR_TYPE_U16) return 2;
  if (type >= QX_DNN_TENSOR_TYPE_F32 && type <= QX_DNN_TENSOR_TYPE_U32) return 4;
  if (type >= QX_DNN_TENSOR_TYPE_F64 && type <= QX_DNN_TENSOR_TYPE_U64) return 8;
  return 1;
}

// The bytes of a tensor a dump writes, never past its memory.
int64_t DumpByteCount(const qxDNNTensor& tensor, bool input) {
  const qxSysMem& mem = tensor.sysMem[0];
  int64_t bytes = 0;
  if (input) {
    // An input is dumped by its data size; an output by its aligned shape.
    bytes = tensor_data_size(tensor);
  } else {
    const qxDNNTensorProperties& props = tensor.properties;
    // Only the first four aligned dimensions count. Aligned {1,10,1,1} of F32 gives 10 × 4 = 40
    // bytes.
    const int32_t dims = std::min(Dimensions(props.alignedShape), 4);
    bytes = ElementCount(props.alignedShape, 0, dims);
    if (bytes < 0 || __builtin_mul_overflow(bytes, DumpElementSize(props.tensorType), &bytes)) {
      bytes = -1;
    }
  }
  // An overflowing or too-large count falls back to the whole allocation, so the dump never reads
  // past it.
  if (bytes < 0 || bytes > static_cast<int64_t>(mem.memSize)) return mem.memSize;
  return bytes;
}

// Writes count values of T, each followed by a blank, a newline after every
// line_length values and after the last.
template <typename T>
void WriteValues(std::ostream& out, const uint8_t* data, int64_t count, int64_t line_length) {
  // Values are counted from 1 so that k % line_length == 0 marks a line end. With line_length 3
  // and count 7, line breaks follow values 3 and 6 and the final newline follows 7. A line_length
  // of 0 or less puts everything on one line.
  for (int64_t k = 1; k <= count; ++k) {
    T value;
    std::memcpy(&value, data + (k - 1) * static_cast<int64_t>(sizeof(T)), sizeof(T));
    if constexpr (sizeof(T) == 1) {
      // Unary plus promotes one-byte types to int so they print as numbers rather than characters.
      out << +value << ' ';
    } else {
      out << value << ' ';
    }
    if (k < count && line_length > 0 && k % line_length == 0) out << '\n';
  }
  out << '\n';
}

void WriteTextValues(std::ostream& out, const qxDNNTensor& tensor, bool input, int64_t bytes,
                     int64_t line_length) {
  const auto* data = static_cast<const uint8_t*>(tensor.sysMem[0].virtAddr);
  const int32_t type = tensor.properties.tensorType;
  // Fixed notation applies only to float outputs. It stays set on the file's stream for the rest
  // of that tensor.
  const bool fixed = !input && (type == QX_DNN_TENSOR_TYPE_F32 || type == QX_DNN_TENSOR_TYPE_F64);
  if (fixed) out << std::fixed << std::setprecision(FLAGS_dump_precision);
  switch (type) {
    // Counts come from bytes divided by the width, so trailing bytes that do not make a whole
    // element are not written.
    case QX_DNN_TENSOR_TYPE_S8: return WriteValues<int8_t>(out, data, bytes, line_length);
    case QX_DNN_TENSOR_TYPE_S16: return WriteValues<int16_t>(out, data, bytes / 2, line_length);
    case QX_DNN_TENSOR_TYPE_U16: return WriteValues<uint16_t>(out, data, bytes / 2, line_length);
    case QX_DNN_TENSOR_TYPE_F32: return WriteValues<float>(out, data, bytes / 4, line_length);
    case QX_DNN_TENSOR_TYPE_S32: return WriteValues<int32_t>(out, data, bytes / 4, line_length);
    case QX_DNN_TENSOR_TYPE_U32: return WriteValues<uint32_t>(out, data, bytes / 4, line_length);
    case QX_DNN_TENSOR_TYPE_F64: return WriteValues<double>(out, data, bytes / 8, line_length);
    case QX_DNN_TENSOR_TYPE_S64: return WriteValues<int64_t>(out, data, bytes / 8, line_length);
    case QX_DNN_TENSOR_TYPE_U64: return WriteValues<uint64_t>(out, data, bytes / 8, line_length);
    // U8, F16 and any other type are written one byte per value.
    default: return WriteValues<uint8_t>(out, data, bytes, line_length);
  }
}

}  // namespace

// With a name given, it returns 0 if that name is in the list; otherwise ReportModelNotFound
// handles it. Without a name, exactly one model is accepted (zero is refused too), and its name is
// stored in FLAGS_model_name for the caller to look up next.
int SelectModel(const char* const* names, int32_t count) {
  if (!FLAGS_model_name.empty()) {
    for (int32_t i = 0; i < count; ++i) {
      if (FLAGS_model_name == names[i]) return 0;
    }
    return ReportModelNotFound(names, count);
  }
  if (count != 1) {
    LOG(ERROR) << "parameter error! this model file has one more model, "
               << "please set --model_name to ensure that the model runs correctly!";
    return -1;
  }
  FLAGS_model_name = names[0];
  return 0;
}

int dump_tensor(const qxDNNTensor& tensor, int32_t index, bool input) {
  const bool text = FLAGS_dump_format == "txt";
  // The format is checked before any file is created.
  if (!text && FLAGS_dump_format != "bin") {
    LOG(ERROR) << "parameter error! unsupport dump format: " << FLAGS_dump_format;
    return -1;
  }
  const qxDNNTensorShape& aligned = tensor.properties.alignedShape;
  const int32_t dims = Dimensions(aligned);
  if (text) {
    if (FLAGS_dump_txt_axis < 0) {
      LOG(ERROR) << "parameter error! dump_txt_axis must not be negative, given: "
                 << FLAGS_dump_txt_axis;
      return -1;
    }
    // The reset changes the global flag, so it also holds for every later tensor of the run. Axis
    // 0 makes the line length the product of all dimensions, which puts a whole tensor on one
    // line.
    if (dims < FLAGS_dump_txt_axis) {
      VLOG(1) << "dump_txt_axis must <= aligned_shape.numDimensions; "
              << "but aligned_shape.numDimensions: " << dims
              << ", dump_txt_axis: " << FLAGS_dump_txt_axis << "; dump as dump_txt_axis = 0";
      FLAGS_dump_txt_axis = 0;
    }
  }
  const qxSysMem& mem = tensor.sysMem[0];
  // Invalidating the cache before the read lets the CPU see what the runtime wrote into this
  // cached memory.
  qxSysFlushMem(&mem, QX_SYS_FLUSH_INVALIDATE);
  // Files go to the current directory, for example model_infer_output_0.bin.
  const std::string name = std::string(input ? "model_infer_input_" : "model_infer_output_") +
                           std::to_string(index) + (text ? ".txt" : ".bin");
  std::ofstream file(name, text ? std::ios::out | std::ios::trunc
                                : std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) {
    LOG(ERROR) << "Open " << name << " failed";
    return -1;
  }
  // A tensor with no memory gives an empty file.
  const int64_t bytes = mem.virtAddr == nullptr ? 0 : DumpByteCount(tensor, input);
  if (text) {
    // The line length is the product of the dimensions from the axis onward. With {1,3,4,5}, axis
    // 2 gives 20 values per line and axis 4 gives one value per line. An overflow gives -1, which
    // means a single line.
    WriteTextValues(file, tensor, input, bytes, ElementCount(aligned, FLAGS_dump_txt_axis, dims));
  } else {
    file.write(static_cast<const char*>(mem.virtAddr), bytes);
  }
  file.close();
  // Closing first and then testing the stream catches failures in both the writes and the close.
  if (!file) {
    LOG(ERROR) << "write " << name << " failed";
    return -1;
  }
  VLOG(2) << "Dump path: ./" << name;
  return 0;
}

// Each output gets its properties and then cached memory of its aligned byte size. When a later
// output fails, the memory already allocated stays in the caller's array, which releases it.
int prepare_output_tensor(qxDNNTensor* outputs, qxDNNModelHandle model, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    qxDNNTensor& tensor = outputs[i];
    int status = qxDNNGetOutputTensorProperties(&tensor.properties, model, i);
    if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetOutputTensorProperties", status);
    // A negative size reaches the allocator as 0, which it refuses.
    const int32_t size = std::max<int32_t>(tensor.properties.alignedByteSize, 0);
    status = qxSysAllocCachedMem(&tensor.sysMem[0], static_cast<uint32_t>(size));
    if (status != QX_SYS_STATUS_OK) return LogFailed("qxSysAllocCachedMem", status);
  }
  return 0;
}

// Appends up to k entries, best first, after whatever results already holds. It appends nothing
// for an unsupported type, a k below 1 or a tensor without memory.
void get_topk_result(const qxDNNTensor& tensor, std::vector<Classification>& results, int k) {
  const qxSysMem& mem = tensor.sysMem[0];
  qxSysFlushMem(&mem, QX_SYS_FLUSH_INVALIDATE);
  const qxDNNTensorProperties& props = tensor.properties;
  ElementReader read = nullptr;
  int64_t width = 0;
  if (!ScoreElement(props.tensorType, &read, &width)) {
    LOG(ERROR) << "get topk result failed! tensor type not support, given: " << props.tensorType;
    return;
  }
  if (k < 1 || mem.virtAddr == nullptr) return;

  const qxDNNTensorShape& valid = props.validShape;
  const qxDNNTensorShape& aligned = props.alignedShape;
  const bool nchw = props.tensorLayout == QX_DNN_LAYOUT_NCHW;
  const int32_t aligned_dims = Dimensions(aligned);
  // Elements past the aligned shape or the allocation are never read.
  const int64_t capacity = std::min<int64_t>(ElementCount(aligned, 0, aligned_dims),
                                             static_cast<int64_t>(mem.memSize) / width);
  // For quantised NCHW data, the element read for entry i is at i × H × W of the aligned shape.
  // Otherwise the stride is 1.
  const int64_t stride = nchw && aligned_dims >= 4 ? ElementCount(aligned, 2, 4) : 1;
  // The entries are the product of valid dimensions 1 to 3. With fewer than four valid dimensions
  // there are none.
  const int64_t count = Dimensions(valid) >= 4 ? ElementCount(valid, 1, 4) : 0;
  // For a quantised layout other than NCHW, entry i uses the factor of channel i % channels.
  const int64_t channels = aligned_dims >= 4 ? aligned.dimensions[3] : 0;
  const int32_t kind = props.quantiType;
  const bool quantised = kind == QX_DNN_QUANTI_TYPE_SHIFT || kind == QX_DNN_QUANTI_TYPE_SCALE;
  // values is how many per-channel factors exist. An entry whose channel has no factor stops the
  // loop.
  const int64_t values = kind == QX_DNN_QUANTI_TYPE_SHIFT   ? props.shift.shiftNumber
                         : kind == QX_DNN_QUANTI_TYPE_SCALE ? props.scale.scaleNumber
                                                            : 0;
  // This avoids a zero stride and a modulo by zero.
  if (quantised && (stride < 1 || (!nchw && channels < 1))) return;

  const auto* data = static_cast<const uint8_t*>(mem.virtAddr);
  const auto worse = [](const Classification& a, const Classification& b) { return Better(a, b); };
  std::priority_queue<Classification, std::vector<Classification>, decltype(worse)> heap(worse);
  // The position is stored as an int32_t id, so it stops at INT32_MAX.
  for (int64_t i = 0; i < count && i <= INT32_MAX; ++i) {
    const int64_t position = quantised ? i * stride : i;
    if (position >= capacity) break;
    float score = read(data, position);
    if (quantised) {
      const int64_t channel = nchw ? i : i % channels;
      if (channel >= values) break;
      if (kind == QX_DNN_QUANTI_TYPE_SHIFT) {
        // A shift divides by a power of two; for example, raw 96 with shift 5 gives 3.0. A scale
        // multiplies the raw value by the channel's factor.
        score = score / std::ldexp(1.0f, props.shift.shiftValues[channel]);
      } else {
        score = score * props.scale.scaleValues[channel];
      }
    }
    heap.push({static_cast<int32_t>(i), score, ""});
    // With Better as the comparator, the top of the heap is the worst entry kept. Popping it holds
    // the heap to the k best. For example, with k = 2, scores 0.2, 0.9 and 0.5 leave 0.9 and 0.5.
    if (heap.size() > static_cast<size_t>(k)) heap.pop();
  }
  const size_t first = results.size();
  // The heap pops the worst first, so only the part just appended is reversed to put the best
  // first.
  for (; !heap.empty(); heap.pop()) results.push_back(heap.top());
  std::reverse(results.begin() + static_cast<std::ptrdiff_t>(first), results.end());
}

int model_inference(qxDNNPackedModelHandle packed) {
  const char** names = nullptr;
  int32_t model_count = 0;
  int status = qxDNNGetModelNameList(&names, &model_count, packed);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetModelNameList", status);
  // SelectModel logs its own error, so only -1 is returned here.
  if (SelectModel(names, model_count) != 0) return -1;

  qxDNNModelHandle model = nullptr;
  status = qxDNNGetModelHandle(&model, packed, FLAGS_model_name.c_str());
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetModelHandle", status);
  VLOG(3) << "get model handle success";
  int32_t input_count = 0;
  status = qxDNNGetInputCount(&input_count, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputCount", status);
  VLOG(3) << "get model input count success";

  std::vector<std::string> files;
  if (split_input_files(input_count, files) != 0) return -1;
  // From here on, an early return frees any input memory already allocated.
  TensorArray inputs(input_count);
  status = read_file(inputs.data(), files, model);
  if (status != 0) return LogFailed("read file", status);
  VLOG(3) << "read file success!";

  int32_t output_count = 0;
  status = qxDNNGetOutputCount(&output_count, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetOutputCount", status);
  VLOG(3) << "get model output count success";
  TensorArray outputs(output_count);
  status = prepare_output_tensor(outputs.data(), model, output_count);
  if (status != 0) return LogFailed("prepare output tensor", status);
  VLOG(3) << "prepare output tensor success";

  qxDNNInferCtrlParam ctrl{};
  ctrl.opuCoreId = FLAGS_core_id;
  qxDNNTaskHandle task = nullptr;
  qxDNNTensor* output_array = outputs.data();
  const auto start = std::chrono::steady_clock::now();
  // The runtime takes the address of a pointer to the output array.
  status = qxDNNInfer(&task, &output_array, inputs.data(), model, &ctrl);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNInfer", status);
  VLOG(3) << "infer success";
  // From here on the runtime may use the tensors until the task is released:
  // a failure leaves them, and the task, to process exit.
  inputs.Keep();
  outputs.Keep();

  int32_t stage_count = 0;
  status = qxDNNGetInputStageCount(&stage_count, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputStageCount", status);
  // ContinueTask is called stage_count - 1 times, and not at all for 0 or 1. Three stages give two
  // calls.
  for (int32_t stage = 1; stage < stage_count; ++stage) {
    status = qxDNNContinueTask(task);
    if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNContinueTask", status);
  }
  status = qxDNNWaitTaskDone(task, 0);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNWaitTaskDone", status);
  // The printed time runs from submission until the task is done.
  const auto end = std::chrono::steady_clock::now();
  VLOG(3) << "task done";

  const std::string rule(42, '-');
  std::cout << "\n" << rule << "\nInfer time: " << ElapsedMilliseconds(end - start) << " ms\n"
            << rule << std::endl;

  if (FLAGS_enable_dump) {
    // Dumping stops at the first tensor that fails, and the run returns -1.
    for (int32_t i = 0; i < input_count; ++i) {
      if (dump_tensor(inputs.data()[i], i, true) != 0) return -1;
    }
    for (int32_t i = 0; i < output_count; ++i) {
      if (dump_tensor(outputs.data()[i], i, false) != 0) return -1;
    }
  }
  if (FLAGS_enable_cls_post_process && output_count > 0) {
    std::vector<Classification> top;
    // Only the first output is ranked, and only its best entry is logged. Verbose level 2 shows
    // because logging allows level 3.
    get_topk_result(outputs.data()[0], top, 1);
    VLOG(2) << "Attention: please make sure model is for classfication";
    if (!top.empty()) VLOG(2) << "class result: [id]" << top[0].id << ", [score]" << top[0].score;
  }

  // The task is released before the tensors, since the runtime may use them until then.
  status = qxDNNReleaseTask(task);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNReleaseTask", status);
  inputs.Release();
  outputs.Release();
  return 0;
}

}  // namespace vrt_tool
