// Resizer configuration of first- and second-march function calls: fill,
// pull back into the image, validation; checks of the second layout.
#include <inttypes.h>

#include <algorithm>
#include <limits>

#include "core/config.h"
#include "core/report.h"
#include "qxm/format.h"
#include "qxm/slots.h"
#include "ri/funccall.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"

namespace {

// Passed as the bound-name text wherever a check compares against a literal number rather than
// another field, so the log names no field for that bound.
constexpr const char* kPlain = QXRT_RESIZER_PLAIN_BOUND;
// Largest step accepted on the Q5 family; steps are in 1/256 source pixel, so 256 is one source
// pixel per output sample and 511 is just under two.
constexpr int64_t kMaxStep = 511;

bool IsQ5Family(uint32_t march) { return march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A; }

// Floor division and remainder-free helpers over int64.
int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so when the remainder is nonzero and the signs differ the
  // quotient is one too high and is lowered. For example, FloorDiv(-7, 2) gives q = -3 and
  // remainder -1, so the result is -4.
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Ceiling through floor of the negated dividend: CeilDiv(7, 2) = -FloorDiv(-7, 2) = -(-4) = 4.
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// Odd value for a plane with UV: v | 1 for v >= 0, (v + 1) | 1 below.
int64_t MakeOdd(int64_t v) { return v >= 0 ? (v | 1) : ((v + 1) | 1); }

// Stores value into a narrower field after checking it fits.
template <typename T>
enumqxrtError Narrow(T* field, int64_t value, const char* name) {
  // Bounds come from the destination field type, so a value outside it is logged and rejected and
  // *field is left untouched. For example, an int16_t field refuses 65636 instead of letting it
  // wrap.
  const enumqxrtError status = ResizerConfigCheckBetween(
      value, name, kPlain, std::numeric_limits<T>::min(), kPlain, std::numeric_limits<T>::max());
  if (status != qxrtSuccess) return status;
  *field = static_cast<T>(value);
  return qxrtSuccess;
}

#define QXRT_CHECK(expr) QXRT_RETURN_IF_ERROR(expr)

// Bottom-reach message shared by both layouts.
enumqxrtError BottomTooFar(int64_t bottom, int64_t m, bool uv, const char* function) {
  // With a UV plane the bottom must be odd, so an even minimum is raised by one before it is
  // printed. For example, 30 is reported as 31. The function always returns
  // qxrtErrorInvalidResizerParam.
  if (uv && m % 2 == 0) ++m;
  qxrtInternalLogError(__LINE__, function,
                       "The value of bottom %" PRId64
                       " is too much more than the minimum required bottom %" PRId64 "\n",
                       bottom, m);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError PadIsBool(uint8_t pad, const char* function) {
  // The field is unsigned, so only 0 and 1 pass and any larger value is refused.
  if (pad <= 1) return qxrtSuccess;
  qxrtInternalLogError(__LINE__, function,
                       "Resizer config pad setting should be bool (0 or 1), but %d\n", pad);
  return qxrtErrorInvalidResizerParam;
}

}  // namespace

extern "C" {

// ---- Checks of one field ---------------------------------------------------

enumqxrtError ResizerConfigCheckPostive(int64_t value, const char* name) {
  // Zero counts as a failure, not just negative values.
  if (value > 0) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be positive, but %" PRId64 "\n", name, value);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError ResizerConfigCheckNoGreaterThan(int64_t value, const char* name,
                                              const char* bound_name, int64_t bound) {
  // Equality passes, so a ROI whose top equals its bottom (a single row) is accepted.
  if (value <= bound) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be no greater than %s %" PRId64 ", but %" PRId64 "\n",
                 name, bound_name, bound, value);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError ResizerConfigCheckNoLessThan(int64_t value, const char* name, const char* bound_name,
                                           int64_t bound) {
  if (value >= bound) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be no less than %s %" PRId64 ", but %" PRId64 "\n", name,
                 bound_name, bound, value);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError ResizerConfigCheckBetween(int64_t value, const char* name, const char* low_name,
                                        int64_t low, const char* high_name, int64_t high) {
  // Both ends are inclusive.
  if (value >= low && value <= high) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be between %s %" PRId64 "(inclusive) and %s %" PRId64
                 "(inclusive), but %" PRId64 "\n",
                 name, low_name, low, high_name, high, value);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError ResizerConfigCheckEven(int64_t value, const char* name, const char* qualifier) {
  // The % operator keeps the dividend's sign, so -3 gives -1 and is rejected, while -4 passes.
  if (value % 2 == 0) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be even %s, but %" PRId64 "\n", name, qualifier, value);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError ResizerConfigCheckOdd(int64_t value, const char* name) {
  // Testing != 0 instead of == 1 lets negative odd values through, because -3 % 2 is -1.
  if (value % 2 != 0) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be odd %s, but %" PRId64 "\n", name, "in YUV mode",
                 value);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError ResizerConfigCheckAlignment(int64_t value, int32_t multiple, const char* name) {
  // A zero multiple would divide by zero. It returns a developer error without logging anything.
  if (multiple == 0) return qxrtErrorForDeveloper;
  // Negative multiples pass (for example, -32 with 16). The logged value is cast to int32_t, so a
  // wider address is printed truncated.
  if (value % multiple == 0) return qxrtSuccess;
  QXRT_LOG_ERROR("Resizer config %s should be a multiple of %d, but %d\n", name, multiple,
                 static_cast<int32_t>(value));
  return qxrtErrorInvalidResizerParam;
}

// ---- Steps --------------------------------------------------------------------

enumqxrtError qxrtInternalValidateResizerStep(uint32_t step) {
  // Reports an overflow without testing the step itself. Every caller in this file calls it only
  // after finding step > kMaxStep.
  QXRT_LOG_ERROR("resizer step overflow, %u > 511\n", step);
  return qxrtErrorInvalidResizerParam;
}

enumqxrtError qxrtInternalValidateResizerStepForMarch(uint32_t step, uint32_t march) {
  // The march is checked before the step, so a non-Q5 march gets qxrtErrorIllegalMARCH even when
  // its step is too large.
  if (!IsQ5Family(march)) return qxrtErrorIllegalMARCH;
  return step <= kMaxStep ? qxrtSuccess : qxrtInternalValidateResizerStep(step);
}

// ---- First layout ------------------------------------------------------------

enumqxrtError qxrtInternalValidateCommonResizerConfig(const qxrt_resizer_config_t* c) {
  // A null config is reported as qxrtErrorMemoryOverflow. The checks run in order, and the first
  // failure is the one returned and logged.
  if (c == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // Zero passes the alignment test, so an unset plane address is not refused here.
  QXRT_CHECK(ResizerConfigCheckAlignment(static_cast<int64_t>(c->y_addr), 16, "Y address"));
  QXRT_CHECK(ResizerConfigCheckAlignment(static_cast<int64_t>(c->uv_addr), 16, "UV address"));
  QXRT_CHECK(ResizerConfigCheckPostive(c->resizer_img_height, "image height"));
  QXRT_CHECK(ResizerConfigCheckPostive(c->resizer_img_width, "image width"));
  QXRT_CHECK(ResizerConfigCheckPostive(c->img_stride, "image stride"));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->resizer_img_width, "image width", "image stride",
                                             c->img_stride));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->roi_top, "ROI top", "ROI bottom", c->roi_bottom));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->roi_left, "ROI left", "ROI right", c->roi_right));
  QXRT_CHECK(ResizerConfigCheckPostive(c->step_h, "step h"));
  QXRT_CHECK(ResizerConfigCheckPostive(c->step_w, "step w"));
  // Passing __func__ makes the log name this function, not PadIsBool.
  QXRT_CHECK(PadIsBool(c->nearest_padding, __func__));
  QXRT_CHECK(ResizerConfigCheckPostive(c->dest_height, "dest height"));
  QXRT_CHECK(ResizerConfigCheckPostive(c->dest_width, "dest width"));
  return qxrtSuccess;
}

