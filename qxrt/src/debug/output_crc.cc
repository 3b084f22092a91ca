// CRC-32 of every output's covered bytes, compared with expected checksums,
// with raw dumps of mismatching outputs or reference dumps of all outputs.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <limits>

#include "core/config.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/output_common.h"
#include "qxm/format.h"
#include "qxm/slots.h"
#include "ri/ri_record.h"

namespace {

using namespace qxrt::debug;

// Log lines name the exported function.
constexpr const char* kFunction = "qxrtGetOutputCrcAndVerify";
// Logs at the line of each use, always under the exported function's name.
#define CRC_LOG_ERROR(...) qxrtInternalLogError(__LINE__, kFunction, __VA_ARGS__)

// The first 10-byte row is the header; one more row follows for each box.
constexpr uint64_t kBoxRowBytes = 10;   // header row and boxes of box outputs
constexpr uint64_t kRcnnRowBytes = 24;  // six floats
// Any nonzero float difference is at least this value, so the test passes only for an exact zero
// difference.
constexpr float kWholeNumberTolerance = std::numeric_limits<float>::denorm_min();  // 2^-149
// Values at or above this bound cannot be converted to uint32_t.
constexpr double kTwoTo32 = 4294967296.0;

// The covered bytes of one output (n), after the test of its data.
enumqxrtError CoveredBytes(uint64_t* n, const OutputCopy& copy, const OutputFacts& facts,
                           const RiOutputs& outputs, uint32_t index, uint32_t element_size) {
  // Box outputs and int16 RCNN outputs share the 16-bit header rule. Float RCNN outputs use a
  // float header, and every other output is sized from its valid dimensions.
  const bool rcnn = facts.op_type == kOpRcnn;
  if (IsDetection(facts.op_type) || (rcnn && facts.type == QXRT_ELEMENT_INT16)) {
    if (!copy.Holds(2)) return QXRT_REPORT(qxrtErrorInvalidOutputData);
    const uint16_t word = LoadU16(copy.bytes());
    // The low nibble must be zero and the upper 12 bits count boxes: 16 gives (1+1)*10 = 20 bytes,
    // 0x20 gives 30, and 17 is rejected.
    if ((word & 0xF) != 0) {
      CRC_LOG_ERROR("Invalid %s output received with invalid data in first two bytes: %u\n",
                    rcnn ? "RcnnPostProcess" : "DetectionPostProcess", word);
      return QXRT_REPORT(qxrtErrorInvalidOutputData);
    }
    *n = (static_cast<uint64_t>(word >> 4) + 1) * kBoxRowBytes;
  } else if (rcnn) {
    // The first float is the byte size of the rows after the header and must be a whole number
    // below 2^32 and a multiple of 24. 48 gives 72, 47.5 and 36 fail, -24 clamps to 0 and gives
    // 24, and 1e12 fails.
    if (!copy.Holds(4)) return QXRT_REPORT(qxrtErrorInvalidOutputData);
    const float first = LoadF32(copy.bytes());
    // NaN and infinity fail the whole-number test; a negative size is 0.
    const bool whole = first - floorf(first) < kWholeNumberTolerance;
    const double clamped = first < 0 ? 0.0 : static_cast<double>(first);
    if (!whole || clamped >= kTwoTo32 || static_cast<uint32_t>(clamped) % kRcnnRowBytes != 0) {
      CRC_LOG_ERROR(
          "Invalid RcnnPostProcess output received with invalid data in first two bytes: %.4f\n",
          static_cast<double>(first));
      return QXRT_REPORT(qxrtErrorInvalidOutputData);
    }
    *n = static_cast<uint64_t>(clamped) + kRcnnRowBytes;
  } else {
    const uint8_t* record = nullptr;
    qxrt_feature_handle_t handle = outputs.handles[index];
    QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&record, &handle));
    // The batch is valid.n unless the feature names a dynamic-N index, in which case the run's
    // current value replaces it.
    int32_t d = static_cast<int32_t>(facts.valid.n);
    const int32_t dynamic_index = QXRT_READ(record, qxrt_feature_info_t, dynamic_n_index);
    if (dynamic_index >= 0) {
      QXRT_RETURN_IF_ERROR(qxrtInternalRiGetDynamicN(&d, outputs.ri, dynamic_index));
    }
    if (d < 0) {
      CRC_LOG_ERROR("Output %u has no actual batch size (dynamic N %d)\n", index, d);
      return QXRT_REPORT(qxrtErrorInvalidOutputData);
    }
    // Both partial products fit in 64 bits and are multiplied in 128 bits, then checked against
    // the copy before narrowing. For example, 2*1*2*3 int16 elements gives 24 bytes; a batch of 0,
    // or an element size of 0, gives 0.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(uint64_t{static_cast<uint32_t>(d)} * facts.valid.h) *
        (uint64_t{facts.valid.w} * facts.valid.c) * element_size;
    if (!copy.Holds(bytes)) return QXRT_REPORT(qxrtErrorInvalidOutputData);
    *n = static_cast<uint64_t>(bytes);
    // This case returns early because its size was already checked against the copy.
    return qxrtSuccess;
  }
  // Box and RCNN sizes are checked here, so a 20-byte claim needs a copy of at least 20 bytes.
  if (!copy.Holds(*n)) return QXRT_REPORT(qxrtErrorInvalidOutputData);
  return qxrtSuccess;
}

