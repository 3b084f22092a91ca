// Register values of a stored function call for a run instance, the
// third-march register kinds, and the resizer configuration of first- and
// second-march function calls (with the checks of a second resizer layout).
//
//   uint64_t value = 0;
//   QXRT_RETURN_IF_ERROR(qxrtInternalGetRegisterValue(&value, ri, stored, r,
//       (const int32_t*)ri->dynamic_n.data, ri->dynamic_n.count));
//   if (roi_flag) QXRT_RETURN_IF_ERROR(qxrtInternalFillResizerConfig(&fc->q5.resizer, ri, stored,
//   fc->march));
#ifndef QXRT_RI_FUNCCALL_H_
#define QXRT_RI_FUNCCALL_H_

#include <stddef.h>
#include <stdint.h>

#include "qxrt/qxrt_ri.h"

// Second resizer layout (50 bytes of fields): fixed-point ROI start, wider
// steps.
struct qxrt_resizer_config_type2_t {
  uint64_t y_addr;
  uint64_t uv_addr;
  uint16_t resizer_img_height;
  uint16_t resizer_img_width;
  uint32_t img_stride;
  int32_t roi_top;   // 16.16
  int32_t roi_left;  // 16.16
  int16_t roi_bottom;
  int16_t roi_right;
  uint32_t step_h;  // 1/65536
  uint32_t step_w;
  uint8_t nearest_padding;
  uint8_t reserved45;
  uint16_t dest_height;
  uint16_t dest_width;
};
static_assert(offsetof(qxrt_resizer_config_type2_t, img_stride) == 20, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, roi_top) == 24, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, roi_left) == 28, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, roi_bottom) == 32, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, roi_right) == 34, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, step_h) == 36, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, step_w) == 40, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, nearest_padding) == 44, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, dest_height) == 46, "resizer type 2");
static_assert(offsetof(qxrt_resizer_config_type2_t, dest_width) == 48, "resizer type 2");

// Bound name (and even-check qualifier) of a plain-number bound.
#define QXRT_RESIZER_PLAIN_BOUND "\n"

extern "C" {

// Value of register register_index (0..11) of a stored function call.
// dynamic_n_values / dynamic_n_count: the instance's dynamic-N table.
QXRT_API enumqxrtError qxrtInternalGetRegisterValue(uint64_t* value, const qxrt_ri_record_t* ri,
                                                    const uint8_t* stored_funccall,
                                                    uint32_t register_index,
                                                    const int32_t* dynamic_n_values,
                                                    uint32_t dynamic_n_count);
// Third-march kind of a register type (QXRT_R31_REG_KIND_*; 255 for EMPTY
// and unknown types; HW_PERF and HW_PERF_SIZE follow the perf buffer).
QXRT_API uint32_t qxrtInternalGetR31RegisterKind(uint32_t register_type,
                                                 const qxrt_ri_record_t* ri);

// Resizer configuration of a function call of march funccall_march that
// reads the stored call's input through the resizer; written only on
// success.
QXRT_API enumqxrtError qxrtInternalFillResizerConfig(qxrt_resizer_config_t* config,
                                                     const qxrt_ri_record_t* ri,
                                                     const uint8_t* stored_funccall,
                                                     uint32_t funccall_march);
QXRT_API enumqxrtError qxrtInternalAdjustResizerRoiQ5Q5A(qxrt_resizer_config_t* config,
                                                         qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtInternalValidateCommonResizerConfig(const qxrt_resizer_config_t* config);
QXRT_API enumqxrtError qxrtInternalValidateQ5Q5AResizerConfig(const qxrt_resizer_config_t* config);
QXRT_API enumqxrtError qxrtInternalValidateResizerConfig(const qxrt_resizer_config_t* config,
                                                         uint32_t march);
QXRT_API enumqxrtError
qxrtInternalValidateResizerConfigType2(const qxrt_resizer_config_type2_t* config);
QXRT_API enumqxrtError qxrtInternalAdjustResizerRoiType2(qxrt_resizer_config_type2_t* config);
// 38 (no message) when the region reaches further down than the resize reads.
QXRT_API enumqxrtError qxrtInternalCheckResizerBottomType2(uint32_t dest_height, uint32_t step_h,
                                                           int32_t roi_top, int32_t roi_bottom,
                                                           uint32_t img_height);
// "resizer step overflow" and 38; called for steps above 511.
QXRT_API enumqxrtError qxrtInternalValidateResizerStep(uint32_t step);
// 11 off the first two marches, else 0 up to 511, else the overflow.
QXRT_API enumqxrtError qxrtInternalValidateResizerStepForMarch(uint32_t step, uint32_t march);

// Checks of one field; each violation is an ERROR line of the check's own
// name and 38. Values are printed as the field's number.
QXRT_API enumqxrtError ResizerConfigCheckPostive(int64_t value, const char* name);
QXRT_API enumqxrtError ResizerConfigCheckNoGreaterThan(int64_t value, const char* name,
                                                       const char* bound_name, int64_t bound);
QXRT_API enumqxrtError ResizerConfigCheckNoLessThan(int64_t value, const char* name,
                                                    const char* bound_name, int64_t bound);
QXRT_API enumqxrtError ResizerConfigCheckBetween(int64_t value, const char* name,
                                                 const char* low_name, int64_t low,
                                                 const char* high_name, int64_t high);
QXRT_API enumqxrtError ResizerConfigCheckEven(int64_t value, const char* name,
                                              const char* qualifier);
QXRT_API enumqxrtError ResizerConfigCheckOdd(int64_t value, const char* name);
// multiple 0: 57 without a message.
QXRT_API enumqxrtError ResizerConfigCheckAlignment(int64_t value, int32_t multiple,
                                                   const char* name);

}  // extern "C"

#endif  // QXRT_RI_FUNCCALL_H_
