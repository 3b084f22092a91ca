// This runtime's version, versions read from model files, compatibility.
#include "qxm/version.h"

#include <stdio.h>
#include <string.h>

#include "core/report.h"
#include "qxm/format.h"
#include "qxm/slots.h"

extern "C" {
QXRT_API extern const char qxrt_version[] = "3.13.27";
QXRT_API extern const char qxdk_compiler_version[] = "3.27.4";
}

namespace {

// A value with one triple and at most 31 characters of text.
qxrt_version_t MakeValue(uint32_t major, uint32_t minor, uint32_t patch, const char* text,
                         uint32_t kind) {
  // Zeroing first leaves the compiler fields at 0 and keeps the text NUL-terminated, since at most
  // 31 bytes are copied. For example, "3.13.27" fills bytes 0 to 6, and byte 7 stays 0.
  qxrt_version_t v;
  memset(&v, 0, sizeof v);
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  memcpy(v.version, text, strnlen(text, sizeof v.version - 1));
  v.kind = kind;
  return v;
}

qxrt_version_t OperatorValue(uint32_t major, uint32_t minor, uint32_t patch) {
  char text[40];
  // Forty bytes hold the longest possible "%u.%u.%u" text; MakeValue then keeps at most 31
  // characters of it.
  snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
  return MakeValue(major, minor, patch, text, QXRT_VERSION_KIND_OPERATOR);
}

// Text field of a record in a file: at most 31 characters, stopping early at
// a NUL, so an unterminated field is never read past its 32 bytes.
void CopyText(char out[32], const uint8_t* field) {
  // Example: a field of 32 non-NUL bytes yields 31 characters, with the NUL written at out[31].
  size_t n = 0;
  while (n < 31 && field[n] != 0) ++n;
  memcpy(out, field, n);
  out[n] = 0;
}

}  // namespace

