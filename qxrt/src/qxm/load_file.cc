// Loading a compiled model file by name: from the board's system image
// (flash) through the platform library, else from the file system.
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/config.h"
#include "core/fstream.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/format.h"
#include "qxm/load.h"
#include "qxm/verify.h"

namespace {

// Where one file of the system image lies (the platform library fills it).
struct FlashRecord {
  // Descriptor the platform library opened for the image, or kNoFd when none is open; callers
  // close it only when it differs from kNoFd.
  int32_t fd;
  // Byte offset of this file inside that descriptor; every pread of the file starts here.
  uint32_t offset;
  // Absolute accelerator addresses where the platform already placed the instructions and the
  // parameters; the search refuses a record with either one zero.
  uint64_t inst_addr;
  uint64_t param_addr;
};
// The platform library writes into this record directly, so its size must stay fixed.
static_assert(sizeof(FlashRecord) == 24, "flash record");

using InfoGetFn = int (*)(FlashRecord*, const char*);
using NumberFn = int (*)();
using NameFn = const char* (*)(int);

// Sentinel for no open descriptor; records start with it so a lookup that opens nothing leaves
// nothing to close.
constexpr int32_t kNoFd = 0x7FFFFFFF;
constexpr uint32_t kFlashProbe = 184;  // magic and the first 168 header bytes
// Used when QXRT_QXM_LIB_PATH is unset; being a full path, dlopen takes it as is instead of
// searching library directories.
constexpr const char kDefaultLibrary[] = "/lib/libplatform_qxm.so";

// The flash lock serialises every search and read of the system image; the
// library functions are written only under it.
pthread_mutex_t g_flash_lock = PTHREAD_MUTEX_INITIALIZER;
// Entry points from the platform library: either all three are set or none, because they are
// stored together only after every dlsym has succeeded.
InfoGetFn g_info_get = nullptr;
NumberFn g_number = nullptr;
NameFn g_name = nullptr;

// Scoped holder of g_flash_lock; copying is deleted so that one lock is never released twice.
class FlashLock {
 public:
  FlashLock() { pthread_mutex_lock(&g_flash_lock); }
  ~FlashLock() { pthread_mutex_unlock(&g_flash_lock); }
  FlashLock(const FlashLock&) = delete;
  FlashLock& operator=(const FlashLock&) = delete;
};

// Opens the platform library: the path in QXRT_QXM_LIB_PATH when set (the
// operator's choice, no fallback), else the system's. Never from the working
// directory. A failure is not remembered.
bool OpenPlatformLibrary() {
  // Fast path once resolved; the only shown caller holds the flash lock, so two threads cannot
  // both open the library.
  if (g_info_get != nullptr && g_number != nullptr && g_name != nullptr) return true;
  QXRT_LOG_INFO(1, "dlopen libplatform_qxm.so ...\n");
  const char* path = getenv("QXRT_QXM_LIB_PATH");
  if (path == nullptr) path = kDefaultLibrary;
  QXRT_LOG_INFO(1, "use libplatform_qxm.so in %s ...\n", path);
  void* library = dlopen(path, RTLD_LAZY);
  if (library != nullptr) {
    auto info_get = reinterpret_cast<InfoGetFn>(dlsym(library, "platform_qxm_info_get"));
    auto number = reinterpret_cast<NumberFn>(dlsym(library, "platform_get_qxm_number"));
    auto name = reinterpret_cast<NameFn>(dlsym(library, "platform_get_qxm_name"));
    // All or nothing: a library that lacks any entry point is closed again and the globals stay
    // null, so the next search tries once more.
    if (info_get != nullptr && number != nullptr && name != nullptr) {
      g_info_get = info_get;
      g_number = number;
      g_name = name;
      return true;  // kept open for the process
    }
    dlclose(library);
  }
  QXRT_LOG_INFO(1, "open libplatform_qxm.so failed.\n");
  return false;
}

// Reads exactly length bytes at offset of fd.
bool ReadAt(int fd, uint64_t offset, void* buffer, uint64_t length) {
  auto* to = static_cast<uint8_t*>(buffer);
  // pread may return fewer bytes than asked, so the loop continues until the full length is in;
  // end of file (0) or an error (-1) fails the read. pread leaves the descriptor's file position
  // unchanged.
  while (length != 0) {
    const ssize_t n = pread(fd, to, length, static_cast<off_t>(offset));
    if (n <= 0) return false;
    to += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// The march of an image, adopted as the process's march when none is set;
// 12 or 5 with a report.
enumqxrtError AdoptMarch(const void* magic) {
  uint32_t march = 0;
  // The march tag is taken from the magic; an unrecognised tag makes the image illegal.
  if (qxrtInternalGetQxmMarch(&march, magic) != qxrtSuccess) return QXRT_REPORT(qxrtErrorIllegalQXM);
  // Returns the march held before the call, so unknown means this image has just set it. After a
  // Q5 file, a Q5A file is refused with qxrtErrorQXMCCForDifferentMARCH, while another Q5 file
  // passes.
  const uint32_t previous = qxrtInternalSetMarchIfUnknown(march);
  if (previous != QXRT_MARCH_UNKNOWN && previous != march) {
    QXRT_LOG_ERROR("The march of QXM and the board is different\n");
    return QXRT_REPORT(qxrtErrorQXMCCForDifferentMARCH);
  }
  return qxrtSuccess;
}

constexpr const char kFsHeader[] = "qxrtInternalLoadQXMFromFileSystem: ";

// Steps 5 to 8 of the file-system load on an open stream.
enumqxrtError ReadVerifyAndLoad(qxrt_qxm_handle_t* handle, qxrt_fstream_t* stream, const char* path,
                                void** host, void** opu) {
  // Reopening rewinds the stream, which has already moved past the magic, so the whole file, magic
  // included, is read into the buffer.
  QXRT_RETURN_IF_ERROR(qxrtInternalCloseFstreamWithErrHeader(stream, kFsHeader));
  QXRT_RETURN_IF_ERROR(qxrtInternalOpenFstreamWithErrHeader(stream, path, "rb", kFsHeader));
  uint64_t size = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFstreamSizeWithErrHeader(&size, stream, kFsHeader));
  // Sizes that need more than 32 bits are refused, because the device allocation and staging calls
  // below take a uint32_t size.
  if (size > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalQXM);
  void* buffer = nullptr;
  // On a unified address space the file is read straight into accelerator memory through its CPU
  // staging view, and the loader adopts that buffer (opu_visible 1). Otherwise the file is read
  // into a host buffer, and the loader copies it.
  const bool unified = qxrt::UnifiedAddressSpace();
  if (!unified) {
    *host = qxrtInternalHookMalloc(size == 0 ? 1 : size);
    if (*host == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    buffer = *host;
  } else {
    QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(opu, static_cast<uint32_t>(size), 1, QXRT_POOL_NONE));
    QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(&buffer, static_cast<uint32_t>(size), 1,
                                                         QXRT_POOL_NONE, *opu));
  }
  QXRT_LOG_INFO(1, "cpu buffer to contain qxm file: %p\n", buffer);
  QXRT_RETURN_IF_ERROR(qxrtInternalReadBinaryFromFstreamWithErrHeader(buffer, size, stream, kFsHeader));
  QXRT_RETURN_IF_ERROR(qxrtInternalVerifyQXMWithSize(buffer, size));
  // Both bases are 0, so the loader decides where the instructions and parameters go.
  QXRT_RETURN_IF_ERROR(qxrtInternalLoadQXMFromAddr(handle, buffer, size, unified ? 1 : 0, 0, 0));
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtLoadQXMFromFile(qxrt_qxm_handle_t* handle, const char* name) {
  // Null arguments are reported as qxrtErrorMemoryOverflow.
  if (handle == nullptr || name == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // The system image is tried first. Any failure there, including a name the image lacks, falls
  // back to the file system without a report of its own.
  if (qxrtInternalLoadQXMFromFlash(handle, name) == qxrtSuccess) {
    QXRT_LOG_INFO(1, "Use QXM %s in system image.\n", name);
    return qxrtSuccess;
  }
  return qxrtInternalLoadQXMFromFileSystem(handle, name);
}

enumqxrtError qxrtInternalLoadQXMFromFileSystem(qxrt_qxm_handle_t* handle, const char* path) {
  QXRT_LOG_INFO(1, "Load qxm from file %s... (file system)\n", path);
  qxrt_fstream_t stream = {};
  QXRT_RETURN_IF_ERROR(qxrtInternalOpenFstreamWithErrHeader(&stream, path, "rb", kFsHeader));
  // A small separate buffer holds only the magic, so the march can be checked before the whole
  // file is read.
  void* magic = qxrtInternalHookMalloc(QXRT_QXM_MAGIC_SIZE);
  void* host = nullptr;
  void* opu = nullptr;
  // The steps are chained on status so that every path reaches the cleanup below exactly once.
  enumqxrtError status = magic == nullptr ? QXRT_REPORT(qxrtErrorMemoryAllocationFail) : qxrtSuccess;
  if (status == qxrtSuccess)
    status = qxrtInternalReadBinaryFromFstreamWithErrHeader(magic, QXRT_QXM_MAGIC_SIZE, &stream, kFsHeader);
  if (status == qxrtSuccess) status = AdoptMarch(magic);
  if (status == qxrtSuccess) status = ReadVerifyAndLoad(handle, &stream, path, &host, &opu);
  qxrtInternalHookFree(magic);
  // The host buffer is freed after a successful load too; the accelerator buffer, not this one, is
  // kept as the file's copy.
  qxrtInternalHookFree(host);
  // After a successful load the accelerator buffer is the file's copy.
  if (status != qxrtSuccess) qxrtInternalOpuMemFree(opu);
  // The stream may already be closed when reopening failed, so it is closed only while a file is
  // still attached.
  if (stream.file != nullptr) qxrtInternalCloseFstreamWithErrHeader(&stream, kFsHeader);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalLoadQXMFromFlash(qxrt_qxm_handle_t* handle, const char* name) {
  QXRT_LOG_INFO(1, "Load qxm from file %s... (flash)\n", name);
  uint8_t* buffer = nullptr;
  uint64_t inst_base = 0, param_base = 0, size = 0;
  // A failed search is returned without a report, which lets qxrtLoadQXMFromFile fall back
  // quietly.
  const enumqxrtError found = qxrtInternalGetQXMFlashAddr(&buffer, &inst_base, &param_base, &size, name);
  if (found != qxrtSuccess) return found;
  QXRT_LOG_INFO(2, "Get qxm addr from flash success.\n");
  enumqxrtError status = AdoptMarch(buffer);
  if (status == qxrtSuccess) {
    QXRT_LOG_INFO(1, "cpu buffer to contain qxm file: %p ~ %p\n", static_cast<void*>(buffer),
                  static_cast<void*>(buffer + size));
    // The pre-set bases tell the loader that instructions and parameters already lie in
    // accelerator memory.
    status = qxrtInternalLoadQXMFromAddr(handle, buffer, size, qxrt::UnifiedAddressSpace() ? 1 : 0,
                                         inst_base, param_base);
    if (status != qxrtSuccess) status = QXRT_REPORT(status);
  }
  // The host copy of the file is released on success and on failure alike.
  qxrtInternalHookFree(buffer);
  return status;
}

enumqxrtError qxrtInternalGetQXMFlashAddr(uint8_t** buffer, uint64_t* inst_base, uint64_t* param_base,
                                          uint64_t* size, const char* name) {
  // Held across the search and both reads, so the library globals are never used by two threads at
  // once.
  FlashLock lock;
  int32_t fd = kNoFd;
  uint32_t offset = 0;
  uint64_t inst_addr = 0, param_addr = 0;
  if (qxrtInternalSearchQXMInFlash(&fd, &offset, &inst_addr, &param_addr, name) != qxrtSuccess) {
    if (fd != kNoFd) close(fd);
    // Every search failure becomes qxrtErrorLibOpenFail without a report, whatever its cause.
    return qxrtErrorLibOpenFail;
  }
  QXRT_LOG_INFO(1,
                "%s is found in image. fd = %d, offset = %#X, decrypted_inst_addr = %#lX, "
                "decrypted_param_addr = %#lX\n",
                name, fd, offset, static_cast<unsigned long>(inst_addr),
                static_cast<unsigned long>(param_addr));
  enumqxrtError status = qxrtSuccess;
  uint8_t probe[kFlashProbe];
  uint8_t* file = nullptr;
  uint64_t total = 0, first = 0, inst_area = 0, param_area = 0;
  uint32_t march = 0;
  // The fixed-size probe comes first: it is enough to read the march and the length field before
  // the full size is known.
  if (!ReadAt(fd, offset, probe, sizeof probe)) {
    status = QXRT_REPORT(qxrtErrorIllegalQXM);
  } else {
    QXRT_LOG_INFO(2, "read header from flash success.\n");
    if (qxrtInternalGetQxmMarch(&march, probe) != qxrtSuccess) status = QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  if (status == qxrtSuccess) {
    QXRT_LOG_INFO(2, "check march success.\n");
    // The total size is the 32-bit field at QXRT_QXM_MAGIC_SIZE + 92 plus the magic size. It is
    // widened to 64 bits before the add, so the sum cannot wrap.
    total = uint64_t{qxrt::Load<uint32_t>(probe, QXRT_QXM_MAGIC_SIZE + 92)} + QXRT_QXM_MAGIC_SIZE;
    // A file shorter than the probe is refused, because the full read would then cover less than
    // the header just checked.
    if (total < kFlashProbe) status = QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  if (status == qxrtSuccess) {
    file = static_cast<uint8_t*>(qxrtInternalHookMalloc(total));
    if (file == nullptr || !ReadAt(fd, offset, file, total)) status = QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  if (status == qxrtSuccess) {
    QXRT_LOG_INFO(2, "read full content (%u bytes) from flash success.\n", static_cast<uint32_t>(total));
    // The layout gives the offsets of the instruction and parameter areas inside the file; they
    // turn the platform's absolute addresses into bases.
    if (qxrtInternalGetFlashLayout(&first, &inst_area, &param_area, file, total) != qxrtSuccess)
      status = QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  // Closed on success and on failure alike; after this point only the host copy is used.
  if (fd != kNoFd) close(fd);
  // On success the buffer passes to the caller, who frees it with the hook. Each base is the
  // platform's address minus the area's offset in the file: inst_addr 0x90000000 with an
  // instruction area at 0x200 gives inst_base 0x8FFFFE00.
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(file);
    return status;
  }
  *buffer = file;
  *inst_base = inst_addr - inst_area;
  *param_base = param_addr - param_area;
  *size = total;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalSearchQXMInFlash(int32_t* fd, uint32_t* offset, uint64_t* inst_addr,
                                           uint64_t* param_addr, const char* name) {
  QXRT_LOG_INFO(1, "Search qxm in flash...\n");
  if (!OpenPlatformLibrary()) return qxrtErrorLibOpenFail;
  // A count of zero or less means the system image carries no model files.
  if (g_number() <= 0) return qxrtErrorIllegalQXM;
  // Starting from kNoFd means a lookup that fails before opening anything gives no descriptor to
  // close.
  FlashRecord record = {kNoFd, 0, 0, 0};
  if (g_info_get(&record, name) != 0) {
    QXRT_LOG_INFO(1, "%s does not exist in image.\n", name);
    return qxrtErrorIllegalQXM;
  }
  // A zero address is refused; the descriptor the lookup opened is closed here, because the
  // failure path does not hand it back.
  if (record.inst_addr == 0 || record.param_addr == 0) {
    if (record.fd != kNoFd) close(record.fd);
    QXRT_LOG_ERROR("inst addr or param addr returned by plat_get_qxm_info is NULL.\n");
    return QXRT_REPORT(qxrtErrorIllegalQXM);
  }
  *fd = record.fd;
  *offset = record.offset;
  *inst_addr = record.inst_addr;
  *param_addr = record.param_addr;
  return qxrtSuccess;
}

}  // extern "C"
