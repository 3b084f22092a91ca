/*
 * Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Debug and inspection tools. Nothing inside the runtime calls them: an
 * outside debug tool finds the exported table `qxrt_debug` by name and calls
 * through its 77 slots. The debug operations reach one another through the
 * same slots, so a tool that stores another function into a slot changes
 * what the other debug operations call too.
 *
 * Every record here has a fixed little-endian layout that tools build and read
 * themselves; the comments give each field's byte offset.
 *
 * Unless a slot's comment says otherwise, a slot function returns an
 * enumqxrtError status as an int and writes a failure report when it fails.
 * Host buffers handed out (instruction-info lists, index lists) come from the
 * host-memory hooks and are released with their free entry.
 */
#ifndef QXRT_QXRT_DEBUG_H_
#define QXRT_QXRT_DEBUG_H_

#include <stdbool.h>
#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_qxm.h"
#include "qxrt/qxrt_ri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Instruction-info lists ------------------------------------------------
 * One 36-byte entry per 8-byte instruction of a stream. Links name the
 * previous and next related entry (equal to `index` when there is none):
 * the sets in front of a work instruction and that work instruction, an
 * asynchronous work instruction and its check, and dpp chains. */
typedef struct qxrt_inst_info_t {
  uint8_t is_set;                   /* 0: configures an operand of the next work */
  uint8_t is_sync;                  /* 1: nop, return or synchronous work */
  uint8_t is_async;                 /* 2: asynchronous work */
  uint8_t is_check;                 /* 3: check matched to an asynchronous work */
  uint8_t is_nop;                   /* 4 */
  uint8_t is_ret;                   /* 5 */
  uint8_t is_loadpym_or_fetchimg;   /* 6: reads the resizer or pyramid input */
  uint8_t operand_slot;             /* 7: opcode-1 sets: which operand (0, 1) */
  uint8_t reg_index;                /* 8: register the offset is relative to; 255: none */
  uint8_t reserved9[3];             /* 9: zero */
  uint32_t index;                   /* 12: position in the list and the stream */
  uint32_t opcode;                  /* 16: 0 in lists of "R31" */
  uint32_t prev_related_inst_index; /* 20 */
  uint32_t next_related_inst_index; /* 24 */
  uint32_t offset;                  /* 28: bytes from the register's base */
  uint32_t size;                    /* 32: bytes an opcode-1 set addresses; 0 when not derived */
} qxrt_inst_info_t;

/* ---- Function-call descriptions --------------------------------------------- */

/* March-neutral description of a function call (312 bytes). */
typedef struct qxrt_fc_desc_t {
  uint8_t inst_addr_is_physical; /* 0: 1 when made from a physical funccall */
  uint8_t regs_are_physical;     /* 1: set and required together with byte 0 */
  uint8_t reserved2[2];          /* 2 */
  uint32_t march;                /* 4 */
  uint64_t instruction_address;  /* 8 */
  uint32_t instruction_length;   /* 16: 8-byte instructions */
  uint32_t version;              /* 20: 1 */
  uint32_t interrupt_number;     /* 24 */
  uint32_t reserved28;           /* 28 */
  uint64_t reg[32];              /* 32: 0-5 on "Q5 "/"Q5A", 0-11 on "R31" */
  uint8_t resizer_bypass;        /* 288: 1 when no resizer or pyramid input */
  uint8_t uv_enable;             /* 289 */
  uint8_t reserved290[6];        /* 290 */
  uint64_t y_address;            /* 296 */
  uint64_t uv_address;           /* 304 */
} qxrt_fc_desc_t;

/* Physical funccall of "Q5 " and "Q5A": registers in reverse order, the
 * instruction address last. */
typedef struct qxrt_physical_funccall_q5_t {
  uint32_t reg5;             /* 0 */
  uint32_t reg4;             /* 4 */
  uint8_t flags;             /* 8: QXRT_PFC_Q5_FLAG_* */
  uint8_t reserved9;         /* 9 */
  uint8_t dest_height_m1;    /* 10 */
  uint8_t dest_width_m1;     /* 11 */
  uint16_t step_h;           /* 12 */
  uint16_t step_w;           /* 14 */
  int16_t y_bottom;          /* 16 */
  int16_t y_right;           /* 18 */
  int16_t y_top;             /* 20 */
  int16_t y_left;            /* 22 */
  uint16_t y_stride;         /* 24 */
  uint16_t y_height_m1;      /* 26 */
  uint16_t y_width_m1;       /* 28 */
  uint16_t interrupt_number; /* 30 */
  uint32_t uv_address;       /* 32 */
  uint32_t y_address;        /* 36 */
  uint32_t inst_num;         /* 40 */
  uint32_t reg3;             /* 44 */
  uint32_t reg2;             /* 48 */
  uint32_t reg1;             /* 52 */
  uint32_t reg0;             /* 56 */
  uint32_t inst_addr;        /* 60 */
} qxrt_physical_funccall_q5_t;

