/*
 * Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Run instances: the records a caller hands over when it starts one (the
 * configuration with its output regions, one input info per input and batch
 * item), the function-call record shared with the driver, the run-instance
 * record the debug tools read, and the queries over a running instance.
 *
 * Every record here has a fixed little-endian layout; the comments give the
 * byte offset of each field.
 */
#ifndef QXRT_QXRT_RI_H_
#define QXRT_QXRT_RI_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"
#include "qxrt/qxrt_layout.h"
#include "qxrt/qxrt_qxm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration and output regions ----------------------------------- */

/* Version tag of the configuration form the runtime keeps. A configuration
 * whose first word is anything else is the legacy form: word 0 carried
 * unchanged, combined region at 8 and its size at 16, then 32 inline
 * qxrt_output_tensor_space_t at 24 (used only when the size is 0). */
#define QXRT_RI_CONFIG_VERSION 20210301u

/* One output's region (24 bytes). */
typedef struct qxrt_output_tensor_space_t {
  uint64_t address;                     /* 0: non-zero, multiple of 16 */
  uint32_t size;                        /* 8: bytes */
  uint32_t padding;                     /* 12 */
  qxrt_feature_handle_t feature_handle; /* 16: 0 takes the output at the same index */
} qxrt_output_tensor_space_t;

/* Run-instance configuration (792 bytes). Exactly one of output_region and
 * output_spaces is set; output_spaces has one entry per model output. */
typedef struct qxrt_ri_config_t {
  uint32_t version;                          /* 0: QXRT_RI_CONFIG_VERSION */
  uint32_t reserved_word;                    /* 4: carried unchanged */
  uint64_t output_region;                    /* 8: one region holding every output, or 0 */
  uint32_t output_region_size;               /* 16 */
  uint32_t padding;                          /* 20 */
  qxrt_output_tensor_space_t* output_spaces; /* 24: per-output regions, or NULL */
  uint8_t enable_opu_segment_done_check;     /* 32 */
  uint8_t reserved[759];                     /* 33 */
} qxrt_ri_config_t;

/* One batch item of one input (88 bytes). */
typedef struct qxrt_ri_input_info_t {
  int32_t input_source;                 /* 0: qxrt_input_source_t */
  uint32_t padding;                     /* 4 */
  qxrt_feature_handle_t feature_handle; /* 8 */
  uint64_t feature_ptr;                 /* 16: data of a memory-fed input */
  uint64_t y_ptr;                       /* 24: Y plane (resizer, pyramid) */
  uint64_t uv_ptr;                      /* 32: interleaved UV plane; 0 for Y only */
  uint32_t img_height;                  /* 40 */
  uint32_t img_width;                   /* 44 */
  uint32_t pad_mode;                    /* 48: 1 pads with the nearest pixel */
  uint32_t img_stride;                  /* 52: bytes per row; 0 is filled in */
  qxrt_roi_t roi;                       /* 56: start_h top, start_w left, size_h, size_w */
} qxrt_ri_input_info_t;

/* ---- Function-call record ------------------------------------------------ */

/* Resizer configuration of a first- or second-march function call (42 bytes
 * of fields; the record reserves 48). */
typedef struct qxrt_resizer_config_t {
  uint64_t y_addr;             /* 0 */
  uint64_t uv_addr;            /* 8 */
  uint16_t resizer_img_height; /* 16 */
  uint16_t resizer_img_width;  /* 18 */
  uint16_t img_stride;         /* 20 */
  int16_t roi_top;             /* 22 */
  int16_t roi_bottom;          /* 24: inclusive */
  int16_t roi_left;            /* 26 */
  int16_t roi_right;           /* 28: inclusive */
  uint8_t roi_top_subpixel;    /* 30: 1/256 */
  uint8_t roi_left_subpixel;   /* 31 */
  uint16_t step_h;             /* 32: 1/256 source rows per output row */
  uint16_t step_w;             /* 34 */
  uint8_t nearest_padding;     /* 36 */
  uint8_t reserved37;          /* 37 */
  uint16_t dest_height;        /* 38 */
  uint16_t dest_width;         /* 40 */
} qxrt_resizer_config_t;

