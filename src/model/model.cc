/*
 * Builds a loaded model's public view in a fixed order. Init has the subclass construct the graph,
 * lets the analyst read the compiled models, and runs a pass that lets Dequantize consumers read
 * padded accelerator outputs directly. It then turns each graph input and output into a feature
 * record, creates the executor, and derives the stage count and segment flag. Accelerator-node
 * features come from the compiled model's records; CPU-node features come from the graph's shapes,
 * folded to four dimensions. Any extent or byte size above INT32_MAX is refused. HybridModel
 * resolves an IR graph and loads the compiled binary embedded in it, while QxmModel builds from a
 * handle it is given.
 */
#include "model/model.h"

#include <climits>
#include <unordered_map>

#include "engine/executor.h"
#include "model/graph.h"
#include "model/qxrt_check.h"
#include "model_ir.pb.h"
#include "util/tensor_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

// Compared against node op types; the debug mark is matched as a substring of an output name, and
// the endian attribute is written onto Dequantize consumers by OptimizePass.
constexpr char kOpuOpType[] = "OPU";
constexpr char kDequantizeOpType[] = "Dequantize";
constexpr char kDebugOutputMark[] = "FOR_ADDITION_OUTPUT";
constexpr char kDequantEndianAttr[] = "dquant_remove_padding_endian";

// A four-dimensional shape with its extents in 64 bits, before the checks
// that let it into the int32 fields of the public record.
struct Dims4 {
  // Kept in 64 bits so that extents and their products can be checked before they are narrowed.
  uint64_t d[4];
};

