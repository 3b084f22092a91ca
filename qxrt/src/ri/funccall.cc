// Register values of stored function calls and the third-march kinds.
#include "ri/funccall.h"

#include "core/report.h"
#include "qxm/format.h"
#include "qxm/load.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"

namespace {

using qxrt::RiModel;

struct Descriptor {
  uint32_t type, literal, sub_index, count, unit;
};

// Locates entry index of the register array stored after the call's header, at offsetof(registers)
// + index * sizeof(qxrt_register_entry_t), and reads its five fields one by one. For example,
// index 3 starts three whole entries past the array start. There is no bounds check here, so the
// caller keeps index below 12.
Descriptor ReadDescriptor(const uint8_t* stored, uint32_t index) {
  const uint8_t* d = stored + offsetof(qxrt_funccall_info_t, registers) +
                     static_cast<size_t>(index) * sizeof(qxrt_register_entry_t);
  return {QXRT_READ(d, qxrt_register_entry_t, type), QXRT_READ(d, qxrt_register_entry_t, literal),
          QXRT_READ(d, qxrt_register_entry_t, sub_index),
          QXRT_READ(d, qxrt_register_entry_t, count), QXRT_READ(d, qxrt_register_entry_t, unit)};
}

// If the lookup fails, this returns the fixed text "invalid source", so every log line below still
// gets a printable string.
const char* SourceName(int32_t source) {
  const char* name = nullptr;
  if (qxrtGetInputSourceName(&name, static_cast<qxrt_input_source_t>(source)) != qxrtSuccess)
    return "invalid source";
  return name;
}

// Passes only when the literal is 0. Otherwise it looks up the type's name for the message and
// returns qxrtErrorIllegalRegisterValue. If that name lookup itself fails, its status is reported
// and returned instead.
enumqxrtError RequireLiteralZero(const Descriptor& d) {
  if (d.literal == 0) return qxrtSuccess;
  const char* name = nullptr;
  const enumqxrtError status = qxrtInternalGetRegisterTypeName(&name, d.type);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  QXRT_LOG_ERROR("literal should be 0 for register type %s\n", name);
  return qxrtErrorIllegalRegisterValue;
}

bool IsKnownMarch(uint32_t march) {
  return march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A || march == QXRT_MARCH_R31;
}

// The checks every input-reading register shares; *info is the bound info of
// batch slot sub_index.
enumqxrtError CheckInput(const qxrt_ri_input_info_t** info, const qxrt_ri_record_t* ri,
                         const RiModel& model, const Descriptor& d, int32_t needed,
                         const uint8_t** feature) {
  // The literal is the model input index, so it is bounds-checked before model.Input() uses it.
  if (d.literal >= model.input_count) {
    QXRT_LOG_ERROR("FUNCCALL uses input %u, but %s has only %u input(s)\n", d.literal, model.Name(),
                   model.input_count);
    return qxrtErrorInvalidInputIndex;
  }
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(feature, model.Input(d.literal)));
  const int32_t model_source =
      static_cast<int32_t>(QXRT_READ(*feature, qxrt_feature_info_t, input_source));
  // A negative needed value lets the model's own source decide. A DDR input expects DDR, and any
  // other source expects pyramid. For example, a model input of source DDR gives needed = DDR.
  if (needed < 0)
    needed =
        model_source == QXRT_INPUT_SOURCE_DDR ? QXRT_INPUT_SOURCE_DDR : QXRT_INPUT_SOURCE_PYRAMID;
  if (model_source != needed) {
    QXRT_LOG_ERROR("input %u should be from %s, but got %s instead.\n", d.literal,
                   SourceName(needed), SourceName(model_source));
  }
  // Only batch slot 0 is checked for its bound source. The info handed back comes from slot
  // sub_index.
  const qxrt_ri_input_info_t* first = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&first, ri, d.literal, 0));
  if (first->input_source != needed) {
    QXRT_LOG_ERROR("RI input %u should be from %s, but got %s instead.\n", d.literal,
                   SourceName(needed), SourceName(first->input_source));
    return qxrtErrorIllegalInputSourceType;
  }
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(info, ri, d.literal, d.sub_index));
  return qxrtSuccess;
}

