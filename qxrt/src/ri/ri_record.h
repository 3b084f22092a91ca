// The process-wide table of run-instance records and the operations on one
// record: claiming an id, looking it up, the two release lists, the view of
// the shared heap and the dynamic-N table.
//
//   QXRT_RETURN_IF_ERROR(qxrtInternalRiInit(id, model));
//   qxrt_ri_record_t* ri = nullptr;
//   QXRT_RETURN_IF_ERROR(qxrtInternalGetRiRecord(&ri, id));
//   qxrt_ri_mem_free_entry_t entry = {address, QXRT_RI_MEM_HOST, size, 0};
//   QXRT_RETURN_IF_ERROR(qxrtInternalRiAppendMemFreeAtDestroy(id, &entry));
//
// Only claiming and appending take the id's mutex (destruction takes it
// too). `in_use` is read with acquire and written with release ordering;
// everything else is touched by the one thread that drives the instance.
#ifndef QXRT_RI_RI_RECORD_H_
#define QXRT_RI_RI_RECORD_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qxrt/qxrt_ri.h"

static_assert(sizeof(qxrt_output_tensor_space_t) == 24, "output region");
static_assert(offsetof(qxrt_output_tensor_space_t, size) == 8, "output region");
static_assert(offsetof(qxrt_output_tensor_space_t, feature_handle) == 16, "output region");

static_assert(sizeof(qxrt_ri_config_t) == 792, "configuration");
static_assert(offsetof(qxrt_ri_config_t, reserved_word) == 4, "configuration");
static_assert(offsetof(qxrt_ri_config_t, output_region) == 8, "configuration");
static_assert(offsetof(qxrt_ri_config_t, output_region_size) == 16, "configuration");
static_assert(offsetof(qxrt_ri_config_t, output_spaces) == 24, "configuration");
static_assert(offsetof(qxrt_ri_config_t, enable_opu_segment_done_check) == 32, "configuration");

static_assert(sizeof(qxrt_ri_input_info_t) == 88, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, feature_handle) == 8, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, feature_ptr) == 16, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, y_ptr) == 24, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, uv_ptr) == 32, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, img_height) == 40, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, img_width) == 44, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, pad_mode) == 48, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, img_stride) == 52, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, roi) == 56, "input info");
static_assert(offsetof(qxrt_ri_input_info_t, roi.start_h) == 60, "input info: ROI top");
static_assert(offsetof(qxrt_ri_input_info_t, roi.start_w) == 64, "input info: ROI left");
static_assert(offsetof(qxrt_ri_input_info_t, roi.size_h) == 76, "input info: ROI height");
static_assert(offsetof(qxrt_ri_input_info_t, roi.size_w) == 80, "input info: ROI width");

static_assert(offsetof(qxrt_resizer_config_t, uv_addr) == 8, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, resizer_img_height) == 16, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, resizer_img_width) == 18, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, img_stride) == 20, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, roi_top) == 22, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, roi_bottom) == 24, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, roi_left) == 26, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, roi_right) == 28, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, roi_top_subpixel) == 30, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, roi_left_subpixel) == 31, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, step_h) == 32, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, step_w) == 34, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, nearest_padding) == 36, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, dest_height) == 38, "resizer");
static_assert(offsetof(qxrt_resizer_config_t, dest_width) == 40, "resizer");
static_assert(sizeof(qxrt_resizer_config_t) == 48, "resizer: 42 bytes of fields, 48 reserved");

