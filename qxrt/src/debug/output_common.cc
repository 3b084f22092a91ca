/*
 * Supplies the shared steps of the output debug tools. GetRiOutputs turns a run-instance id into
 * its record plus the output count and feature handles of its model. GetOutputFacts then queries
 * one handle. OutputCopy::Read uses the same RiOutputs to fetch that output's read-back bytes and
 * size. HookText holds hook-allocated name and path buffers, and PrefixedFile routes file open and
 * close through debug slots, passing a freshly built error-line prefix on each call.
 */
#include "debug/output_common.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/config.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "qxm/format.h"
#include "qxm/slots.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace qxrt {
namespace debug {

// Only the illegal-id status ends the lookup at once; any other outcome is judged by the record
// itself, so a null record or one not in use gives qxrtErrorRiIsNotInUse.
enumqxrtError GetRiOutputs(RiOutputs* out, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  const enumqxrtError status = qxrtInternalGetRiRecord(&ri, ri_id);
  if (status == qxrtErrorIllegalRIID) return QXRT_REPORT(status);
  if (ri == nullptr || qxrtInternalRiIsInUse(ri) == 0) {
    return QXRT_REPORT(qxrtErrorRiIsNotInUse);
  }
  // Count and handles both come from the record's model; out->ri is set only after both queries
  // succeed.
  QXRT_RETURN_IF_ERROR(qxrtGetOutputFeatureNumber(&out->count, ri->model));
  QXRT_RETURN_IF_ERROR(qxrtGetOutputFeatureHandles(&out->handles, ri->model));
  out->ri = ri;
  return qxrtSuccess;
}

// Each query returns on its first failure, leaving later fields at their defaults. Layout, aligned
// byte size, type name and layout name are fetched only for their status.
enumqxrtError GetOutputFacts(OutputFacts* facts, qxrt_feature_handle_t feature,
                             bool with_quantisation) {
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureElementType(&facts->type, feature));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedDimension(&facts->aligned, feature));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureName(&facts->name, feature));
  qxrt_layout_type_t layout;
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureLayoutType(&layout, feature));
  uint32_t aligned_bytes = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureAlignedTotalByteSize(&aligned_bytes, feature));
  const char* type_name = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtGetElementTypeName(&type_name, facts->type));
  const char* layout_name = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtGetLayoutName(&layout_name, layout));
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureValidDimension(&facts->valid, feature));
  // A quantisation type other than scale or shift leaves scales, shifts and quant_count untouched.
  if (with_quantisation) {
    QXRT_RETURN_IF_ERROR(qxrtGetFeatureQuantiType(&facts->quant_type, feature));
    if (facts->quant_type == QXRT_QUANTI_SCALE) {
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureScaleValues(&facts->scales, feature));
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureScaleValueNumber(&facts->quant_count, feature));
    } else if (facts->quant_type == QXRT_QUANTI_SHIFT) {
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValues(&facts->shifts, feature));
      QXRT_RETURN_IF_ERROR(qxrtGetFeatureShiftValueNumber(&facts->quant_count, feature));
    }
    const uint8_t* record = nullptr;
    // The handle is copied because the lookup takes its address.
    qxrt_feature_handle_t handle = feature;
    QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&record, &handle));
    facts->along_n =
        (QXRT_READ(record, qxrt_feature_info_t, flags) & QXRT_FEATURE_FLAG_QUANT_ALONG_N) != 0;
  }
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureOperatorType(&facts->op_type, feature));
  return qxrtSuccess;
}

HookText::~HookText() { qxrtInternalHookFree(text_); }

