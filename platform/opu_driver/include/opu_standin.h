/*
 * Test control of the stand-in accelerator driver (libcnn_intf.so.1 built
 * from platform/opu_driver). Tests only: the runtime never includes this
 * header, and the board's driver has none of these functions.
 *
 * Settings read once per process from the environment (defaults in brackets):
 *   OPU_STANDIN_CHIP        Q5, Q5A, Q6, R31 or a number (chip code) [R31]
 *   OPU_STANDIN_TIME_SCALE  simulated run time = estimated_time_us x scale [0]
 *   OPU_STANDIN_STRICT      1: strict coherence (device-side shadow) [0]
 *   OPU_STANDIN_VERSION     driver version "major.minor.patch" [1.2.3]
 *   OPU_STANDIN_CLOCK       core clock in Hz [600000000]
 *   OPU_STANDIN_ARENA_MB    decimal MiB, 1 to 1792: blocks of a unified board
 *                           are slices of one memory file at the fake physical
 *                           base, descriptor 1000, which /proc/self/fd/1000
 *                           maps at a block's physical address [0: off]
 * The functions below override them for the rest of the process (until
 * opu_standin_reset).
 */
#ifndef OPU_STANDIN_H_
#define OPU_STANDIN_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Chip codes and function-call record layout ------------------------- */

#define OPU_STANDIN_CHIP_Q5 0x203551u  /* "Q5 " */
#define OPU_STANDIN_CHIP_Q5A 0x413551u /* "Q5A" */
#define OPU_STANDIN_CHIP_Q6 0x203651u  /* "Q6 " */
#define OPU_STANDIN_CHIP_R31 0x313352u /* "R31" */

/* Byte offsets of the fields of a 1080-byte function-call record the cores read. */
#define OPU_FC_INST_ADDR_OFFSET 16u         /* uint64 */
#define OPU_FC_INST_NUM_OFFSET 24u          /* uint32 */
#define OPU_FC_INTERRUPT_NUM_OFFSET 28u     /* uint32 */
#define OPU_FC_CORE_INDEX_OFFSET 32u        /* uint32 */
#define OPU_FC_ESTIMATED_TIME_US_OFFSET 36u /* uint32 */
#define OPU_FC_RI_ID_OFFSET 1052u           /* uint32 */
#define OPU_FC_RI_ID_VALID_OFFSET 1056u     /* uint8 */

/* ---- Settings -------------------------------------------------------------- */

void opu_standin_set_chip(uint32_t chip_code);
/* Strict coherence applies to blocks allocated after the call. */
void opu_standin_set_strict(int strict);
void opu_standin_set_time_scale(double scale);
void opu_standin_set_version(uint32_t major, uint32_t minor, uint32_t patch);
void opu_standin_set_clock(uint64_t hz);
/* Descriptor slots of each core's queue (default 2048). */
void opu_standin_set_queue_capacity(uint32_t slots);

/* Back to the settings of the environment; clears failure injection, records,
 * counters (live blocks stay live and keep being counted), holds and the
 * device model, and releases the freed blocks kept for reuse, so that every
 * block allocated next is fresh (filled with 0xA5). Queued function calls
 * keep running. */
void opu_standin_reset(void);

/* ---- Failure injection ----------------------------------------------------- */

typedef enum {
  OPU_STANDIN_FAIL_ALLOC = 0,    /* opu_mem_alloc and opu_cpumem_alloc together */
  OPU_STANDIN_FAIL_MEM_ALLOC,    /* opu_mem_alloc */
  OPU_STANDIN_FAIL_CPUMEM_ALLOC, /* opu_cpumem_alloc */
  OPU_STANDIN_FAIL_MEMCPY,       /* opu_memcpy */
  OPU_STANDIN_FAIL_SUBMIT,       /* qx_opu_core_set_fc_prio */
  OPU_STANDIN_FAIL_OP_COUNT
} opu_standin_fail_op;

#define OPU_STANDIN_FAIL_FOREVER UINT32_MAX

/* Calls nth .. nth + count - 1 of op, counted from this call on (1 is the
 * next call), fail; nth 0 switches the injection off. */