static_assert(sizeof(qxrt_funccall_t) == 1080, "funccall");
static_assert(offsetof(qxrt_funccall_t, march) == 8, "funccall");
static_assert(offsetof(qxrt_funccall_t, fc_flag) == 12, "funccall");
static_assert(offsetof(qxrt_funccall_t, inst_addr) == 16, "funccall");
static_assert(offsetof(qxrt_funccall_t, inst_num) == 24, "funccall");
static_assert(offsetof(qxrt_funccall_t, interrupt_num) == 28, "funccall");
static_assert(offsetof(qxrt_funccall_t, core_index) == 32, "funccall");
static_assert(offsetof(qxrt_funccall_t, estimated_time_us) == 36, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.reg) == 40, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.heap_base) == 88, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.heap_reg_index) == 104, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.ram_reg_index) == 108, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.perf_reg_present) == 112, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.heap_reg_index_valid) == 113, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.ram_reg_index_valid) == 114, "funccall");
static_assert(offsetof(qxrt_funccall_t, q5.resizer) == 120, "funccall");
static_assert(offsetof(qxrt_funccall_t, r31.reg) == 40, "funccall");
static_assert(offsetof(qxrt_funccall_t, r31.reg_kind) == 136, "funccall");
static_assert(offsetof(qxrt_funccall_t, r31.heap_base) == 184, "funccall");
static_assert(offsetof(qxrt_funccall_t, r31.perf_enabled) == 200, "funccall");
static_assert(offsetof(qxrt_funccall_t, r31.perf_end) == 201, "funccall");
static_assert(offsetof(qxrt_funccall_t, r31.snapshot_inst_index) == 204, "funccall");
static_assert(offsetof(qxrt_funccall_t, ri_id) == 1052, "funccall");
static_assert(offsetof(qxrt_funccall_t, ri_id_valid) == 1056, "funccall");
static_assert(offsetof(qxrt_funccall_t, perf_excluded) == 1059, "funccall");
static_assert(offsetof(qxrt_funccall_t, fixed_time_us) == 1060, "funccall");
static_assert(offsetof(qxrt_funccall_t, debug_addr) == 1064, "funccall");
static_assert(offsetof(qxrt_funccall_t, model_debug_addr) == 1072, "funccall");

static_assert(sizeof(qxrt_ri_mem_free_entry_t) == 24, "release entry");
static_assert(offsetof(qxrt_ri_mem_free_entry_t, kind) == 8, "release entry");
static_assert(offsetof(qxrt_ri_mem_free_entry_t, size) == 12, "release entry");
static_assert(offsetof(qxrt_ri_mem_free_entry_t, reserved) == 16, "release entry");
static_assert(sizeof(qxrt_ri_mem_free_list_t) == 784, "release list");
static_assert(offsetof(qxrt_ri_mem_free_list_t, inline_entries) == 8, "release list");
static_assert(offsetof(qxrt_ri_mem_free_list_t, count) == 776, "release list");
static_assert(offsetof(qxrt_ri_mem_free_list_t, capacity) == 780, "release list");

static_assert(sizeof(qxrt_dyn_array_t) == 40, "growable array");
static_assert(sizeof(qxrt_ri_record_t) == 4688, "run-instance record");
static_assert(offsetof(qxrt_ri_record_t, config) == 8, "record");
static_assert(offsetof(qxrt_ri_record_t, config.output_region) == 16, "record");
static_assert(offsetof(qxrt_ri_record_t, config.output_region_size) == 24, "record");
static_assert(offsetof(qxrt_ri_record_t, config.output_spaces) == 32, "record");
static_assert(offsetof(qxrt_ri_record_t, bound_input_storage) == 800, "record");
static_assert(offsetof(qxrt_ri_record_t, input_info_of) == 2208, "record");
static_assert(offsetof(qxrt_ri_record_t, segments) == 2216, "record");
static_assert(offsetof(qxrt_ri_record_t, segment_count) == 2224, "record");
static_assert(offsetof(qxrt_ri_record_t, current_segment) == 2228, "record");
static_assert(offsetof(qxrt_ri_record_t, intermediate_region) == 2232, "record");
static_assert(offsetof(qxrt_ri_record_t, intermediate_region_size) == 2240, "record");
static_assert(offsetof(qxrt_ri_record_t, hw_perf_buffer) == 2248, "record");
static_assert(offsetof(qxrt_ri_record_t, hw_perf_buffer_size) == 2256, "record");
static_assert(offsetof(qxrt_ri_record_t, preempt_save_area) == 2264, "record");
static_assert(offsetof(qxrt_ri_record_t, preempt_save_area_size) == 2272, "record");
static_assert(offsetof(qxrt_ri_record_t, free_at_next_segment) == 2280, "record");
static_assert(offsetof(qxrt_ri_record_t, free_at_destroy) == 3064, "record");
static_assert(offsetof(qxrt_ri_record_t, last_funccalls) == 3848, "record");
static_assert(offsetof(qxrt_ri_record_t, last_funccall_count) == 3856, "record");
static_assert(offsetof(qxrt_ri_record_t, output_space_storage) == 3864, "record");
static_assert(offsetof(qxrt_ri_record_t, dynamic_n) == 4632, "record");
static_assert(offsetof(qxrt_ri_record_t, heap_id) == 4672, "record");
static_assert(offsetof(qxrt_ri_record_t, batch_count) == 4676, "record");
static_assert(offsetof(qxrt_ri_record_t, in_use) == 4680, "record");
static_assert(offsetof(qxrt_ri_record_t, done_check_cores) == 4684, "record");