// Computes base + row * img_stride + left. The UV plane has half the rows, so its row is top / 2,
// and its ROI must start on even coordinates. For example, y_ptr 0x1000, top 4, stride 64 and left
// 16 give 0x1000 + 256 + 16 = 0x1110, which is a multiple of 16 and so is accepted. The same ROI
// on UV uses row 2, giving uv_ptr + 128 + 16.
enumqxrtError PyramidAddress(uint64_t* value, const qxrt_ri_input_info_t& info, bool uv) {
  const int64_t top = info.roi.start_h;
  const int64_t left = info.roi.start_w;
  if (uv && (top % 2 != 0 || left % 2 != 0)) {
    QXRT_LOG_ERROR("ROI in YUV must start from even coord, got top = %d, left = %d\n",
                   info.roi.start_h, info.roi.start_w);
    return qxrtErrorInvalidResizerParam;
  }
  const uint64_t base = uv ? info.uv_ptr : info.y_ptr;
  const uint64_t row = static_cast<uint64_t>(uv ? top / 2 : top);
  const uint64_t sum = base + row * info.img_stride + static_cast<uint64_t>(left);
  if (sum % 16 != 0) {
    QXRT_LOG_ERROR(uv ? "Pyramid UV address is not aligned to bus width! y_addr = %#lx + %#lx * "
                        "%#lx + %#lx = %#lx\n"
                      : "Pyramid Y address is not aligned to bus width! y_addr = %#lx + %#lx * "
                        "%#lx + %#lx = %#lx\n",
                   static_cast<unsigned long>(base), static_cast<unsigned long>(row),
                   static_cast<unsigned long>(info.img_stride), static_cast<unsigned long>(left),
                   static_cast<unsigned long>(sum));
    return qxrtErrorInvalidAddress;
  }
  *value = sum;
  return qxrtSuccess;
}

enumqxrtError PyramidStride(uint64_t* value, const qxrt_ri_record_t* ri, const RiModel& model,
                            const Descriptor& d, const qxrt_ri_input_info_t& info,
                            const uint8_t* feature) {
  // Marches other than R31 get the bound stride in bytes, unchecked. R31 gets the stride in
  // 16-byte units.
  if (model.March() != QXRT_MARCH_R31) {
    *value = info.img_stride;
    return qxrtSuccess;
  }
  const qxrt_ri_input_info_t* first = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&first, ri, d.literal, 0));
  uint64_t stride = info.img_stride;
  // For inputs not read from DDR, the stride comes from the bound info and must be at least the
  // image width. For pyramid inputs it must also be at least the model's valid width in dimension
  // 2. For DDR inputs, the stride is the product of aligned dimensions 2 and 3. For example, 32 *
  // 8 = 256 gives a value of 16.
  if (first->input_source != QXRT_INPUT_SOURCE_DDR) {
    if (first->img_stride < first->img_width) {
      QXRT_LOG_ERROR("input info img_stride (%u) can not be smaller than img_width (%u)\n",
                     first->img_stride, first->img_width);
      return qxrtErrorInvalidConfig;
    }
    const uint32_t valid_w = qxrt::ValidDim(feature, 2);
    if (first->input_source == QXRT_INPUT_SOURCE_PYRAMID && first->img_stride < valid_w) {
      QXRT_LOG_ERROR(
          "Pyramid input info img_stride (%u) can not be smaller than model input w (%u)\n",
          first->img_stride, valid_w);
      return qxrtErrorInvalidConfig;
    }
  } else {
    stride = static_cast<uint64_t>(qxrt::AlignedDim(feature, 2)) * qxrt::AlignedDim(feature, 3);
  }
  if (stride % 16 != 0) return QXRT_REPORT(qxrtErrorInvalidConfig);
  *value = stride / 16;
  return qxrtSuccess;
}