void opu_standin_fail(opu_standin_fail_op op, uint32_t nth, uint32_t count);
/* Allocations of more than size bytes fail; 0 switches this off. */
void opu_standin_fail_alloc_above(uint64_t size);
/* cnn_core_open(core) fails while set. */
void opu_standin_fail_core_open(int core, int fail);

/* ---- Counters and records -------------------------------------------------- */

typedef struct {
  uint64_t live_mem_blocks;    /* opu_mem_alloc blocks not yet freed */
  uint64_t live_cpumem_blocks; /* opu_cpumem_alloc blocks not yet freed */
  uint64_t live_mem_bytes;
  uint64_t live_cpumem_bytes;
  uint64_t live_registrations; /* opu_mem_register results not yet unregistered */
  uint64_t allocs;             /* successful allocations of both kinds */
  uint64_t failed_allocs;
  uint64_t bad_frees;       /* unknown address, double free or wrong kind */
  uint64_t bad_unregisters; /* address not registered */
  uint64_t memcpys;
  uint64_t failed_memcpys; /* injected or out of a block */
  uint64_t flushes;
  uint64_t submissions; /* accepted qx_opu_core_set_fc_prio calls */
  uint64_t failed_submissions;
  uint64_t completed_funccalls;
} opu_standin_stats;

void opu_standin_get_stats(opu_standin_stats* out);

typedef struct {
  const void* addr;
  uint32_t size;
  uint32_t op;
} opu_standin_flush_record;

/* One record of every function call queued with qx_opu_core_set_fc_prio. */
typedef struct {
  uint64_t submission; /* 0-based number of the accepted submission */
  uint32_t driver_core;
  uint32_t preempt;
  uint32_t reserved_arg; /* the fourth argument */
  uint32_t index;        /* position within its submission */
  uint64_t inst_addr;
  uint32_t inst_num;
  uint32_t interrupt_num;
  uint32_t core_index;
  uint32_t estimated_time_us;
  uint32_t ri_id;
  uint32_t ri_id_valid;
} opu_standin_submit_record;

/* The most recent records (up to 4096 of each kind are kept) are copied into
 * out (at most max, oldest first); returns how many were recorded since the
 * last clear, which may exceed what is kept. */
size_t opu_standin_flush_records(opu_standin_flush_record* out, size_t max);
size_t opu_standin_submit_records(opu_standin_submit_record* out, size_t max);
void opu_standin_clear_records(void);

/* ---- Simulated cores ------------------------------------------------------ */

/* The next count function calls a core takes are held as running: each
 * completes after polls calls of qx_opu_core_is_fc_running have reported it
 * running (-1: until opu_standin_release_held). A held call blocks its core. */
void opu_standin_hold_next(uint32_t count, int32_t polls);
void opu_standin_release_held(void);
/* Waits up to timeout_ms until count held calls (one per core at most) are
 * running; 1 when they are, 0 on timeout. */
int opu_standin_wait_held(uint32_t count, uint32_t timeout_ms);

/* Device model: called on the core's thread for every function call it runs,
 * after the simulated run time and before completion is reported. funccall is
 * the 1080-byte record, core 0 or 1. */
typedef void (*opu_standin_device_model)(void* user, const void* funccall, uint32_t core);
void opu_standin_set_device_model(opu_standin_device_model model, void* user);

/* The device's view of size bytes at addr (an address handed out by the
 * driver, or inside such a block): the block itself, its device-side shadow
 * in strict mode, or the device alias in split mode. NULL when the range is
 * not inside one live block. */
void* opu_standin_device_view(const void* addr, uint32_t size);

/* Waits up to timeout_ms until every queued function call has completed;
 * 1 when idle, 0 on timeout. */
int opu_standin_wait_idle(uint32_t timeout_ms);

/* ---- Answers of the extension library (libcnn_intf_ext) -------------------- */

int opu_standin_query_version(uint32_t* major, uint32_t* minor, uint32_t* patch);
uint64_t opu_standin_query_clock(int core);
int opu_standin_query_fc_running(const void* funccalls, uint32_t count, uint32_t reserved);

/* One line per setting, for the demo: chip, cores, version, clock, modes. */
void opu_standin_describe(char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* OPU_STANDIN_H_ */