// a * b saturating at UINT64_MAX.
uint64_t MulSat(uint64_t a, uint64_t b) {
  // Example: a = 2^33, b = 2^32 gives a > UINT64_MAX / b, so the result is UINT64_MAX instead of a
  // wrapped value; b = 0 gives 0.
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

bool FitsInt32(uint64_t v) { return v <= static_cast<uint64_t>(INT32_MAX); }

// Refuses a feature whose shape or byte size does not fit the public record.
int CheckFeatureSize(const std::string& name, const Dims4& dims, uint64_t byte_size) {
  // The byte size can fail alone: four small extents with a 3,000,000,000-byte size are refused.
  bool fits = FitsInt32(byte_size);
  for (uint64_t e : dims.d) fits = fits && FitsInt32(e);
  if (fits) return 0;
  VANTO_LOG(LS_ERROR) << "The model feature[name=" << name << "] size is too large!";
  return QX_DNN_STATUS_BAD_MODEL;
}

// The record is zeroed first, so dimension slots past the fourth are cleared; numDimensions is
// always 4.
void SetShape(qxDNNTensorShape* shape, const Dims4& dims) {
  *shape = {};
  for (int i = 0; i < 4; ++i) shape->dimensions[i] = static_cast<int32_t>(dims.d[i]);
  shape->numDimensions = 4;
}

// Compiled dimensions N, H, W, C placed by layout: [N, C, H, W] for NCHW.
Dims4 PlaceByLayout(const qxrt_dimension_t& d, int layout) {
  // Any layout other than NCHW is placed as NHWC.
  if (layout == QX_DNN_LAYOUT_NCHW) return {{d.n, d.c, d.h, d.w}};
  return {{d.n, d.h, d.w, d.c}};
}

// Positions of H, W and C in a placed shape.
struct HwcIndex {
  int h, w, c;
};
// Example: NCHW puts H at index 2, W at 3 and C at 1.
HwcIndex HwcOf(int layout) {
  if (layout == QX_DNN_LAYOUT_NCHW) return {2, 3, 1};
  return {1, 2, 3};
}

// The four-dimensional form of a CPU tensor shape: extra outer dimensions
// folded into the first, missing ones 1.
Dims4 FoldShape(const TShape& s) {
  // Example: [2, 3, 5, 7, 11] folds its first two extents into 6 and gives {6, 5, 7, 11}; [5, 7]
  // becomes {5, 7, 1, 1}, and an empty shape becomes {1, 1, 1, 1}.
  Dims4 out{{1, 1, 1, 1}};
  const uint32_t n = s.ndim();
  if (n > 4) {
    uint64_t first = 1;
    for (uint32_t i = 0; i + 3 < n; ++i) {
      // Saturate: anything above INT32_MAX is refused anyway.
      first = MulSat(first, s[i]);
    }
    out.d[0] = first;
    for (int i = 1; i < 4; ++i) out.d[i] = s[n - 4 + i];
  } else {
    for (uint32_t i = 0; i < n; ++i) out.d[i] = s[i];
  }
  return out;
}

// Product of the four extents times the element size; UINT64_MAX when it
// overflows.
uint64_t ByteSize(const Dims4& dims, uint64_t element_size) {
  // A zero extent makes the size 0, which FillCpuOutput refuses.
  uint64_t size = element_size;
  for (uint64_t e : dims.d) size = MulSat(size, e);
  return size;
}

// Type 1 selects shifts, type 2 scales, and any other value clears both; the properties point at
// the record's arrays rather than copying them.
template <typename Record>
void SetQuantization(qxDNNTensorProperties* p, const Record& r) {
  p->shift = {};
  p->scale = {};
  p->quantiType = 0;
  if (r.quanti_type == 1) {
    p->shift.shiftNumber = static_cast<int32_t>(r.quanti_value_number);
    p->shift.shiftValues = const_cast<uint8_t*>(r.shift_values);
    p->quantiType = 1;
  } else if (r.quanti_type == 2) {
    p->scale.scaleNumber = static_cast<int32_t>(r.quanti_value_number);
    p->scale.scaleValues = const_cast<float*>(r.scale_values);
    p->quantiType = 2;
  }
}

// The record bound to `name`: the only one whatever its name, else the first
// whose tensor name equals it; null when none.
template <typename Record>
const Record* FindBound(const std::vector<Record>& records, const std::string& name) {
  // A single record is bound even when its tensor name differs from the feature's.
  if (records.size() == 1) return &records[0];
  for (const auto& r : records) {
    if (r.tensor_name == name) return &r;
  }
  return nullptr;
}

// The text of a string attribute, or `fallback`.
std::string StringAttr(const Node& node, const char* name, const char* fallback) {
  std::string text = fallback;
  node.attribute().GetValue(&text, name);
  return text;
}

// The data format a Dequantize operator reads its input in: "axis" 1 is
// NCHW, 3 NHWC, anything else (default 0) defers to "data_format".
std::string DequantizeFormat(const Node& node) {
  int axis = 0;
  node.attribute().GetValue(&axis, "axis");
  if (axis == 1) return "NCHW";
  if (axis == 3) return "NHWC";
  return StringAttr(node, "data_format", "NCHW");
}

const ShapeType& ShapeOf(const ShapeTypeMap& shapes, const std::string& name) {
  // The static empty value gives a lasting reference when the name is absent or maps to null.
  static const ShapeType kEmpty;
  auto it = shapes.find(name);
  return it == shapes.end() || it->second == nullptr ? kEmpty : *it->second;
}

}  // namespace

// ---- Model ------------------------------------------------------------------

Model::Model() : analyst_(std::make_unique<QxmModelAnalyst>()) { MarkHandleClass(kHandleClass); }

Model::~Model() {
  analyst_.reset();
  all_output_features_.clear();
  output_features_.clear();
  input_features_.clear();
  executor_.reset();
  graph_.reset();
}

int Model::Init() {
  graph_ = std::make_shared<Graph>();
  int status = ConstructGraph();
  if (status != 0) return status;
  // A HybridModel sets qxm_handle_ inside ConstructGraph, so the analysis can only run after it.
  status = analyst_->AnalyzeQxmModel(graph_, qxm_handle_);
  if (status != 0) return status;
  status = OptimizePass();
  if (status != 0) return status;
  status = AnalyzeGraphFeatureInfo();
  if (status != 0) return status;
  // The executor receives this model and an all-zero SessionOption, after the features it reads
  // have been built.
  executor_ = std::make_shared<Executor>(this, SessionOption());
  status = executor_->Init();
  if (status != 0) return status;
  // Reads the stage regions that AnalyzeGraphFeatureInfo filled in.
  status = AnalyzeModelInfo();
  if (status != 0) return status;
  VANTO_LOG(LS_TRACE) << "Model init finished";
  return 0;
}