#define QXRT_PFC_Q5_FLAG_PAD_NEAREST 0x01u /* resizer pads with the nearest pixel */
#define QXRT_PFC_Q5_FLAG_UV_ENABLE 0x02u
#define QXRT_PFC_Q5_FLAG_RESIZER_BYPASS 0x04u
#define QXRT_PFC_Q5_FLAG_RESIZER_MODE 0x08u
#define QXRT_PFC_Q5_FLAG_PERF_ENABLE 0x10u

/* Physical funccall of "R31". */
typedef struct qxrt_physical_funccall_r31_t {
  uint32_t inst_addr;        /* 0 */
  uint32_t inst_num;         /* 4 */
  uint32_t interrupt_number; /* 8 */
  uint32_t reserved12;       /* 12: not interpreted */
  uint32_t reg[12];          /* 16 */
} qxrt_physical_funccall_r31_t;

/* The 64-byte hardware-level function call; its layout depends on the march. */
typedef union qxrt_physical_funccall_t {
  uint8_t bytes[64];
  qxrt_physical_funccall_q5_t q5;
  qxrt_physical_funccall_r31_t r31;
} qxrt_physical_funccall_t;

/* ---- Function-call time logs ------------------------------------------------ */

/* One entry of a core's function-call time log (12 bytes). Two entries are
 * the same entry when all three fields are equal. */
typedef struct qxrt_fc_time_entry_t {
  int32_t index;   /* 0 */
  int32_t time_us; /* 4 */
  uint32_t crc;    /* 8: CRC-32 of the whole log line, without its newline */
} qxrt_fc_time_entry_t;

/* ---- Instruction ranges over an array of function calls ---------------------
 * The streams of the calls laid back to back give every instruction a total
 * index. A range is [total_inst_begin, total_inst_end) or, per call,
 * [fc_begin, fc_end) with fc_inst_begin inside call fc_begin and the
 * exclusive fc_inst_end inside call fc_end - 1. */
typedef struct qxrt_shrink_fc_inst_param_t {
  uint32_t fc_num;              /* 0 */
  uint8_t use_total_inst_range; /* 4: 1 the total form is given; 0 the fc form */
  uint8_t reserved5[3];         /* 5 */
  uint32_t total_inst_begin;    /* 8 */
  uint32_t total_inst_end;      /* 12 */
  uint32_t fc_begin;            /* 16 */
  uint32_t fc_end;              /* 20 */
  uint32_t fc_inst_begin;       /* 24 */
  uint32_t fc_inst_end;         /* 28 */
  qxrt_funccall_t* funccalls;   /* 32: fc_num runtime funccalls, or null */
  uint64_t physical_funccalls;  /* 40: address of fc_num physical funccalls, or 0 */
  uint32_t march;               /* 48: "???" lets runtime funccalls supply it */
  uint32_t reserved52;          /* 52 */
} qxrt_shrink_fc_inst_param_t;

/* The range fields of a parameter record (its bytes 0-31). */
typedef struct qxrt_shrink_fc_inst_range_t {
  uint32_t fc_num;              /* 0 */
  uint8_t use_total_inst_range; /* 4 */
  uint8_t reserved5[3];         /* 5 */
  uint32_t total_inst_begin;    /* 8 */
  uint32_t total_inst_end;      /* 12 */
  uint32_t fc_begin;            /* 16 */
  uint32_t fc_end;              /* 20 */
  uint32_t fc_inst_begin;       /* 24 */
  uint32_t fc_inst_end;         /* 28 */
} qxrt_shrink_fc_inst_range_t;

/* A request of the range tools (slots 0, 1, 37). Default mode: a range that
 * cuts a group of related instructions grows over the group; strict: such a
 * range is refused; allow_in_the_middle_of_running_inst: every group with a
 * work instruction inside the range is taken whole. At most one is set.
 * The tools normalise param in place, success or not. */
typedef struct qxrt_shrink_fc_inst_config_t {
  uint8_t strict;                              /* 0 */
  uint8_t allow_in_the_middle_of_running_inst; /* 1 */
  uint8_t reserved2[6];                        /* 2 */
  qxrt_shrink_fc_inst_param_t param;           /* 8 */
} qxrt_shrink_fc_inst_config_t;

/* The result of a range tool, written only on success. It owns the new
 * instruction buffer, its CPU view and the funccall copy: release it with
 * ReleaseShrinkFcInstResult (slot 2). */
