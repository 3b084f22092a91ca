// The public function-call printer.
#include <stdio.h>

#include "core/report.h"
#include "ri/ri_record.h"

namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Maps the three march constants to display names. Any other value prints as "unknown march".
const char* MarchName(uint32_t march) {
  switch (march) {
    case QXRT_MARCH_Q5:
      return "VOSTRELLI";
    case QXRT_MARCH_Q5A:
      return "VOSTRELLI2";
    case QXRT_MARCH_R31:
      return "KEMRA";
    default:
      return "unknown march";
  }
}

void PrintHeapBases(const uint64_t heap_base[2]) {
  printf("heap base for core0: %#lx\n", static_cast<unsigned long>(heap_base[0]));
  printf("heap base for core1: %#lx\n", static_cast<unsigned long>(heap_base[1]));
}

// Resizer fields are printed only when nonzero. The ROI, steps and destination size print together
// when any ROI edge or subpixel offset is nonzero.
void PrintQ5Block(const qxrt_funccall_q5_block_t& b) {
  const qxrt_resizer_config_t& r = b.resizer;
  if (r.y_addr != 0) printf("y address: %#lx\n", static_cast<unsigned long>(r.y_addr));
  if (r.uv_addr != 0) printf("uv address: %#lx\n", static_cast<unsigned long>(r.uv_addr));
  if (r.resizer_img_height != 0) printf("resizer_img_height: %d\n", r.resizer_img_height);
  if (r.resizer_img_width != 0) printf("resizer_img_width: %d\n", r.resizer_img_width);
  if (r.img_stride != 0) printf("img_stride: %d\n", r.img_stride);
  if (r.roi_top != 0 || r.roi_bottom != 0 || r.roi_left != 0 || r.roi_right != 0 ||
      r.roi_top_subpixel != 0 || r.roi_left_subpixel != 0) {
    printf("y_roi: [l%d, t%d, r%d, b%d]\n", r.roi_left, r.roi_top, r.roi_right, r.roi_bottom);
    printf("step_h = %u, step_w = %u, nearest_padding: %s\n", r.step_h, r.step_w,
           Bool(r.nearest_padding != 0));
    printf("dest_height = %d, dest_width = %d\n", r.dest_height, r.dest_width);
  }
  // Only the first six registers are shown, and zero values are skipped.
  for (uint32_t i = 0; i < 6; ++i) {
    if (b.reg[i] != 0) printf("reg[%u]: %#lx\n", i, static_cast<unsigned long>(b.reg[i]));
  }
  PrintHeapBases(b.heap_base);
  printf("heap register index: %u\n", b.heap_reg_index);
  printf("heap register index valid: %s\n", Bool(b.heap_reg_index_valid != 0));
}

void PrintR31Block(const qxrt_funccall_r31_block_t& b) {
  if (b.snapshot_inst_index != 0) printf("snapshot_inst_index: %u\n", b.snapshot_inst_index);
  // Registers whose kind is UNUSED are skipped. The kind is printed as its number.
  for (int i = 0; i < 12; ++i) {
    if (b.reg_kind[i] != QXRT_R31_REG_KIND_UNUSED) {
      printf("reg[%d](type%d): %#lx\n", i, static_cast<int>(b.reg_kind[i]),
             static_cast<unsigned long>(b.reg[i]));
    }
  }
  PrintHeapBases(b.heap_base);
  printf("perf enabled: %s\n", Bool(b.perf_enabled != 0));
  printf("perf end: %s\n", Bool(b.perf_end != 0));
}

}  // namespace

// Prints the common header, then the block that matches the march. An unknown march flushes what
// was printed and returns qxrtErrorIllegalMARCH without the debug address or end marker.
extern "C" enumqxrtError qxrtPrintFunccall(const qxrt_funccall_t* fc) {
  if (fc == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  printf("\n*** Vantrel OPU Function call:\n");
  printf("March = %s\n", MarchName(fc->march));
  printf("instruction address: %#lx\n", static_cast<unsigned long>(fc->inst_addr));
  printf("instruction length: %u\n", fc->inst_num);
  printf("core index: %u\n", fc->core_index);
  printf("interrupt number: %u\n", fc->interrupt_num);
  // The ri id is shown only when its valid flag is set.
  if (fc->ri_id_valid != 0) printf("ri id: %u\n", fc->ri_id);
  printf("estimated execution time: %u us\n", fc->estimated_time_us);
  if (fc->march == QXRT_MARCH_Q5 || fc->march == QXRT_MARCH_Q5A) {
    PrintQ5Block(fc->q5);
  } else if (fc->march == QXRT_MARCH_R31) {
    PrintR31Block(fc->r31);
  } else {
    fflush(stdout);
    return qxrtErrorIllegalMARCH;
  }
  if (fc->debug_addr != 0) printf("debug addr: %#lx\n", static_cast<unsigned long>(fc->debug_addr));
  printf("*** end\n\n");
  // Flushes so the whole dump reaches stdout before the caller continues.
  fflush(stdout);
  return qxrtSuccess;
}