/* Register block of the marches "Q5 " and "Q5A" (record offsets). */
typedef struct qxrt_funccall_q5_block_t {
  uint64_t reg[6];               /* 40 */
  uint64_t heap_base[2];         /* 88 */
  uint32_t heap_reg_index;       /* 104 */
  uint32_t ram_reg_index;        /* 108 */
  uint8_t perf_reg_present;      /* 112 */
  uint8_t heap_reg_index_valid;  /* 113 */
  uint8_t ram_reg_index_valid;   /* 114 */
  uint8_t reserved115[5];        /* 115 */
  qxrt_resizer_config_t resizer; /* 120 */
} qxrt_funccall_q5_block_t;

/* Register kinds of the march "R31". */
#define QXRT_R31_REG_KIND_UNUSED 255u
#define QXRT_R31_REG_KIND_ADDRESS 256u
#define QXRT_R31_REG_KIND_HEAP 257u
#define QXRT_R31_REG_KIND_RAM 258u
#define QXRT_R31_REG_KIND_VALUE 259u

/* Register block of the march "R31" (record offsets). */
typedef struct qxrt_funccall_r31_block_t {
  uint64_t reg[12];             /* 40 */
  uint32_t reg_kind[12];        /* 136: QXRT_R31_REG_KIND_* */
  uint64_t heap_base[2];        /* 184 */
  uint8_t perf_enabled;         /* 200 */
  uint8_t perf_end;             /* 201 */
  uint8_t reserved202[2];       /* 202 */
  uint32_t snapshot_inst_index; /* 204 */
} qxrt_funccall_r31_block_t;

/* One unit of accelerator work (1080 bytes; arrays are packed). A writer
 * zeroes the whole record first. */
typedef struct qxrt_funccall_t {
  uint64_t kind;              /* 0: always 2 */
  uint32_t march;             /* 8: QXRT_MARCH_* */
  uint8_t fc_flag;            /* 12 */
  uint8_t reserved13[3];      /* 13 */
  uint64_t inst_addr;         /* 16 */
  uint32_t inst_num;          /* 24: 8-byte instructions */
  uint32_t interrupt_num;     /* 28: non-zero on each core's last call */
  uint32_t core_index;        /* 32 */
  uint32_t estimated_time_us; /* 36 */
  union {                     /* 40: by march */
    qxrt_funccall_q5_block_t q5;
    qxrt_funccall_r31_block_t r31;
    uint8_t march_block[1008];
  };
  uint32_t march_block_tail; /* 1048 */
  uint32_t ri_id;            /* 1052 */
  uint8_t ri_id_valid;       /* 1056 */
  uint8_t reserved1057[2];   /* 1057 */
  uint8_t perf_excluded;     /* 1059 */
  uint32_t fixed_time_us;    /* 1060 */
  uint64_t debug_addr;       /* 1064 */
  uint64_t model_debug_addr; /* 1072 */
} qxrt_funccall_t;

/* Prints a function call to standard output: 0; qxrtErrorMemoryOverflow
 * for NULL; qxrtErrorIllegalMARCH for an unknown march (after the common
 * lines). */
QXRT_API enumqxrtError qxrtPrintFunccall(const qxrt_funccall_t* fc);

/* ---- Run-instance record ------------------------------------------------- */

#define QXRT_RI_MAX_ID 255u
#define QXRT_RI_COUNT 256u
/* Model handle of a run instance that runs no model. */
#define QXRT_RI_DUMMY_MODEL 0x00FFFFFFFFFFFFFFull

/* Kinds of a queued release. */
#define QXRT_RI_MEM_HOST 0u    /* host memory, through the free hook */
#define QXRT_RI_MEM_OPU 1u     /* accelerator memory */
#define QXRT_RI_MEM_OPU_CPU 2u /* accelerator-visible CPU memory */

/* One queued release (24 bytes). */
typedef struct qxrt_ri_mem_free_entry_t {
  uint64_t address;  /* 0: 0 is skipped */
  uint32_t kind;     /* 8: QXRT_RI_MEM_* */
  uint32_t size;     /* 12: bytes, for the record only */
  uint64_t reserved; /* 16: ignored by the release */
} qxrt_ri_mem_free_entry_t;