const std::string& Model::GetModelName() const {
  static const std::string kNoName;
  // Before Init has created the graph, the name is a static empty string.
  return graph_ ? graph_->name() : kNoName;
}

int32_t Model::GetEstimateLatency() const {
  if (!executor_) return 0;
  // 0 until Init has created the executor.
  return static_cast<int32_t>(executor_->SumSegmentEstimates());
}

bool Model::IsDualCore() const {
  if (!graph_) return false;
  for (const auto& node : graph_->nodes()) {
    // Only the first accelerator node is consulted; the loop returns on it.
    if (node->op_type() != kOpuOpType) continue;
    const QxmModelInfo* info = analyst_->Find(node->name());
    return info != nullptr && info->dual_core;
  }
  return false;
}

// ---- Optimisation pass ----------------------------------------------------------

int Model::OptimizePass() {
  VANTO_LOG(LS_TRACE) << "OptimizePass begin ...";
  // For each native-layout output of each accelerator node, decides whether its padding can be
  // left for the Dequantize consumers to handle.
  for (const auto& opu : graph_->nodes()) {
    if (opu->op_type() != kOpuOpType) continue;
    QxmModelInfo* info = analyst_->Find(opu->name());
    if (info == nullptr) continue;
    for (auto& out : info->output_features) {
      if (out.layout != NHWC_NATIVE && out.layout != NCHW_NATIVE) continue;
      // Every consumer must be a Dequantize node; the first other consumer
      // ends the walk.
      std::vector<Node*> consumers;
      bool all_dequantize = true;
      // A consumer is any node whose input list names the tensor.
      for (const auto& node : graph_->nodes()) {
        const auto& ins = node->inputs();
        if (std::find(ins.begin(), ins.end(), out.tensor_name) == ins.end()) continue;
        if (node->op_type() != kDequantizeOpType) {
          all_dequantize = false;
          break;
        }
        consumers.push_back(node.get());
      }
      // A tensor with no consumer, such as one that is only a graph output, keeps its padding
      // removal.
      if (!all_dequantize || consumers.empty()) continue;
      // The tensor's shape becomes the aligned shape: without a value info
      // there is nothing to plan the padded buffer from.
      auto shape = graph_->value_infos().find(out.tensor_name);
      if (shape == graph_->value_infos().end() || shape->second == nullptr) continue;
      // The operator reads the padded data in its own data format: it must be
      // the accelerator output's layout, or the elements arrive misordered.
      const char* layout_format = out.layout == NCHW_NATIVE ? "NCHW" : "NHWC";
      bool formats_match = true;
      for (Node* node : consumers) {
        formats_match = formats_match && DequantizeFormat(*node) == layout_format;
      }
      if (!formats_match) {
        VANTO_LOG(LS_TRACE) << "opu node[" << opu->name() << ", " << out.layout
                            << "]  keep remove padding: Dequantize data format differs.";
        continue;
      }
      VANTO_LOG(LS_TRACE) << "opu node[" << opu->name() << ", " << out.layout
                          << "]  skip remove padding.";
      out.skip_remove_padding = true;
      // 2 tells the operator the data is big-endian, 1 little-endian.
      for (Node* node : consumers) node->SetAttribute(kDequantEndianAttr, out.big_endian ? 2 : 1);
      const qxrt_dimension_t& a = out.aligned_dims;
      auto aligned = std::make_shared<ShapeType>(*shape->second);
      // Same order as PlaceByLayout uses for that layout.
      aligned->shape_ =
          out.layout == NCHW_NATIVE ? TShape{a.n, a.c, a.h, a.w} : TShape{a.n, a.h, a.w, a.c};
      // A modified copy replaces the entry, so the previous ShapeType object is left as it was.
      graph_->SetValueInfo(out.tensor_name, std::move(aligned));
    }
  }
  VANTO_LOG(LS_TRACE) << "OptimizePass finished.";
  return 0;
}

// ---- Features -------------------------------------------------------------------

