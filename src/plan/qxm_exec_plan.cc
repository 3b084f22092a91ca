/*
 * Runs a model graph split into the engine's segments. CPU segments call each layer's Forward on
 * tensors bound in advance, and accelerator segments start a run instance through a swappable
 * table of run-instance calls. Analyze builds one exec info per node through PrepareExecInfo,
 * allocating device and host buffers that the plan records and frees in its destructor. For each
 * run, the caller binds input infos and output spaces with InitializeContext, then calls Run
 * repeatedly: an accelerator segment can hand back function calls, and Run returns so the caller
 * can service them and resume. CleanContext resets the run state and destroys any instance still
 * in flight.
 */
#include "plan/qxm_exec_plan.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "cnn_intf.h"
#include "engine/engine.h"
#include "model/model.h"
#include "plan/qxm_layout_convert.h"
#include "plan/qxm_segment_policy.h"
#include "profiler/operation_timer.h"
#include "qx_dnn.h"
#include "util/configuration.h"
#include "util/tensor_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

constexpr uint32_t kRiConfigVersion = QXRT_RI_CONFIG_VERSION;
constexpr char kFuncCallBuffer[] = "FUNCCALL_BUFFER";
constexpr char kFuncCallBufferNum[] = "FUNCCALL_BUFFER_NUM";
constexpr uint32_t kDeviceAlignment = 16;
constexpr uint32_t kDeviceInputFlags = 0;
constexpr uint32_t kDeviceOutputFlags = 1;
// Passed to opu_mem_cache_flush before the host reads memory the device wrote.
constexpr uint32_t kInvalidate = 1;

const RiCalls kDefaultRiCalls = {qxrtRiBatchStart, qxrtRiContinue, qxrtRiIsDone, qxrtRiDestroy};
// Holds a pointer to the current call table. The release store in SetRiCallsForTesting pairs with
// the acquire load in Ri, so a reader sees the whole replacement table.
std::atomic<const RiCalls*> g_ri_calls{&kDefaultRiCalls};

