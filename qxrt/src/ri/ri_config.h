// Configuration, input infos and output regions of a run instance: taking a
// caller's configuration over into the record, checking and completing the
// output regions and the input infos, binding one pass's input infos, and
// the device address of any output.
//
// Batch start runs, in order:
//
//   QXRT_RETURN_IF_ERROR(qxrtInternalRiTakeOverConfig(id, config));
//   status = qxrtInternalRiCheckOutputRegions(ri);   // ERROR line only
//   for each info: qxrtInternalRiCheckInputInfo(&info, input_handle, batch > 1);
//   QXRT_RETURN_IF_ERROR(qxrtInternalRiBindInputInfo(id, infos, count));
#ifndef QXRT_RI_RI_CONFIG_H_
#define QXRT_RI_RI_CONFIG_H_

#include <stdint.h>

#include "qxm/format.h"
#include "qxrt/qxrt_ri.h"

namespace qxrt {

// The parts of a run instance's model the run-instance code reads often.
struct RiModel {
  qxrt_model_handle_t handle = 0;
  const uint8_t* info = nullptr;     // model record
  const uint8_t* inputs = nullptr;   // input feature handles (unaligned)
  const uint8_t* outputs = nullptr;  // output feature handles (unaligned)
  uint32_t input_count = 0;
  uint32_t output_count = 0;

  qxrt_feature_handle_t Input(uint32_t i) const { return Load<uint64_t>(inputs, 8ll * i); }
  qxrt_feature_handle_t Output(uint32_t i) const { return Load<uint64_t>(outputs, 8ll * i); }
  const char* Name() const;
  uint32_t March() const { return QXRT_READ(info, qxrt_model_info_t, march); }
};

// Resolves a model handle (29 reported by the resolver).
enumqxrtError GetRiModel(RiModel* model, qxrt_model_handle_t handle);

// A feature record (30 from the resolver, reported here).
enumqxrtError GetFeatureRecord(const uint8_t** record, qxrt_feature_handle_t feature);

// Aligned dimension k (0 N, 1 H, 2 W, 3 C) and valid dimension k of a record.
inline uint32_t AlignedDim(const uint8_t* feature, int k) {
  return Load<uint32_t>(feature, offsetof(qxrt_feature_info_t, aligned) + 4 * k);
}
inline uint32_t ValidDim(const uint8_t* feature, int k) {
  return Load<uint32_t>(feature, offsetof(qxrt_feature_info_t, valid) + 4 * k);
}

}  // namespace qxrt

extern "C" {

// Copies (tagged form, its output-region array into a buffer of its own) or
// converts (legacy form) a configuration into the record of an id in use.
QXRT_API enumqxrtError qxrtInternalRiTakeOverConfig(uint32_t ri_id, const qxrt_ri_config_t* config);
// Tagged form of a legacy configuration; its inline regions go to a buffer
// queued for release at destruction (room for every model output, those
// beyond 32 zeroed).
QXRT_API enumqxrtError qxrtInternalRiConvertLegacyConfig(qxrt_ri_config_t* config_out,
                                                         const void* legacy_config, uint32_t ri_id);
// Checks the taken-over regions against the model (batch_count B) and
// completes them. 19 after an ERROR line; no failure report.
QXRT_API enumqxrtError qxrtInternalRiCheckOutputRegions(qxrt_ri_record_t* ri);
// Checks one input info of the model input `input`, filling a zero stride.
// 44 (stride, addresses) or 30 (source), each after its ERROR line and with a
// report. multi_pass: a short stride is a WARN line (still 44).
QXRT_API enumqxrtError qxrtInternalRiCheckInputInfo(qxrt_ri_input_info_t* info,
                                                    qxrt_feature_handle_t input,
                                                    uint8_t multi_pass);
// Copies one pass's infos (inputs in model order, aligned N each) into the
// instance.
QXRT_API enumqxrtError qxrtInternalRiBindInputInfo(uint32_t ri_id,
                                                   const qxrt_ri_input_info_t* input_infos,
                                                   uint32_t info_count);
// Bound info of model input `input`, batch slot `slot`: 57 when nothing is
// bound, 32 for an input or slot outside the binding; each reported.
QXRT_API enumqxrtError qxrtInternalRiGetBoundInputInfo(const qxrt_ri_input_info_t** info,
                                                       const qxrt_ri_record_t* ri, uint32_t input,
                                                       uint32_t slot);
// Device address of output output_index (33 outside the model's outputs, 19
// when no region holds it).
QXRT_API enumqxrtError qxrtInternalRiGetOutputOpuAddressOfRecord(uint64_t* address,
                                                                 uint32_t output_index,
                                                                 const qxrt_ri_record_t* ri);
QXRT_API enumqxrtError qxrtInternalRiGetOutputOpuAddress(uint64_t* address, uint32_t output_index,
                                                         uint32_t ri_id);

}  // extern "C"

#endif  // QXRT_RI_RI_CONFIG_H_
