// Writes compiled model files (qxm) for tests and examples.
//
// The writer knows the file format on its own: it shares no header, record
// type or constant with the runtime that reads the files, so a test that
// compares the runtime's answers with the writer's Layout checks the runtime
// against an independent description of the format.
//
// A file is described by a spec tree (QxmFile -> Model -> Feature, Segment ->
// Funccall, SegmentExt, FunccallExt, Register). Write() turns it into bytes and
// a Layout that gives the file position of every record, table, section and
// block it wrote. Every field has a typed member; `raw` pokes on each record
// overwrite any bytes afterwards (fields whose meaning belongs to the code that
// reads them, or deliberate damage).
#ifndef TESTING_MODEL_BUILDER_QXM_WRITER_H_
#define TESTING_MODEL_BUILDER_QXM_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxm_builder {

using Bytes = std::vector<uint8_t>;

// ---- Little-endian access to written bytes (any alignment) ----------------

template <typename T>
void Poke(Bytes& bytes, uint64_t pos, T value) {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) throw std::out_of_range("Poke");
  std::memcpy(bytes.data() + pos, &value, sizeof(T));
}
template <typename T>
T Peek(const Bytes& bytes, uint64_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) throw std::out_of_range("Peek");
  T value;
  std::memcpy(&value, bytes.data() + pos, sizeof(T));
  return value;
}

// ---- Field offsets of the records (relative to each record) ---------------

namespace hdr {  // header, relative to file offset 16
constexpr uint32_t kVersion = 0, kModelTable = 88, kFileSize = 92, kModelCount = 96, kTag = 104;
}
namespace ver {  // version record (88 bytes)
constexpr uint32_t kMajor = 0, kMinor = 4, kPatch = 8, kText = 12, kCompilerText = 44,
                   kCompilerMajor = 76, kCompilerMinor = 80, kCompilerPatch = 84, kSize = 88;
}
namespace mdl {  // model record
constexpr uint32_t kName = 128, kMarch = 132, kLength = 136, kInst = 164, kHwPerf = 168,
                   kInstLen = 172, kInstCrc = 176, kAux = 180, kAuxCrc = 184, kParam = 188,
                   kParamLen = 192, kParamCrc = 196, kExtra = 200, kExtraLen = 204, kExtraCrc = 208,
                   kExtraBlock = 212, kHandleTable = 216, kFeatureCount = 220, kFeatureTable = 224,
                   kSegmentTable = 232, kSegmentCount = 236, kFunccallTable = 240,
                   kFunccallCount = 244, kInputs = 272, kInputCount = 276, kOutputs = 280,
                   kOutputCount = 284, kIntermediate = 312, kHeap = 316, kField320 = 320,
                   kAuxLen = 324, kDescription = 344, kCoreNumber = 352, kPeNumber = 353,
                   kRefuse = 354, kExtraFlag = 355, kHwPerfFlag = 356, kExtMark = 357,
                   kVersion = 360, kBaseSize = 448, kExtBlock = 448, kExtSize = 1472;
}
namespace ext {  // extension block, relative to model record + 448
constexpr uint32_t kBegin = 0, kSize = 4, kSegExtTable = 8, kEnd = 1020, kBlockSize = 1024;
constexpr uint32_t kBeginMarker = 0x27182818u, kEndMarker = 0x31415926u;
}  // namespace ext
namespace seg {  // segment record (72 bytes)
constexpr uint32_t kModel = 4, kType = 8, kCoreMask = 12, kOpMajor = 13, kOpMinor = 14,
                   kOpPatch = 15, kSection16 = 16, kSection28 = 28, kSection32 = 32, kInputs = 40,
                   kOutputs = 44, kInputCount = 48, kOutputCount = 52, kFunccalls = 56,
                   kFunccallCount = 60, kParams = 64, kParamSize = 68, kSize = 72;
}
namespace fea {  // feature record (100 bytes)
constexpr uint32_t kName = 0, kIndex = 4, kModel = 8, kQuant = 12, kAligned = 16, kValid = 32,
                   kExtraPerBatch = 48, kElemType = 52, kLayout = 56, kSource = 60, kRegion = 64,
                   kDataOffset = 68, kField72 = 72, kField76 = 76, kField80 = 80, kOpType = 84,
                   kDynN = 88, kFlags = 92, kDescription = 96, kSize = 100;
}
namespace fc {  // function-call record (1208 bytes)
constexpr uint32_t kInsts = 0, kInstCount = 4, kInstLen = 8, kPatch = 12, kExtra = 16, kCore = 24,
                   kRoiFlag = 26, kInputIndex = 28, kWindow = 32, kTime = 48, kRegisters = 52,
                   kRegisterSize = 36, kRegisterCount = 32, kDynamic = 1204, kFlag1205 = 1205,
                   kBatchOffset = 1206, kSize = 1208;
}
namespace sext {  // segment extension record (260 bytes)
constexpr uint32_t kGroup = 8, kRois = 12, kRoiHandles = 16, kRoiCount = 20, kCallExts = 24,
                   kDynFlag = 28, kDynNIndex = 32, kDynUnit = 36, kDynMax = 40, kSize = 260;
}
namespace fext {  // per-call extension record (1024 bytes)
constexpr uint32_t kTimeBound = 8, kMinKept = 12, kFlag = 20, kSize = 1024;
}

