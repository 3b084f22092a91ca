/*
 * Converts physical funccall records to and from the march-neutral description, and prints the
 * first-march record. Q5 and Q5A share one record layout, so both go through Q5LayoutToDesc and
 * DescToQ5Layout and differ only in the march tag; R31 has its own block of twelve registers. The
 * two Convert entry points at the bottom dispatch to the per-march converters: toward the
 * description they use a march argument, and back they use the description's own march field. The
 * reverse direction checks the description with DescFits before it touches the record, then writes
 * only the fields the description carries, so every other byte of the record stays as it was.
 */
#include "debug/physical_funccall.h"

#include <stdio.h>

#include "core/report.h"

namespace {

// Written into every description and required again by DescFits, so a description of any other
// version is refused on the way back.
constexpr uint32_t kDescVersion = 1;
// The only two flag bits the description carries. DescToQ5Layout clears just these in the existing
// flags and rebuilds them from the description; every other flag bit is kept.
constexpr uint8_t kDescFlagBits = QXRT_PFC_Q5_FLAG_UV_ENABLE | QXRT_PFC_Q5_FLAG_RESIZER_BYPASS;

// Narrows a 64-bit description field to a 32-bit record field by keeping the low half; for example
// 0x1'0000'2000 becomes 0x2000.
uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

// The fields every march's description carries.
void FillDescHeader(qxrt_fc_desc_t* desc, uint32_t march, uint32_t inst_addr, uint32_t inst_num,
                    uint32_t interrupt_number) {
  // Both physical markers are set here, so a description produced by any converter passes DescFits
  // when it is converted back.
  desc->inst_addr_is_physical = 1;
  desc->regs_are_physical = 1;
  desc->march = march;
  desc->instruction_address = inst_addr;
  desc->instruction_length = inst_num;
  desc->version = kDescVersion;
  desc->interrupt_number = interrupt_number;
}

// "Q5 " and "Q5A" share one layout.
void Q5LayoutToDesc(qxrt_fc_desc_t* desc, const qxrt_physical_funccall_q5_t& pfc, uint32_t march) {
  FillDescHeader(desc, march, pfc.inst_addr, pfc.inst_num, pfc.interrupt_number);
  // Gathered into an array so the six named registers land in reg[0] to reg[5] in order. reg[6]
  // and above are not written and keep whatever the caller left there.
  const uint32_t regs[6] = {pfc.reg0, pfc.reg1, pfc.reg2, pfc.reg3, pfc.reg4, pfc.reg5};
  for (int k = 0; k < 6; ++k) desc->reg[k] = regs[k];
  // Each flag becomes 0 or 1 in the description, whatever its bit position in the record.
  desc->resizer_bypass = (pfc.flags & QXRT_PFC_Q5_FLAG_RESIZER_BYPASS) != 0;
  desc->uv_enable = (pfc.flags & QXRT_PFC_Q5_FLAG_UV_ENABLE) != 0;
  desc->y_address = pfc.y_address;
  desc->uv_address = pfc.uv_address;
}

// The description may be written into a physical funccall of march.
bool DescFits(const qxrt_fc_desc_t& desc, uint32_t march) {
  // The march must equal the converter's march exactly, so the Q5 converter refuses a Q5A
  // description even though the two layouts match.
  return desc.march == march && desc.version == kDescVersion && desc.inst_addr_is_physical != 0 &&
         desc.regs_are_physical != 0;
}

enumqxrtError DescToQ5Layout(qxrt_physical_funccall_t* pfc, const qxrt_fc_desc_t* desc,
                             uint32_t march) {
  if (pfc == nullptr || desc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Checked before any write, so a refused description leaves every byte of the record unchanged.
  if (!DescFits(*desc, march)) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_physical_funccall_q5_t& q5 = pfc->q5;
  q5.reg0 = Low32(desc->reg[0]);
  q5.reg1 = Low32(desc->reg[1]);
  q5.reg2 = Low32(desc->reg[2]);
  q5.reg3 = Low32(desc->reg[3]);
  q5.reg4 = Low32(desc->reg[4]);
  q5.reg5 = Low32(desc->reg[5]);
  q5.inst_addr = Low32(desc->instruction_address);
  q5.y_address = Low32(desc->y_address);
  q5.uv_address = Low32(desc->uv_address);
  q5.inst_num = desc->instruction_length;
  // Only the low 16 bits of the interrupt number are kept; 0x12345 is stored as 0x2345.
  q5.interrupt_number = static_cast<uint16_t>(desc->interrupt_number);
  // Keeps every flag bit except the two the description owns. Those start cleared and are set
  // below only when the description asks for them.
  uint8_t flags = q5.flags & static_cast<uint8_t>(~kDescFlagBits);
  if (desc->resizer_bypass != 0) flags |= QXRT_PFC_Q5_FLAG_RESIZER_BYPASS;
  if (desc->uv_enable != 0) flags |= QXRT_PFC_Q5_FLAG_UV_ENABLE;
  q5.flags = flags;
  return qxrtSuccess;
}

enumqxrtError Q5LayoutToDescChecked(qxrt_fc_desc_t* desc, const qxrt_physical_funccall_t* pfc,
                                    uint32_t march) {
  if (desc == nullptr || pfc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  Q5LayoutToDesc(desc, pfc->q5, march);
  return qxrtSuccess;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

int PrintQ5Layout(const qxrt_physical_funccall_t* pfc) {
  if (pfc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_physical_funccall_q5_t& q5 = pfc->q5;
  printf("Inst address: 0x%x\n", q5.inst_addr);
  printf("Number of instructions: %u\n", q5.inst_num);
  printf("Interrupt number: 0x%x\n", q5.interrupt_number);
  const uint32_t regs[6] = {q5.reg0, q5.reg1, q5.reg2, q5.reg3, q5.reg4, q5.reg5};
  for (int k = 0; k < 6; ++k) printf("Register%d: %u\n", k, regs[k]);
  // A masked integer is passed as a bool, so any nonzero flag bit prints true.
  printf("Perf enable: %s\n", TrueFalse(q5.flags & QXRT_PFC_Q5_FLAG_PERF_ENABLE));
  printf("Resizer bypass: %s\n", TrueFalse(q5.flags & QXRT_PFC_Q5_FLAG_RESIZER_BYPASS));
  printf("Resizer mode: %d\n", (q5.flags & QXRT_PFC_Q5_FLAG_RESIZER_MODE) != 0);
  printf("Resizer padding mode: %s\n",
         (q5.flags & QXRT_PFC_Q5_FLAG_PAD_NEAREST) != 0 ? "near" : "zero");
  printf("UV enable: %s\n", TrueFalse(q5.flags & QXRT_PFC_Q5_FLAG_UV_ENABLE));
  printf("Y address: 0x%x\n", q5.y_address);
  printf("UV address: 0x%x\n", q5.uv_address);
  printf("Y height-1: %d\n", q5.y_height_m1);
  printf("Y width-1: %d\n", q5.y_width_m1);
  printf("Dest height-1: %d\n", q5.dest_height_m1);
  printf("Dest width-1: %d\n", q5.dest_width_m1);
  printf("Y left: %d\n", q5.y_left);
  printf("Y right: %d\n", q5.y_right);
  printf("Y top: %d\n", q5.y_top);
  printf("Y bottom: %d\n", q5.y_bottom);
  printf("Y Stride: %d\n", q5.y_stride);
  printf("Step H: %d\n", q5.step_h);
  printf("Step W: %d\n", q5.step_w);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalQ5PhysicalFcToFcDesc(qxrt_fc_desc_t* desc,
                                               const qxrt_physical_funccall_t* pfc) {
  return Q5LayoutToDescChecked(desc, pfc, QXRT_MARCH_Q5);
}

enumqxrtError qxrtInternalQ5APhysicalFcToFcDesc(qxrt_fc_desc_t* desc,
                                                const qxrt_physical_funccall_t* pfc) {
  return Q5LayoutToDescChecked(desc, pfc, QXRT_MARCH_Q5A);
}

enumqxrtError qxrtInternalR31PhysicalFcToFcDesc(qxrt_fc_desc_t* desc,
                                                const qxrt_physical_funccall_t* pfc) {
  if (desc == nullptr || pfc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const qxrt_physical_funccall_r31_t& r31 = pfc->r31;
  FillDescHeader(desc, QXRT_MARCH_R31, r31.inst_addr, r31.inst_num, r31.interrupt_number);
  // All twelve R31 registers are copied. Description registers from 12 up are not written.
  for (int k = 0; k < 12; ++k) desc->reg[k] = r31.reg[k];
  // The R31 record has no resizer fields, so the description reports a bypassed resizer, no UV
  // plane and zero addresses.
  desc->resizer_bypass = 1;
  desc->uv_enable = 0;
  desc->y_address = 0;
  desc->uv_address = 0;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalQ5FcDescToPhysicalFc(qxrt_physical_funccall_t* pfc,
                                               const qxrt_fc_desc_t* desc) {
  return DescToQ5Layout(pfc, desc, QXRT_MARCH_Q5);
}

enumqxrtError qxrtInternalQ5AFcDescToPhysicalFc(qxrt_physical_funccall_t* pfc,
                                                const qxrt_fc_desc_t* desc) {
  return DescToQ5Layout(pfc, desc, QXRT_MARCH_Q5A);
}

enumqxrtError qxrtInternalR31FcDescToPhysicalFc(qxrt_physical_funccall_t* pfc,
                                                const qxrt_fc_desc_t* desc) {
  if (pfc == nullptr || desc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The same validation as the Q5 path, and also done before the record is written.
  if (!DescFits(*desc, QXRT_MARCH_R31)) return QXRT_REPORT(qxrtErrorForDeveloper);
  qxrt_physical_funccall_r31_t& r31 = pfc->r31;
  r31.inst_addr = Low32(desc->instruction_address);
  r31.inst_num = desc->instruction_length;
  r31.interrupt_number = desc->interrupt_number;
  for (int k = 0; k < 12; ++k) r31.reg[k] = Low32(desc->reg[k]);
  return qxrtSuccess;
}

int qxrtInternalQ5PrintPhysicalFunccall(const qxrt_physical_funccall_t* pfc) {
  return PrintQ5Layout(pfc);
}

// Q5A shares the Q5 layout, so it uses the same printer and prints the same text.
int qxrtInternalQ5APrintPhysicalFunccall(const qxrt_physical_funccall_t* pfc) {
  return PrintQ5Layout(pfc);
}

int ConvertPhysicalFunccallToFcDesc(qxrt_fc_desc_t* desc, const qxrt_physical_funccall_t* pfc,
                                    uint32_t march) {
  if (desc == nullptr || pfc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The caller's march picks the converter, because the record itself holds no march tag.
  switch (march) {
    case QXRT_MARCH_Q5:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5PhysicalFcToFcDesc(desc, pfc));
      return qxrtSuccess;
    case QXRT_MARCH_Q5A:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5APhysicalFcToFcDesc(desc, pfc));
      return qxrtSuccess;
    case QXRT_MARCH_R31:
      QXRT_RETURN_IF_ERROR(qxrtInternalR31PhysicalFcToFcDesc(desc, pfc));
      return qxrtSuccess;
    default:
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
}

int ConvertFcDescToPhysicalFunccall(qxrt_physical_funccall_t* pfc, const qxrt_fc_desc_t* desc) {
  if (pfc == nullptr || desc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Dispatch uses the description's own march, so the per-march converter's march check always
  // passes here. That check matters only when a converter is called directly.
  switch (desc->march) {
    case QXRT_MARCH_Q5:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5FcDescToPhysicalFc(pfc, desc));
      return qxrtSuccess;
    case QXRT_MARCH_Q5A:
      QXRT_RETURN_IF_ERROR(qxrtInternalQ5AFcDescToPhysicalFc(pfc, desc));
      return qxrtSuccess;
    case QXRT_MARCH_R31:
      QXRT_RETURN_IF_ERROR(qxrtInternalR31FcDescToPhysicalFc(pfc, desc));
      return qxrtSuccess;
    default:
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
}

}  // extern "C"