typedef struct qxrt_shrink_fc_inst_result_t {
  uint8_t range_split;                          /* 0: a group crossed an edge of the range */
  uint8_t begins_at_first_inst;                 /* 1 */
  uint8_t valid;                                /* 2 */
  uint8_t reserved3[5];                         /* 3 */
  uint64_t insts_opu_addr;                      /* 8: the new buffer */
  void* insts_cpu;                              /* 16: its CPU view */
  uint32_t total_inst_num;                      /* 24 */
  uint32_t reserved28;                          /* 28 */
  qxrt_shrink_fc_inst_range_t range;            /* 32 */
  qxrt_funccall_t* funccalls;                   /* 64: rewritten copies, or null */
  qxrt_physical_funccall_t* physical_funccalls; /* 72: rewritten copies, or null */
  uint32_t march;                               /* 80 */
  uint32_t reserved84;                          /* 84: param's bytes 52-55 */
} qxrt_shrink_fc_inst_result_t;

/* A range of instructions [begin, end) passed by value. */
typedef struct qxrt_inst_range_t {
  uint32_t begin;
  uint32_t end;
} qxrt_inst_range_t;

/* ---- The table --------------------------------------------------------------- */

typedef qxrt_inst_info_t* (*qxrt_inst_info_nav_fn_t)(qxrt_inst_info_t* info);

/* 77 pointer-sized slots (616 bytes) in this fixed order. A slot that holds
 * null is not offered by this build. */