int Model::GetCpuFeatureDataType(int type_flag) {
  // An unknown flag yields 0, while kUnused maps to QX_DNN_TENSOR_TYPE_MAX.
  static const std::unordered_map<int, int> kCpuFeatureDataTypeTable = {
      {kFloat32, QX_DNN_TENSOR_TYPE_F32}, {kFloat64, QX_DNN_TENSOR_TYPE_F64},
      {kFloat16, QX_DNN_TENSOR_TYPE_F16}, {kUint8, QX_DNN_TENSOR_TYPE_U8},
      {kInt32, QX_DNN_TENSOR_TYPE_S32},   {kInt8, QX_DNN_TENSOR_TYPE_S8},
      {kUint64, QX_DNN_TENSOR_TYPE_U64},  {kInt64, QX_DNN_TENSOR_TYPE_S64},
      {kUint32, QX_DNN_TENSOR_TYPE_U32},  {kUnused, QX_DNN_TENSOR_TYPE_MAX},
  };
  auto it = kCpuFeatureDataTypeTable.find(type_flag);
  return it == kCpuFeatureDataTypeTable.end() ? 0 : it->second;
}

int Model::GetOpuFeatureDataType(qxrt_element_type_t element_type) {
  static const std::unordered_map<int, int> kOpuFeatureDataTypeTable = {
      {QXRT_ELEMENT_UINT4, QX_DNN_TENSOR_TYPE_U4},
      {QXRT_ELEMENT_UINT8, QX_DNN_TENSOR_TYPE_U8},
      {QXRT_ELEMENT_UINT16, QX_DNN_TENSOR_TYPE_U16},
      {QXRT_ELEMENT_UINT32, QX_DNN_TENSOR_TYPE_U32},
      {QXRT_ELEMENT_UINT64, QX_DNN_TENSOR_TYPE_U64},
      {QXRT_ELEMENT_INT8, QX_DNN_TENSOR_TYPE_S8},
      {QXRT_ELEMENT_INT16, QX_DNN_TENSOR_TYPE_S16},
      {QXRT_ELEMENT_INT32, QX_DNN_TENSOR_TYPE_S32},
      {QXRT_ELEMENT_INT64, QX_DNN_TENSOR_TYPE_S64},
      {QXRT_ELEMENT_FLOAT32, QX_DNN_TENSOR_TYPE_F32},
      {QXRT_ELEMENT_FLOAT64, QX_DNN_TENSOR_TYPE_F64},
  };
  auto it = kOpuFeatureDataTypeTable.find(element_type);
  // An unknown element type yields QX_DNN_TENSOR_TYPE_MAX, unlike the CPU table's 0.
  return it == kOpuFeatureDataTypeTable.end() ? QX_DNN_TENSOR_TYPE_MAX : it->second;
}

int Model::GetInputFeatureLayout(int data_type, qxrt_layout_type_t layout) {
  // Y, NV12 and NV12_SEPARATE images are NCHW; unsigned, so negative codes
  // count as large.
  if (static_cast<uint32_t>(data_type) <= QX_DNN_IMG_TYPE_NV12_SEPARATE) return QX_DNN_LAYOUT_NCHW;
  return static_cast<int>(layout);
}

int Model::GetOutputFeatureLayout(qxrt_layout_type_t layout) { return static_cast<int>(layout); }

