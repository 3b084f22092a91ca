// What the output dump and the output checksum share: the run instance and
// its outputs, the feature facts in their query order, sanitised names,
// paths that must fit their buffer, the bounds of a read-back copy, and
// dequantisation.
#ifndef QXRT_DEBUG_OUTPUT_COMMON_H_
#define QXRT_DEBUG_OUTPUT_COMMON_H_

#include <stdint.h>
#include <string.h>

#include "qxrt/qxrt_debug.h"

namespace qxrt {
namespace debug {

// Buffers of a feature name and of a path (calloc hook, zero-filled).
constexpr uint32_t kNameBufferBytes = 3840;
constexpr uint32_t kPathBufferBytes = 4096;

// Operator types that choose an output's format.
constexpr uint32_t kOpConv = 1;
constexpr uint32_t kOpDetection = 2;
constexpr uint32_t kOpRcnn = 3;
constexpr uint32_t kOpDetectionStableSort = 4;
constexpr uint32_t kOpChannelArgmax = 5;
constexpr uint32_t kOpAuxDppStableSort = 6;
constexpr uint32_t kOpFilter = 8;

inline bool IsDetection(uint32_t op) {
  return op == kOpDetection || op == kOpDetectionStableSort || op == kOpAuxDppStableSort;
}

// The run instance of an id in use and its model's outputs. An id of 256 or
// more is reported by the lookup and again here; a free id gives 48.
struct RiOutputs {
  qxrt_ri_record_t* ri = nullptr;
  uint32_t count = 0;
  const qxrt_feature_handle_t* handles = nullptr;
};
enumqxrtError GetRiOutputs(RiOutputs* out, uint32_t ri_id);

// Facts of one output, queried in the order both tools use: element type,
// aligned dimensions, name, layout, aligned byte size, element type name,
// layout name, valid dimensions; with quantisation (the dump) the type and
// its values; last the operator type. The first failing query decides.
struct OutputFacts {
  qxrt_element_type_t type = QXRT_ELEMENT_UNKNOWN;
  qxrt_dimension_t aligned = {};
  qxrt_dimension_t valid = {};
  const char* name = nullptr;
  uint32_t quant_type = 0;
  const uint8_t* shifts = nullptr;
  const float* scales = nullptr;
  uint32_t quant_count = 0;  // values the model holds for quant_type
  bool along_n = false;      // one value per batch entry instead of per channel
  uint32_t op_type = 0;

  // The quantisation value of an element of batch entry n and channel c.
  uint64_t QuantIndex(uint64_t n, uint32_t c) const { return along_n ? n : c; }
};
enumqxrtError GetOutputFacts(OutputFacts* facts, qxrt_feature_handle_t feature,
                             bool with_quantisation);

// A host buffer from the calloc hook, freed with the free hook.
class HookText {
 public:
  HookText() = default;
  HookText(const HookText&) = delete;
  HookText& operator=(const HookText&) = delete;
  ~HookText();
  // kNameBufferBytes or kPathBufferBytes zeroed bytes; 7 on failure.
  enumqxrtError Allocate(uint32_t bytes);
  char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

// The feature name cut to 3839 characters, each '/' replaced by '_'.
enumqxrtError SanitisedName(HookText* out, const char* name);

// A path formatted into a new path buffer; one that does not fit fails with
// qxrtErrorCannotOpenFile before anything is opened.
enumqxrtError FormatPath(HookText* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The read-back copy of an output (released with the free hook) and its
// size in bytes.
class OutputCopy {
 public:
  OutputCopy() = default;
  OutputCopy(const OutputCopy&) = delete;
  OutputCopy& operator=(const OutputCopy&) = delete;
  ~OutputCopy();
  enumqxrtError Read(const RiOutputs& outputs, uint32_t ri_id, uint32_t index, uint32_t kind);
  const uint8_t* bytes() const { return bytes_; }
  uint64_t size() const { return size_; }
  // Whether [0, end) lies inside the copy; end is computed by the caller in
  // 64 bits (or 128 when a product of 32-bit counts).
  bool Holds(unsigned __int128 end) const { return end <= size_; }

 private:
  uint8_t* bytes_ = nullptr;
  uint64_t size_ = 0;
};

// Little-endian fields of a copy, at any alignment.
template <typename T>
inline T LoadField(const uint8_t* at) {
  T value;
  memcpy(&value, at, sizeof value);
  return value;
}
inline uint16_t LoadU16(const uint8_t* at) { return LoadField<uint16_t>(at); }
inline int16_t LoadS16(const uint8_t* at) { return LoadField<int16_t>(at); }
inline uint32_t LoadU32(const uint8_t* at) { return LoadField<uint32_t>(at); }
inline float LoadF32(const uint8_t* at) { return LoadField<float>(at); }

// Dequantisation of a raw value with quantisation value `index` (see
// OutputFacts::QuantIndex) in single precision.
float Dequantise(const OutputFacts& facts, int32_t value, uint64_t index);

// The header of a [QXRT ERROR] line of function at line, as the file
// functions take it.
struct ErrorLinePrefix {
  char text[256];
  ErrorLinePrefix(int line, const char* function);
};

// A file of a debug operation through the runtime's file wrapper: every file
// function gets the operation's error-line prefix, built at the call. An
// open file is closed on destruction.
class PrefixedFile {
 public:
  explicit PrefixedFile(const char* function) : function_(function) {}
  PrefixedFile(const PrefixedFile&) = delete;
  PrefixedFile& operator=(const PrefixedFile&) = delete;
  ~PrefixedFile() { Close(); }

  enumqxrtError Open(const char* path, const char* mode);
  // Closes an open file; 0 when nothing is open.
  enumqxrtError Close();
  qxrt_fstream_t* stream() { return &stream_; }
  const char* function() const { return function_; }

 private:
  const char* function_;
  qxrt_fstream_t stream_ = {};
};

}  // namespace debug
}  // namespace qxrt

#endif  // QXRT_DEBUG_OUTPUT_COMMON_H_