typedef struct qxrt_debug_t {
  /* 0 */ int (*ShrinkFunccallInsts)(qxrt_shrink_fc_inst_result_t* result,
                                     qxrt_shrink_fc_inst_config_t* config);
  /* 1 */ int (*NoptifyFunccallInsts)(qxrt_shrink_fc_inst_result_t* result,
                                      qxrt_shrink_fc_inst_config_t* config);
  /* 2 */ int (*ReleaseShrinkFcInstResult)(qxrt_shrink_fc_inst_result_t* result);
  /* 3 */ int (*DumpInstByQxrtFunccall)(const qxrt_funccall_t* funccalls, uint32_t count,
                                        const char* path, bool write_header, bool skip_nops);
  /* 4: stores a byte copy of the jump buffer env points to, and val (not 0) */
  int (*SuppressAbortOnceSafeLongjmp)(const void* env, int32_t val);
  /* 5 */ int (*SetAbortSuppressReady)(void);
  /* 6 */ int (*ResetAbortSuppress)(void);
  /* 7 */ int (*GetAbortSuppressHit)(uint8_t* hit);
  /* 8 */ int (*SetAbortSuppressHit)(void);
  /* 9: copies the stored jump buffer into env, then writes val and ready */
  int (*GetAbortSuppressState)(void* env, int32_t* val, uint8_t* ready);
  /* 10 */ int (*GetFcInstNumsFromInsts)(uint32_t* fc_num, uint32_t** fc_inst_nums,
                                         const void* insts, uint32_t byte_size, uint32_t march);
  /* 11 */ int (*InitNopInst)(void* inst, uint32_t march);
  /* 12 */ int (*InitRetInst)(void* inst, uint32_t march);
  /* 13 */ int (*ConvertFunccallToFcDesc)(qxrt_fc_desc_t* desc, const qxrt_funccall_t* fc);
  /* 14 */ int (*ConvertFcDescToFunccall)(qxrt_funccall_t* fc, const qxrt_fc_desc_t* desc);
  /* 15: fills the description's fields from a physical funccall of march */
  int (*ConvertPhysicalFunccallToFcDesc)(qxrt_fc_desc_t* desc, const qxrt_physical_funccall_t* pfc,
                                         uint32_t march);
  /* 16: writes the fields the description carries; other bits stay */
  int (*ConvertFcDescToPhysicalFunccall)(qxrt_physical_funccall_t* pfc, const qxrt_fc_desc_t* desc);
  /* 17 */ int (*ConcatInsts)(uint64_t* device_address, uint32_t* byte_size, uint32_t n,
                              void* const* srcs, const uint32_t* sizes, bool srcs_in_cpumem);
  /* 18 */ int (*TotalInstRangeToFcInstRange)(uint32_t fc_range[2], uint32_t fc_inst_range[2],
                                              qxrt_inst_range_t total_range, uint32_t fc_num,
                                              const uint32_t* fc_inst_nums);
  /* 19 */ int (*FcInstRangeToTotalInstRange)(uint32_t total_range[2], qxrt_inst_range_t fc_range,
                                              qxrt_inst_range_t fc_inst_range, uint32_t fc_num,
                                              const uint32_t* fc_inst_nums);
  /* 20: a new list of inst_bytes / 8 entries (calloc hook) through list_out */
  int (*GetInstInfo)(qxrt_inst_info_t** list_out, const void* insts, uint32_t inst_bytes,
                     uint32_t march);
  /* 21: writes edited reg_index and offset back into the stream */
  int (*UpdateInstByInstInfo)(void* insts, uint32_t inst_bytes, const qxrt_inst_info_t* list,
                              uint32_t march);
  /* 22 */ int (*DisableFunccallResizerAndPyramid)(qxrt_funccall_t* fc, uint8_t* was_enabled,
                                                   uint32_t march);
  /* 23 */ int (*AnalyzeShrinkFcInstParam)(uint32_t* total_inst_num, uint32_t** fc_inst_nums,
                                           uint32_t** fc_inst_ends, void** insts, uint32_t* march,
                                           const qxrt_shrink_fc_inst_param_t* param);
  /* 24 */ int (*UniformShrinkFcInstParam)(qxrt_shrink_fc_inst_param_t* param,
                                           uint32_t total_inst_num, const uint32_t* fc_inst_nums,
                                           const uint32_t* fc_inst_ends);
  /* 25-33: navigation inside one list; each returns an entry or null */
  qxrt_inst_info_nav_fn_t GetWorkInstInfo;         /* 25 */
  qxrt_inst_info_nav_fn_t GetNextWorkInstInfo;     /* 26 */
  qxrt_inst_info_nav_fn_t GetPrevWorkInstInfo;     /* 27 */
  qxrt_inst_info_nav_fn_t GetLastRelatedInstInfo;  /* 28 */
  qxrt_inst_info_nav_fn_t GetFirstRelatedInstInfo; /* 29 */
  qxrt_inst_info_nav_fn_t GetNextRelatedInstInfo;  /* 30 */
  qxrt_inst_info_nav_fn_t GetPrevRelatedInstInfo;  /* 31 */
  qxrt_inst_info_nav_fn_t GetLastWorkInstInfo;     /* 32 */
  qxrt_inst_info_nav_fn_t GetFirstWorkInstInfo;    /* 33 */
  /* 34 */ int (*ReadFunccallFromFile)(void** data, uint32_t* size, const char* path);
  /* 35 */ int (*ReadInstFromFile)(void** data, uint32_t* size, const char* path);
  /* 36 */ int (*GetNumOfNonNopInst)(uint32_t* count, const void* insts, uint32_t byte_size,
                                     uint32_t march);
  /* 37 */ int (*DuplicateInstInRange)(qxrt_shrink_fc_inst_result_t* result,
                                       qxrt_shrink_fc_inst_config_t* config);
  /* 38 */ int (*DumpInstByPhysicalFunccall)(const qxrt_physical_funccall_t* pfcs, uint32_t count,
                                             uint32_t march, const char* path, bool write_header);
  /* 39-51: the runtime core's own functions */
  uint32_t (*qxrtInternalCrc32)(const void* data, uint64_t length);
  uint32_t (*qxrtInternalCrc32Continue)(const void* data, uint64_t length, uint32_t previous);
  /* 41 */ enumqxrtError (*qxrtInternalReadGrayOrNV12ToOpu)(uint64_t* y_opu_addr,
                                                            uint64_t* uv_opu_addr, const char* path,
                                                            uint32_t height, uint32_t width,
                                                            uint32_t stride, uint32_t batch,
                                                            bool file_has_stride,
                                                            bool allow_larger_file);
  enumqxrtError (*qxrtInternalDeviceMalloc)(void** out, uint32_t size, uint32_t flags,
                                            int32_t pool_type);
  void (*qxrtInternalOpuMemFree)(void* address);
  enumqxrtError (*qxrtInternalOpuCpuMemAlloc)(void** out, uint32_t size, uint32_t flags,
                                              int32_t pool_type);
  void (*qxrtInternalOpuCpuMemFree)(void* address);
  enumqxrtError (*qxrtInternalGetCpuStagingBuffer)(void** out, uint32_t size, uint32_t flags,
                                                   int32_t pool_type, void* opu_address);
  void (*qxrtInternalReleaseCpuStagingBuffer)(void* buffer);
  enumqxrtError (*qxrtInternalGetOpuStagingBuffer)(void** out, uint32_t size, uint32_t flags,
                                                   int32_t pool_type, void* cpu_address);
  void (*qxrtInternalReleaseOpuStagingBuffer)(void* buffer);
  enumqxrtError (*qxrtInternalCopyOpuToCpu)(void* cpu_dst, const void* opu_src, uint32_t size);
  enumqxrtError (*qxrtInternalCopyCpuToOpu)(void* opu_dst, const void* cpu_src, uint32_t size);
  /* 52-56: reserved, null */
  void* reserved52[5];
  /* 57-59 */
  enumqxrtError (*qxrtInternalOpenFstreamWithErrHeader)(qxrt_fstream_t* stream, const char* path,
                                                        const char* mode, const char* header);
  enumqxrtError (*qxrtInternalCloseFstreamWithErrHeader)(qxrt_fstream_t* stream,
                                                         const char* header);
  enumqxrtError (*qxrtInternalFlushFstreamWithErrHeader)(qxrt_fstream_t* stream,
                                                         const char* header);
  /* 60 */ int (*DumpDeviceMemoryToFile)(qxrt_fstream_t* stream, uint64_t opu_addr, uint32_t size);
  /* 61 */ int (*RestoreDeviceMemoryFromFile)(qxrt_fstream_t* stream, uint64_t opu_addr,
                                              uint32_t size);
  /* 62 */ int (*ParseFcTimeEntry)(qxrt_dyn_array_t* entries, const char* text);
  /* 63 */ int (*ParseFcTimeAllCores)(qxrt_dyn_array_t* entries, const char* const* paths);
  /* 64 */ int (*FreeFcTimeAllCores)(qxrt_dyn_array_t* entries);
  /* 65 */ int (*GetFunccallTime)(int32_t* time_us, const qxrt_dyn_array_t* old_entries,
                                  const qxrt_dyn_array_t* new_entries);
  /* 66 */
  enumqxrtError (*qxrtInternalWriteBinaryToFstreamWithErrHeader)(const void* data, uint32_t length,
                                                                 qxrt_fstream_t* stream,
                                                                 const char* header);
  /* 67 */ int (*CheckLastInstReturn)(const void* insts, uint32_t count, uint32_t march);
  /* 68 */ int (*RepeatInsts)(void** out, uint32_t* out_count, const void* insts, uint32_t count,
                              uint32_t repeat, uint32_t march);
  /* 69 */ int (*TrimInsts)(void** out, uint32_t* out_count, const void* insts, uint32_t count,
                            uint32_t march);
  /* 70 */ int (*GetWorkInstIndices)(qxrt_dyn_array_t* indices, const void* insts, uint32_t count,
                                     uint32_t march);
  /* 71 */ enumqxrtError (*qxrtInternalDynArrayDestroy)(qxrt_dyn_array_t* array);
  /* 72 */ int (*RepeatFunccallInst)(qxrt_funccall_t* out_funccall, void** out_insts,
                                     const qxrt_funccall_t* funccall, uint32_t inst_index,
                                     uint32_t repeat);
  /* 73 */ int (*PadInstsWithNop)(void** out, uint32_t* out_count, const void* insts,
                                  uint32_t count, uint32_t march, uint32_t head_nops,
                                  uint32_t tail_nops);
  /* 74 */ int (*SetDebugUserPointer)(void* pointer);
  /* 75 */ int (*GetDebugUserPointer)(void** out);
  /* 76 */ enumqxrtError (*qxrtInternalGetModelStageCount)(uint32_t* count,
                                                           qxrt_model_handle_t model);
} qxrt_debug_t;

