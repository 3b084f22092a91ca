// Loading compiled model files (from memory, the file system and the flash
// image), unloading them, and the internal queries run instances and the
// debug tools use on loaded files.
//
//   qxrt_qxm_handle_t qxm;
//   QXRT_RETURN_IF_ERROR(qxrtLoadQXMFromFile(&qxm, "net.qxm"));
//   qxrt_model_handle_t model;
//   QXRT_RETURN_IF_ERROR(qxrtGetModelHandle(&model, qxm, "net"));
//   ...
//   qxrtOffloadQXM(qxm);
#ifndef QXRT_QXM_LOAD_H_
#define QXRT_QXM_LOAD_H_

#include <stddef.h>
#include <stdint.h>

#include "qxrt/qxrt_qxm.h"

// Per-model runtime record of a loaded file (one per model, model order).
struct qxrt_model_runtime_info_t {
  uint32_t stage_count;           // stage index of the last segment + 1
  uint32_t* segment_stage;        // stage index of each segment (segment count entries)
  uint32_t core0_estimated_time;  // microseconds
  uint32_t core1_estimated_time;  // microseconds; 0 for a one-core model
};
static_assert(offsetof(qxrt_model_runtime_info_t, segment_stage) == 8, "runtime record");
static_assert(sizeof(qxrt_model_runtime_info_t) == 24, "runtime record");

// Chunk of the image copy into accelerator memory.
#define QXRT_QXM_COPY_CHUNK 1048576u

extern "C" {

// ---- Loading ------------------------------------------------------------------

// The whole load. opu_visible: the image lies in accelerator memory of a
// unified address space and becomes the file's accelerator copy (57 on a
// split address space). Both bases 0: the loader places the file; both set:
// instructions and parameters already are there (flash image).
QXRT_API enumqxrtError qxrtInternalLoadQXMFromAddr(qxrt_qxm_handle_t* handle, const void* image,
                                                   uint64_t size, uint8_t opu_visible,
                                                   uint64_t inst_base, uint64_t param_base);
// Copy through one accelerator-visible staging buffer of min(size, chunk)
// bytes taken from the exact pool; direction 0 CPU to accelerator, 1 the
// reverse. 45 on a failed copy.
QXRT_API enumqxrtError qxrtInternalCopyToOpuByChunk(void* dst, const void* src, uint64_t size,
                                                    uint32_t direction, uint32_t chunk);
QXRT_API enumqxrtError qxrtInternalCreateModelRuntimeInfos(uint32_t slot);
QXRT_API enumqxrtError qxrtInternalFreeModelRuntimeInfos(uint32_t slot);
// Compares the first uint32 of two entries: 1, -1 or 0.
QXRT_API int qxrtInternalCompareU32Key(const void* a, const void* b, void* context);

QXRT_API enumqxrtError qxrtInternalLoadQXMFromFileSystem(qxrt_qxm_handle_t* handle,
                                                         const char* path);
QXRT_API enumqxrtError qxrtInternalLoadQXMFromFlash(qxrt_qxm_handle_t* handle, const char* name);
// A file of the system image in a new host buffer (hook free) with its
// pre-set bases; 62 when the image has no such file, 12 for a bad file.
QXRT_API enumqxrtError qxrtInternalGetQXMFlashAddr(uint8_t** buffer, uint64_t* inst_base,
                                                   uint64_t* param_base, uint64_t* size,
                                                   const char* name);
QXRT_API enumqxrtError qxrtInternalSearchQXMInFlash(int32_t* fd, uint32_t* offset,
                                                    uint64_t* inst_addr, uint64_t* param_addr,
                                                    const char* name);

// ---- Internal queries -----------------------------------------------------------

// Pre-set flag of the slot a handle names; 13 with a report for a bad slot.
QXRT_API enumqxrtError qxrtInternalQxmHasPresetInstAddr(uint8_t* preset, uint64_t handle);
QXRT_API enumqxrtError qxrtInternalGetModelRuntimeInfo(const qxrt_model_runtime_info_t** info,
                                                       qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtInternalGetModelCoreEstimatedTime(uint32_t* time_us,
                                                             qxrt_model_handle_t model,
                                                             uint8_t core);
QXRT_API enumqxrtError qxrtInternalGetModelHeapSize(uint32_t* size, qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtInternalGetModelIntermediateSize(uint32_t* size,
                                                            qxrt_model_handle_t model);
QXRT_API enumqxrtError qxrtInternalGetFeatureDynamicNIndex(int32_t* index,
                                                           qxrt_feature_handle_t feature);
QXRT_API enumqxrtError qxrtInternalGetModelStageCount(uint32_t* count, qxrt_model_handle_t model);
// 0 when the handle is one of the model's inputs, else 30 without a report.
QXRT_API enumqxrtError qxrtInternalIsModelInputFeature(const void* model,
                                                       qxrt_feature_handle_t feature);
// Accelerator address of a descriptor address (relocated record data) of the
// file any handle names; 0 for a bad slot.
QXRT_API uint64_t qxrtInternalGetModelInstAddr(const void* address, uint64_t handle);
QXRT_API uint64_t qxrtInternalGetModelParamAddr(const void* address, uint64_t handle);
// time x clock / reference - time for the core's current clock; 0 whenever
// the driver cannot tell, the clock is at most the reference, or the
// reference is 0.
QXRT_API uint64_t qxrtInternalGetClockScaledExtraTime(uint32_t time_us, uint32_t core,
                                                      uint64_t reference_clock);

}  // extern "C"

#endif  // QXRT_QXM_LOAD_H_