// Writes the n covered bytes to a new file at path.
enumqxrtError WriteRaw(const char* path, const uint8_t* bytes, uint64_t n) {
  // Mode "w" truncates an existing file, and n of 0 leaves an empty file.
  FILE* file = fopen(path, "w");
  if (file == nullptr) {
    CRC_LOG_ERROR("Fail to open %s for writing: %s\n", path, strerror(errno));
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
  const size_t written = fwrite(bytes, 1, n, file);
  // errno is saved before fclose, which may change it. The log uses the write errno when the write
  // was short and the close errno otherwise.
  const int write_errno = errno;
  const bool closed = fclose(file) == 0;
  if (written != n || !closed) {
    CRC_LOG_ERROR("Error to write data to %s: %s\n", path,
                  strerror(written != n ? write_errno : errno));
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// *crcs_out is written only when no output ends in a hard error. A CRC mismatch still hands the
// array over and returns qxrtErrorOutputCrc32VerifyFail.
enumqxrtError qxrtGetOutputCrcAndVerify(uint32_t** crcs_out, uint32_t ri_id,
                                        const uint32_t* expected, int32_t expected_count,
                                        const char* raw_dump_prefix) {
  if (crcs_out == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  RiOutputs outputs;
  // A lookup failure was already reported, so it is returned unchanged.
  const enumqxrtError lookup = GetRiOutputs(&outputs, ri_id);  // reported there
  if (lookup != qxrtSuccess) return lookup;
  // The count is checked before any output is read. With expected null the count is ignored, even
  // when negative.
  if (expected != nullptr &&
      (expected_count < 0 || static_cast<uint32_t>(expected_count) != outputs.count)) {
    CRC_LOG_ERROR("Output verification fails. Expect number of outputs: %d, actual: %u\n",
                  expected_count, outputs.count);
    return QXRT_REPORT(qxrtErrorOutputCrc32VerifyFail);
  }
  // With no outputs, success is returned and *crcs_out is left untouched.
  if (outputs.count == 0) return qxrtSuccess;
  uint32_t* crcs =
      static_cast<uint32_t*>(qxrtInternalHookMalloc(size_t{outputs.count} * sizeof(uint32_t)));
  if (crcs == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);

  enumqxrtError result = qxrtSuccess;
  enumqxrtError status = qxrtSuccess;
  // The loop stops at the first hard error. Mismatches only set result and do not stop the loop.
  for (uint32_t i = 0; i < outputs.count && status == qxrtSuccess; ++i) {
    // The lambda lets each early return end just this output's work. name, copy and path are freed
    // at the end of every pass.
    status = [&]() -> enumqxrtError {
      OutputFacts facts;
      HookText name;
      QXRT_RETURN_IF_ERROR(GetOutputFacts(&facts, outputs.handles[i], false));
      QXRT_RETURN_IF_ERROR(SanitisedName(&name, facts.name));
      uint32_t element_size = 0;
      // On failure the element size stays 0, so a dimension-sized output covers 0 bytes.
      if (qxrtGetElementSize(&element_size, facts.type) != qxrtSuccess) {
        CRC_LOG_ERROR("error on get element size.\n");
        element_size = 0;
      }
      OutputCopy copy;
      QXRT_RETURN_IF_ERROR(copy.Read(outputs, ri_id, i, QXRT_FEATURE_DATA_NATIVE_VALID));
      uint64_t n = 0;
      QXRT_RETURN_IF_ERROR(CoveredBytes(&n, copy, facts, outputs, i, element_size));
      const uint32_t crc = DebugSlot(&qxrt_debug_t::qxrtInternalCrc32)(copy.bytes(), n);
      crcs[i] = crc;
      // The value is converted so it matches %lu in the file names.
      const unsigned long size = static_cast<unsigned long>(n);
      HookText path;
      // With no expected array the call only computes CRCs, and writes one reference dump per
      // output when a prefix is given.
      if (expected == nullptr) {
        if (raw_dump_prefix == nullptr) return qxrtSuccess;
        QXRT_RETURN_IF_ERROR(FormatPath(&path, "%s_crcorigin_qxdk_output%u_size%lu_feature_%s.dat",
                                        raw_dump_prefix, i, size, name.get()));
        QXRT_RETURN_IF_ERROR(WriteRaw(path.get(), copy.bytes(), n));
        return qxrtSuccess;
      }
      if (expected[i] == crc) {
        if (qxrtInternalGetLogLevel() >= 2) {
          qxrtInternalLogInfo(__LINE__, kFunction, "output %u crc: %x\n", i, crc);
        }
        return qxrtSuccess;
      }
      // The mismatch is recorded without a report and the loop goes on, so later outputs are still
      // checked.
      result = qxrtErrorOutputCrc32VerifyFail;
      if (raw_dump_prefix == nullptr) {
        CRC_LOG_ERROR("output %u crc mismatch. Expect %x, Actual %x\n", i, expected[i], crc);
        return qxrtSuccess;
      }
      // The path is formatted before logging so the mismatch line can name the file.
      QXRT_RETURN_IF_ERROR(FormatPath(&path, "%s_crcfail_qxdk_output%u_size%lu_feature_%s.dat",
                                      raw_dump_prefix, i, size, name.get()));
      CRC_LOG_ERROR("output %u crc mismatch. Expect %x, Actual %x. raw_dump_filename: %s\n", i,
                    expected[i], crc, path.get());
      QXRT_RETURN_IF_ERROR(WriteRaw(path.get(), copy.bytes(), n));
      return qxrtSuccess;
    }();
  }
  // The array is freed even when earlier entries were filled, and *crcs_out keeps its old value.
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(crcs);
    return QXRT_REPORT(status);
  }
  *crcs_out = crcs;
  return result;
}

}  // extern "C"