int Model::FillOpuInput(InputFeature* f, const std::string& node_name) {
  // Fills an input from the compiled model's record bound to it; fails with
  // QX_DNN_STATUS_BAD_MODEL when the node has no such record.
  f->from_opu = true;
  const QxmModelInfo* info = analyst_->Find(node_name);
  const QxmModelInputFeatureInfo* r =
      info == nullptr ? nullptr : FindBound(info->input_features, f->name);
  if (r == nullptr) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "can not find according qxm node input feature for graph input with same name";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  f->input_source = r->input_source;
  f->aligned_byte_size = r->aligned_byte_size;
  f->pyramid_stride = r->pyramid_stride;
  f->big_endian = r->big_endian;
  f->feature_handle = r->feature_handle;
  f->description = r->description;
  for (const qxrt_roi_t& roi : r->stage_rois) {
    // Regions are stored with inclusive right and bottom edges, computed in 64 bits: start_w 10
    // and size_w 20 give right 29.
    const int64_t right = int64_t{roi.start_w} + roi.size_w - 1;
    const int64_t bottom = int64_t{roi.start_h} + roi.size_h - 1;
    f->stage_rois.push_back(
        {roi.start_w, roi.start_h, static_cast<int32_t>(right), static_cast<int32_t>(bottom)});
  }
  qxDNNTensorProperties& p = f->properties;
  // When the graph lists input layouts, AnalyzeGraphFeatureInfo has already set the layout and it
  // is kept.
  if (graph_->input_layouts().empty()) {
    p.tensorLayout = GetInputFeatureLayout(p.tensorType, r->layout);
  }
  SetQuantization(&p, *r);
  Dims4 valid = PlaceByLayout(r->valid_dims, p.tensorLayout);
  Dims4 aligned = PlaceByLayout(r->aligned_dims, p.tensorLayout);
  uint64_t byte_size = r->aligned_byte_size;
  // Non-DDR inputs are sized as images from N, H and W: Y takes one byte per pixel with C = 1, and
  // other types take 3/2 bytes per pixel with C = 3. Example: 1 x 4 x 6 gives 24 bytes for Y, 36
  // otherwise.
  if (f->input_source != QXRT_INPUT_SOURCE_DDR) {
    const HwcIndex at = HwcOf(p.tensorLayout);
    const uint64_t pixels = MulSat(MulSat(aligned.d[0], aligned.d[at.h]), aligned.d[at.w]);
    if (p.tensorType == QX_DNN_IMG_TYPE_Y) {
      byte_size = pixels;
      aligned.d[at.c] = 1;
    } else {
      byte_size = MulSat(pixels, 3) / 2;
      aligned.d[at.c] = 3;
    }
  }
  // Both the valid and aligned shapes must fit with the same byte size.
  const int status = CheckFeatureSize(f->name, valid, byte_size);
  if (status != 0) return status;
  if (CheckFeatureSize(f->name, aligned, byte_size) != 0) return QX_DNN_STATUS_BAD_MODEL;
  SetShape(&p.validShape, valid);
  SetShape(&p.alignedShape, aligned);
  p.alignedByteSize = static_cast<int32_t>(byte_size);
  VANTO_LOG(LS_TRACE) << "The model input feature[name=" << f->name
                      << "] is for qxm op, and its dim[NHWC] is " << r->valid_dims.n << "*"
                      << r->valid_dims.h << "*" << r->valid_dims.w << "*" << r->valid_dims.c << ".";
  return 0;
}

int Model::FillCpuInput(InputFeature* f, bool nchw) {
  // A name missing from the input shapes gets the empty ShapeType.
  const ShapeType& s = ShapeOf(graph_->input_shapes(), f->name);
  f->big_endian = false;
  f->from_opu = false;
  f->input_source = QXRT_INPUT_SOURCE_DDR;
  f->pyramid_stride = 0;
  qxDNNTensorProperties& p = f->properties;
  p.shift = {};
  p.scale = {};
  p.quantiType = 0;
  VANTO_LOG(LS_TRACE) << "The model input feature[name=" << f->name
                      << "] is for cpu op, and its dim size is" << s.shape_.ndim() << ".";
  const Dims4 dims = FoldShape(s.shape_);
  const uint64_t byte_size = ByteSize(dims, TypeSizeOf(s.dtype_));
  const int status = CheckFeatureSize(f->name, dims, byte_size);
  if (status != 0) return status;
  // nchw comes from the consuming node's "input_data_format" and is applied only when the graph
  // gave no layouts.
  if (graph_->input_layouts().empty()) {
    p.tensorLayout = nchw ? QX_DNN_LAYOUT_NCHW : QX_DNN_LAYOUT_NHWC;
  }
  SetShape(&p.validShape, dims);
  p.alignedShape = p.validShape;
  p.alignedByteSize = static_cast<int32_t>(byte_size);
  f->aligned_byte_size = static_cast<uint32_t>(byte_size);
  const HwcIndex at = HwcOf(p.tensorLayout);
  // A CPU input has exactly one stage, covering the whole valid image. Example: NHWC 1 x 16 x 16 x
  // 3 gives {0, 0, 15, 15}.
  f->stage_rois.assign(
      1, qxDNNRoi{0, 0, p.validShape.dimensions[at.w] - 1, p.validShape.dimensions[at.h] - 1});
  return 0;
}