// Any earlier buffer is released first, so calling Allocate again keeps only the newest buffer.
// The zero fill means every unwritten byte is a terminator. On failure text_ is null.
enumqxrtError HookText::Allocate(uint32_t bytes) {
  qxrtInternalHookFree(text_);
  text_ = static_cast<char*>(qxrtInternalHookCalloc(bytes, 1));
  if (text_ == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  return qxrtSuccess;
}

// At most 3839 characters are copied, so the last byte stays zero; "a/x" becomes "a_x". name must
// not be null.
enumqxrtError SanitisedName(HookText* out, const char* name) {
  QXRT_RETURN_IF_ERROR(out->Allocate(kNameBufferBytes));
  char* text = out->get();
  for (uint32_t k = 0; k + 1 < kNameBufferBytes && name[k] != '\0'; ++k) {
    text[k] = name[k] == '/' ? '_' : name[k];
  }
  return qxrtSuccess;
}

enumqxrtError FormatPath(HookText* out, const char* format, ...) {
  QXRT_RETURN_IF_ERROR(out->Allocate(kPathBufferBytes));
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length it would need, so 4096 or more means the text was cut to
  // 4095 characters.
  const int length = vsnprintf(out->get(), kPathBufferBytes, format, args);
  va_end(args);
  // The cut text stays in out and is logged; a negative length means formatting failed.
  if (length < 0 || static_cast<uint32_t>(length) >= kPathBufferBytes) {
    QXRT_LOG_ERROR("The path of %d characters does not fit %u bytes: %s\n", length,
                   kPathBufferBytes, out->get());
    return QXRT_REPORT(qxrtErrorCannotOpenFile);
  }
  return qxrtSuccess;
}

OutputCopy::~OutputCopy() { qxrtInternalHookFree(bytes_); }

// The size comes from the instance's batch count and the handle at index for this kind. The
// pointer returned for that output becomes bytes_, which the destructor frees. index must be below
// outputs.count.
enumqxrtError OutputCopy::Read(const RiOutputs& outputs, uint32_t ri_id, uint32_t index,
                               uint32_t kind) {
  QXRT_RETURN_IF_ERROR(
      qxrtInternalRiFeatureDataSize(&size_, outputs.ri->batch_count, outputs.handles[index], kind));
  void* data = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtRiGetOutputData(&data, ri_id, index, static_cast<int32_t>(kind)));
  bytes_ = static_cast<uint8_t*>(data);
  return qxrtSuccess;
}

// Scale multiplies and shift divides by two to the shift, for example 96 with shift 5 gives 3.0;
// any other type returns the value unchanged. index must be below quant_count and is not checked
// here.
float Dequantise(const OutputFacts& facts, int32_t value, uint64_t index) {
  switch (facts.quant_type) {
    case QXRT_QUANTI_SCALE:
      return static_cast<float>(value) * facts.scales[index];
    case QXRT_QUANTI_SHIFT:
      // The exact power of two: a shift of 31 or more stays defined.
      return static_cast<float>(value) / ldexpf(1.0f, facts.shifts[index]);
    default:
      return static_cast<float>(value);
  }
}

ErrorLinePrefix::ErrorLinePrefix(int line, const char* function) {
  char stamp[QXRT_LOG_TIME_BUFFER_SIZE];
  qxrtInternalFormatLogTime(stamp);
  // The prefix is stamp, pid, tid, line, function and build id, cut to 255 characters by snprintf.
  snprintf(text, sizeof text, "%s %d %d [QXRT ERROR] (LINE %d in %s from %s) ", stamp,
           qxrtInternalGetPid(), qxrtInternalGetTid(), line, function, qxrtInternalGetBuildId());
}

// The header carries this line and the operation's function name, built at the moment of the call.
enumqxrtError PrefixedFile::Open(const char* path, const char* mode) {
  const ErrorLinePrefix header(__LINE__, function_);
  QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalOpenFstreamWithErrHeader)(
      &stream_, path, mode, header.text));
  return qxrtSuccess;
}

enumqxrtError PrefixedFile::Close() {
  // With no file open, no header is built and nothing is called, so the destructor's call is
  // harmless then.
  if (stream_.file == nullptr) return qxrtSuccess;
  const ErrorLinePrefix header(__LINE__, function_);
  QXRT_RETURN_IF_ERROR(
      DebugSlot(&qxrt_debug_t::qxrtInternalCloseFstreamWithErrHeader)(&stream_, header.text));
  return qxrtSuccess;
}

}  // namespace debug
}  // namespace qxrt