// Largest dynamic-N index a record accepts (indices come from model files).
#define QXRT_RI_MAX_DYNAMIC_N_INDEX 65535

extern "C" {

QXRT_API extern qxrt_ri_record_t qxrt_ri_table[QXRT_RI_COUNT];

// The id's mutex (statically initialised, never destroyed); NULL above 255.
QXRT_API pthread_mutex_t* qxrtInternalGetRiMutex(uint32_t ri_id);

// in_use with acquire ordering.
QXRT_API uint32_t qxrtInternalRiIsInUse(const qxrt_ri_record_t* ri);
// The record of an id in use: 17 above 255, 48 when free, each reported.
QXRT_API enumqxrtError qxrtInternalRiGetInUseRecord(qxrt_ri_record_t** record, uint32_t ri_id);

// The record's address: 0 in use, 48 (no report, address stored) when free,
// 17 with a report above 255 (nothing stored).
QXRT_API enumqxrtError qxrtInternalGetRiRecord(qxrt_ri_record_t** record, uint32_t ri_id);
// Claims an id for a model (or QXRT_RI_DUMMY_MODEL): zeroed record, empty
// lists, dynamic-N table of capacity 32. 17, 49.
QXRT_API enumqxrtError qxrtInternalRiInit(uint32_t ri_id, qxrt_model_handle_t model);

// Shared-heap base of core 0 or 1, and the heap's size, of the instance's
// heap entry.
QXRT_API enumqxrtError qxrtInternalRiGetHeapBaseAddress(uint64_t* address, uint32_t ri_id,
                                                        uint32_t core);
QXRT_API enumqxrtError qxrtInternalRiGetHeapSize(uint32_t* size, uint32_t ri_id);

// Queue a copy of entry; the lists grow by doubling (7 leaves them as they
// were).
QXRT_API enumqxrtError qxrtInternalRiAppendMemFreeAtDestroy(uint32_t ri_id,
                                                            const qxrt_ri_mem_free_entry_t* entry);
QXRT_API enumqxrtError
qxrtInternalRiAppendMemFreeAtNextSegment(uint32_t ri_id, const qxrt_ri_mem_free_entry_t* entry);

// Element index of the dynamic-N table (57 outside it or for a stored value
// below -1, the value stored all the same).
QXRT_API enumqxrtError qxrtInternalRiGetDynamicN(int32_t* value, const qxrt_ri_record_t* ri,
                                                 int32_t index);
// Writes element index, filling the gap with -1. 57 for an index outside
// 0..QXRT_RI_MAX_DYNAMIC_N_INDEX or a value below -1.
QXRT_API enumqxrtError qxrtInternalRiSetDynamicN(qxrt_ri_record_t* ri, int32_t index,
                                                 int32_t value);

// A copy of the whole record; an all-zero record (with a report) above 255.
QXRT_API qxrt_ri_record_t qxrtInternalRiCopyRecord(uint32_t ri_id);

}  // extern "C"

#endif  // QXRT_RI_RI_RECORD_H_