// Never dereferences null, because the setter substitutes the default table for a null argument.
const RiCalls& Ri() { return *g_ri_calls.load(std::memory_order_acquire); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns 0 when the clock has not moved past since_ns.
uint64_t ElapsedNs(int64_t since_ns) {
  const int64_t now = NowNs();
  return now > since_ns ? static_cast<uint64_t>(now - since_ns) : 0;
}

// The timer map gets whole microseconds, truncated: 2500 ns is recorded as 2.
void RecordTime(const std::string& name, uint64_t elapsed_ns) {
  OperationTimer::GetInstance()->UpdateTimerMap(name, elapsed_ns / 1000);
}

// Logs a failed run-instance call: -1.
int32_t QxrtFailed(int status) {
  VANTO_LOG(LS_ERROR) << "[QXRT ERROR] " << qxrtGetErrorName(status);
  return -1;
}

// For example, "a/b/conv1" becomes "conv1"; a name without a slash is returned unchanged.
std::string ShortName(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Writing debug files of concurrent engines one after another keeps whole files.
std::mutex& DebugFileMutex() {
  // A single mutex for every plan in the process, created on first use.
  static std::mutex mutex;
  return mutex;
}

bool IsFloatTensorType(int type) {
  return type == QX_DNN_TENSOR_TYPE_F16 || type == QX_DNN_TENSOR_TYPE_F32 ||
         type == QX_DNN_TENSOR_TYPE_F64;
}

}  // namespace

const RiCalls& DefaultRiCalls() { return kDefaultRiCalls; }

// Passing null restores the default table.
void SetRiCallsForTesting(const RiCalls* calls) {
  g_ri_calls.store(calls != nullptr ? calls : &kDefaultRiCalls, std::memory_order_release);
}

// ri_config_ is value-initialised and then given the interface version, so the version field is
// set before any caller config is copied in.
QXMExecPlan::QXMExecPlan(std::shared_ptr<Graph> graph, Engine* engine, Model* model)
    : ExecPlan(std::move(graph), engine), ri_config_(), model_(model) {
  ri_config_.version = kRiConfigVersion;
}

// Frees every block that AllocDevice and AllocHost recorded. Conversion closures, input records
// and output regions that point into those blocks become invalid together with the plan.
QXMExecPlan::~QXMExecPlan() {
  for (void* block : opu_allocs_) opu_mem_free(block);
  for (void* block : host_allocs_) free(block);
}

// The preparation status is kept in prepare_status_, which CopyNew also sets, so a failure can be
// seen after the call returns.
int32_t QXMExecPlan::Analyze(MemPlan::PlanType type) {
  const int32_t status = ExecPlan::Analyze(type);
  if (status != 0) return status;
  prepare_status_ = PrepareExecInfo();
  return prepare_status_;
}

// Only successful allocations are recorded, so the destructor frees each block exactly once.
void* QXMExecPlan::AllocDevice(uint32_t size, uint32_t flags) {
  void* block = opu_mem_alloc(size, flags);
  if (block == nullptr) {
    VANTO_LOG(LS_ERROR) << "opu_mem_alloc failed, size: " << size;
    return nullptr;
  }
  opu_allocs_.push_back(block);
  return block;
}

void* QXMExecPlan::AllocHost(uint64_t size) {
  // A zero size returns null, and a 64-bit size that does not fit size_t is rejected instead of
  // being truncated.
  if (size == 0 || size > SIZE_MAX) return nullptr;
  void* block = malloc(static_cast<size_t>(size));
  if (block != nullptr) host_allocs_.push_back(block);
  return block;
}

// Without an engine there are no segments; the static empty vector keeps the returned reference
// valid.
const std::vector<std::shared_ptr<Segment>>& QXMExecPlan::segments() const {
  static const std::vector<std::shared_ptr<Segment>> kNone;
  return engine_ != nullptr ? engine_->segments() : kNone;
}

uint32_t QXMExecPlan::ri_id() const { return engine_ != nullptr ? engine_->ri_id() : 0; }

// Builds run_inputs_ with one entry per model input feature, in the order InitializeContext reads
// the caller's input_infos. An input fed straight to the accelerator gets a slot keyed by name in
// opu_input_infos_, and a CPU input gets a storage-less NDArray with its graph shape.
// output_regions_ gets an entry for each output feature, debug outputs included. CPU-written
// outputs that have a shape get a tensor paired with their region, and run_outputs_ lists only the
// regular output features, in the order of the config's output spaces.
int32_t QXMExecPlan::PrepareGraphInputAndOutput() {
  const ShapeTypeMap& input_shapes = graph_->input_shapes();
  const ShapeTypeMap& output_shapes = graph_->output_shapes();
  run_inputs_.clear();
  for (const std::shared_ptr<InputFeature>& input : model_->input_features()) {
    if (input->from_opu) {
      // emplace keeps an existing slot, so a name that appears twice shares one slot.
      auto slot = opu_input_infos_.emplace(input->name, nullptr).first;
      run_inputs_.emplace_back(&slot->second, nullptr);
      continue;
    }
    auto shape = input_shapes.find(input->name);
    std::shared_ptr<NDArray> tensor =
        shape != input_shapes.end() && shape->second != nullptr
            ? std::make_shared<NDArray>(nullptr, shape->second->shape_, shape->second->dtype_)
            : std::make_shared<NDArray>();
    cpu_inputs_[input->name] = tensor;
    run_inputs_.emplace_back(nullptr, std::move(tensor));
  }

  for (const std::shared_ptr<OutputFeature>& output : model_->all_output_features()) {
    OneOutputRegion& region = output_regions_[output->name];
    region.feature_handle = output->feature_handle;
    if (model_->debug_model() && output->is_debug) {
      region.one_output_size = output->aligned_byte_size;
      // Debug outputs get device memory of their own, which ProcessDebugModelOutput later writes
      // to disk.
      region.one_output_ptr = AllocDevice(region.one_output_size, kDeviceOutputFlags);
      if (region.one_output_ptr == nullptr) return QX_DNN_STATUS_NO_MEMORY;
    }
    if (!output->from_opu) {
      auto shape = output_shapes.find(output->name);
      // An output with no graph shape gets no tensor here, so a CPU node writing it must be served
      // by the memory plan.
      if (shape == output_shapes.end() || shape->second == nullptr) continue;
      auto tensor =
          std::make_shared<NDArray>(nullptr, shape->second->shape_, shape->second->dtype_);
      run_cpu_outputs_.emplace_back(tensor.get(), &region);
      cpu_outputs_[output->name] = std::move(tensor);
    }
  }
  run_outputs_.clear();
  for (const std::shared_ptr<OutputFeature>& output : model_->output_features()) {
    run_outputs_.push_back(&output_regions_[output->name]);
  }
  return 0;
}

// Reads the dump settings once, then prepares every node in node order: a node with an operator
// gets CPU bindings, and any other node is prepared as an accelerator node. The first failure
// stops the walk.
int32_t QXMExecPlan::PrepareExecInfo() {
  int32_t status = PrepareGraphInputAndOutput();
  if (status != 0) return status;
  const Configuration* config = Configuration::GetInstance();
  dump_level_ = config->GetIntermediateDumpLevel();
  dump_dir_ = config->GetIntermediateOutputDumpPath();

  const std::vector<std::shared_ptr<Node>> nodes = graph_->nodes();
  exec_infos_.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = *nodes[i];
    const std::string short_name = ShortName(node.name());
    const bool cpu = i < layers_.size() && layers_[i] != nullptr;
    status = cpu ? PrepareCpuNode(i, node, short_name, &exec_infos_[i])
                 : PrepareOpuNode(i, node, short_name, &exec_infos_[i]);
    if (status != 0) return status;
  }
  return 0;
}

// Looks for the tensor in this order. For inputs: the CPU graph inputs, then a rejection for graph
// inputs reserved for the accelerator. For both sides: the CPU graph outputs. For inputs again: a
// rejection for graph outputs written by the accelerator, then the unpadded accelerator outputs.
// Last comes the memory plan. A lookup that succeeds but leaves the tensor or the shape null is
// reported as "has no shape".
int32_t QXMExecPlan::BindCpuTensor(const Node& node, const std::string& name, bool as_input,
                                   NDArray** tensor, ShapeType** shape) {
  *tensor = nullptr;
  *shape = nullptr;
  auto from = [&name](const std::unordered_map<std::string, std::shared_ptr<NDArray>>& tensors,
                      const ShapeTypeMap& shapes, NDArray** t, ShapeType** s) {
    auto found = tensors.find(name);
    if (found == tensors.end()) return false;
    *t = found->second.get();
    auto shape_entry = shapes.find(name);
    *s = shape_entry != shapes.end() ? shape_entry->second.get() : nullptr;
    return true;
  };
  const char* problem = nullptr;
  if (as_input && from(cpu_inputs_, graph_->input_shapes(), tensor, shape)) {
  } else if (as_input && opu_input_infos_.count(name) != 0) {
    problem = "is a graph input fed to an opu node directly";
  } else if (from(cpu_outputs_, graph_->output_shapes(), tensor, shape)) {
  } else if (as_input && graph_->output_shapes().count(name) != 0) {
    problem = "is a graph output written by an opu node";
  } else if (as_input && from(opu_output_tensors_, graph_->value_infos(), tensor, shape)) {
  } else {
    const int status = mem_plan_ != nullptr ? mem_plan_->GetTensor(name, tensor, shape)
                                            : QX_DNN_STATUS_BAD_MODEL;
    if (status != 0) {
      problem = "cannot be bound";
    } else {
      // A plan re-views its tensors in place: an initializer, shared by every
      // engine, gets a view of its own.
      auto initializer = graph_->initializers().find(name);
      // RunCpuSegment assigns a re-shaped array into the bound NDArray object. Pointing at a
      // per-plan copy, made once per name and reused, keeps that assignment off the initializer
      // object shared with other engines.
      if (initializer != graph_->initializers().end() && initializer->second.get() == *tensor) {
        std::shared_ptr<NDArray>& view = initializer_views_[name];
        if (view == nullptr) view = std::make_shared<NDArray>(*initializer->second);
        *tensor = view.get();
      }
    }
  }
  if (problem == nullptr && (*tensor == nullptr || *shape == nullptr)) {
    problem = "has no shape";
  }
  if (problem != nullptr) {
    VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] tensor[" << name << "] " << problem;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  return 0;
}