QXRT_API extern qxrt_debug_t qxrt_debug;

/* ---- Slot functions of this build -------------------------------------------- */

/* One-shot abort suppression (slots 4-9): a process-wide mailbox of a jump
 * buffer, a value and two flags. Only these functions touch it. */
QXRT_API int SuppressAbortOnceSafeLongjmp(const void* env, int32_t val);
QXRT_API int SetAbortSuppressReady(void);
QXRT_API int ResetAbortSuppress(void);
QXRT_API int GetAbortSuppressHit(uint8_t* hit);
QXRT_API int SetAbortSuppressHit(void);
QXRT_API int GetAbortSuppressState(void* env, int32_t* val, uint8_t* ready);

/* Instruction-stream primitives (slots 11-14, 22, 67-70, 73). New streams
 * are accelerator-visible CPU memory (release with qxrtInternalOpuCpuMemFree),
 * of an even count ending with a return. */
QXRT_API int InitNopInst(void* inst, uint32_t march);
QXRT_API int InitRetInst(void* inst, uint32_t march);
QXRT_API int ConvertFunccallToFcDesc(qxrt_fc_desc_t* desc, const qxrt_funccall_t* fc);
QXRT_API int ConvertFcDescToFunccall(qxrt_funccall_t* fc, const qxrt_fc_desc_t* desc);
QXRT_API int DisableFunccallResizerAndPyramid(qxrt_funccall_t* fc, uint8_t* was_enabled,
                                              uint32_t march);
QXRT_API int CheckLastInstReturn(const void* insts, uint32_t count, uint32_t march);
QXRT_API int RepeatInsts(void** out, uint32_t* out_count, const void* insts, uint32_t count,
                         uint32_t repeat, uint32_t march);
QXRT_API int TrimInsts(void** out, uint32_t* out_count, const void* insts, uint32_t count,
                       uint32_t march);
/* Pass a zero-filled or created array: it is destroyed on every failure. */
QXRT_API int GetWorkInstIndices(qxrt_dyn_array_t* indices, const void* insts, uint32_t count,
                                uint32_t march);
QXRT_API int PadInstsWithNop(void** out, uint32_t* out_count, const void* insts, uint32_t count,
                             uint32_t march, uint32_t head_nops, uint32_t tail_nops);
/* orig_num records repeated `times` times (malloc hook); every copy but the
 * last loses the interrupt of its last record. */