int Model::FillOpuOutput(OutputFeature* f, const std::string& node_name) {
  f->from_opu = true;
  const QxmModelInfo* info = analyst_->Find(node_name);
  const QxmModelOutputFeatureInfo* r =
      info == nullptr ? nullptr : FindBound(info->output_features, f->name);
  if (r == nullptr) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "can not find according qxm node output feature for graph  output with same name";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  qxDNNTensorProperties& p = f->properties;
  f->big_endian = r->big_endian;
  f->feature_handle = r->feature_handle;
  f->description = r->description;
  f->operator_type = r->operator_type;
  p.tensorType = GetOpuFeatureDataType(r->element_type);
  // The output layout comes straight from the compiled record; graph input layouts play no part
  // here.
  p.tensorLayout = GetOutputFeatureLayout(r->layout);
  const Dims4 valid = PlaceByLayout(r->valid_dims, p.tensorLayout);
  const Dims4 aligned = PlaceByLayout(r->aligned_dims, p.tensorLayout);
  // The record's own byte size is checked against both placed shapes.
  if (CheckFeatureSize(f->name, valid, r->aligned_byte_size) != 0 ||
      CheckFeatureSize(f->name, aligned, r->aligned_byte_size) != 0) {
    return QX_DNN_STATUS_BAD_MODEL;
  }
  f->aligned_byte_size = r->aligned_byte_size;
  p.alignedByteSize = static_cast<int32_t>(r->aligned_byte_size);
  SetShape(&p.validShape, valid);
  SetShape(&p.alignedShape, aligned);
  SetQuantization(&p, *r);
  return 0;
}