#define QXRT_RI_FREE_LIST_INLINE 32u

/* A list of queued releases (784 bytes); the first 32 entries live inline. */
typedef struct qxrt_ri_mem_free_list_t {
  qxrt_ri_mem_free_entry_t* entries;                                 /* 0 */
  qxrt_ri_mem_free_entry_t inline_entries[QXRT_RI_FREE_LIST_INLINE]; /* 8 */
  uint32_t count;                                                    /* 776 */
  uint32_t capacity;                                                 /* 780 */
} qxrt_ri_mem_free_list_t;

#define QXRT_RI_BOUND_INPUT_INLINE 16u
#define QXRT_RI_OUTPUT_SPACE_INLINE 32u

/* The whole state of one run instance (4688 bytes). A free record is all
 * zero. */
typedef struct qxrt_ri_record_t {
  qxrt_model_handle_t model;                                            /* 0 */
  qxrt_ri_config_t config;                                              /* 8 */
  qxrt_ri_input_info_t bound_input_storage[QXRT_RI_BOUND_INPUT_INLINE]; /* 800 */
  qxrt_ri_input_info_t** input_info_of; /* 2208: per input, its first bound info */
  const uint8_t* segments;              /* 2216: the model's segment table */
  uint32_t segment_count;               /* 2224 */
  uint32_t current_segment;             /* 2228 */
  uint64_t intermediate_region;         /* 2232 */
  uint32_t intermediate_region_size;    /* 2240 */
  uint32_t padding2244;
  uint64_t hw_perf_buffer;      /* 2248 */
  uint32_t hw_perf_buffer_size; /* 2256 */
  uint32_t padding2260;
  uint64_t preempt_save_area;      /* 2264 */
  uint32_t preempt_save_area_size; /* 2272 */
  uint32_t padding2276;
  qxrt_ri_mem_free_list_t free_at_next_segment; /* 2280 */
  qxrt_ri_mem_free_list_t free_at_destroy;      /* 3064 */
  qxrt_funccall_t* last_funccalls;              /* 3848 */
  uint32_t last_funccall_count;                 /* 3856 */
  uint32_t padding3860;
  qxrt_output_tensor_space_t output_space_storage[QXRT_RI_OUTPUT_SPACE_INLINE]; /* 3864 */
  qxrt_dyn_array_t dynamic_n; /* 4632: int32 per dynamic-N index, -1 unset */
  uint32_t heap_id;           /* 4672 */
  uint32_t batch_count;       /* 4676 */
  uint32_t in_use;            /* 4680: acquire reads, release writes */
  uint32_t done_check_cores;  /* 4684 */
} qxrt_ri_record_t;

/* ---- Queries --------------------------------------------------------------
 * Output first. A null output is qxrtErrorMemoryOverflow, an id above 255
 * qxrtErrorIllegalRIID, a free id qxrtErrorRiIsNotInUse. Outputs are written
 * only on success. No query locks: ask only while no other thread starts,
 * continues or destroys the instance. */

QXRT_API enumqxrtError qxrtRiGetModelHandle(qxrt_model_handle_t* model, uint32_t ri_id);
/* The instance's own copy of its configuration (tagged form). */
QXRT_API enumqxrtError qxrtRiGetConfig(const qxrt_ri_config_t** config, uint32_t ri_id);
/* The bound input infos in binding order: inputs in model order, aligned N
 * infos each. */
QXRT_API enumqxrtError qxrtRiGetInputInfo(const qxrt_ri_input_info_t** input_infos, uint32_t ri_id);
/* Sets bit i % 64 of status_bits[i / 64] for every output i (model output
 * order) already produced; other bits are left alone. The caller supplies one
 * zeroed word per 64 outputs. */
QXRT_API enumqxrtError qxrtRiGetOutputStatus(uint64_t* status_bits, uint32_t ri_id);
/* Device address of a feature of the instance's model. */
QXRT_API enumqxrtError qxrtRiGetFeatureOpuAddress(uint64_t* address, uint32_t ri_id,
                                                  qxrt_feature_handle_t feature);