QXRT_API int DuplicateFunccalls(qxrt_funccall_t** out, uint32_t* out_count,
                                const qxrt_funccall_t* funccalls, uint32_t orig_num,
                                uint32_t times);
/* a + b, or 0xFFFFFFFF when the sum does not fit. */
QXRT_API uint32_t qxrtInternalSaturatingAddU32(uint32_t a, uint32_t b);
/* qxrtErrorFunctionNotImplemented, without a report. */
QXRT_API int qxrtInternalNotImplementedStub(void);

/* Shrink parameters and ranges (slots 10, 17-19, 23, 24, 36). Arrays handed
 * out come from the calloc hook; the gathered buffer of slot 23 is
 * accelerator-visible CPU memory; the block of slot 17 accelerator memory. */
QXRT_API int GetFcInstNumsFromInsts(uint32_t* fc_num, uint32_t** fc_inst_nums, const void* insts,
                                    uint32_t byte_size, uint32_t march);
QXRT_API int ConcatInsts(uint64_t* device_address, uint32_t* byte_size, uint32_t n,
                         void* const* srcs, const uint32_t* sizes, bool srcs_in_cpumem);
QXRT_API int TotalInstRangeToFcInstRange(uint32_t fc_range[2], uint32_t fc_inst_range[2],
                                         qxrt_inst_range_t total_range, uint32_t fc_num,
                                         const uint32_t* fc_inst_nums);
QXRT_API int FcInstRangeToTotalInstRange(uint32_t total_range[2], qxrt_inst_range_t fc_range,
                                         qxrt_inst_range_t fc_inst_range, uint32_t fc_num,
                                         const uint32_t* fc_inst_nums);
QXRT_API int AnalyzeShrinkFcInstParam(uint32_t* total_inst_num, uint32_t** fc_inst_nums,
                                      uint32_t** fc_inst_ends, void** insts, uint32_t* march,
                                      const qxrt_shrink_fc_inst_param_t* param);
QXRT_API int UniformShrinkFcInstParam(qxrt_shrink_fc_inst_param_t* param, uint32_t total_inst_num,
                                      const uint32_t* fc_inst_nums, const uint32_t* fc_inst_ends);
QXRT_API int GetNumOfNonNopInst(uint32_t* count, const void* insts, uint32_t byte_size,
                                uint32_t march);

/* Range tools (slots 0-2, 37, 72). Shrink keeps only the range (nops
 * elsewhere, returns and input nops kept), Noptify nops the range, Duplicate
 * doubles every marked instruction; all three leave param normalised.
 * RepeatFunccallInst builds a funccall that runs the group of one instruction
 * repeat + 1 times: *out_insts (release with slot 45) holds the loop, and the
 * funccall's inst_addr is its accelerator view (release with slot 49; the same
 * buffer on unified boards). */
QXRT_API int ShrinkFunccallInsts(qxrt_shrink_fc_inst_result_t* result,
                                 qxrt_shrink_fc_inst_config_t* config);
QXRT_API int NoptifyFunccallInsts(qxrt_shrink_fc_inst_result_t* result,
                                  qxrt_shrink_fc_inst_config_t* config);
QXRT_API int DuplicateInstInRange(qxrt_shrink_fc_inst_result_t* result,
                                  qxrt_shrink_fc_inst_config_t* config);
QXRT_API int ReleaseShrinkFcInstResult(qxrt_shrink_fc_inst_result_t* result);
QXRT_API int RepeatFunccallInst(qxrt_funccall_t* out_funccall, void** out_insts,
                                const qxrt_funccall_t* funccall, uint32_t inst_index,
                                uint32_t repeat);

/* Physical funccalls (slots 15, 16). */
QXRT_API int ConvertPhysicalFunccallToFcDesc(qxrt_fc_desc_t* desc,
                                             const qxrt_physical_funccall_t* pfc, uint32_t march);
QXRT_API int ConvertFcDescToPhysicalFunccall(qxrt_physical_funccall_t* pfc,
                                             const qxrt_fc_desc_t* desc);

/* Instruction-info lists (slots 20, 21, 25-33). */
QXRT_API int GetInstInfo(qxrt_inst_info_t** list_out, const void* insts, uint32_t inst_bytes,
                         uint32_t march);
QXRT_API int UpdateInstByInstInfo(void* insts, uint32_t inst_bytes, const qxrt_inst_info_t* list,
                                  uint32_t march);
QXRT_API qxrt_inst_info_t* GetWorkInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetNextWorkInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetPrevWorkInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetLastRelatedInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetFirstRelatedInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetNextRelatedInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetPrevRelatedInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetLastWorkInstInfo(qxrt_inst_info_t* info);
QXRT_API qxrt_inst_info_t* GetFirstWorkInstInfo(qxrt_inst_info_t* info);