int Model::FillCpuOutput(OutputFeature* f, bool nchw) {
  const ShapeType& s = ShapeOf(graph_->output_shapes(), f->name);
  qxDNNTensorProperties& p = f->properties;
  f->big_endian = false;
  f->from_opu = false;
  p.shift = {};
  p.scale = {};
  p.quantiType = 0;
  p.tensorType = GetCpuFeatureDataType(s.dtype_);
  // A zero-dimension shape folds to [1, 1, 1, 1], so this only warns.
  if (s.shape_.ndim() == 0) {
    VANTO_LOG(LS_WARNING) << "The output feature[" << f->name
                          << "] shape is null, regard it as [1,1,1,1]";
  }
  const Dims4 dims = FoldShape(s.shape_);
  const uint64_t byte_size = ByteSize(dims, TypeSizeOf(s.dtype_));
  const int status = CheckFeatureSize(f->name, dims, byte_size);
  if (status != 0) return status;
  SetShape(&p.validShape, dims);
  p.tensorLayout = nchw ? QX_DNN_LAYOUT_NCHW : QX_DNN_LAYOUT_NHWC;
  p.alignedShape = p.validShape;
  p.alignedByteSize = static_cast<int32_t>(byte_size);
  // Checked after the properties are written; a shape such as [1, 0, 4, 4] has size 0 and fails
  // the model.
  if (byte_size == 0) {
    VANTO_LOG(LS_ERROR) << "Invalid model, Please check if the model output shape is correct! "
                           "The output tensor size is 0.";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  f->aligned_byte_size = static_cast<uint32_t>(byte_size);
  f->operator_type = 0;
  return 0;
}

int Model::AnalyzeGraphFeatureInfo() {
  VANTO_LOG(LS_TRACE) << "Begin to Build Graph Feature Info.";
  const Graph& g = *graph_;
  // The type and layout lists may be longer than the input list; the extra entries are ignored.
  const size_t input_count = g.input_names().size();
  if (g.input_data_types().size() < input_count) {
    VANTO_LOG(LS_ERROR) << "graph input data type number " << g.input_data_types().size()
                        << " is less than graph input number " << input_count;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  const bool has_layouts = !g.input_layouts().empty();
  if (has_layouts && g.input_layouts().size() < input_count) {
    VANTO_LOG(LS_ERROR) << "graph input layout number " << g.input_layouts().size()
                        << " is less than graph input number " << input_count;
    return QX_DNN_STATUS_BAD_MODEL;
  }

  // Raw pointers into the feature vectors, keyed by name; a repeated name maps to its last
  // feature.
  std::unordered_map<std::string, InputFeature*> inputs;
  for (size_t i = 0; i < input_count; ++i) {
    auto f = std::make_shared<InputFeature>();
    f->name = g.input_names()[i];
    f->properties.tensorType = g.input_data_types()[i];
    if (has_layouts) f->properties.tensorLayout = g.input_layouts()[i];
    inputs[f->name] = f.get();
    input_features_.push_back(std::move(f));
  }
  std::unordered_map<std::string, OutputFeature*> outputs;
  for (const auto& name : g.output_names()) {
    auto f = std::make_shared<OutputFeature>();
    f->name = name;
    // The mark may appear anywhere in the name, and one such output makes the whole model a debug
    // model.
    if (name.find(kDebugOutputMark) != std::string::npos) {
      VANTO_LOG(LS_TRACE) << "The model is debug model.";
      f->is_debug = true;
      debug_model_ = true;
    }
    outputs[f->name] = f.get();
    all_output_features_.push_back(std::move(f));
  }

  for (const auto& node : g.nodes()) {
    const bool opu = node->op_type() == kOpuOpType;
    bool input_nchw = true;
    // Without graph layouts and without the attribute, inputs default to NCHW.
    if (!has_layouts && node->attribute().Has("input_data_format")) {
      input_nchw = StringAttr(*node, "input_data_format", "NCHW") == "NCHW";
    }
    const bool output_nchw = StringAttr(*node, "output_data_format", "NCHW") == "NCHW";
    for (const auto& name : node->inputs()) {
      auto it = inputs.find(name);
      // An input is filled only once, by the first node in graph order that reads it; outputs are
      // refilled by every node that writes them.
      if (it == inputs.end() || it->second->analyzed) continue;
      const int status =
          opu ? FillOpuInput(it->second, node->name()) : FillCpuInput(it->second, input_nchw);
      if (status != 0) return status;
      it->second->analyzed = true;
    }
    for (const auto& name : node->outputs()) {
      auto it = outputs.find(name);
      if (it == outputs.end()) continue;
      const int status =
          opu ? FillOpuOutput(it->second, node->name()) : FillCpuOutput(it->second, output_nchw);
      if (status != 0) return status;
      it->second->analyzed = true;
    }
  }

  // Non-debug outputs keep graph order, and these indices are the ones GetOutputTensorProperties
  // accepts.
  output_features_.clear();
  for (const auto& f : all_output_features_) {
    if (!f->is_debug) output_features_.push_back(f);
  }
  VANTO_LOG(LS_TRACE) << "Build Graph Feature Info succeed.";
  return 0;
}

int Model::AnalyzeModelInfo() {
  VANTO_LOG(LS_TRACE) << "Begin to Analyze Graph Info.";
  // The stage count is the largest j + 1 over all inputs, where j is the first region covering the
  // whole valid image. Example: regions ending at (7, 7) and (15, 15) on a 16 x 16 input give 2.
  // An input with no covering region leaves the count unchanged.
  input_stage_number_ = 1;
  for (const auto& f : input_features_) {
    int height = 0;
    int width = 0;
    GetTensorHW(&f->properties.validShape, f->properties.tensorLayout, &height, &width);
    for (size_t j = 0; j < f->stage_rois.size(); ++j) {
      const qxDNNRoi& roi = f->stage_rois[j];
      if (int64_t{roi.right} == int64_t{width} - 1 && int64_t{roi.bottom} == int64_t{height} - 1) {
        if (input_stage_number_ < j + 1) input_stage_number_ = static_cast<uint32_t>(j + 1);
        break;
      }
    }
  }
  // One compiled model with several segments clears the flag; with no compiled models it stays
  // true.
  for (const auto& entry : analyst_->model_infos()) {
    if (!entry.second.one_segment) {
      one_segment_ = false;
      break;
    }
  }
  VANTO_LOG(LS_TRACE) << "Analyze Graph Info succeed.";
  return 0;
}

int Model::GetInputTensorProperties(size_t index, qxDNNTensorProperties* properties) const {
  if (index >= input_features_.size()) return QX_DNN_STATUS_BAD_ARGUMENT;
  *properties = input_features_[index]->properties;
  return 0;
}

int Model::GetOutputTensorProperties(size_t index, qxDNNTensorProperties* properties) const {
  if (index >= output_features_.size()) return QX_DNN_STATUS_BAD_ARGUMENT;
  *properties = output_features_[index]->properties;
  return 0;
}

int Model::GetStageRequiredRoi(size_t input_index, size_t stage_index, qxDNNRoi* roi) const {
  if (input_index >= input_features_.size()) {
    VANTO_LOG(LS_ERROR) << "input_index should be in the range [0, " << input_features_.size()
                        << ") , but given " << input_index;
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // The stage is checked against the model-wide count first, then against this input's own
  // regions.
  if (stage_index >= input_stage_number_) {
    VANTO_LOG(LS_ERROR) << "stage_index should be in the range [0, " << input_stage_number_
                        << ") , but given " << stage_index;
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // An input may record fewer stages than the model (a CPU-side input has one).
  const auto& rois = input_features_[input_index]->stage_rois;
  if (stage_index >= rois.size()) {
    VANTO_LOG(LS_ERROR) << "stage_index should be in the range [0, " << rois.size()
                        << ") , but given " << stage_index;
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  *roi = rois[stage_index];
  return 0;
}

// ---- QxmModel -------------------------------------------------------------------

QxmModel::QxmModel(qxrt_qxm_handle_t qxm, const char* name) : model_name_(name) {
  // The handle is only recorded here; the default destructor does not offload it.
  qxm_handle_ = qxm;
}

QxmModel::~QxmModel() = default;

int QxmModel::ConstructGraph() { return graph_->Construct(qxm_handle_, model_name_); }

// ---- HybridModel ----------------------------------------------------------------

HybridModel::HybridModel(const VANTREL_IR::GraphProto* graph_proto) : graph_proto_(graph_proto) {
  ptq_model_ = true;
}

HybridModel::~HybridModel() {
  // Only a handle that Resolve loaded is nonzero here.
  if (qxm_handle_ != 0) qxrtOffloadQXM(qxm_handle_);
}

int HybridModel::ConstructGraph() {
  const int status = Resolve(graph_proto_);
  // The pointer is used once and then dropped.
  graph_proto_ = nullptr;
  return status;
}

int HybridModel::Resolve(const VANTREL_IR::GraphProto* graph_proto) {
  VANTO_LOG(LS_TRACE) << "begin to resolve model.";
  const int status = graph_->Resolve(*graph_proto);
  if (status != 0) return status;
  // Builds the graph text only when trace output is enabled.
  if (rtc::LogMessage::Loggable(rtc::LS_TRACE)) {
    VANTO_LOG(LS_TRACE) << graph_->Str();
    VANTO_LOG(LS_TRACE) << "load [hybrid model][qxm data] begin.";
  }
  if (graph_->qxm_binary() == nullptr) {
    VANTO_LOG(LS_ERROR) << "hybrid model has no PACKED_QXM_MODEL tensor!";
    return -1;
  }
  // The string belongs to the IR message the loader holds (not const there);
  // it is emptied as soon as the runtime has its own copy.
  std::string& qxm = const_cast<std::string&>(*graph_->qxm_binary());
  // Empties and shrinks the embedded binary on every return below, success or failure.
  struct Release {
    std::string& s;
    ~Release() {
      s.clear();
      s.shrink_to_fit();
    }
  } release{qxm};
  // The binary is verified before loading; either failure returns -1 and leaves qxm_handle_ unset.
  int qxrt_status = qxrtInternalVerifyQXMWithSize(qxm.data(), qxm.size());
  if (QxrtFailed(qxrt_status)) return -1;
  qxrt_qxm_handle_t handle = 0;
  qxrt_status = qxrtLoadQXMFromAddr(&handle, qxm.data(), qxm.size());
  if (QxrtFailed(qxrt_status)) return -1;
  // Assigned only after a successful load, so the destructor offloads only a loaded model.
  qxm_handle_ = handle;
  VANTO_LOG(LS_TRACE) << "load [hybrid model][qxm data] success.";
  VANTO_LOG(LS_TRACE) << "resolve hybrid model finished.";
  return 0;
}

}  // namespace dnn
}  // namespace vanto