/* ---- Running ---------------------------------------------------------------
 * The funccall arrays handed out belong to the run instance: they stay valid
 * until its next continue or its destruction. */

/* Claims ri_id for `model`, takes the configuration over, binds the input
 * infos (input_infos[i]: batch_counts[i] items of model input i) and returns
 * the first stage's funccalls. Items beyond the model's compiled batch run as
 * further passes, generated into the same array. */
QXRT_API enumqxrtError qxrtRiBatchStart(qxrt_funccall_t** funccalls, uint32_t* count,
                                        qxrt_model_handle_t model,
                                        const qxrt_ri_input_info_t* const* input_infos,
                                        const uint32_t* batch_counts,
                                        const qxrt_ri_config_t* config, uint32_t ri_id,
                                        uint32_t interrupt_num);
/* One info per model input (models compiled for batch 1). */
QXRT_API enumqxrtError qxrtRiStart(qxrt_funccall_t** funccalls, uint32_t* count,
                                   qxrt_model_handle_t model,
                                   const qxrt_ri_input_info_t* input_infos,
                                   const qxrt_ri_config_t* config, uint32_t ri_id,
                                   uint32_t interrupt_num);
/* Waits for the last array, runs the CPU segments of the next stage and
 * returns that stage's funccalls; a count of 0 means the instance is done
 * (*funccalls is then not written). */
QXRT_API enumqxrtError qxrtRiContinue(qxrt_funccall_t** funccalls, uint32_t* count,
                                      uint32_t ri_id, uint32_t interrupt_num);
/* 1 when every segment has been handed out. */
QXRT_API enumqxrtError qxrtRiIsDone(uint8_t* done, uint32_t ri_id);
/* 1 when the next segment runs on the host. */
QXRT_API enumqxrtError qxrtRiNextSegmentInvolveCpu(uint8_t* involves_cpu, uint32_t ri_id);
/* Waits up to 500 ms for the last array, releases everything the instance
 * holds and frees the id. */
QXRT_API enumqxrtError qxrtRiDestroy(uint32_t ri_id);
/* Gives pooled and cached accelerator memory back to the driver: 49 while an
 * instance is in use, 2 while a model file is loaded or a heap referenced. */
QXRT_API enumqxrtError qxrtDeepFreeMemory(void);
/* Wraps an array about to be submitted between two preemption funccalls and
 * gives the instance a private save area and heap; *funccalls and *count
 * then describe the new array (two records longer). */
QXRT_API enumqxrtError qxrtRiEnablePreemption(qxrt_funccall_t** funccalls, uint32_t* count,
                                              uint32_t ri_id);
/* 1 when the check-done funccall of every core of the last array has run
 * (needs config.enable_opu_segment_done_check). */
QXRT_API enumqxrtError qxrtRiCurrentOpuSegmentIsDone(uint8_t* done, uint32_t ri_id);

/* ---- Feature read-back ------------------------------------------------------ */

typedef enum qxrt_feature_data_kind_t {
  QXRT_FEATURE_DATA_RAW = 0,          /* device bytes; free with the CPU-side free hook */
  QXRT_FEATURE_DATA_NATIVE_ALIGNED = 1, /* NHWC over the aligned dimensions */
  QXRT_FEATURE_DATA_NATIVE_VALID = 2,   /* NHWC over the valid dimensions */
  QXRT_FEATURE_DATA_INT32 = 3,
  QXRT_FEATURE_DATA_FLOAT32 = 4,
  QXRT_FEATURE_DATA_OPU_ADDRESS = 5 /* the device address itself, no buffer */
} qxrt_feature_data_kind_t;

/* Kinds 1 to 4 come in a buffer of the host malloc hook (the caller frees
 * it with the host free hook). */
QXRT_API enumqxrtError qxrtRiGetFeatureData(void** data, uint32_t ri_id,
                                            qxrt_feature_handle_t feature, uint32_t data_kind);
QXRT_API enumqxrtError qxrtRiGetOutputData(void** data, uint32_t ri_id, uint32_t output_index,
                                           uint32_t data_kind);

#ifdef __cplusplus
}
#endif

#endif /* QXRT_QXRT_RI_H_ */