// Rounds the quotient up. For example, (7 + 4 - 1) / 4 = 2.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Counts the units of the dynamic N, taken from dyn[literal], that fall inside the slot window
// [sub_index, sub_index + count - 1]. A sub_index of 0 uses all of N. For example, with sub 4,
// count 8 and unit 2: n = 6 gives ceil(3 / 2) = 2, n = 20 gives ceil(8 / 2) = 4, and n = 3 gives
// 0. A unit of 0 always yields 0.
enumqxrtError Repeat(uint64_t* value, const Descriptor& d, const int32_t* dyn, uint32_t dyn_count) {
  if (d.count == 0 || static_cast<uint64_t>(d.count) + d.sub_index > UINT32_MAX) {
    QXRT_LOG_ERROR("batch count is 0 or exceeded UINT32_MAX.\n");
    return qxrtErrorInvalidBatchCount;
  }
  if (d.literal >= dyn_count || dyn == nullptr) {
    QXRT_LOG_ERROR("Repeat index is too big\n");
    return qxrtErrorForDeveloper;
  }
  const int32_t n_signed = dyn[d.literal];
  if (n_signed < 0) {
    QXRT_LOG_ERROR("Invalid dynamic_n in QXM\n");
    return qxrtErrorForDeveloper;
  }
  const uint64_t n = static_cast<uint64_t>(n_signed);
  const uint64_t sub = d.sub_index, count = d.count;
  if (d.unit == 0) {
    *value = 0;
  } else if (sub == 0) {
    *value = CeilDiv(n, d.unit);
  } else if (n < sub) {
    *value = 0;
  } else if (n > sub + count - 1) {
    *value = CeilDiv(count, d.unit);
  } else {
    *value = CeilDiv(n - sub + 1, d.unit);
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// The ri record is read only for the two HW_PERF types. Those count as registers only while a perf
// buffer address is set.
uint32_t qxrtInternalGetR31RegisterKind(uint32_t register_type, const qxrt_ri_record_t* ri) {
  switch (register_type) {
    case QXRT_REGISTER_INPUT_REGIONS:
    case QXRT_REGISTER_OUTPUT_REGION:
    case QXRT_REGISTER_INTERMEDIATE_REGION:
    case QXRT_REGISTER_PARAM_REGION:
    case QXRT_REGISTER_PYRAMID_Y_ADDRESS:
    case QXRT_REGISTER_PYRAMID_UV_ADDRESS:
      return QXRT_R31_REG_KIND_ADDRESS;
    case QXRT_REGISTER_HEAP_REGION:
      return QXRT_R31_REG_KIND_HEAP;
    case QXRT_REGISTER_RAM_REGION:
      return QXRT_R31_REG_KIND_RAM;
    case QXRT_REGISTER_PYRAMID_Y_STRIDE:
    case QXRT_REGISTER_PYRAMID_UV_STRIDE:
    case QXRT_REGISTER_LITERAL:
    case QXRT_REGISTER_HALF_LITERAL:
    case QXRT_REGISTER_REPEAT:
      return QXRT_R31_REG_KIND_VALUE;
    case QXRT_REGISTER_HW_PERF:
      return ri->hw_perf_buffer != 0 ? QXRT_R31_REG_KIND_ADDRESS : QXRT_R31_REG_KIND_UNUSED;
    case QXRT_REGISTER_HW_PERF_SIZE:
      return ri->hw_perf_buffer != 0 ? QXRT_R31_REG_KIND_VALUE : QXRT_R31_REG_KIND_UNUSED;
    default:
      return QXRT_R31_REG_KIND_UNUSED;
  }
}

// Checks the pointers and the register index, loads the run instance's model, and decodes the
// stored entry. It then computes a value by register type. *value is written only when the whole
// path succeeds.
enumqxrtError qxrtInternalGetRegisterValue(uint64_t* value, const qxrt_ri_record_t* ri,
                                           const uint8_t* stored_funccall, uint32_t register_index,
                                           const int32_t* dynamic_n_values,
                                           uint32_t dynamic_n_count) {
  // Any null argument is reported as qxrtErrorMemoryOverflow.
  if (value == nullptr || ri == nullptr || stored_funccall == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (register_index >= 12) return QXRT_REPORT(qxrtErrorForDeveloper);
  RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
  const Descriptor d = ReadDescriptor(stored_funccall, register_index);
  const qxrt_ri_input_info_t* info = nullptr;
  const uint8_t* feature = nullptr;
  uint64_t result = 0;
  switch (d.type) {
    // These types yield 0 once their literal is confirmed to be 0.
    case QXRT_REGISTER_EMPTY:
    case QXRT_REGISTER_HEAP_REGION:
    case QXRT_REGISTER_RAM_REGION:
      QXRT_RETURN_IF_ERROR(RequireLiteralZero(d));
      break;
    // Needs a DDR input. The value is the feature pointer bound to batch slot sub_index.
    case QXRT_REGISTER_INPUT_REGIONS:
      QXRT_RETURN_IF_ERROR(CheckInput(&info, ri, model, d, QXRT_INPUT_SOURCE_DDR, &feature));
      if (!IsKnownMarch(model.March())) return QXRT_REPORT(qxrtErrorIllegalMARCH);
      result = info->feature_ptr;
      break;
    case QXRT_REGISTER_OUTPUT_REGION:
      // The literal is an output index and must be below the model's output count.
      if (d.literal >= model.output_count) {
        QXRT_LOG_ERROR("FUNCCALL uses output %u, but %s has only %u output(s)\n", d.literal,
                       model.Name(), model.output_count);
        return qxrtErrorInvalidOutputIndex;
      }
      QXRT_RETURN_IF_ERROR(qxrtInternalRiGetOutputOpuAddressOfRecord(&result, d.literal, ri));
      break;
    case QXRT_REGISTER_INTERMEDIATE_REGION:
      QXRT_RETURN_IF_ERROR(RequireLiteralZero(d));
      result = ri->intermediate_region;
      break;
    case QXRT_REGISTER_PARAM_REGION:
      QXRT_RETURN_IF_ERROR(RequireLiteralZero(d));
      // The parameter address is derived from the model's data base and handle.
      result =
          qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(model.info), model.handle);
      break;
    case QXRT_REGISTER_PYRAMID_Y_ADDRESS:
    case QXRT_REGISTER_PYRAMID_UV_ADDRESS:
      QXRT_RETURN_IF_ERROR(CheckInput(&info, ri, model, d, QXRT_INPUT_SOURCE_PYRAMID, &feature));
      QXRT_RETURN_IF_ERROR(
          PyramidAddress(&result, *info, d.type == QXRT_REGISTER_PYRAMID_UV_ADDRESS));
      break;
    case QXRT_REGISTER_PYRAMID_Y_STRIDE:
    case QXRT_REGISTER_PYRAMID_UV_STRIDE:
      // The Y stride passes -1, so DDR inputs are accepted too. The UV stride requires a pyramid
      // input.
      QXRT_RETURN_IF_ERROR(CheckInput(
          &info, ri, model, d,
          d.type == QXRT_REGISTER_PYRAMID_Y_STRIDE ? -1 : QXRT_INPUT_SOURCE_PYRAMID, &feature));
      QXRT_RETURN_IF_ERROR(PyramidStride(&result, ri, model, d, *info, feature));
      break;
    case QXRT_REGISTER_LITERAL:
    case QXRT_REGISTER_HALF_LITERAL:
      // Both literal types return the stored literal unchanged.
      result = d.literal;
      break;
    case QXRT_REGISTER_REPEAT:
      QXRT_RETURN_IF_ERROR(Repeat(&result, d, dynamic_n_values, dynamic_n_count));
      break;
    case QXRT_REGISTER_HW_PERF:
      QXRT_RETURN_IF_ERROR(RequireLiteralZero(d));
      result = ri->hw_perf_buffer;
      break;
    case QXRT_REGISTER_HW_PERF_SIZE:
      QXRT_RETURN_IF_ERROR(RequireLiteralZero(d));
      result = ri->hw_perf_buffer_size;
      break;
    // A nonzero literal returns its own error before the generic one is logged.
    default:  // ZERO_REGION, REPEAT_LITERAL and unknown types
      QXRT_RETURN_IF_ERROR(RequireLiteralZero(d));
      QXRT_LOG_ERROR("invalid register type.\n");
      return qxrtErrorIllegalRegisterValue;
  }
  *value = result;
  return qxrtSuccess;
}

}  // extern "C"
