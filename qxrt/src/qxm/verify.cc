// Verification of a model-file image: magic, layout, then the CRC-32 of each
// distinct section of every model.
#include "qxm/verify.h"

#include "core/crc.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "qxm/format.h"

extern "C" {

// Computes the CRC-32 over all `length` bytes and compares it with `stored_crc`. Only on a match
// is the (address, length) pair appended to `verified`, so a failed section is never recorded. A
// failing push-back is passed through as its own error.
enumqxrtError qxrtInternalVerifySectionCrc32(const void* address, uint32_t length,
                                             uint32_t stored_crc, qxrt_dyn_array_t* verified) {
  if (qxrtInternalCrc32(address, length) != stored_crc) return qxrtErrorQXMCRC32VerifyFail;
  const qxrt_verified_section_t section = {address, length};
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(verified, &section));
  return qxrtSuccess;
}

// Two early exits come before the CRC check: a zero-length section, whatever its stored CRC, and
// an (address, length) pair already in `verified`. The scan is linear and needs both address and
// length to match, so the same start with a different length is checked anew. Because models are
// walked in order, a section shared by several models is checked only against the CRC of the first
// model that lists it.
enumqxrtError qxrtInternalVerifySectionCrc32Once(const void* address, uint32_t length,
                                                 uint32_t stored_crc, qxrt_dyn_array_t* verified) {
  if (length == 0) return qxrtSuccess;
  const auto* seen = static_cast<const qxrt_verified_section_t*>(verified->data);
  for (uint32_t i = 0; i < verified->count; ++i)
    if (seen[i].address == address && seen[i].length == length) return qxrtSuccess;
  return qxrtInternalVerifySectionCrc32(address, length, stored_crc, verified);
}

enumqxrtError qxrtInternalVerifyQXMWithSize(const void* image, uint64_t size) {
  if (image == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint32_t march = 0;
  if (size < QXRT_QXM_MAGIC_SIZE || qxrtInternalGetQxmMarch(&march, image) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  QXRT_RETURN_IF_ERROR(qxrtInternalCheckQxmLayout(image, size));

  const auto* bytes = static_cast<const uint8_t*>(image);
  const uint8_t* header = bytes + QXRT_QXM_MAGIC_SIZE;
  // The model table starts at its header offset past the magic. Each entry is a 64-bit offset
  // counted from the header start, which is why `model` below is built from `header` rather than
  // `bytes`.
  const uint64_t table =
      QXRT_QXM_MAGIC_SIZE + uint64_t{QXRT_READ(header, qxrt_qxm_header_t, model_table_offset)};
  const uint64_t count = QXRT_READ(header, qxrt_qxm_header_t, model_count);
  // 4 sections per model; a capacity that does not fit 32 bits starts at 0
  // and grows as sections are verified.
  const uint64_t capacity = 4 * count;
  qxrt_dyn_array_t verified = {};
  QXRT_RETURN_IF_ERROR(
      qxrtInternalDynArrayCreate(&verified, sizeof(qxrt_verified_section_t),
                                 capacity > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(capacity)));

  enumqxrtError status = qxrtSuccess;
  // The loop stops at the first failing section. Within each model the order is instruction,
  // parameter, auxiliary, then extra instruction, so an earlier model's CRC decides any section it
  // shares with a later one.
  for (uint64_t i = 0; i < count && status == qxrtSuccess; ++i) {
    const uint8_t* model =
        header + qxrt::Load<uint64_t>(bytes, static_cast<int64_t>(table + 8 * i));
    const struct {
      const uint8_t* address;
      uint32_t length;
      uint32_t crc;
    } sections[] = {
        {qxrtInternalGetModelInstSection(model), QXRT_READ(model, qxrt_model_info_t, inst_length),
         QXRT_READ(model, qxrt_model_info_t, inst_crc)},
        {qxrtInternalGetModelDataBase(model), QXRT_READ(model, qxrt_model_info_t, param_length),
         QXRT_READ(model, qxrt_model_info_t, param_crc)},
        {qxrtInternalGetModelAuxSection(model), qxrtInternalGetModelAuxSectionLength(model),
         QXRT_READ(model, qxrt_model_info_t, aux_crc)},
        {qxrtInternalGetModelExtraInstSection(model),
         QXRT_READ(model, qxrt_model_info_t, extra_inst_length),
         QXRT_READ(model, qxrt_model_info_t, extra_inst_crc)},
    };
    for (const auto& s : sections) {
      status = qxrtInternalVerifySectionCrc32Once(s.address, s.length, s.crc, &verified);
      if (status != qxrtSuccess) break;
    }
  }
  // The array is destroyed on every path before returning. The single report for a failure is made
  // here, because the section helpers return a mismatch without one.
  qxrtInternalDynArrayDestroy(&verified);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

enumqxrtError qxrtVerifyQXM(const void* image) {
  if (image == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint32_t march = 0;
  if (qxrtInternalGetQxmMarch(&march, image) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  // The image carries its own size: header +92 is the file size less 16.
  const uint64_t size = uint64_t{QXRT_READ(static_cast<const uint8_t*>(image) + QXRT_QXM_MAGIC_SIZE,
                                           qxrt_qxm_header_t, file_size)} +
                        QXRT_QXM_MAGIC_SIZE;
  return qxrtInternalVerifyQXMWithSize(image, size);
}

}  // extern "C"
