// Virtual funccalls of the three marches: reading their register sources and
// converting them into runtime funccalls.
#include "isa/virtual_fc.h"

#include <string.h>

#include "core/config.h"
#include "core/report.h"

namespace {

// Byte sizes of the stored records: "Q5 " and "Q5A" share the 3808-byte layout, "R31" uses 5472.
constexpr uint32_t kQ5Size = 3808;
constexpr uint32_t kR31Size = 5472;
// The version lives in the instruction descriptor at kSizeOrVersion, the offset that holds a size
// in the other descriptors.
constexpr uint32_t kFormatVersion = 1;

// The stored record of "Q5 " and "Q5A".
constexpr size_t kQ5RegisterDescriptors[6] = {2968, 2548, 2128, 1708, 420, 0};
// Scalar fields lie between register 4's descriptor (420 to 840) and the UV descriptor at 864: the
// flags byte (bit 0 nearest padding, bit 4 perf register present), two one-byte destination sizes,
// then 16-bit steps, ROI, stride and image sizes.
constexpr size_t kQ5Flags = 840;
// Destination sizes are stored as one byte each, minus one, so 255 means 256.
constexpr size_t kQ5DestHeight = 842;
constexpr size_t kQ5DestWidth = 843;
constexpr size_t kQ5StepH = 844;
constexpr size_t kQ5StepW = 846;
constexpr size_t kQ5RoiBottom = 848;
constexpr size_t kQ5RoiRight = 850;
constexpr size_t kQ5RoiTop = 852;
constexpr size_t kQ5RoiLeft = 854;
constexpr size_t kQ5ImageStride = 856;
// Image height and width are also stored minus one.
constexpr size_t kQ5ImageHeight = 858;
constexpr size_t kQ5ImageWidth = 860;
constexpr size_t kQ5Interrupt = 862;
constexpr size_t kQ5UvDescriptor = 864;
constexpr size_t kQ5YDescriptor = 1284;
constexpr size_t kQ5InstCount = 1704;
// Descriptors are 420 bytes each and tile the record with the scalars: register 5 at 0, register 4
// at 420, UV at 864, Y at 1284, the count at 1704, register 3 at 1708 up to register 0 at 2968,
// and instructions at 3388, ending at 3808 = kQ5Size.
constexpr size_t kQ5InstDescriptor = 3388;
constexpr uint32_t kQ5Registers = 6;

// The stored record of "R31".
constexpr size_t kR31InstDescriptor = 0;
// The R31 record opens with the instruction descriptor (0 to 420), then the 32-bit count,
// interrupt and perf word, then 12 register descriptors from 432: 432 + 12 x 420 = 5472 =
// kR31Size.
constexpr size_t kR31InstCount = 420;
constexpr size_t kR31Interrupt = 424;
constexpr size_t kR31PerfWord = 428;
constexpr size_t kR31RegisterDescriptors = 432;
constexpr uint32_t kR31Registers = 12;

// A descriptor of a register source.
constexpr size_t kDescriptorBytes = 420;
// Offsets inside each 420-byte descriptor; the three names are 128 bytes each at a 132-byte
// stride, and the last 4 bytes (416 to 420) hold value416.
constexpr size_t kUsage = 3;
constexpr size_t kLiteral = 4;
constexpr size_t kFlags = 9;
constexpr size_t kValue16 = 10;
constexpr size_t kOffset = 12;
constexpr size_t kSizeOrVersion = 16;
constexpr size_t kValue20 = 20;
constexpr size_t kNames[3] = {24, 156, 288};
constexpr size_t kValue416 = 416;
constexpr size_t kNameBytes = 128;

// memcpy lets offsets be unaligned; values come out in host byte order.
template <typename T>
T At(const void* stored, size_t offset) {
  T value;
  memcpy(&value, static_cast<const uint8_t*>(stored) + offset, sizeof value);
  return value;
}

// A register source from the descriptor at `descriptor`.
void ReadDescriptor(qxrt_virtual_fc_reg_info_t* info, const void* stored, size_t descriptor,
                    uint32_t reg_type, uint16_t reg_index) {
  info->reg_type = reg_type;
  info->reg_index = reg_index;
  info->usage = At<uint8_t>(stored, descriptor + kUsage);
  info->literal = At<uint32_t>(stored, descriptor + kLiteral);
  // Only bits 6 and 7 of the flags byte are kept.
  const uint8_t flags = At<uint8_t>(stored, descriptor + kFlags);
  info->flag6 = (flags >> 6) & 1;
  info->flag7 = (flags >> 7) & 1;
  info->value16 = At<uint16_t>(stored, descriptor + kValue16);
  info->offset = At<uint32_t>(stored, descriptor + kOffset);
  info->size = At<uint32_t>(stored, descriptor + kSizeOrVersion);
  info->value20 = At<uint32_t>(stored, descriptor + kValue20);
  info->value416 = At<uint32_t>(stored, descriptor + kValue416);
  char* names[3] = {info->name1, info->name2, info->name3};
  for (int k = 0; k < 3; ++k) {
    const char* name = static_cast<const char*>(stored) + descriptor + kNames[k];
    // strnlen stops at the first NUL or after 128 bytes, and the terminator itself is not copied.
    memcpy(names[k], name, strnlen(name, kNameBytes));
  }
  // base is 0 here, so SourceValue's base + offset yields the stored offset until a caller sets
  // base.
  info->base = 0;
}

// The instruction stream's source: its byte size is count x 8.
void ReadInstDescriptor(qxrt_virtual_fc_reg_info_t* info, const void* stored, size_t descriptor,
                        uint32_t inst_count) {
  // Reads the descriptor like any other, then replaces its size, which in this descriptor is the
  // version word, with the byte size; e.g. 12 instructions give 96.
  ReadDescriptor(info, stored, descriptor, QXRT_VIRTUAL_FC_REG_INST, 0);
  info->size = inst_count * 8u;
}

// Allocates count entries through the calloc hook, owned by the caller; on failure the allocation
// error is reported and the caller's pointer stays null.
enumqxrtError NewInfos(qxrt_virtual_fc_reg_info_t** infos, uint32_t count) {
  *infos = static_cast<qxrt_virtual_fc_reg_info_t*>(
      qxrtInternalHookCalloc(count, sizeof(qxrt_virtual_fc_reg_info_t)));
  if (*infos == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  return qxrtSuccess;
}

enumqxrtError CheckVersion(const void* stored, size_t inst_descriptor) {
  // Offset 16 of the instruction descriptor must hold kFormatVersion (1); any other value is
  // logged and rejected.
  const uint32_t version = At<uint32_t>(stored, inst_descriptor + kSizeOrVersion);
  if (version != kFormatVersion) {
    QXRT_LOG_ERROR("Unsupported virtual fc version, expect %u, but %u\n", kFormatVersion, version);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

enumqxrtError ReadQ5RegInfo(qxrt_virtual_fc_reg_info_t** infos, int32_t* count, const void* stored,
                            bool check_version) {
  if (infos == nullptr || count == nullptr || stored == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Only the "Q5A" reader passes true here. The check precedes the allocation, so a rejected
  // record allocates nothing, and no step after NewInfos can fail.
  if (check_version) QXRT_RETURN_IF_ERROR(CheckVersion(stored, kQ5InstDescriptor));
  qxrt_virtual_fc_reg_info_t* out = nullptr;
  // Nine entries: registers 0-5 at indices 0-5, then instructions at 6, Y at 7 and UV at 8.
  QXRT_RETURN_IF_ERROR(NewInfos(&out, 9));
  for (uint16_t r = 0; r < kQ5Registers; ++r) {
    ReadDescriptor(&out[r], stored, kQ5RegisterDescriptors[r], QXRT_VIRTUAL_FC_REG_GENERAL, r);
  }
  // The count is the stored 32-bit word at 1704, turned into a byte size by ReadInstDescriptor.
  ReadInstDescriptor(&out[6], stored, kQ5InstDescriptor, At<uint32_t>(stored, kQ5InstCount));
  ReadDescriptor(&out[7], stored, kQ5YDescriptor, QXRT_VIRTUAL_FC_REG_Y, 0);
  ReadDescriptor(&out[8], stored, kQ5UvDescriptor, QXRT_VIRTUAL_FC_REG_UV, 0);
  *infos = out;
  *count = 9;
  return qxrtSuccess;
}

// The value of a register source and its "R31" register kind.
enumqxrtError SourceValue(uint64_t* value, uint32_t* kind, const qxrt_virtual_fc_reg_info_t& info) {
  // Usages 1, 2 and 4 all yield an address, base + offset; any usage not listed fails, so a
  // converter stops at the first such entry.
  switch (info.usage) {
    case QXRT_VIRTUAL_FC_USAGE_NONE:
      *value = 0;
      *kind = QXRT_R31_REG_KIND_UNUSED;
      return qxrtSuccess;
    case 1:
    case 2:
    case 4:
      *value = info.base + info.offset;
      *kind = QXRT_R31_REG_KIND_ADDRESS;
      return qxrtSuccess;
    case QXRT_VIRTUAL_FC_USAGE_LITERAL:
      *value = info.literal;
      *kind = QXRT_R31_REG_KIND_VALUE;
      return qxrtSuccess;
    default:
      QXRT_LOG_ERROR("Invalid register usage %d\n", static_cast<int>(info.usage));
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
}

// The instruction stream: its address, and its count from its byte size
// when the stored count is 0, else checked against it.
enumqxrtError SetInstructions(qxrt_funccall_t* fc, uint64_t address, uint32_t size) {
  // inst_addr is set even when the size check below fails.
  fc->inst_addr = address;
  // A stored count of 0 lets the descriptor's byte size decide it: 96 bytes give 12 instructions,
  // while 100 bytes fail as not a multiple of 8.
  if (fc->inst_num == 0) {
    if (size % 8 != 0) {
      QXRT_LOG_ERROR("Invalid inst byte size %u\n", size);
      return QXRT_REPORT(qxrtErrorInvalidField);
    }
    fc->inst_num = size / 8;
  } else if (uint64_t{size} != uint64_t{fc->inst_num} * 8) {
    QXRT_LOG_ERROR("Inst byte size %u does not match inst number %u\n", size, fc->inst_num);
    return QXRT_REPORT(qxrtErrorInvalidField);
  }
  return qxrtSuccess;
}

enumqxrtError UnsupportedType(uint32_t reg_type) {
  QXRT_LOG_ERROR("Not supported reg type %u\n", reg_type);
  return QXRT_REPORT(qxrtErrorInvalidField);
}

enumqxrtError InvalidIndex(uint32_t index) {
  QXRT_LOG_ERROR("Invalid reg index %u\n", index);
  return QXRT_REPORT(qxrtErrorInvalidField);
}

enumqxrtError CheckConverterArguments(const qxrt_funccall_t* fc, const void* stored,
                                      const qxrt_virtual_fc_reg_info_t* infos, uint32_t count) {
  // infos may be null only when count is 0, in which case only the scalar fields get filled.
  if (fc == nullptr || stored == nullptr || (infos == nullptr && count > 0)) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

enumqxrtError Q5ToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                         const qxrt_virtual_fc_reg_info_t* infos, uint32_t count, uint32_t march) {
  QXRT_RETURN_IF_ERROR(CheckConverterArguments(fc, stored, infos, count));
  // Unlike the "Q5 " reader, the converter checks the version for both Q5 marches.
  QXRT_RETURN_IF_ERROR(CheckVersion(stored, kQ5InstDescriptor));
  const uint8_t flags = At<uint8_t>(stored, kQ5Flags);
  fc->kind = 2;
  fc->march = march;
  // inst_num is set from the stored count before the loop, so SetInstructions checks the
  // instruction entry's size against it instead of deriving it.
  fc->inst_num = At<uint32_t>(stored, kQ5InstCount);
  fc->interrupt_num = At<uint16_t>(stored, kQ5Interrupt);
  fc->q5.perf_reg_present = (flags >> 4) & 1;
  qxrt_resizer_config_t& r = fc->q5.resizer;
  // Sizes are stored minus one: a stored 1919 gives 1920, while the cast back to 16 bits makes a
  // stored 65535 give 0.
  r.resizer_img_height = static_cast<uint16_t>(At<uint16_t>(stored, kQ5ImageHeight) + 1);
  r.resizer_img_width = static_cast<uint16_t>(At<uint16_t>(stored, kQ5ImageWidth) + 1);
  r.img_stride = At<uint16_t>(stored, kQ5ImageStride);
  r.roi_top = At<int16_t>(stored, kQ5RoiTop);
  r.roi_bottom = At<int16_t>(stored, kQ5RoiBottom);
  r.roi_left = At<int16_t>(stored, kQ5RoiLeft);
  r.roi_right = At<int16_t>(stored, kQ5RoiRight);
  // The subpixel ROI offsets have no stored field and are always 0.
  r.roi_top_subpixel = 0;
  r.roi_left_subpixel = 0;
  r.step_h = At<uint16_t>(stored, kQ5StepH);
  r.step_w = At<uint16_t>(stored, kQ5StepW);
  r.nearest_padding = flags & 1;
  // Byte plus one ranges from 1 to 256, which is why the result is 16 bits wide.
  r.dest_height = static_cast<uint16_t>(At<uint8_t>(stored, kQ5DestHeight) + 1);
  r.dest_width = static_cast<uint16_t>(At<uint8_t>(stored, kQ5DestWidth) + 1);
  // Entries apply in order, so a later entry for the same register or type overwrites an earlier
  // one; an error returns at once, leaving fc partly filled.
  for (uint32_t k = 0; k < count; ++k) {
    const qxrt_virtual_fc_reg_info_t& info = infos[k];
    uint64_t value = 0;
    uint32_t kind = 0;
    // The kind is computed for every entry, but only the "R31" converter stores it.
    QXRT_RETURN_IF_ERROR(SourceValue(&value, &kind, info));
    switch (info.reg_type) {
      case QXRT_VIRTUAL_FC_REG_GENERAL:
        // Indices of 6 or more are rejected before q5.reg is written.
        if (info.reg_index >= kQ5Registers) return InvalidIndex(info.reg_index);
        fc->q5.reg[info.reg_index] = value;
        break;
      case QXRT_VIRTUAL_FC_REG_Y:
        r.y_addr = value;
        break;
      case QXRT_VIRTUAL_FC_REG_UV:
        r.uv_addr = value;
        break;
      case QXRT_VIRTUAL_FC_REG_INST:
        QXRT_RETURN_IF_ERROR(SetInstructions(fc, value, info.size));
        break;
      default:
        // Any type other than general, Y, UV or instructions fails the whole conversion.
        return UnsupportedType(info.reg_type);
    }
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// The two Q5 marches share one record size.
uint32_t qxrtInternalQ5GetVirtualFcSize(void) { return kQ5Size; }
uint32_t qxrtInternalQ5AGetVirtualFcSize(void) { return kQ5Size; }
uint32_t qxrtInternalR31GetVirtualFcSize(void) { return kR31Size; }

enumqxrtError qxrtInternalQ5GetVirtualFcRegInfo(qxrt_virtual_fc_reg_info_t** infos, int32_t* count,
                                                const void* stored) {
  // The "Q5 " reader skips the version check that the "Q5A" reader and both Q5 converters perform.
  return ReadQ5RegInfo(infos, count, stored, false);
}

enumqxrtError qxrtInternalQ5AGetVirtualFcRegInfo(qxrt_virtual_fc_reg_info_t** infos, int32_t* count,
                                                 const void* stored) {
  return ReadQ5RegInfo(infos, count, stored, true);
}

enumqxrtError qxrtInternalR31GetVirtualFcRegInfo(qxrt_virtual_fc_reg_info_t** infos, int32_t* count,
                                                 const void* stored) {
  if (infos == nullptr || count == nullptr || stored == nullptr) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  qxrt_virtual_fc_reg_info_t* out = nullptr;
  // Thirteen entries: registers 0-11 at indices 0-11 and instructions at 12; there is no version
  // check and no Y or UV entry here.
  QXRT_RETURN_IF_ERROR(NewInfos(&out, kR31Registers + 1));
  for (uint16_t r = 0; r < kR31Registers; ++r) {
    ReadDescriptor(&out[r], stored, kR31RegisterDescriptors + kDescriptorBytes * r,
                   QXRT_VIRTUAL_FC_REG_GENERAL, r);
  }
  ReadInstDescriptor(&out[kR31Registers], stored, kR31InstDescriptor,
                     At<uint32_t>(stored, kR31InstCount));
  *infos = out;
  *count = kR31Registers + 1;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalQ5VirtualFcToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                                              const qxrt_virtual_fc_reg_info_t* infos,
                                              uint32_t count) {
  return Q5ToQxrtFc(fc, stored, infos, count, QXRT_MARCH_Q5);
}

enumqxrtError qxrtInternalQ5AVirtualFcToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                                               const qxrt_virtual_fc_reg_info_t* infos,
                                               uint32_t count) {
  return Q5ToQxrtFc(fc, stored, infos, count, QXRT_MARCH_Q5A);
}

enumqxrtError qxrtInternalR31VirtualFcToQxrtFc(qxrt_funccall_t* fc, const void* stored,
                                               const qxrt_virtual_fc_reg_info_t* infos,
                                               uint32_t count) {
  QXRT_RETURN_IF_ERROR(CheckConverterArguments(fc, stored, infos, count));
  QXRT_RETURN_IF_ERROR(CheckVersion(stored, kR31InstDescriptor));
  // The perf word packs bit 31 as perf enabled, bit 30 as perf end and bits 0-29 as the snapshot
  // instruction index; e.g. 0xC0000005 gives 1, 1 and 5.
  const uint32_t perf = At<uint32_t>(stored, kR31PerfWord);
  fc->kind = 2;
  fc->march = QXRT_MARCH_R31;
  fc->inst_num = At<uint32_t>(stored, kR31InstCount);
  // The interrupt number is read as 32 bits here but as 16 bits in the Q5 record.
  fc->interrupt_num = At<uint32_t>(stored, kR31Interrupt);
  fc->r31.perf_enabled = (perf >> 31) & 1;
  fc->r31.perf_end = (perf >> 30) & 1;
  fc->r31.snapshot_inst_index = perf & 0x3FFFFFFF;
  for (uint32_t k = 0; k < count; ++k) {
    const qxrt_virtual_fc_reg_info_t& info = infos[k];
    uint64_t value = 0;
    uint32_t kind = 0;
    QXRT_RETURN_IF_ERROR(SourceValue(&value, &kind, info));
    // Only general-register and instruction entries are accepted; Y and UV entries fail as
    // unsupported on this march.
    if (info.reg_type == QXRT_VIRTUAL_FC_REG_GENERAL) {
      if (info.reg_index >= kR31Registers) return InvalidIndex(info.reg_index);
      fc->r31.reg[info.reg_index] = value;
      fc->r31.reg_kind[info.reg_index] = kind;
    } else if (info.reg_type == QXRT_VIRTUAL_FC_REG_INST) {
      QXRT_RETURN_IF_ERROR(SetInstructions(fc, value, info.size));
    } else {
      return UnsupportedType(info.reg_type);
    }
  }
  return qxrtSuccess;
}

}  // extern "C"