// Binds inputs in the first pass and outputs in the second, sizing the tensor and shape vectors to
// the node's name lists. When dumping is on, each tensor gets a closure holding its pointer and
// file stem, and levels above 1 write text. For example, dump_dir_ "d/", index 3, type "Relu" and
// short name "r1" give "d/layer-3-Relu-r1-input-0" for input 0.
int32_t QXMExecPlan::PrepareCpuNode(size_t index, const Node& node, const std::string& short_name,
                                    NodeEexcInfo* e) {
  const bool dump = dump_level_ > 0;
  const bool text = dump_level_ > 1;
  const std::string stem_prefix =
      dump_dir_ + "layer-" + std::to_string(index) + "-" + node.op_type() + "-" + short_name;
  for (int pass = 0; pass < 2; ++pass) {
    const bool as_input = pass == 0;
    const std::vector<std::string>& names = as_input ? node.inputs() : node.outputs();
    std::vector<NDArray*>& tensors = as_input ? e->inputs_ : e->outputs_;
    std::vector<ShapeType*>& shapes = as_input ? e->input_shapes_ : e->output_shapes_;
    std::vector<std::function<void()>>& dumps = as_input ? e->input_dumps_ : e->output_dumps_;
    tensors.resize(names.size());
    shapes.resize(names.size());
    for (size_t j = 0; j < names.size(); ++j) {
      const int32_t status = BindCpuTensor(node, names[j], as_input, &tensors[j], &shapes[j]);
      if (status != 0) return status;
      if (dump) {
        NDArray* tensor = tensors[j];
        std::string stem = stem_prefix + (as_input ? "-input-" : "-output-") + std::to_string(j);
        dumps.emplace_back([tensor, stem, text] { DumpCpuTensor(tensor, stem, text); });
      }
    }
  }
  return 0;
}