extern "C" {

enumqxrtError qxrtGetVersion(qxrt_version_t* version) {
  if (version == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  *version = MakeValue(3, 13, 27, qxrt_version, QXRT_VERSION_KIND_RUNTIME);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetLinkedCompilerVersion(qxrt_version_t* version) {
  if (version == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  *version = MakeValue(3, 27, 4, qxdk_compiler_version, QXRT_VERSION_KIND_COMPILER);
  return qxrtSuccess;
}

void qxrtInternalGetRuntimeVersionOf(qxrt_version_t* out, const void* record) {
  // Each field is read separately from `record`, which may sit at any alignment. The memset leaves
  // the compiler minor, patch and text at 0, and kind is set to runtime whatever the record holds.
  memset(out, 0, sizeof *out);
  out->major = QXRT_READ(record, qxrt_version_t, major);
  out->minor = QXRT_READ(record, qxrt_version_t, minor);
  out->patch = QXRT_READ(record, qxrt_version_t, patch);
  CopyText(out->version, static_cast<const uint8_t*>(record) + offsetof(qxrt_version_t, version));
  out->kind = QXRT_VERSION_KIND_RUNTIME;
}

void qxrtInternalGetCompilerVersionOf(qxrt_version_t* out, const void* record) {
  // In a full record, the kind slot carries the compiler major. A 0 there means the record has no
  // compiler part, and the runtime part, with kind 0, is returned instead.
  const uint32_t major = QXRT_READ(record, qxrt_version_t, kind);
  if (major == 0) {
    qxrtInternalGetRuntimeVersionOf(out, record);
    return;
  }
  memset(out, 0, sizeof *out);
  out->major = major;
  out->minor = QXRT_READ(record, qxrt_version_t, compiler_minor);
  out->patch = QXRT_READ(record, qxrt_version_t, compiler_patch);
  CopyText(out->version,
           static_cast<const uint8_t*>(record) + offsetof(qxrt_version_t, compiler_version));
  out->kind = QXRT_VERSION_KIND_COMPILER;
}

// Orders by major, then minor, then patch; kind and text are ignored. So 3.7.0 of kind 0 equals
// 3.7.0 of kind 1, and 3.7.0 against 3.6.99 gives 1, decided at the minor.
int qxrtInternalCompareVersion(qxrt_version_t a, qxrt_version_t b) {
  const uint32_t x[3] = {a.major, a.minor, a.patch};
  const uint32_t y[3] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  return 0;
}

enumqxrtError qxrtIsCompatibleVersion(qxrt_version_t a, qxrt_version_t b) {
  const enumqxrtError no = qxrtErrorIncompatibleVersion;
  if (a.major != b.major) return no;
  if (a.kind != b.kind) return no;
  if (a.kind > QXRT_VERSION_KIND_COMPILER) return qxrtSuccess;
  if (a.major <= 2) return a.minor == b.minor ? qxrtSuccess : no;
  if (a.major == 3) {
    if (a.minor <= 3) return a.minor == b.minor ? qxrtSuccess : no;
    return b.minor > 3 ? qxrtSuccess : no;
  }
  return qxrtSuccess;
}

enumqxrtError qxrtGetQxmQxrtVersion(qxrt_version_t* version, qxrt_qxm_handle_t qxm) {
  if (version == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* descriptor = nullptr;
  const enumqxrtError status = qxrtInternalGetQxmDescriptor(&descriptor, qxm);
  // A bad handle's error from the descriptor lookup is returned as is, with no report added here.
  if (status != qxrtSuccess) return status;
  qxrtInternalGetRuntimeVersionOf(version, descriptor + offsetof(qxrt_qxm_header_t, version));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetQxmCompilerVersion(qxrt_version_t* version, qxrt_qxm_handle_t qxm) {
  if (version == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* descriptor = nullptr;
  const enumqxrtError status = qxrtInternalGetQxmDescriptor(&descriptor, qxm);
  if (status != qxrtSuccess) return status;
  qxrtInternalGetCompilerVersionOf(version, descriptor + offsetof(qxrt_qxm_header_t, version));
  return qxrtSuccess;
}

enumqxrtError qxrtGetModelQxrtVersion(qxrt_version_t* version, qxrt_model_handle_t model) {
  if (version == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* record = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&record, &model));
  qxrtInternalGetRuntimeVersionOf(version, record + offsetof(qxrt_model_info_t, version));
  return qxrtSuccess;
}

enumqxrtError qxrtGetQxmTag(const char** tag, qxrt_qxm_handle_t qxm) {
  if (tag == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* descriptor = nullptr;
  const enumqxrtError status = qxrtInternalGetQxmDescriptor(&descriptor, qxm);
  if (status != qxrtSuccess) return status;
  // The model table offset marks the end of the header, so the tag occupies the bytes from the tag
  // offset up to it. A header that ends at the tag offset leaves no room even for an empty tag.
  const uint32_t header = QXRT_READ(descriptor, qxrt_qxm_header_t, model_table_offset);
  if (header <= QXRT_QXM_TAG_OFFSET) return qxrtErrorIncompatibleVersion;
  // A tag without a NUL inside the header counts as no tag.
  const uint8_t* text = descriptor + QXRT_QXM_TAG_OFFSET;
  // On either failure `*tag` is left unchanged and no report is made. On success it points into
  // the descriptor's own bytes rather than a copy.
  if (memchr(text, 0, header - QXRT_QXM_TAG_OFFSET) == nullptr) return qxrtErrorIncompatibleVersion;
  *tag = reinterpret_cast<const char*>(text);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetCpuOperatorRequiredVersion(qxrt_version_t* version,
                                                        uint32_t operator_type) {
  switch (operator_type) {
    case 1:
    case 12:
      *version = OperatorValue(1, 2, 0);
      return qxrtSuccess;
    case 7:
      *version = OperatorValue(1, 1, 0);
      return qxrtSuccess;
    case 16:
      *version = OperatorValue(3, 0, 0);
      return qxrtSuccess;
    default:
      // Types 1 to 16 not listed above share version 1.0.0. Type 0 and any type from 17 on zero
      // the whole output and fail without a report.
      if (operator_type == 0 || operator_type >= 17) {
        memset(version, 0, sizeof *version);
        return qxrtErrorIllegalCPUOperator;
      }
      *version = OperatorValue(1, 0, 0);
      return qxrtSuccess;
  }
}

qxrt_version_t qxrtInternalGetSegmentOperatorVersion(const void* segment) {
  const uint8_t major = QXRT_READ(segment, qxrt_segment_info_t, op_major);
  // A major byte of 0 is read as 1, so operator bytes 0, 7, 7 give 1.7.7.
  return OperatorValue(major == 0 ? 1 : major, QXRT_READ(segment, qxrt_segment_info_t, op_minor),
                       QXRT_READ(segment, qxrt_segment_info_t, op_patch));
}

}  // extern "C"
