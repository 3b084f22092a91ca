// Text dumps of every output of a run instance: an integer file of the raw
// values and a float file of the dequantised ones, in the format of the
// operator that produced the output.
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/output_common.h"
#include "qxm/format.h"
#include "qxm/load.h"
#include "ri/ri_record.h"

namespace {

using namespace qxrt::debug;

// Log lines and file headers name the exported function.
constexpr const char* kFunction = "qxrtDumpModelOutputToFile";
#define DUMP_LOG_ERROR(...) qxrtInternalLogError(__LINE__, kFunction, __VA_ARGS__)

constexpr uint64_t kBoxHeaderBytes = 16;
constexpr uint64_t kBoxBytes = 16;
constexpr uint64_t kRcnnRowBytes = 24;
constexpr uint64_t kFilterHeaderBytes = 16;
constexpr uint32_t kFilterFixedBytes = 8;  // the four 16-bit fields of a record
constexpr double kTwoTo32 = 4294967296.0;

// One dump file through the runtime's file wrapper and its stdio buffering.
class DumpFile : public PrefixedFile {
 public:
  DumpFile() : PrefixedFile(kFunction) {}
  enumqxrtError Open(const char* path) { return PrefixedFile::Open(path, "w"); }

  enumqxrtError Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    qxrt_fstream_t* file = stream();
    va_list args;
    va_start(args, format);
    const int written = vfprintf(file->file, format, args);
    va_end(args);
    if (written >= 0) return qxrtSuccess;
    file->error = errno;
    fprintf(stderr, "Fail to printf to %s: %s", file->path, strerror(file->error));
    DebugSlot (&qxrt_debug_t::qxrtInternalCloseFstreamWithErrHeader)(file, nullptr);
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
};

#define WRITE(file, ...) QXRT_RETURN_IF_ERROR((file).Printf(__VA_ARGS__))

// Both paths of output i; the integer file of an unquantised output is
// /dev/null.
struct DumpPaths {
  HookText integer, floating;
  const char* integer_path = nullptr;
};

enumqxrtError BuildPaths(DumpPaths* paths, const char* directory, const char* prefix, uint32_t i,
                         const char* name, uint32_t quant_type) {
  if (prefix != nullptr) {
    QXRT_RETURN_IF_ERROR(FormatPath(&paths->integer, "%s/%s_qxdk_output%u_feature_%s_elem_int.txt",
                                    directory, prefix, i, name));
    QXRT_RETURN_IF_ERROR(FormatPath(&paths->floating,
                                    "%s/%s_qxdk_output%u_feature_%s_elem_float.txt", directory,
                                    prefix, i, name));
  } else {
    QXRT_RETURN_IF_ERROR(FormatPath(&paths->integer, "%s/qxdk_output%u_feature_%s_elem_int.txt",
                                    directory, i, name));
    QXRT_RETURN_IF_ERROR(FormatPath(&paths->floating, "%s/qxdk_output%u_feature_%s_elem_float.txt",
                                    directory, i, name));
  }
  paths->integer_path = quant_type == QXRT_QUANTI_NONE ? "/dev/null" : paths->integer.get();
  return qxrtSuccess;
}

// The quantisation values must cover every channel the format uses, or
// every batch entry it writes when they run along N.
enumqxrtError CheckQuantisationCovers(const OutputFacts& facts, uint32_t channels, uint64_t batches,
                                      uint32_t i) {
  const uint64_t needed = facts.along_n ? batches : channels;
  if (facts.quant_type == QXRT_QUANTI_NONE || facts.quant_count >= needed) return qxrtSuccess;
  DUMP_LOG_ERROR("Output %u has %u quantisation values for %llu %s\n", i, facts.quant_count,
                 static_cast<unsigned long long>(needed), facts.along_n ? "batches" : "channels");
  return QXRT_REPORT(qxrtErrorIllegalQXM);
}

enumqxrtError RefuseData(uint32_t i) {
  DUMP_LOG_ERROR("Output %u holds counts that reach past its data\n", i);
  return QXRT_REPORT(qxrtErrorInvalidOutputData);
}

enumqxrtError WriteBoxes(DumpFile& file, const OutputCopy& copy, uint32_t boxes) {
  for (uint32_t k = 0; k < boxes; ++k) {
    const uint8_t* box = copy.bytes() + kBoxHeaderBytes + uint64_t{k} * kBoxBytes;
    WRITE(file, "%d %d %d %d %d %d\n", LoadS16(box), LoadS16(box + 2), LoadS16(box + 4),
          LoadS16(box + 6), static_cast<int8_t>(box[8]), box[9]);
  }
  return qxrtSuccess;
}

// The box count of a detection or int16 RCNN copy.
enumqxrtError BoxCount(uint32_t* boxes, const OutputCopy& copy, uint32_t i) {
  if (!copy.Holds(2)) return RefuseData(i);
  *boxes = LoadU16(copy.bytes()) >> 4;
  if (!copy.Holds(kBoxHeaderBytes + uint64_t{*boxes} * kBoxBytes)) return RefuseData(i);
  return qxrtSuccess;
}

enumqxrtError DumpDetection(const OutputFacts& facts, const OutputCopy& copy,
                            const DumpPaths& paths, uint32_t i) {
  uint32_t boxes = 0;
  QXRT_RETURN_IF_ERROR(BoxCount(&boxes, copy, i));
  const char* header = facts.op_type == kOpDetection ? "DETECTION_POST_PROCESS"
                       : facts.op_type == kOpDetectionStableSort
                           ? "DETECTION_POST_PROCESS_STABLE_SORT"
                           : "AUX_DPP_STABLE_SORT";
  DumpFile file;
  QXRT_RETURN_IF_ERROR(file.Open(paths.integer_path));
  WRITE(file, "#operator: %s\n", header);
  WRITE(file, "#box_num = %d\n", static_cast<int>(boxes));
  QXRT_RETURN_IF_ERROR(WriteBoxes(file, copy, boxes));
  QXRT_RETURN_IF_ERROR(file.Close());
  return qxrtSuccess;
}

enumqxrtError DumpRcnn(const OutputFacts& facts, const OutputCopy& copy, const DumpPaths& paths,
                       uint32_t i) {
  if (facts.type == QXRT_ELEMENT_INT16) {
    uint32_t boxes = 0;
    QXRT_RETURN_IF_ERROR(BoxCount(&boxes, copy, i));
    DumpFile file;
    QXRT_RETURN_IF_ERROR(file.Open(paths.integer_path));
    WRITE(file, "#operator: RCNN_POST_PROCESS\n");
    WRITE(file, "#elem_type: int16 \n");
    WRITE(file, "#box_num = %d\n", static_cast<int>(boxes));
    QXRT_RETURN_IF_ERROR(WriteBoxes(file, copy, boxes));
    QXRT_RETURN_IF_ERROR(file.Close());
    return qxrtSuccess;
  }
  if (!copy.Holds(4)) return RefuseData(i);
  // The byte size, truncated toward zero; NaN and negative sizes are 0.
  const float first = LoadF32(copy.bytes());
  const double size = first > 0 ? static_cast<double>(first) : 0.0;
  if (size >= kTwoTo32) return RefuseData(i);
  const uint32_t s = static_cast<uint32_t>(size);
  const uint32_t boxes = s / kRcnnRowBytes;
  if (boxes != 0 && !copy.Holds(kRcnnRowBytes + uint64_t{boxes} * kRcnnRowBytes)) {
    return RefuseData(i);
  }
  DumpFile file;
  QXRT_RETURN_IF_ERROR(file.Open(paths.floating.get()));
  WRITE(file, "#opeartor: RCNN_POST_PROCESS\n");
  WRITE(file, "#elem_type: float \n");
  WRITE(file, "#box_num = %u\n", boxes);
  for (uint32_t k = 0; k < boxes; ++k) {
    const uint8_t* box = copy.bytes() + kRcnnRowBytes + uint64_t{k} * kRcnnRowBytes;
    WRITE(file, "%.20e %.20e %.20e %.20e %.20e %.20e\n", static_cast<double>(LoadF32(box)),
          static_cast<double>(LoadF32(box + 4)), static_cast<double>(LoadF32(box + 8)),
          static_cast<double>(LoadF32(box + 12)), static_cast<double>(LoadF32(box + 16)),
          static_cast<double>(LoadF32(box + 20)));
  }
  QXRT_RETURN_IF_ERROR(file.Close());
  return qxrtSuccess;
}

// Filter records: batch b's block starts at b x (A1 x A2 x A3 + 16) with its
// record count; records follow from byte 16, A3 bytes apart.
struct FilterLayout {
  uint64_t block_bytes;
  uint32_t record_bytes;  // A3
  uint32_t used_bytes;    // V3
  uint32_t batches;       // V0
};

enumqxrtError WriteFilterFile(DumpFile& file, const OutputFacts& facts, const OutputCopy& copy,
                              const FilterLayout& layout, bool floating) {
  WRITE(file, "#operator: FILTER\n");
  WRITE(file, floating ? "#elem_type: float \n" : "#elem_type: int8 \n");
  for (uint32_t b = 0; b < layout.batches; ++b) {
    const uint8_t* block = copy.bytes() + uint64_t{b} * layout.block_bytes;
    const uint32_t records = LoadU32(block);
    WRITE(file, "#batch = %u\n", b);
    WRITE(file, "#valid_dim = %ux%d\n", records, static_cast<int>(layout.used_bytes));
    for (uint32_t r = 0; r < records; ++r) {
      const uint8_t* record = block + kFilterHeaderBytes + uint64_t{r} * layout.record_bytes;
      if (!floating) {
        WRITE(file, "%u %d %u %u ", static_cast<unsigned>(LoadU16(record)),
              static_cast<int>(LoadS16(record + 2)), static_cast<unsigned>(LoadU16(record + 4)),
              static_cast<unsigned>(LoadU16(record + 6)));
        for (uint32_t k = kFilterFixedBytes; k < layout.used_bytes; ++k) {
          WRITE(file, "%d ", static_cast<int8_t>(record[k]));
        }
      } else {
        WRITE(file, "%.20f %.20f %.20f %.20f ", static_cast<double>(LoadU16(record)),
              static_cast<double>(Dequantise(facts, LoadS16(record + 2), facts.QuantIndex(b, 2))),
              static_cast<double>(LoadU16(record + 4)), static_cast<double>(LoadU16(record + 6)));
        for (uint32_t k = kFilterFixedBytes; k < layout.used_bytes; ++k) {
          const int8_t value = static_cast<int8_t>(record[k]);
          // Under shifts these bytes divide in double precision.
          const uint64_t index = facts.QuantIndex(b, k);
          const double real = facts.quant_type == QXRT_QUANTI_SHIFT
                                  ? static_cast<double>(value) / ldexp(1.0, facts.shifts[index])
                                  : static_cast<double>(Dequantise(facts, value, index));
          WRITE(file, "%.20f ", real);
        }
      }
      WRITE(file, "\n");
    }
  }
  return qxrtSuccess;
}

enumqxrtError DumpFilter(const OutputFacts& facts, const OutputCopy& copy, const DumpPaths& paths,
                         uint32_t i) {
  FilterLayout layout;
  layout.block_bytes =
      uint64_t{facts.aligned.h} * facts.aligned.w * facts.aligned.c + kFilterHeaderBytes;
  layout.record_bytes = facts.aligned.c;
  layout.used_bytes = facts.valid.c;
  layout.batches = facts.valid.n;
  if (layout.used_bytes < kFilterFixedBytes || layout.used_bytes > layout.record_bytes) {
    return RefuseData(i);
  }
  for (uint32_t b = 0; b < layout.batches; ++b) {
    const unsigned __int128 start = static_cast<unsigned __int128>(b) * layout.block_bytes;
    if (!copy.Holds(start + 4)) return RefuseData(i);
    const uint32_t records = LoadU32(copy.bytes() + static_cast<uint64_t>(start));
    if (!copy.Holds(start + kFilterHeaderBytes + uint64_t{records} * layout.record_bytes)) {
      return RefuseData(i);
    }
  }
  QXRT_RETURN_IF_ERROR(CheckQuantisationCovers(facts, layout.used_bytes, layout.batches, i));
  {
    DumpFile integer;
    QXRT_RETURN_IF_ERROR(integer.Open(paths.integer_path));
    QXRT_RETURN_IF_ERROR(WriteFilterFile(integer, facts, copy, layout, false));
    QXRT_RETURN_IF_ERROR(integer.Close());
  }
  DumpFile floating;
  QXRT_RETURN_IF_ERROR(floating.Open(paths.floating.get()));
  QXRT_RETURN_IF_ERROR(WriteFilterFile(floating, facts, copy, layout, true));
  QXRT_RETURN_IF_ERROR(floating.Close());
  return qxrtSuccess;
}

// Lines of `lines_per_batch` rows belong to one batch entry.
template <typename T>
enumqxrtError WriteIntegerRows(DumpFile& integer, DumpFile& floating, const OutputFacts& facts,
                               const uint8_t* data, uint64_t lines, uint64_t lines_per_batch) {
  const uint32_t channels = facts.valid.c;
  for (uint64_t line = 0; line < lines; ++line) {
    const uint64_t batch = line / lines_per_batch;
    const uint8_t* row = data + line * channels * sizeof(T);
    for (uint32_t c = 0; c < channels; ++c) {
      const T value = LoadField<T>(row + c * sizeof(T));
      if (facts.quant_type == QXRT_QUANTI_NONE) {
        DUMP_LOG_ERROR("Integer output without quantisation\n");
        return QXRT_REPORT(qxrtErrorIllegalElementType);
      }
      WRITE(integer, "%d ", static_cast<int>(value));
      WRITE(floating, "%.20e ",
            static_cast<double>(Dequantise(facts, value, facts.QuantIndex(batch, c))));
    }
    WRITE(integer, "\n");
    WRITE(floating, "\n");
  }
  return qxrtSuccess;
}

enumqxrtError WriteFloatRows(DumpFile& floating, const OutputFacts& facts, const uint8_t* data,
                             uint64_t lines) {
  const uint32_t channels = facts.valid.c;
  for (uint64_t line = 0; line < lines; ++line) {
    const uint8_t* row = data + line * channels * sizeof(float);
    for (uint32_t c = 0; c < channels; ++c) {
      WRITE(floating, "%.20e ", static_cast<double>(LoadF32(row + c * sizeof(float))));
    }
    WRITE(floating, "\n");
  }
  return qxrtSuccess;
}

enumqxrtError DumpRows(const OutputFacts& facts, const OutputCopy& copy, const DumpPaths& paths,
                       const RiOutputs& outputs, uint32_t i) {
  int32_t d = static_cast<int32_t>(facts.valid.n);
  int32_t dynamic_index = -1;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureDynamicNIndex(&dynamic_index, outputs.handles[i]));
  if (dynamic_index >= 0) {
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetDynamicN(&d, outputs.ri, dynamic_index));
  }
  uint32_t element_size = 0;
  if (qxrtGetElementSize(&element_size, facts.type) != qxrtSuccess) element_size = 0;
  const uint64_t lines =
      d > 0 ? uint64_t{static_cast<uint32_t>(d)} * facts.valid.h * facts.valid.w : 0;
  if (!copy.Holds(static_cast<unsigned __int128>(lines) * facts.valid.c * element_size)) {
    return RefuseData(i);
  }
  const uint64_t batches = d > 0 ? static_cast<uint64_t>(d) : 0;
  QXRT_RETURN_IF_ERROR(CheckQuantisationCovers(facts, facts.valid.c, batches, i));
  const uint64_t lines_per_batch = uint64_t{facts.valid.h} * facts.valid.w;

  DumpFile floating, integer;
  QXRT_RETURN_IF_ERROR(floating.Open(paths.floating.get()));
  QXRT_RETURN_IF_ERROR(integer.Open(paths.integer_path));
  const char* word = facts.op_type == kOpConv            ? "CONV\n"
                     : facts.op_type == kOpChannelArgmax ? "CHANNEL_ARGMAX\n"
                                                         : nullptr;
  WRITE(integer, "#operator: %s", word != nullptr ? word : "unregistered operator\n");
  WRITE(floating, "#operator: %s", word != nullptr ? word : "unregistered opeartor\n");
  // The values the rows use: one per channel, or one per batch entry.
  WRITE(integer, "#shift = ");
  const uint64_t values = facts.along_n ? batches : facts.valid.c;
  for (uint64_t k = 0; k < values; ++k) {
    if (facts.quant_type == QXRT_QUANTI_SCALE) {
      WRITE(integer, "%.20e ", static_cast<double>(facts.scales[k]));
    } else if (facts.quant_type == QXRT_QUANTI_SHIFT) {
      WRITE(integer, "%d ", facts.shifts[k]);
    }
  }
  WRITE(integer, "\n");
  for (DumpFile* file : {&integer, &floating}) {
    WRITE(*file, "#valid_dim=%dx%dx%dx%d\n", static_cast<int>(facts.valid.n),
          static_cast<int>(facts.valid.h), static_cast<int>(facts.valid.w),
          static_cast<int>(facts.valid.c));
  }
  for (DumpFile* file : {&integer, &floating}) WRITE(*file, "#dynamic_n=%d\n", d);

  switch (facts.type) {
    case QXRT_ELEMENT_INT8:
      QXRT_RETURN_IF_ERROR(
          WriteIntegerRows<int8_t>(integer, floating, facts, copy.bytes(), lines, lines_per_batch));
      break;
    case QXRT_ELEMENT_INT16:
      QXRT_RETURN_IF_ERROR(WriteIntegerRows<int16_t>(integer, floating, facts, copy.bytes(), lines,
                                                     lines_per_batch));
      break;
    case QXRT_ELEMENT_INT32:
      QXRT_RETURN_IF_ERROR(WriteIntegerRows<int32_t>(integer, floating, facts, copy.bytes(), lines,
                                                     lines_per_batch));
      break;
    case QXRT_ELEMENT_FLOAT32:
      QXRT_RETURN_IF_ERROR(WriteFloatRows(floating, facts, copy.bytes(), lines));
      break;
    default:
      DUMP_LOG_ERROR("Output %u has an element type the rows format does not take\n", i);
      QXRT_RETURN_IF_ERROR(integer.Close());
      QXRT_RETURN_IF_ERROR(floating.Close());
      return QXRT_REPORT(qxrtErrorIllegalElementType);
  }
  QXRT_RETURN_IF_ERROR(integer.Close());
  QXRT_RETURN_IF_ERROR(floating.Close());
  return qxrtSuccess;
}