/* Debug files (slots 3, 34, 35, 38): instruction and physical-funccall files
 * with an optional 16-byte magic such as "#Q5 qxinst######". The readers
 * return the payload (malloc hook; the caller frees it with the free hook).
 * DumpInstByQxrtFunccall writes each funccall's instructions, an even number
 * of them (a nop before the last one when needed; nops skipped on request);
 * DumpInstByPhysicalFunccall writes the whole stream of each physical
 * funccall, read through the board's reserved region. */
QXRT_API int ReadInstFromFile(void** data, uint32_t* size, const char* path);
QXRT_API int ReadFunccallFromFile(void** data, uint32_t* size, const char* path);
QXRT_API int DumpInstByQxrtFunccall(const qxrt_funccall_t* funccalls, uint32_t count,
                                    const char* path, bool write_header, bool skip_nops);
QXRT_API int DumpInstByPhysicalFunccall(const qxrt_physical_funccall_t* physical_funccalls,
                                        uint32_t count, uint32_t march, const char* path,
                                        bool write_header);

/* Device-memory dump and restore (slots 60, 61): raw blocks written and read
 * at the stream's position, no header. */
QXRT_API int DumpDeviceMemoryToFile(qxrt_fstream_t* stream, uint64_t opu_addr, uint32_t size);
QXRT_API int RestoreDeviceMemoryFromFile(qxrt_fstream_t* stream, uint64_t opu_addr, uint32_t size);

/* Loads `batch` gray images (uv_opu_addr null) or NV12 images from a raw file
 * into new accelerator memory (slot 41): the Y plane at *y_opu_addr, rows of
 * `stride` bytes; the interleaved UV plane at *uv_opu_addr, rows of
 * even(stride) bytes. The file holds each image's Y part and UV part with
 * rows of `stride` bytes (file_has_stride) or `width` bytes (UV rows rounded
 * up to even). The caller frees the planes with qxrtInternalOpuMemFree. */
QXRT_API enumqxrtError qxrtInternalReadGrayOrNV12ToOpu(uint64_t* y_opu_addr, uint64_t* uv_opu_addr,
                                                       const char* path, uint32_t height,
                                                       uint32_t width, uint32_t stride,
                                                       uint32_t batch, bool file_has_stride,
                                                       bool allow_larger_file);

/* Function-call time logs (slots 62-65) and the debug user pointer (74, 75).
 * The parsers overwrite the arrays they fill (pass arrays without storage);
 * entry arrays hold qxrt_fc_time_entry_t; all-cores arrays have two elements,
 * core 0 first. GetFunccallTime gives the longest time among the one new
 * entry of each core. */
QXRT_API int ParseFcTimeEntry(qxrt_dyn_array_t* entries, const char* text);
QXRT_API int ParseFcTimeAllCores(qxrt_dyn_array_t* entries, const char* const* paths);
QXRT_API int FreeFcTimeAllCores(qxrt_dyn_array_t* entries);
QXRT_API int GetFunccallTime(int32_t* time_us, const qxrt_dyn_array_t* old_entries,
                             const qxrt_dyn_array_t* new_entries);
QXRT_API int SetDebugUserPointer(void* pointer);
QXRT_API int GetDebugUserPointer(void** out);

/* ---- Outputs of a run instance ---------------------------------------------
 * Both read every output of run instance ri_id after it ran and before it is
 * destroyed. */

/* Writes each output i as text files in directory (which must exist):
 * "<dir>/<prefix>_qxdk_output<i>_feature_<name>_elem_int.txt" with the raw
 * values and "..._elem_float.txt" with the dequantised ones ("<dir>/qxdk_..."
 * with a null prefix; '/' in the name becomes '_'). The format follows the
 * operator that produced the output: rows of the valid region, box lists or
 * filter records. The integer file of an unquantised output is /dev/null. */
QXRT_API enumqxrtError qxrtDumpModelOutputToFile(const char* directory, const char* prefix,
                                                 uint32_t ri_id);

/* Computes the CRC-32 of every output's covered bytes into a new array (one
 * per output, malloc hook) handed over through crcs_out on 0 or
 * qxrtErrorOutputCrc32VerifyFail. With expected checksums (expected_count of
 * them), a mismatch returns qxrtErrorOutputCrc32VerifyFail without a report
 * and, with raw_dump_prefix, writes "<prefix>_crcfail_qxdk_output<i>_size<n>_
 * feature_<name>.dat"; without expected checksums and with a prefix, every
 * output is written to "<prefix>_crcorigin_...". */
QXRT_API enumqxrtError qxrtGetOutputCrcAndVerify(uint32_t** crcs_out, uint32_t ri_id,
                                                 const uint32_t* expected, int32_t expected_count,
                                                 const char* raw_dump_prefix);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(qxrt_inst_info_t) == 36, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, reg_index) == 8, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, index) == 12, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, opcode) == 16, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, prev_related_inst_index) == 20, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, next_related_inst_index) == 24, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, offset) == 28, "instruction-info entry");