// Q5-family limits applied on top of the common checks. A UV plane is assumed whenever uv_addr is
// nonzero.
enumqxrtError qxrtInternalValidateQ5Q5AResizerConfig(const qxrt_resizer_config_t* c) {
  if (c == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const int64_t height = c->resizer_img_height, width = c->resizer_img_width;
  const int64_t top = c->roi_top, bottom = c->roi_bottom, left = c->roi_left, right = c->roi_right;
  const bool uv = c->uv_addr != 0;
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(height, "image height", kPlain, 4096));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(width, "image width", kPlain, 4096));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->img_stride, "image stride", kPlain, 8191));
  QXRT_CHECK(ResizerConfigCheckAlignment(c->img_stride, 16, "image stride"));
  // ROI corners may lie up to 256 pixels before the image origin. The region is pulled back into
  // the image by qxrtInternalAdjustResizerRoiQ5Q5A.
  QXRT_CHECK(ResizerConfigCheckBetween(top, "ROI top", kPlain, -256, kPlain, 4095));
  QXRT_CHECK(ResizerConfigCheckBetween(bottom, "ROI bottom", kPlain, -256, kPlain, 4095));
  QXRT_CHECK(ResizerConfigCheckBetween(left, "ROI left", kPlain, -256, kPlain, 4095));
  QXRT_CHECK(ResizerConfigCheckBetween(right, "ROI right", kPlain, -256, kPlain, 4095));
  // The Q5 family accepts only whole-pixel ROI starts, so any fractional top or left offset is
  // refused.
  if (c->roi_top_subpixel != 0) {
    QXRT_LOG_ERROR("Vostrelli/Vostrelli2 doest not support ROI top subpixel, but %d\n",
                   c->roi_top_subpixel);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (c->roi_left_subpixel != 0) {
    QXRT_LOG_ERROR("Vostrelli/Vostrelli2 doest not support ROI left subpixel, but %d\n",
                   c->roi_left_subpixel);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  // The ROI height counts both end rows, so top 0 with bottom 255 gives 256, the largest height
  // allowed.
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(bottom - top + 1,
                                             "ROI H size (ROI Bottom - ROI Top + 1)", kPlain, 256));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(right - left + 1,
                                             "ROI W size (ROI Right - ROI Left + 1)", kPlain, 512));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->step_h, "step h", kPlain, kMaxStep));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->step_w, "step w", kPlain, kMaxStep));
  // Top and left must be even with or without UV. The odd end rows below are needed only with a UV
  // plane, so that each ROI edge covers whole 2 x 2 chroma pairs.
  QXRT_CHECK(ResizerConfigCheckEven(top, "ROI top", kPlain));
  QXRT_CHECK(ResizerConfigCheckEven(left, "ROI left", kPlain));
  if (uv) {
    QXRT_CHECK(ResizerConfigCheckOdd(bottom, "ROI bottom"));
    QXRT_CHECK(ResizerConfigCheckOdd(right, "ROI right"));
  }
  // These four checks require the ROI to overlap the image in at least one row and one column.
  QXRT_CHECK(ResizerConfigCheckNoLessThan(bottom, "ROI bottom", "the upper bound of image", 0));
  QXRT_CHECK(ResizerConfigCheckNoLessThan(right, "ROI right", "the left bound of image", 0));
  QXRT_CHECK(
      ResizerConfigCheckNoGreaterThan(top, "ROI top", "the bottom bound of image", height - 1));
  QXRT_CHECK(
      ResizerConfigCheckNoGreaterThan(left, "ROI left", "the right bound of image", width - 1));
  const int64_t dest_h = c->dest_height, dest_w = c->dest_width;
  QXRT_CHECK(ResizerConfigCheckBetween(dest_h, "dest height", kPlain, 32, kPlain, 256));
  QXRT_CHECK(ResizerConfigCheckBetween(dest_w, "dest width", kPlain, 32, kPlain, 256));
  QXRT_CHECK(ResizerConfigCheckAlignment(dest_w, 16, "dest width"));
  // The output is sized in tiles 16 samples wide and 2 rows high, 32 units each. A 64 x 32 output
  // gives 4 * 16 * 32 = 2048, and 256 x 256 gives 16 * 128 * 32 = 65536, which is refused.
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(CeilDiv(dest_w, 16) * CeilDiv(dest_h, 2) * 32,
                                             "dest height * dest width", kPlain, 18432));
  // f is the offset of the last output row in 1/256 pixels. g is the number of source rows the
  // output reaches, less any rows that lie above the image. r is the span of ROI rows inside the
  // image.
  const int64_t f = (dest_h - 1) * c->step_h;
  const int64_t g = std::max<int64_t>(0, FloorDiv(f, 256) + 1 + std::min<int64_t>(top, 0));
  const int64_t r = std::min(height - 1, bottom) - std::max<int64_t>(top, 0);
  // Fails when the ROI spans more 32-row groups than the output reaches. For example, with height
  // 128, bottom 100, dest 32 and step 256: f = 7936, g = 32 and r = 100. That gives 2 < 4, so it
  // fails, and the reported minimum is (7936 + 255) / 256 = 31.
  if ((g + 32) / 32 < (r + 32) / 32) {
    return QXRT_REPORT(BottomTooFar(bottom, (f + top * 256 + 255) / 256, uv, __func__));
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalValidateResizerConfig(const qxrt_resizer_config_t* config,
                                                uint32_t march) {
  // The common checks always run. The Q5-family checks are added only for that march, so other
  // marches accept, for example, an odd top.
  QXRT_CHECK(qxrtInternalValidateCommonResizerConfig(config));
  if (IsQ5Family(march)) QXRT_CHECK(qxrtInternalValidateQ5Q5AResizerConfig(config));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalAdjustResizerRoiQ5Q5A(qxrt_resizer_config_t* c,
                                                qxrt_model_handle_t model_handle) {
  // Leaves the config untouched when both plane addresses are zero, when the model is not
  // Q5-family, or when the ROI already overlaps the image.
  if (c == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (c->y_addr == 0 && c->uv_addr == 0) return qxrtSuccess;
  qxrt::RiModel model;
  QXRT_CHECK(qxrt::GetRiModel(&model, model_handle));
  if (!IsQ5Family(model.March())) return qxrtSuccess;
  const int64_t height = c->resizer_img_height, width = c->resizer_img_width;
  int64_t top = c->roi_top, bottom = c->roi_bottom, left = c->roi_left, right = c->roi_right;
  if (top <= height - 1 && left <= width - 1 && bottom >= 0 && right >= 0) return qxrtSuccess;
  const bool uv = c->uv_addr != 0;
  // All edits go to a copy that is written back only after every field narrows successfully, so a
  // failure leaves *c unchanged.
  qxrt_resizer_config_t out = *c;
  // With nearest padding, the ROI is shifted keeping its size until it touches the nearest image
  // edge. With UV the far edge stops at 1, to stay odd. For example, left -40 and right -10 become
  // -29 and 1, still 30 apart.
  if (c->nearest_padding != 0) {
    const int64_t o = uv ? 1 : 0;
    if (bottom < 0) {
      top += o - bottom;
      bottom = o;
    }
    if (right < 0) {
      left += o - right;
      right = o;
    }
    if (top > height - 1) {
      // Clearing bit 0 keeps the new top even under UV. For example, height 64 gives 62 instead of
      // 63.
      const int64_t to = uv ? ((height - 1) & ~int64_t{1}) : height - 1;
      bottom += to - top;
      top = to;
    }
    if (left > width - 1) {
      const int64_t to = uv ? ((width - 1) & ~int64_t{1}) : width - 1;
      right += to - left;
      left = to;
    }
  } else {
    // Without padding, the region reads a blank placeholder image held by the model's QXM slot,
    // not the caller's image. That image's size also becomes the new image size and stride.
    const qxrt_qxm_slot_t* slot = qxrtInternalGetQxmSlot(qxrt::HandleSlot(model_handle));
    if (slot == nullptr) return QXRT_REPORT(qxrtErrorIllegalQXMHandle);
    const int64_t blank_h = slot->placeholder_height, blank_w = slot->placeholder_width;
    out.y_addr = slot->placeholder_luma;
    out.uv_addr = uv ? slot->placeholder_chroma : 0;
    QXRT_CHECK(Narrow(&out.resizer_img_height, blank_h, "image height"));
    QXRT_CHECK(Narrow(&out.resizer_img_width, blank_w, "image width"));
    out.img_stride = out.resizer_img_width;
    out.roi_top_subpixel = 0;
    out.roi_left_subpixel = 0;
    top = 0;
    left = 0;
    const int64_t dest_h = c->dest_height, dest_w = c->dest_width;
    // Maps the first and last output sample onto the first and last blank pixel, rounded to
    // nearest. For example, blank 32 and dest 64 give (31 + 31 * 256) / 63 = 126. A dest of 0 or 1
    // gives step 0.
    const int64_t step_h =
        dest_h <= 1 ? 0 : ((dest_h - 1) / 2 + (blank_h - 1) * 256) / (dest_h - 1);
    const int64_t step_w =
        dest_w <= 1 ? 0 : ((dest_w - 1) / 2 + (blank_w - 1) * 256) / (dest_w - 1);
    QXRT_CHECK(Narrow(&out.step_h, step_h, "step h"));
    QXRT_CHECK(Narrow(&out.step_w, step_w, "step w"));
    // The last source row reached, rounded up, capped at the blank image's last row. For example,
    // (63 * 126 + 255) / 256 = 32 is capped to 31.
    bottom = std::min(blank_h - 1, ((dest_h - 1) * step_h + 255) / 256);
    right = std::min(blank_w - 1, ((dest_w - 1) * step_w + 255) / 256);
    if (uv) {
      // Under UV an even end row is raised to odd, matching ResizerConfigCheckOdd.
      if (bottom % 2 == 0) ++bottom;
      if (right % 2 == 0) ++right;
    }
  }
  QXRT_CHECK(Narrow(&out.roi_top, top, "ROI top"));
  QXRT_CHECK(Narrow(&out.roi_bottom, bottom, "ROI bottom"));
  QXRT_CHECK(Narrow(&out.roi_left, left, "ROI left"));
  QXRT_CHECK(Narrow(&out.roi_right, right, "ROI right"));
  *c = out;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalFillResizerConfig(qxrt_resizer_config_t* config,
                                            const qxrt_ri_record_t* ri,
                                            const uint8_t* stored_funccall,
                                            uint32_t funccall_march) {
  // All three pointers are required, and a null one is reported as qxrtErrorMemoryOverflow.
  if (config == nullptr || ri == nullptr || stored_funccall == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // This branch only logs and does not return.
  if (funccall_march == QXRT_MARCH_R31) QXRT_LOG_ERROR("R31 does not support resizer");
  // The funccall record gives the model input index and the batch slot, which together select the
  // input info bound earlier for that input.
  const uint32_t input = QXRT_READ(stored_funccall, qxrt_funccall_info_t, input_index);
  const uint32_t slot = QXRT_READ(stored_funccall, qxrt_funccall_info_t, batch_offset);
  const qxrt_ri_input_info_t* info = nullptr;
  QXRT_CHECK(qxrtInternalRiGetBoundInputInfo(&info, ri, input, slot));
  qxrt::RiModel model;
  QXRT_CHECK(qxrt::GetRiModel(&model, ri->model));
  const uint8_t* feature = nullptr;
  QXRT_CHECK(qxrt::GetFeatureRecord(&feature, model.Input(input)));
  // ValidDim indices 1, 2 and 3 are taken as height, width and channel count of the model input.
  const uint32_t h = qxrt::ValidDim(feature, 1), w = qxrt::ValidDim(feature, 2);
  const uint32_t channels = qxrt::ValidDim(feature, 3);
  // Bit 7 of the feature flags selects step mode, which computes the step without the end-to-end
  // mapping.
  const bool step_mode = (QXRT_READ(feature, qxrt_feature_info_t, flags) & (1u << 7)) != 0;
  const int32_t t = info->roi.start_h, l = info->roi.start_w;
  const int32_t rh = info->roi.size_h, rw = info->roi.size_w;

  // Steps in unsigned 32-bit arithmetic; a division by 0 gives 0.
  auto step = [step_mode](int32_t roi, uint32_t model_size) -> uint32_t {
    // The ROI size is reinterpreted as unsigned, so a negative size wraps to a large value.
    const uint32_t roi_u = static_cast<uint32_t>(roi);
    // Step mode: ROI size over model size in 1/256 units. For example, 33 * 256 / 32 = 264.
    if (step_mode) return model_size == 0 ? 0 : (roi_u * 256u) / model_size;
    // A model size of 1 gives step 0, which the common check later refuses as not positive.
    if (model_size - 1 == 0) return 0;
    // Maps the first and last model samples onto the first and last ROI pixel, rounded to nearest.
    // For example, ROI 32 and model 32 give (7936 + 15) / 31 = 256, and ROI 64 gives 520, which is
    // over kMaxStep.
    return ((roi_u - 1) * 256u + (model_size - 1) / 2) / (model_size - 1);
  };
  const uint32_t step_h = step(rh, h), step_w = step(rw, w);
  const uint32_t march = qxrtInternalGetMarch();
  if (!IsQ5Family(march)) return QXRT_REPORT(qxrtErrorIllegalMARCH);
  if (step_h > kMaxStep) return QXRT_REPORT(qxrtInternalValidateResizerStep(step_h));
  if (step_w > kMaxStep) return QXRT_REPORT(qxrtInternalValidateResizerStep(step_w));

  // The output window is four int32_t values, x0, y0, x1 and y1, with the end exclusive. So {0, 0,
  // 64, 32} gives a 32 x 64 output.
  const size_t window = offsetof(qxrt_funccall_info_t, output_window);
  const int32_t x0 = qxrt::Load<int32_t>(stored_funccall, window);
  const int32_t y0 = qxrt::Load<int32_t>(stored_funccall, window + 4);
  const int32_t x1 = qxrt::Load<int32_t>(stored_funccall, window + 8);
  const int32_t y1 = qxrt::Load<int32_t>(stored_funccall, window + 12);
  const int64_t dest_h = int64_t{y1} - y0, dest_w = int64_t{x1} - x0;
  // sy and sx are the window's start in 1/256 pixels. For example, t = 100, y0 = 1 and step 264
  // give 25864, which is row 101 with subpixel 8.
  const int64_t sy = int64_t{t} * 256 + int64_t{y0} * step_h;
  const int64_t sx = int64_t{l} * 256 + int64_t{x0} * step_w;
  // The last sampled row, rounded up, is capped at the ROI's last row. For example, (25600 + 31 *
  // 256 + 255) / 256 = 131, which equals t + rh - 1.
  int64_t bottom = std::min((sy + (dest_h - 1) * step_h + 255) / 256, int64_t{t} + rh - 1);
  int64_t right = std::min((sx + (dest_w - 1) * step_w + 255) / 256, int64_t{l} + rw - 1);
  if (channels >= 2 && info->uv_ptr != 0) {
    bottom = MakeOdd(bottom);
    right = MakeOdd(right);
  }

  qxrt_resizer_config_t out = {};
  // Only an odd channel count carries a Y plane, so two channels leave y_addr zero.
  out.y_addr = channels % 2 == 1 ? info->y_ptr : 0;
  if (channels >= 2) {
    if (info->uv_ptr == 0) {
      QXRT_LOG_ERROR("The input requires image UV, but UV address is NULL\n");
      return QXRT_REPORT(qxrtErrorInvalidResizerParam);
    }
    out.uv_addr = info->uv_ptr;
  }
  QXRT_CHECK(Narrow(&out.resizer_img_height, info->img_height, "image height"));
  QXRT_CHECK(Narrow(&out.resizer_img_width, info->img_width, "image width"));
  QXRT_CHECK(Narrow(&out.img_stride, info->img_stride, "image stride"));
  // Only pad_mode 1 selects nearest padding. Every other mode maps to 0.
  out.nearest_padding = info->pad_mode == 1 ? 1 : 0;
  QXRT_CHECK(Narrow(&out.dest_height, dest_h, "dest height"));
  QXRT_CHECK(Narrow(&out.dest_width, dest_w, "dest width"));
  // Both steps were checked against kMaxStep above, so the cast cannot lose bits.
  out.step_h = static_cast<uint16_t>(step_h);
  out.step_w = static_cast<uint16_t>(step_w);
  // The floor of the start gives the whole-pixel top, and the low 8 bits give the fraction. A
  // nonzero fraction is later refused by the Q5-family validation.
  QXRT_CHECK(Narrow(&out.roi_top, FloorDiv(sy, 256), "ROI top"));
  QXRT_CHECK(Narrow(&out.roi_left, FloorDiv(sx, 256), "ROI left"));
  out.roi_top_subpixel = static_cast<uint8_t>(sy & 0xFF);
  out.roi_left_subpixel = static_cast<uint8_t>(sx & 0xFF);
  QXRT_CHECK(Narrow(&out.roi_bottom, bottom, "ROI bottom"));
  QXRT_CHECK(Narrow(&out.roi_right, right, "ROI right"));

  // Runs pull-back before validation, so a region outside the image can still pass. *config is
  // written only after all three succeed.
  QXRT_CHECK(qxrtInternalAdjustResizerRoiQ5Q5A(&out, ri->model));
  QXRT_CHECK(qxrtInternalValidateCommonResizerConfig(&out));
  QXRT_CHECK(qxrtInternalValidateQ5Q5AResizerConfig(&out));
  *config = out;
  return qxrtSuccess;
}

// ---- Second layout ----------------------------------------------------------

enumqxrtError qxrtInternalCheckResizerBottomType2(uint32_t dest_height, uint32_t step_h,
                                                  int32_t roi_top, int32_t roi_bottom,
                                                  uint32_t img_height) {
  // Second layout in 16.16 fixed point: roi_top and step_h are in 1/65536 pixels and roi_bottom is
  // in whole pixels. A negative top shortens the reach by the part above the image.
  const int64_t f = (int64_t{dest_height} - 1) * step_h + std::min(roi_top, 0);
  // A fractional top adds one more source row to the reach.
  const int64_t g =
      std::max<int64_t>(0, FloorDiv(f, 65536) + ((roi_top & 0xFFFF) != 0 ? 1 : 0) + 1);
  // The integer top row is subtracted only when top is non-negative.
  const int64_t r =
      std::min<int64_t>(roi_bottom, int64_t{img_height} - 1) - (roi_top >= 0 ? roi_top / 65536 : 0);
  // Same 32-row group test as the first layout. For example, dest 32, step 65536 and bottom 200 on
  // a 512-row image give g = 32 and r = 200, so 7 > 2 fails. Bottom 31 gives 1 ≤ 2, which passes.
  return (r + 32) / 32 > (g + 32) / 32 ? qxrtErrorInvalidResizerParam : qxrtSuccess;
}

// Checks every field of the second layout, returning the first failure, and ends with the
// bottom-reach test.
enumqxrtError qxrtInternalValidateResizerConfigType2(const qxrt_resizer_config_type2_t* c) {
  if (c == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const int64_t top = c->roi_top, left = c->roi_left;
  // The bottom and right are scaled to 16.16 so they compare directly with the fractional top and
  // left.
  const int64_t bottom_fx = int64_t{c->roi_bottom} * 65536,
                right_fx = int64_t{c->roi_right} * 65536;
  QXRT_CHECK(ResizerConfigCheckAlignment(static_cast<int64_t>(c->y_addr), 16, "Y address"));
  QXRT_CHECK(ResizerConfigCheckAlignment(static_cast<int64_t>(c->uv_addr), 16, "UV address"));
  QXRT_CHECK(
      ResizerConfigCheckBetween(c->resizer_img_height, "image height", kPlain, 1, kPlain, 4096));
  QXRT_CHECK(
      ResizerConfigCheckBetween(c->resizer_img_width, "image width", kPlain, 1, kPlain, 4096));
  QXRT_CHECK(ResizerConfigCheckAlignment(c->img_stride, 16, "image stride"));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->img_stride, "image stride", kPlain, 4096));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(c->resizer_img_width, "image width", "image stride",
                                             c->img_stride));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(top, "ROI top", "ROI bottom", bottom_fx));
  QXRT_CHECK(ResizerConfigCheckNoGreaterThan(left, "ROI left", "ROI right", right_fx));
  QXRT_CHECK(ResizerConfigCheckBetween(c->step_h, "step h", kPlain, 1, kPlain, 262144));
  QXRT_CHECK(ResizerConfigCheckBetween(c->step_w, "step w", kPlain, 1, kPlain, 262144));
  // The span must be at least one unit. So top 31 * 65536 with bottom 31 gives 0 and is refused,
  // even though top equals bottom.
  QXRT_CHECK(ResizerConfigCheckBetween(bottom_fx - top, "Roi height", kPlain, 1, kPlain, 67108864));
  QXRT_CHECK(ResizerConfigCheckBetween(right_fx - left, "Roi width", kPlain, 1, kPlain, 67108864));
  QXRT_CHECK(PadIsBool(c->nearest_padding, __func__));
  QXRT_CHECK(ResizerConfigCheckBetween(c->dest_height, "dest height", kPlain, 1, kPlain, 256));
  QXRT_CHECK(ResizerConfigCheckBetween(c->dest_width, "dest width", kPlain, 1, kPlain, 256));
  // Unlike the first layout, the output size limit uses the plain product, not a tiled size.
  QXRT_CHECK(ResizerConfigCheckBetween(int64_t{c->dest_height} * c->dest_width, "dest_h * dest_w",
                                       kPlain, 1, kPlain, 18432));
  if (qxrtInternalCheckResizerBottomType2(c->dest_height, c->step_h, c->roi_top, c->roi_bottom,
                                          c->resizer_img_height) != qxrtSuccess) {
    // The minimum bottom reported is the last output row's source position, rounded up to whole
    // pixels. For example, (0 + 31 * 65536) / 65536 = 31.
    const int64_t m = CeilDiv(top + (int64_t{c->dest_height} - 1) * c->step_h, 65536);
    return QXRT_REPORT(BottomTooFar(c->roi_bottom, m, c->uv_addr != 0, __func__));
  }
  return qxrtSuccess;
}

// Pull-back for the second layout. Unlike the first layout, nothing changes without nearest
// padding, and no odd-row adjustment is made for UV.
enumqxrtError qxrtInternalAdjustResizerRoiType2(qxrt_resizer_config_type2_t* c) {
  if (c == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (c->y_addr == 0 && c->uv_addr == 0) return qxrtSuccess;
  const int64_t last_row = (int64_t{c->resizer_img_height} - 1) * 65536;
  const int64_t last_col = (int64_t{c->resizer_img_width} - 1) * 65536;
  int64_t top = c->roi_top, left = c->roi_left, bottom = c->roi_bottom, right = c->roi_right;
  // The ROI is left as it is when it overlaps the image.
  if (top <= last_row && left <= last_col && bottom >= 0 && right >= 0) return qxrtSuccess;
  if (c->nearest_padding == 0) return qxrtSuccess;
  // Moves the ROI down by whole rows, keeping top's fraction. For example, top -10 * 65536 +
  // 0x8000 with bottom -3 becomes -7 * 65536 + 0x8000 with bottom 0.
  if (bottom < 0) {
    top += -bottom * 65536;
    bottom = 0;
  }
  if (right < 0) {
    left += -right * 65536;
    right = 0;
  }
  // Moves the ROI up so top lands on the last row with its fraction kept. For example, top 70 *
  // 65536 + 0x100 with bottom 80 on 64 rows becomes 63 * 65536 + 0x100 with bottom 73.
  if (top > last_row) {
    bottom = (c->resizer_img_height - 1) + bottom - FloorDiv(top, 65536);
    top = last_row + (top & 0xFFFF);
  }
  if (left > last_col) {
    right = (c->resizer_img_width - 1) + right - FloorDiv(left, 65536);
    left = last_col + (left & 0xFFFF);
  }
  // Fields are narrowed into a copy, so *c changes only if all four fit.
  qxrt_resizer_config_type2_t out = *c;
  QXRT_CHECK(Narrow(&out.roi_top, top, "ROI top"));
  QXRT_CHECK(Narrow(&out.roi_left, left, "ROI left"));
  QXRT_CHECK(Narrow(&out.roi_bottom, bottom, "ROI bottom"));
  QXRT_CHECK(Narrow(&out.roi_right, right, "ROI right"));
  *c = out;
  return qxrtSuccess;
}

}  // extern "C"
