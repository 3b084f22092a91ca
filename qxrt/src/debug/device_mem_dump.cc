/*
 * Implements dump and restore of one accelerator-memory range by passing it through a CPU staging
 * buffer to a handler. MoveRange serves both directions. The file-bound entries pass a
 * qxrt_fstream_t as the handler's user data, so consecutive calls on one stream write or read
 * ranges back to back with no framing. Staging, copies and the binary write are called through
 * DebugSlot on qxrt_debug_t members.
 */
#include "debug/device_mem_dump.h"

#include "core/fstream.h"
#include "core/report.h"
#include "debug/debug_call.h"
#include "debug/output_common.h"

namespace {

using qxrt::debug::DebugSlot;
using qxrt::debug::ErrorLinePrefix;

enum class Direction { kDump, kRestore };

// Address 0 and a null handler are checked before size, so address 0 fails even when size is 0. A
// size of 0 then succeeds without taking a buffer or calling the handler. Once the staging buffer
// is taken, it is released on every path.
enumqxrtError MoveRange(uint64_t opu_addr, uint32_t size, qxrt_device_memory_handler_t handler,
                        void* user_data, Direction direction) {
  if (opu_addr == 0 || handler == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (size == 0) return qxrtSuccess;
  void* opu = reinterpret_cast<void*>(static_cast<uintptr_t>(opu_addr));
  void* cpu = nullptr;
  QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalGetCpuStagingBuffer)(
      &cpu, size, 0, QXRT_POOL_NONE, opu));
  enumqxrtError status;
  // A dump copies device memory into the buffer before the handler consumes it. A restore copies
  // the buffer to the device only after the handler succeeds, so a failed read leaves a split
  // board's device memory unchanged.
  if (direction == Direction::kDump) {
    status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyOpuToCpu)(cpu, opu, size);
    if (status == qxrtSuccess) status = handler(cpu, size, user_data);
  } else {
    status = handler(cpu, size, user_data);
    if (status == qxrtSuccess) {
      status = DebugSlot(&qxrt_debug_t::qxrtInternalCopyCpuToOpu)(opu, cpu, size);
    }
  }
  // The buffer is released before the status is checked, so a failing copy or handler does not
  // keep the buffer.
  DebugSlot (&qxrt_debug_t::qxrtInternalReleaseCpuStagingBuffer)(cpu);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError DumpDeviceMemory(uint64_t opu_addr, uint32_t size,
                               qxrt_device_memory_handler_t handler, void* user_data) {
  return MoveRange(opu_addr, size, handler, user_data, Direction::kDump);
}

enumqxrtError RestoreDeviceMemory(uint64_t opu_addr, uint32_t size,
                                  qxrt_device_memory_handler_t handler, void* user_data) {
  return MoveRange(opu_addr, size, handler, user_data, Direction::kRestore);
}

// The header text carries this line and function name into error messages. The write goes through
// the table slot, which lets a replaced slot see each write; the read in
// RestoreDeviceMemoryHandler calls the reader directly.
enumqxrtError DumpDeviceMemoryHandler(void* cpu_buf, uint32_t size, void* stream) {
  const ErrorLinePrefix header(__LINE__, __func__);
  QXRT_RETURN_IF_ERROR(DebugSlot(&qxrt_debug_t::qxrtInternalWriteBinaryToFstreamWithErrHeader)(
      cpu_buf, size, static_cast<qxrt_fstream_t*>(stream), header.text));
  return qxrtSuccess;
}

enumqxrtError RestoreDeviceMemoryHandler(void* cpu_buf, uint32_t size, void* stream) {
  const ErrorLinePrefix header(__LINE__, __func__);
  QXRT_RETURN_IF_ERROR(qxrtInternalReadBinaryFromFstreamWithErrHeader(
      cpu_buf, size, static_cast<qxrt_fstream_t*>(stream), header.text));
  return qxrtSuccess;
}

// The stream is passed as the handler's user data, and each call continues from the stream's
// current position.
int DumpDeviceMemoryToFile(qxrt_fstream_t* stream, uint64_t opu_addr, uint32_t size) {
  QXRT_RETURN_IF_ERROR(DumpDeviceMemory(opu_addr, size, &DumpDeviceMemoryHandler, stream));
  return qxrtSuccess;
}

int RestoreDeviceMemoryFromFile(qxrt_fstream_t* stream, uint64_t opu_addr, uint32_t size) {
  QXRT_RETURN_IF_ERROR(RestoreDeviceMemory(opu_addr, size, &RestoreDeviceMemoryHandler, stream));
  return qxrtSuccess;
}

}  // extern "C"