// ---- Spec tree -------------------------------------------------------------

// A byte patch applied to a record after its fields were written.
struct RawPoke {
  uint32_t offset;
  Bytes bytes;
};
struct RawPokes {
  std::vector<RawPoke> pokes;
  template <typename T>
  void Set(uint32_t offset, T value) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    pokes.push_back({offset, std::move(b)});
  }
};

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  std::string text;           // written into 32 bytes (longer text is cut, no NUL)
  std::string compiler_text;  // likewise
  uint32_t compiler_major = 0, compiler_minor = 0, compiler_patch = 0;

  // A runtime version without compiler fields, text "%u.%u.%u".
  static Version Of(uint32_t major, uint32_t minor, uint32_t patch);
  // Presets: "3.13.27" (built with compiler 3.27.4), "3.7.0", "3.6.9",
  // "3.5.0", "3.3.0", "2.13.0".
  static Version Preset(const std::string& name);
};

// A run of entries of the model's feature-handle table.
struct Run {
  uint32_t first = 0;
  uint32_t count = 0;
};

// A 32-byte region of interest: starts N, H, W, C then sizes N, H, W, C.
struct Roi {
  std::array<int32_t, 4> start{};
  std::array<int32_t, 4> size{};
};

// A section's bytes. Models may share one section by holding the same pointer.
struct Section {
  Bytes bytes;
};
using SectionPtr = std::shared_ptr<Section>;
SectionPtr MakeSection(Bytes bytes);

enum class SectionKind { kInst = 0, kAux = 1, kParam = 2, kExtra = 3 };

// A reference from a segment field into one of the model's sections.
struct SectionRef {
  SectionKind kind = SectionKind::kParam;
  uint32_t offset = 0;  // inside the section
};

struct Register {  // 36 bytes
  uint32_t type = 0;
  uint32_t literal = 0;  // the operand (output index for OUTPUT_REGION)
  uint32_t sub_index = 0;
  uint32_t count = 0;
  uint32_t unit = 0;
  std::array<uint8_t, 16> rest{};
};

struct FunccallExt {  // 1024 bytes
  uint32_t time_bound = 0xFFFFFFFFu;
  uint32_t min_kept = 0;
  uint8_t flag = 0;
  RawPokes raw;
};

struct Funccall {                      // 1208 bytes
  Bytes insts;                         // appended to the model's instruction section
  std::optional<uint32_t> inst_count;  // default insts.size() / 8
  Bytes patch_words;                   // appended to the auxiliary section; dynamic calls
                                       // get inst_count * 8 zero bytes when left empty
  Bytes extra;                         // appended to the extra-instruction section
  uint8_t core = 0;
  uint16_t roi_flag = 0;
  uint32_t input_index = 0;
  std::array<int32_t, 4> window{};
  uint32_t time_us = 100;
  std::vector<Register> registers;  // at most 32
  bool dynamic = false;
  uint8_t flag1205 = 0;
  uint8_t batch_offset = 0;
  RawPokes raw;
};

struct SegmentExt {  // 260 bytes
  uint32_t group = 0;
  std::vector<Roi> rois;
  uint32_t roi_handles_first = 0;          // run of the handle table, rois.size() entries
  bool call_exts = false;                  // one FunccallExt per call (from `funccall_exts`)
  std::vector<FunccallExt> funccall_exts;  // padded with defaults to the call count
  uint32_t dyn_flag = 0, dyn_n_index = 0, dyn_unit = 0, dyn_max = 0;
  RawPokes raw;
};

struct Segment {      // 72 bytes
  uint32_t type = 0;  // 0: accelerator segment
  uint8_t core_mask = 1;
  uint8_t op_major = 1, op_minor = 0, op_patch = 0;
  std::array<std::optional<SectionRef>, 3> section_refs;  // +16, +28, +32
  Run inputs, outputs;
  std::vector<Funccall> calls;
  Bytes params;                     // operator parameter block (+64)
  std::optional<uint32_t> field68;  // default params.size()
  std::optional<SegmentExt> ext;    // written when the model has an extension block
  RawPokes raw;
};

struct Feature {  // 100 bytes
  std::string name = "feature";
  std::optional<uint32_t> index;  // default: position in the feature table
  Bytes quant;                    // shifts (1 byte each) or scales (4 bytes each)
  std::array<uint32_t, 4> aligned{1, 1, 1, 1};
  std::array<uint32_t, 4> valid{1, 1, 1, 1};
  uint32_t extra_per_batch = 0;
  uint32_t elem_type = 1;  // int8
  uint32_t layout = 0;
  uint32_t source = 0;  // 0 memory, 1 resizer, 2 pyramid
  uint32_t region = 1;  // 1 input, 2 output, ...
  uint32_t data_offset = 0;
  uint32_t field72 = 0, field76 = 0, field80 = 0;
  uint32_t op_type = 0;
  int32_t dyn_n = -1;
  uint32_t flags = 0;
  std::optional<std::string> description;
  RawPokes raw;