enumqxrtError DumpOutput(const RiOutputs& outputs, const char* directory, const char* prefix,
                         uint32_t ri_id, uint32_t i) {
  OutputFacts facts;
  QXRT_RETURN_IF_ERROR(GetOutputFacts(&facts, outputs.handles[i], true));
  HookText name;
  QXRT_RETURN_IF_ERROR(SanitisedName(&name, facts.name));
  DumpPaths paths;
  QXRT_RETURN_IF_ERROR(BuildPaths(&paths, directory, prefix, i, name.get(), facts.quant_type));
  const bool boxes = IsDetection(facts.op_type) || facts.op_type == kOpRcnn;
  const bool aligned = boxes || facts.op_type == kOpFilter;
  OutputCopy copy;
  QXRT_RETURN_IF_ERROR(
      copy.Read(outputs, ri_id, i,
                aligned ? QXRT_FEATURE_DATA_NATIVE_ALIGNED : QXRT_FEATURE_DATA_NATIVE_VALID));
  if (IsDetection(facts.op_type)) return DumpDetection(facts, copy, paths, i);
  if (facts.op_type == kOpRcnn) return DumpRcnn(facts, copy, paths, i);
  if (facts.op_type == kOpFilter) return DumpFilter(facts, copy, paths, i);
  return DumpRows(facts, copy, paths, outputs, i);
}

}  // namespace

extern "C" {

enumqxrtError qxrtDumpModelOutputToFile(const char* directory, const char* prefix, uint32_t ri_id) {
  if (directory == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (access(directory, F_OK) != 0) return QXRT_REPORT(qxrtErrorCannotOpenFile);
  RiOutputs outputs;
  const enumqxrtError lookup = GetRiOutputs(&outputs, ri_id);  // reported there
  if (lookup != qxrtSuccess) return lookup;
  for (uint32_t i = 0; i < outputs.count; ++i) {
    QXRT_RETURN_IF_ERROR(DumpOutput(outputs, directory, prefix, ri_id, i));
  }
  return qxrtSuccess;
}

}  // extern "C"
