// Records of the accelerator's on-chip memory (SRAM) as the instruction
// emitters of the marches "Q5 " and "Q5A" take them.
#ifndef QXRT_ISA_SRAM_H_
#define QXRT_ISA_SRAM_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A window of SRAM.
typedef struct qxrt_sram_region_t {
  uint32_t base;   // base of the window (6 bits)
  uint32_t offset; // first word inside its bank, in 32-byte words
  uint32_t unit;   // bytes of one bank in budget units: 8 (64 for 256 KiB granules)
  uint32_t count;  // banks the window may use, 1 to 16
  uint32_t bank;   // bank that holds the first word, 0 to 15
} qxrt_sram_region_t;

// The shape of a block held in SRAM.
typedef struct qxrt_sram_shape_t {
  uint32_t groups; // channel groups of 4 channels
  uint32_t pitch;  // distance between rows in 32-byte blocks, over all groups
  uint32_t blocks; // 32-byte blocks (8 pixels) per row of one channel group
  uint32_t width;  // pixels
  uint32_t height; // rows
  uint32_t layout; // 14, 15, 16 or 17 (NHCW_8W4C, NHCW_8W4C_S2D, NHCW_16W16C, NHCW_16W16C_S2D)
} qxrt_sram_shape_t;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(qxrt_sram_region_t) == 20, "five uint32");
static_assert(sizeof(qxrt_sram_shape_t) == 24, "six uint32");

namespace qxrt {
namespace isa {

// SRAM is counted in budget units; one block of work may hold 160 of them.
constexpr uint32_t kSramBudgetUnitBytes = 4096;
constexpr uint32_t kSramBudgetUnits = 160;

// Bank sizes, in bytes and in 32-byte words.
constexpr uint32_t kSramWordBytes = 32;
constexpr uint32_t kQ5SramBankBytes = 32768;
constexpr uint32_t kQ5ASramBankBytes = 65536;
constexpr uint32_t kQ5SramBankWords = kQ5SramBankBytes / kSramWordBytes;   // 1024
constexpr uint32_t kQ5ASramBankWords = kQ5ASramBankBytes / kSramWordBytes; // 2048

}  // namespace isa
}  // namespace qxrt
#endif  // __cplusplus

#endif  // QXRT_ISA_SRAM_H_