  void SetShifts(const std::vector<uint8_t>& shifts);
  void SetScales(const std::vector<float>& scales);
};

struct Model {
  std::string name = "model";
  std::optional<std::string> description;
  std::optional<std::string> march;  // +132; default the file's march
  std::optional<Version> version;    // +360; default the file's version
  std::vector<Feature> features;
  std::optional<std::vector<int32_t>> handle_table;  // feature indices; default identity
  Run inputs, outputs;
  std::vector<Segment> segments;
  SectionPtr inst, aux, param, extra;          // null: a section of the model's own (empty)
  Bytes extra_block;                           // the model's extra-instruction block (+212)
  std::optional<uint32_t> hw_perf_words;       // +168; default aux length / 8 below 3.7.0, else 0
  std::optional<uint32_t> aux_len_field;       // +324; default the auxiliary section length
  std::array<std::optional<uint32_t>, 4> crc;  // stored CRCs by SectionKind; default computed
  uint32_t intermediate_size = 0, heap_size = 0, field320 = 0;
  uint8_t core_number = 1, pe_number = 1, refuse = 0, extra_flag = 0, hw_perf_flag = 0;
  bool extension = false;  // write the mark 0x23 0x53 0x97 and the 1024-byte block
  RawPokes raw;            // relative to the record
  RawPokes ext_raw;        // relative to the extension block
};

struct QxmFile {
  std::array<uint8_t, 16> magic{};
  Version version = Version::Preset("3.13.27");
  std::optional<uint32_t> header_length;  // default 168, 176 for the flash layout
  std::string tag;                        // at header +104 when the header is long enough
  bool tag_terminated = true;             // false: no NUL is written after the tag
  std::vector<Model> models;
  // Positions of the models in the model table (a permutation of the record
  // order); default: table order = record order.
  std::optional<std::vector<uint32_t>> table_order;
  bool flash = false;                       // flash layout: 176-byte header, 64 KiB areas
  std::optional<uint32_t> file_size_field;  // header +92; default size - 16

  void SetMarch(const std::string& march);  // magic of "Q5 ", "Q5A", "R31", "Q6 "
  std::string March() const;                // three letters of the magic, "???" if none
};

std::array<uint8_t, 16> MagicFor(const std::string& march);
uint32_t MarchTag(const std::string& march);

// ---- Layout ----------------------------------------------------------------

struct Span {
  uint64_t pos = 0;
  uint64_t len = 0;
};

struct FunccallLayout {
  uint64_t record = 0;
  Span insts, patch, extra;  // len 0: none
  uint64_t ext = 0;          // per-call extension record, 0 when none
};
struct SegmentLayout {
  uint64_t record = 0;
  uint64_t inputs = 0, outputs = 0, params = 0;
  uint64_t ext = 0, rois = 0, roi_handles = 0, call_exts = 0;  // 0 when none
  std::vector<FunccallLayout> calls;
};
struct FeatureLayout {
  uint64_t record = 0, name = 0, quant = 0, description = 0;
};
struct ModelLayout {
  uint64_t table_entry = 0;  // position of the model's model-table entry
  uint64_t record = 0;
  uint32_t length = 0;  // record length (+136)
  uint64_t name = 0, description = 0, handle_table = 0, feature_table = 0;
  uint64_t segment_table = 0, funccall_table = 0, inputs = 0, outputs = 0;
  uint64_t extension = 0, segment_ext_table = 0;  // 0 when none
  std::array<Span, 4> sections;                   // by SectionKind
  uint64_t extra_block_word = 0;                  // the word before the extra block, 0 when none
  std::vector<FeatureLayout> features;
  std::vector<SegmentLayout> segments;
};
struct Layout {
  uint32_t header_length = 0;
  uint64_t model_table = 0;  // file position
  uint64_t tag = 0;          // 0 when the header holds none
  uint64_t file_size = 0;
  std::vector<ModelLayout> models;  // in spec order (QxmFile::models)
  // Flash layout only.
  uint64_t first_record = 0, inst_area = 0, param_area = 0;
};

struct Written {
  Bytes bytes;
  Layout layout;
};

Written Write(const QxmFile& file);

// ---- Ready-made specs ------------------------------------------------------

// One model "model0" with one int8 memory input "input0" (valid 1x4x4x3,
// aligned C 16), one int8 output "output0", one accelerator segment with one
// call, and non-empty sections. Valid for "Q5 ", "Q5A" and "R31".
Model DefaultModel(const std::string& name = "model0");
QxmFile DefaultFile(const std::string& march = "Q5 ");

// ---- Damage and repair -----------------------------------------------------

// Recomputes the stored CRC of one section of one model (zlib crc32 over the
// section bytes at the Layout's position).
void RefreshCrc(Bytes& bytes, const Layout& layout, size_t model, SectionKind kind);
uint32_t Crc32(const uint8_t* data, size_t len);

}  // namespace qxm_builder

#endif  // TESTING_MODEL_BUILDER_QXM_WRITER_H_