static_assert(offsetof(qxrt_inst_info_t, size) == 32, "instruction-info entry");

static_assert(sizeof(qxrt_fc_time_entry_t) == 12, "time-log entry");

static_assert(sizeof(qxrt_fc_desc_t) == 312, "description");
static_assert(offsetof(qxrt_fc_desc_t, regs_are_physical) == 1, "description");
static_assert(offsetof(qxrt_fc_desc_t, march) == 4, "description");
static_assert(offsetof(qxrt_fc_desc_t, instruction_address) == 8, "description");
static_assert(offsetof(qxrt_fc_desc_t, instruction_length) == 16, "description");
static_assert(offsetof(qxrt_fc_desc_t, version) == 20, "description");
static_assert(offsetof(qxrt_fc_desc_t, interrupt_number) == 24, "description");
static_assert(offsetof(qxrt_fc_desc_t, reg) == 32, "description");
static_assert(offsetof(qxrt_fc_desc_t, resizer_bypass) == 288, "description");
static_assert(offsetof(qxrt_fc_desc_t, uv_enable) == 289, "description");
static_assert(offsetof(qxrt_fc_desc_t, y_address) == 296, "description");
static_assert(offsetof(qxrt_fc_desc_t, uv_address) == 304, "description");

static_assert(sizeof(qxrt_physical_funccall_t) == 64, "physical funccall");
static_assert(sizeof(qxrt_physical_funccall_q5_t) == 64, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, flags) == 8, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, dest_height_m1) == 10, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, step_h) == 12, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, y_bottom) == 16, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, y_left) == 22, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, y_stride) == 24, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, interrupt_number) == 30, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, uv_address) == 32, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, y_address) == 36, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, inst_num) == 40, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, reg3) == 44, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, reg0) == 56, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_q5_t, inst_addr) == 60, "physical funccall");
static_assert(sizeof(qxrt_physical_funccall_r31_t) == 64, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_r31_t, interrupt_number) == 8, "physical funccall");
static_assert(offsetof(qxrt_physical_funccall_r31_t, reg) == 16, "physical funccall");

static_assert(sizeof(qxrt_shrink_fc_inst_param_t) == 56, "shrink parameter");
static_assert(offsetof(qxrt_shrink_fc_inst_param_t, total_inst_begin) == 8, "shrink parameter");
static_assert(offsetof(qxrt_shrink_fc_inst_param_t, fc_inst_end) == 28, "shrink parameter");
static_assert(offsetof(qxrt_shrink_fc_inst_param_t, funccalls) == 32, "shrink parameter");
static_assert(offsetof(qxrt_shrink_fc_inst_param_t, physical_funccalls) == 40, "shrink parameter");
static_assert(offsetof(qxrt_shrink_fc_inst_param_t, march) == 48, "shrink parameter");
static_assert(sizeof(qxrt_shrink_fc_inst_range_t) == 32, "shrink range");
static_assert(sizeof(qxrt_shrink_fc_inst_config_t) == 64, "shrink request");
static_assert(offsetof(qxrt_shrink_fc_inst_config_t, param) == 8, "shrink request");
static_assert(sizeof(qxrt_shrink_fc_inst_result_t) == 88, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, insts_opu_addr) == 8, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, insts_cpu) == 16, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, total_inst_num) == 24, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, range) == 32, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, funccalls) == 64, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, physical_funccalls) == 72, "shrink result");
static_assert(offsetof(qxrt_shrink_fc_inst_result_t, march) == 80, "shrink result");

static_assert(sizeof(qxrt_debug_t) == 77 * sizeof(void*), "77 slots");
static_assert(offsetof(qxrt_debug_t, GetInstInfo) == 20 * sizeof(void*), "slot 20");
static_assert(offsetof(qxrt_debug_t, GetFirstWorkInstInfo) == 33 * sizeof(void*), "slot 33");
static_assert(offsetof(qxrt_debug_t, qxrtInternalCrc32) == 39 * sizeof(void*), "slot 39");
static_assert(offsetof(qxrt_debug_t, qxrtInternalCopyCpuToOpu) == 51 * sizeof(void*), "slot 51");
static_assert(offsetof(qxrt_debug_t, qxrtInternalOpenFstreamWithErrHeader) == 57 * sizeof(void*),
              "slot 57");
static_assert(offsetof(qxrt_debug_t, qxrtInternalWriteBinaryToFstreamWithErrHeader) ==
                  66 * sizeof(void*),
              "slot 66");
static_assert(offsetof(qxrt_debug_t, qxrtInternalDynArrayDestroy) == 71 * sizeof(void*), "slot 71");
static_assert(offsetof(qxrt_debug_t, qxrtInternalGetModelStageCount) == 76 * sizeof(void*),
              "slot 76");
#endif

#endif /* QXRT_QXRT_DEBUG_H_ */