// Handles an accelerator input produced on the CPU side or held by the memory plan. The source is
// bound with as_input false, so graph-input lookups are skipped. The code then checks that the
// layout conversion is possible, allocates a device buffer of the aligned byte size (and a host
// padding buffer if the converter needs one), queues a conversion closure, and builds one record
// per aligned batch. For example, 4096 bytes with n = 4 give a stride of 1024 and records at
// device offsets 0, 1024, 2048 and 3072.
int32_t QXMExecPlan::PrepareConvertedInput(const Node& node,
                                           const QxmModelInputFeatureInfo& feature,
                                           NodeEexcInfo* e, OpuInputBinding* binding) {
  NDArray* source = nullptr;
  ShapeType* shape = nullptr;
  int32_t status = BindCpuTensor(node, feature.tensor_name, /*as_input=*/false, &source, &shape);
  if (status != 0) return status;
  std::string why;
  if (CheckInputConversion(feature, *shape, &why) != 0) {
    VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] tensor[" << feature.tensor_name << "] "
                        << why;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  const uint32_t batches = feature.aligned_dims.n;
  // Rejecting n = 0 avoids dividing by zero when the stride is computed.
  if (batches == 0) {
    VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] tensor[" << feature.tensor_name
                        << "] has aligned batch 0";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  const uint32_t size = feature.aligned_byte_size;
  QxmNodeInputLayoutCovertBase* converter = InputLayoutConvertFactory::fallback_qxrt_convert_;
  void* padding = nullptr;
  if (converter->NeedPaddingBuffer(&feature)) {
    padding = AllocHost(size);
    if (padding == nullptr) {
      VANTO_LOG(LS_ERROR) << "padding_data is null pointer";
      return QX_DNN_STATUS_NO_MEMORY;
    }
  }
  auto* device = static_cast<uint8_t*>(AllocDevice(size, kDeviceInputFlags));
  if (device == nullptr) return QX_DNN_STATUS_NO_MEMORY;
  // The closure keeps a pointer into the model's compiled feature info, not a copy of it.
  const QxmModelInputFeatureInfo* info = &feature;
  e->input_converts_.emplace_back([converter, source, shape, padding, device, info] {
    return converter->Convert(source, shape, padding, device, info);
  });
  auto* records = static_cast<qxrt_ri_input_info_t*>(
      AllocHost(static_cast<uint64_t>(batches) * sizeof(qxrt_ri_input_info_t)));
  if (records == nullptr) {
    VANTO_LOG(LS_ERROR) << "input_infos is null pointer";
    return QX_DNN_STATUS_NO_MEMORY;
  }
  const uint32_t stride = size / batches;
  for (uint32_t b = 0; b < batches; ++b) {
    qxrt_ri_input_info_t& record = records[b];
    record = qxrt_ri_input_info_t();
    record.input_source = feature.input_source;
    record.feature_handle = feature.feature_handle;
    record.feature_ptr = reinterpret_cast<uintptr_t>(device + static_cast<uint64_t>(b) * stride);
  }
  e->converted_input_infos_.push_back(records);
  binding->records = records;
  binding->aligned_n = batches;
  return 0;
}

// Describes one internal output region inside the node's device block and sets up its conversion
// into a CPU tensor. When padding is not removed, the tensor has its own storage and is registered
// in opu_output_tensors_, where BindCpuTensor finds it for later CPU nodes. Nodes are prepared in
// node order, so the registration happens before those consumers bind. Otherwise the target tensor
// comes from the memory plan.
int32_t QXMExecPlan::PrepareInternalOutput(const Node& node,
                                           const QxmModelOutputFeatureInfo& feature,
                                           void* address, const std::string& dump_stem,
                                           NodeEexcInfo* e) {
  auto* region = static_cast<OneOutputRegion*>(AllocHost(sizeof(OneOutputRegion)));
  if (region == nullptr) {
    VANTO_LOG(LS_ERROR) << "out_region is null pointer";
    return QX_DNN_STATUS_NO_MEMORY;
  }
  *region = OneOutputRegion{address, feature.aligned_byte_size, feature.feature_handle};
  e->out_regions_.push_back(region);

  NDArray* target = nullptr;
  ShapeType* shape = nullptr;
  const std::string& name = feature.tensor_name;
  if (feature.skip_remove_padding) {
    auto info = graph_->value_infos().find(name);
    if (info != graph_->value_infos().end() && info->second != nullptr) {
      shape = info->second.get();
      auto tensor = std::make_shared<NDArray>(shape->shape_, shape->dtype_);
      target = tensor.get();
      opu_output_tensors_[name] = std::move(tensor);
    }
  } else {
    const int status = mem_plan_ != nullptr ? mem_plan_->GetTensor(name, &target, &shape)
                                            : QX_DNN_STATUS_BAD_MODEL;
    if (status != 0) target = nullptr;
  }
  // The default reason covers a missing target or shape; CheckOutputConversion overwrites it with
  // its own reason when it fails.
  std::string why = "cannot be bound";
  if (target == nullptr || shape == nullptr ||
      CheckOutputConversion(feature, *shape, &why) != 0) {
    VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] tensor[" << name << "] " << why;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  QxmNodeOutputLayoutCovertBase* converter = OutPutLayoutConvertFactory::fallback_qxrt_convert_;
  void* padding = nullptr;
  if (converter->NeedPaddingBuffer(&feature)) {
    padding = AllocHost(feature.aligned_byte_size);
    if (padding == nullptr) {
      VANTO_LOG(LS_ERROR) << "padding_data is null pointer";
      return QX_DNN_STATUS_NO_MEMORY;
    }
  }
  const QxmModelOutputFeatureInfo* info = &feature;
  e->output_converts_.emplace_back([converter, address, padding, target, shape, info] {
    return converter->ConvertToTensor(address, padding, target, shape, info);
  });
  if (dump_level_ > 0) {
    const bool text = dump_level_ > 1;
    e->output_dumps_.emplace_back(
        [target, dump_stem, text] { DumpCpuTensor(target, dump_stem, text); });
  }
  return 0;
}

// Finds the node's compiled info by node name. Graph inputs bind to their slot in
// opu_input_infos_, which InitializeContext fills, and keep the index of their model input feature
// so the caller's count can be read. Every other input is converted from a CPU tensor. Graph
// outputs use their output_regions_ entry, and internal outputs are laid out in one device block.
int32_t QXMExecPlan::PrepareOpuNode(size_t index, const Node& node, const std::string& short_name,
                                    NodeEexcInfo* e) {
  const QxmModelInfo* info = model_->analyst().Find(node.name());
  if (info == nullptr) {
    VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] has no compiled model info";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  e->model_info_ = info;
  const bool dump = dump_level_ > 0;
  const bool text = dump_level_ > 1;
  const std::string stem_prefix = dump_dir_ + "layer-" + std::to_string(index) + "-opu-" +
                                  short_name;
  const ShapeTypeMap& input_shapes = graph_->input_shapes();

  // Graph inputs in the order of the caller's counts.
  const auto& model_inputs = model_->input_features();
  for (size_t k = 0; k < info->input_features.size(); ++k) {
    const QxmModelInputFeatureInfo& feature = info->input_features[k];
    const std::string& name = feature.tensor_name;
    OpuInputBinding binding;
    if (input_shapes.count(name) != 0) {
      auto slot = opu_input_infos_.find(name);
      auto position = std::find_if(model_inputs.begin(), model_inputs.end(),
                                   [&name](const std::shared_ptr<InputFeature>& input) {
                                     return input->name == name;
                                   });
      // A graph input with no slot was made a CPU input by PrepareGraphInputAndOutput because it
      // is not marked as fed to the accelerator.
      if (slot == opu_input_infos_.end() || position == model_inputs.end()) {
        VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] tensor[" << name
                            << "] is a graph input also read by a cpu node";
        return QX_DNN_STATUS_BAD_MODEL;
      }
      e->input_info_slots_.push_back(&slot->second);
      binding.slot = &slot->second;
      binding.count_index = static_cast<size_t>(position - model_inputs.begin());
      binding.aligned_n = feature.aligned_dims.n;
    } else {
      const int32_t status = PrepareConvertedInput(node, feature, e, &binding);
      if (status != 0) return status;
    }
    e->opu_inputs_.push_back(binding);
    if (dump) {
      const std::string stem = stem_prefix + "-input-" + std::to_string(k);
      const QxmModelInputFeatureInfo* feature_info = &feature;
      if (binding.slot != nullptr) {
        // The dump reads the slot itself, so it sees the info of the current run.
        const qxrt_ri_input_info_t** slot = e->input_info_slots_.back();
        e->input_dumps_.emplace_back([slot, feature_info, stem, text] {
          DumpOPUInputInfos(slot, feature_info, stem, text);
        });
      } else {
        // The record array is fixed: the dump keeps its own cell for it.
        const qxrt_ri_input_info_t* records = binding.records;
        e->input_dumps_.emplace_back([records, feature_info, stem, text]() mutable {
          DumpOPUInputInfos(&records, feature_info, stem, text);
        });
      }
    }
  }

  // Internal outputs share one device block, each region 16-byte aligned.
  const ShapeTypeMap& output_shapes = graph_->output_shapes();
  // Each internal region after the first starts at the next 16-byte boundary; graph outputs are
  // skipped and keep offset 0, which is never used. For example, sizes 100, 40 and 64 give offsets
  // 0, 112 and 160, and a block of 224 bytes.
  std::vector<uint64_t> offsets(info->output_features.size(), 0);
  uint64_t block_size = 0;
  bool first_internal = true;
  for (size_t m = 0; m < info->output_features.size(); ++m) {
    const QxmModelOutputFeatureInfo& feature = info->output_features[m];
    if (output_shapes.count(feature.tensor_name) != 0) continue;
    if (!first_internal) {
      block_size = (block_size + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment;
    }
    first_internal = false;
    offsets[m] = block_size;
    block_size += feature.aligned_byte_size;
  }
  // The device allocator takes a 32-bit size.
  if (block_size > UINT32_MAX) {
    VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] internal outputs too large: "
                        << block_size;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  uint8_t* block = nullptr;
  // A block is allocated only when the compiled info reports internal outputs. Without one, any
  // internal feature fails below with "has no output memory".
  if (info->internal_output_size != 0 && block_size != 0) {
    block = static_cast<uint8_t*>(
        AllocDevice(static_cast<uint32_t>(block_size), kDeviceOutputFlags));
    if (block == nullptr) return QX_DNN_STATUS_NO_MEMORY;
    e->qxm_exec_output_internal_alloc_ = block;
    e->internal_block_size_ = static_cast<uint32_t>(block_size);
  }

  for (size_t m = 0; m < info->output_features.size(); ++m) {
    const QxmModelOutputFeatureInfo& feature = info->output_features[m];
    auto graph_output = output_regions_.find(feature.tensor_name);
    // Graph outputs are written directly into the caller's region, which InitializeOutputContext
    // fills for each run.
    if (output_shapes.count(feature.tensor_name) != 0 && graph_output != output_regions_.end()) {
      e->out_regions_.push_back(&graph_output->second);
      continue;
    }
    if (block == nullptr) {
      VANTO_LOG(LS_ERROR) << "node[" << node.name() << "] tensor[" << feature.tensor_name
                          << "] has no output memory";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    const int32_t status =
        PrepareInternalOutput(node, feature, block + offsets[m],
                              stem_prefix + "-output-" + std::to_string(m), e);
    if (status != 0) return status;
  }

  // The scratch arrays are sized once here, so RunOpuSegment and RunOpuStart fill them in place
  // and the data pointers they pass stay stable.
  e->batch_counts_.resize(e->opu_inputs_.size());
  e->batch_infos_.resize(e->opu_inputs_.size());
  e->output_spaces_.resize(e->out_regions_.size());
  return 0;
}

// The copy shares the graph, the model and the operator objects, gets its own memory plan copy,
// and prepares its own buffers. A failed memory plan copy is reported through prepare_status_, and
// the copy is still returned.
std::shared_ptr<ExecPlan> QXMExecPlan::CopyNew(Engine* engine) {
  auto copy = std::make_shared<QXMExecPlan>(graph_, engine, model_);
  copy->layers_ = layers_;
  copy->mem_plan_ = mem_plan_ != nullptr ? mem_plan_->CopyNew() : nullptr;
  if (copy->mem_plan_ == nullptr) {
    VANTO_LOG(LS_ERROR) << "memory plan copy failed";
    copy->prepare_status_ = QX_DNN_STATUS_NO_MEMORY;
    return copy;
  }
  copy->prepare_status_ = copy->PrepareExecInfo();
  return copy;
}

// Resets the state of one run and destroys the run instance if an accelerator segment was left in
// flight.
int32_t QXMExecPlan::CleanContext() {
  done_ = false;
  funccalls_ = nullptr;
  funccall_num_ = 0;
  cur_segment_index_ = -1;
  opu_start_time_ = 0;
  if (opu_running_) {
    const int status = Ri().destroy(ri_id());
    // A failed start may already have destroyed the instance: a free id
    // leaves nothing to destroy.
    if (status != 0 && status != qxrtErrorRiIsNotInUse) return QxrtFailed(status);
  }
  opu_running_ = false;
  return 0;
}

// Returns the current value of funccalls_ and the address of funccall_num_, so a caller reading
// through that address sees later counts; null for any other key.
void* QXMExecPlan::GetExtendInfo(const std::string& key) {
  if (key == kFuncCallBuffer) return funccalls_;
  if (key == kFuncCallBufferNum) return &funccall_num_;
  return nullptr;
}

// input_infos is indexed in run_inputs_ order. An accelerator-fed info is stored in its slot, and
// a CPU input's tensor is re-pointed at the caller's feature_ptr. Only the pointer input_counts is
// kept, and RunOpuStart reads it during the run.
int32_t QXMExecPlan::InitializeContext(const qxrt_ri_input_info_t** input_infos,
                                       const uint32_t* input_counts,
                                       const qxrt_ri_config_t* config) {
  VANTO_LOG(LS_TRACE) << "Begin initialize context.";
  // A null array is accepted only when the model has no inputs.
  if (input_infos == nullptr && !run_inputs_.empty()) {
    VANTO_LOG(LS_ERROR) << "input infos is null";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (input_counts == nullptr || config == nullptr) {
    VANTO_LOG(LS_ERROR) << "input counts or config is null";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  for (size_t i = 0; i < run_inputs_.size(); ++i) {
    const qxrt_ri_input_info_t* info = input_infos[i];
    if (info == nullptr) {
      VANTO_LOG(LS_ERROR) << "input info " << i << " is null";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    if (run_inputs_[i].first != nullptr) {
      *run_inputs_[i].first = info;
      continue;
    }
    if (info->feature_ptr == 0) {
      VANTO_LOG(LS_ERROR) << "input " << i << " has no data";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    NDArray& tensor = *run_inputs_[i].second;
    void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(info->feature_ptr));
    // Re-pointing at the same memory keeps the storage (no allocation).
    if (tensor.chunk() == nullptr || tensor.chunk()->dptr != data) tensor.ResetPtr(data);
  }
  input_counts_ = input_counts;
  const int32_t status = InitializeOutputContext(config);
  if (status == 0) VANTO_LOG(LS_TRACE) << "Initialize context succeed.";
  return status;
}

int32_t QXMExecPlan::InitializeOutputContext(const qxrt_ri_config_t* config) {
  VANTO_LOG(LS_TRACE) << "Begin initialize ri config context.";
  if (config == nullptr) {
    VANTO_LOG(LS_ERROR) << "config is null";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // The whole config is copied, but the shown code reads only reserved_word from it later, in
  // RunOpuSegment.
  ri_config_ = *config;
  if (!run_outputs_.empty() && config->output_spaces == nullptr) {
    VANTO_LOG(LS_ERROR) << "config has no output spaces";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // Output spaces are indexed in run_outputs_ order, the order of the model's output features.
  for (size_t i = 0; i < run_outputs_.size(); ++i) {
    const qxrt_output_tensor_space_t& space = config->output_spaces[i];
    OneOutputRegion& region = *run_outputs_[i];
    region.one_output_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(space.address));
    region.one_output_size = space.size;
    region.feature_handle = space.feature_handle;
  }
  for (const auto& entry : run_cpu_outputs_) {
    NDArray& tensor = *entry.first;
    const OneOutputRegion& region = *entry.second;
    // For example, a float32 tensor of shape {4} needs 16 bytes, so a 12-byte region is rejected.
    const uint64_t need = static_cast<uint64_t>(tensor.Shape().ProdSize()) *
                          TypeSizeOf(tensor.dtype());
    if (region.one_output_ptr == nullptr || region.one_output_size < need) {
      VANTO_LOG(LS_ERROR) << "output region of " << region.one_output_size
                          << " bytes is smaller than its tensor (" << need << " bytes)";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    if (tensor.chunk() == nullptr || tensor.chunk()->dptr != region.one_output_ptr) {
      tensor.ResetPtr(region.one_output_ptr);
    }
  }
  VANTO_LOG(LS_TRACE) << "Initialize riconfig context finish.";
  return 0;
}

// True only for an accelerator segment whose outputs need work after completion: any segment of a
// debug model, or a node with internal outputs. CPU segments and out-of-range indexes give false.
bool QXMExecPlan::NeedsOutputPass(size_t segment_index) const {
  const std::vector<std::shared_ptr<Segment>>& segs = segments();
  if (segment_index >= segs.size() || segs[segment_index]->cpu != 0) return false;
  const QxmModelInfo* info = exec_infos_[segs[segment_index]->nodes[0]].model_info_;
  return model_->debug_model() || (info != nullptr && info->internal_output_size != 0);
}

// Outputs are converted before the instance is destroyed; a failed conversion returns early and
// leaves opu_running_ set, so CleanContext destroys the instance.
int32_t QXMExecPlan::FinishOpuSegment(size_t segment_index) {
  const Segment& segment = *segments()[segment_index];
  if (profiling_) {
    const Node& node = *graph_->nodes()[segment.nodes[0]];
    RecordTime("OPU_" + node.name(), ElapsedNs(opu_start_time_));
  }
  const int32_t status = ProcessQxmOutput(segment_index);
  if (status != 0) return status;
  const int destroyed = Ri().destroy(ri_id());
  if (destroyed != 0) return QxrtFailed(destroyed);
  opu_running_ = false;
  return 0;
}

// The caller calls Run again after each return until done() is true. While an instance is running,
// cont resumes it: pending function calls return control, unless the segment is the last one, and
// zero calls finish the segment. The loop then starts the following segments; CPU segments
// complete within the call, and an accelerator segment that reports calls ends the call. With no
// segments, last and cur_segment_index_ are both -1, so the first Run post-processes and
// completes.
int32_t QXMExecPlan::Run(uint32_t interrupt_num) {
  if (done_) return 0;
  const std::vector<std::shared_ptr<Segment>>& segs = segments();
  int64_t last = static_cast<int64_t>(segs.size()) - 1;
  const uint32_t ri = ri_id();
  bool check_done = false;

  if (opu_running_) {
    const int status = Ri().cont(&funccalls_, &funccall_num_, ri, interrupt_num);
    if (status != 0) return QxrtFailed(status);
    if (funccall_num_ != 0) {
      if (cur_segment_index_ != last) return 0;
      check_done = true;
    } else {
      const int32_t finished = FinishOpuSegment(static_cast<size_t>(cur_segment_index_));
      if (finished != 0) return finished;
    }
  }

  while (!check_done && cur_segment_index_ < last) {
    ++cur_segment_index_;
    const int32_t status = RunSegment(static_cast<size_t>(cur_segment_index_), interrupt_num);
    if (status != 0) return status;
    if (funccall_num_ != 0) {
      if (cur_segment_index_ != last) return 0;
      check_done = true;
      break;
    }
    last = static_cast<int64_t>(segs.size()) - 1;
  }

  if (!check_done) {
    // Reached with a lower index only when the loop did not run; at the last segment with no
    // pending calls, the run finishes here.
    if (cur_segment_index_ != last) return 0;
    opu_running_ = false;
    const int32_t status = PostProcessAfterExec();
    if (status == 0) done_ = true;
    return status;
  }

  uint8_t done = 0;
  const int status = Ri().is_done(&done, ri);
  if (status != 0) return QxrtFailed(status);
  // Outputs of a last accelerator segment that need processing (internal
  // outputs, debug files) are handled by one more Run with zero calls.
  done_ = done != 0 && !NeedsOutputPass(static_cast<size_t>(cur_segment_index_));
  return 0;
}

int32_t QXMExecPlan::RunSegment(size_t segment_index, uint32_t interrupt_num) {
  return segments()[segment_index]->cpu != 0 ? RunCpuSegment(segment_index)
                                             : RunOpuSegment(segment_index, interrupt_num);
}

int32_t QXMExecPlan::RunCpuSegment(size_t segment_index) {
  VANTO_LOG(LS_TRACE) << "RunCpuSegment segment_index=" << segment_index << " begin ...";
  // A CPU segment runs with no run instance in flight.
  opu_running_ = false;
  Segment& segment = *segments()[segment_index];
  const std::vector<std::shared_ptr<Node>>& nodes = graph_->nodes();
  const int64_t t0 = NowNs();
  for (uint64_t k : segment.nodes) {
    NodeEexcInfo& e = exec_infos_[k];
    Layer& layer = *layers_[k];
    const Node& node = *nodes[k];
    VANTO_LOG(LS_TRACE) << "layer: " << layer.GetType() << ", node: " << node.name()
                        << " start!";
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<NDArray*>& tensors = pass == 0 ? e.inputs_ : e.outputs_;
      const std::vector<ShapeType*>& shapes = pass == 0 ? e.input_shapes_ : e.output_shapes_;
      for (size_t j = 0; j < tensors.size(); ++j) {
        // Each bound tensor is re-viewed with its planned shape and dtype, and the view is
        // assigned into the same NDArray object, so the pointers kept in the exec info stay valid.
        NDArray view = tensors[j]->AsArray(shapes[j]->shape_, shapes[j]->dtype_);
        if (!view.HasChunk()) {
          VANTO_LOG(LS_ERROR) << "node " << node.name() << ": tensor " << j
                              << " cannot take its planned shape";
          return QX_DNN_STATUS_TASK_FAILED;
        }
        *tensors[j] = std::move(view);
      }
    }
    const int64_t t1 = profiling_ ? NowNs() : 0;
    if (layer.Forward(e.inputs_, e.outputs_, nullptr) != 0) {
      VANTO_LOG(LS_ERROR) << layer.GetType() << " forward failed.";
      return QX_DNN_STATUS_TASK_FAILED;
    }
    if (profiling_) RecordTime(node.op_type() + "_" + node.name(), ElapsedNs(t1));
    // Dumps run after Forward, so the files hold the inputs and outputs as they are once the layer
    // has run.
    for (const auto& dump : e.input_dumps_) dump();
    for (const auto& dump : e.output_dumps_) dump();
    VANTO_LOG(LS_TRACE) << "layer: " << layer.GetType() << ", node: " << node.name() << " end!";
  }
  // Updates the segment's execution estimate with the time of the whole segment, not of each
  // layer.
  UpdateEstimate(segment.execute_us, ElapsedNs(t0));
  VANTO_LOG(LS_TRACE) << "RunCpuSegment segment_index=" << segment_index << " end.";
  return 0;
}

int32_t QXMExecPlan::RunOpuSegment(size_t segment_index, uint32_t interrupt_num) {
  VANTO_LOG(LS_TRACE) << "RunOpuSegment segment_index=" << segment_index << " begin ...";
  NodeEexcInfo& e = exec_infos_[segments()[segment_index]->nodes[0]];
  // A fresh config is built for each start: the interface version, the caller's reserved_word, and
  // one output space per region of the node.
  qxrt_ri_config_t config = {};
  config.version = kRiConfigVersion;
  config.reserved_word = ri_config_.reserved_word;
  for (size_t m = 0; m < e.out_regions_.size(); ++m) {
    const OneOutputRegion& region = *e.out_regions_[m];
    qxrt_output_tensor_space_t& space = e.output_spaces_[m];
    space = qxrt_output_tensor_space_t();
    space.address = reinterpret_cast<uintptr_t>(region.one_output_ptr);
    space.size = region.one_output_size;
    space.feature_handle = region.feature_handle;
  }
  config.output_spaces = e.output_spaces_.empty() ? nullptr : e.output_spaces_.data();
  const int32_t status = RunOpuStart(&config, segment_index, interrupt_num);
  if (status == 0) {
    VANTO_LOG(LS_TRACE) << "RunOpuSegment segment_index=" << segment_index << " end";
  }
  return status;
}

int32_t QXMExecPlan::RunOpuStart(const qxrt_ri_config_t* config, size_t segment_index,
                                 uint32_t interrupt_num) {
  VANTO_LOG(LS_TRACE) << "Run Opu Start";
  Segment& segment = *segments()[segment_index];
  const uint64_t node_index = segment.nodes[0];
  NodeEexcInfo& e = exec_infos_[node_index];
  const QxmModelInfo& info = *e.model_info_;
  // Infos and counts in compiled input order. A direct input takes the
  // caller's count of its graph input (at most aligned N after segment 0); a
  // converted input has aligned N plan records.
  for (size_t i = 0; i < e.opu_inputs_.size(); ++i) {
    const OpuInputBinding& binding = e.opu_inputs_[i];
    if (binding.slot != nullptr) {
      const uint32_t count = input_counts_[binding.count_index];
      // For example, with a caller count of 8 and aligned N of 4, segment 0 passes 8 and any later
      // segment passes 4.
      e.batch_counts_[i] = cur_segment_index_ == 0 ? count : std::min(binding.aligned_n, count);
      e.batch_infos_[i] = *binding.slot;
    } else {
      e.batch_counts_[i] = binding.aligned_n;
      e.batch_infos_[i] = binding.records;
    }
  }
  const int64_t t0 = NowNs();
  for (const auto& convert : e.input_converts_) {
    const int status = convert();
    // The first failed conversion returns its status before the instance is started.
    if (status != 0) return status;
  }
  if (!e.input_converts_.empty()) {
    const uint64_t elapsed = ElapsedNs(t0);
    UpdateEstimate(segment.input_convert_us, elapsed);
    if (profiling_) {
      RecordTime(graph_->nodes()[node_index]->name() + "_input_layout_convert", elapsed);
    }
  }
  for (const auto& dump : e.input_dumps_) dump();
  // Set before batch_start, so a failed start still leaves CleanContext to destroy the instance.
  opu_running_ = true;
  if (profiling_) opu_start_time_ = NowNs();
  const int status = Ri().batch_start(&funccalls_, &funccall_num_, info.model_handle,
                                      e.batch_infos_.data(), e.batch_counts_.data(), config,
                                      ri_id(), interrupt_num);
  if (status != 0) return QxrtFailed(status);
  return 0;
}

int32_t QXMExecPlan::ProcessQxmOutput(size_t segment_index) {
  Segment& segment = *segments()[segment_index];
  const uint64_t node_index = segment.nodes[0];
  NodeEexcInfo& e = exec_infos_[node_index];
  // Only nodes with internal outputs and an allocated block have anything to convert.
  if (e.model_info_ == nullptr || e.model_info_->internal_output_size == 0 ||
      e.qxm_exec_output_internal_alloc_ == nullptr) {
    return 0;
  }
  const int64_t t0 = NowNs();
  // Invalidates the whole block so the host reads what the device wrote, before any conversion.
  opu_mem_cache_flush(e.qxm_exec_output_internal_alloc_, e.internal_block_size_, kInvalidate);
  for (const auto& convert : e.output_converts_) {
    const int status = convert();
    if (status != 0) return status;
  }
  const uint64_t elapsed = ElapsedNs(t0);
  UpdateEstimate(segment.output_convert_us, elapsed);
  if (profiling_) {
    RecordTime(graph_->nodes()[node_index]->name() + "_output_layout_convert", elapsed);
  }
  for (const auto& dump : e.output_dumps_) dump();
  return 0;
}

int32_t QXMExecPlan::PostProcessAfterExec() {
  return model_->debug_model() ? ProcessDebugModelOutput() : 0;
}

// Writes one file for each debug output that has a mapped convolution name. The path is the dump
// path plus that name plus "_float.bin" for F16, F32 and F64 tensors, or "_quanti.bin" otherwise.
// Each file holds four int32 values in N, C, H, W order, taken from the valid shape, followed by
// the raw region bytes. The first output that fails stops the loop.
int32_t QXMExecPlan::ProcessDebugModelOutput() {
  const Configuration* config = Configuration::GetInstance();
  for (const std::shared_ptr<OutputFeature>& output : model_->all_output_features()) {
    if (!output->is_debug) continue;
    const std::string conv = config->GetAccordingConvNameByOutput(output->name);
    if (conv.empty()) continue;
    const std::string path = config->GetIntermediateOutputDumpPath() + conv +
                             (IsFloatTensorType(output->properties.tensorType) ? "_float.bin"
                                                                                : "_quanti.bin");
    const qxDNNTensorProperties& properties = output->properties;
    const int32_t* valid = properties.validShape.dimensions;
    const bool nhwc = properties.tensorLayout == QX_DNN_LAYOUT_NHWC;
    // NHWC dimensions are reordered: a valid shape {1, 8, 8, 3} gives the header {1, 3, 8, 8}.
    const int32_t header[4] = {valid[0], nhwc ? valid[3] : valid[1], nhwc ? valid[1] : valid[2],
                               nhwc ? valid[2] : valid[3]};
    const OneOutputRegion& region = output_regions_[output->name];

    // The lock is held from open to close, so concurrent engines writing the same path do not
    // interleave.
    std::lock_guard<std::mutex> lock(DebugFileMutex());
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "dump intermediate output: file path[" << path << "] open failed!";
      return QX_DNN_STATUS_FILE_OPEN_FAILED;
    }
    if (region.one_output_ptr != nullptr) {
      opu_mem_cache_flush(region.one_output_ptr, region.one_output_size, kInvalidate);
    }
    bool written = fwrite(header, sizeof(header), 1, file) == 1;
    if (written && region.one_output_size != 0) {
      written = region.one_output_ptr != nullptr &&
                fwrite(region.one_output_ptr, region.one_output_size, 1, file) == 1;
    }
    // fclose is always called, and a failed close also counts as a failed write.
    written = fclose(file) == 0 && written;
    if (!written) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "dump intermediate output: file path[" << path << "] write failed!";
      return QX_DNN_STATUS_FILE_OPEN_FAILED;
    }
  }
  return 0;
}

}  // namespace dnn
}  // namespace vanto
